/*
 * Turns the application state, transfers, pauses and folder entries into JSON. State, transfers
 * and pauses are appended straight to one string, while folder entries are built as json::Value
 * trees. The standalone serializers and the full state share write_pause and write_transfer, so a
 * record has the same form alone or nested.
 */
#include "app/window_records.h"

#include "drive-core/base/utf8.h"
#include "json_writer.h"
#include "record_writers.h"

namespace velto::app {

// Every kind other than Manual takes the second form, such as {"kind":"until","until":1700000000}.
void write_pause(std::string& out, const sync::Pause& pause) {
  if (pause.kind == sync::PauseKind::Manual) {
    out += R"({"kind":"manual"})";
    return;
  }
  out += R"({"kind":"until","until":)";
  json_out::u64(out, pause.until);
  out += '}';
}

// A transfer with id 7 gives {"id":7,"name":"a.txt","upload":true,"done":10,"total":40}; key order
// is fixed by the order of the appends.
void write_transfer(std::string& out, const sync::Transfer& transfer) {
  out += "{\"id\":";
  json_out::u64(out, transfer.id);
  out += ",\"name\":";
  json_out::string(out, transfer.name);
  out += ",\"upload\":";
  json_out::boolean(out, transfer.upload);
  out += ",\"done\":";
  json_out::u64(out, transfer.done);
  out += ",\"total\":";
  json_out::u64(out, transfer.total);
  out += '}';
}

namespace {

void write_texts(std::string& out, const std::vector<std::string>& texts) {
  json_out::array(out, texts,
                  [](std::string& o, const std::string& text) { json_out::string(o, text); });
}

}  // namespace

std::string serialize_ui_state(const UiState& state) {
  std::string out;
  // An estimate to avoid regrowing the string: 512 for the fixed part, 96 per transfer, and each
  // text's length plus 3 for two quotes and a comma. Two transfers and one 20-byte log line give
  // 512 + 192 + 23 = 727. A low estimate costs only a reallocation.
  std::size_t estimate = 512 + state.transfers.size() * 96;
  for (const auto& line : state.logs) estimate += line.size() + 3;
  for (const auto* list : {&state.exclusions, &state.default_exclusions}) {
    for (const auto& pattern : *list) estimate += pattern.size() + 3;
  }
  out.reserve(estimate);

  out += "{\"logged_in\":";
  json_out::boolean(out, state.logged_in);
  out += ",\"username\":";
  json_out::optional_string(out, state.username);
  out += ",\"root\":";
  json_out::string(out, state.root.native());
  out += ",\"default_rule\":";
  json_out::string(out, state::rule_text(state.default_rule));
  out += ",\"status\":";
  json_out::string(out, state.status);
  out += ",\"status_kind\":";
  json_out::string(out, state.status_kind);
  out += ",\"logs\":";
  write_texts(out, state.logs);
  out += ",\"supported\":";
  json_out::boolean(out, state.supported);
  out += ",\"version\":";
  json_out::string(out, state.version);
  out += ",\"paused\":";
  // The key is written even without a pause, with null as its value; the account below follows the
  // same rule.
  if (state.paused) {
    write_pause(out, *state.paused);
  } else {
    out += "null";
  }
  out += ",\"transfers\":";
  json_out::array(out, state.transfers, write_transfer);
  out += ",\"up_rate\":";
  json_out::number(out, state.up_rate);
  out += ",\"down_rate\":";
  json_out::number(out, state.down_rate);
  out += ",\"account\":";
  if (state.account) {
    write_account_view(out, *state.account);
  } else {
    out += "null";
  }
  out += ",\"exclusions\":";
  write_texts(out, state.exclusions);
  out += ",\"default_exclusions\":";
  write_texts(out, state.default_exclusions);
  out += ",\"update\":";
  json_out::string(out, state.update);
  out += '}';
  return out;
}

std::string serialize_transfer(const sync::Transfer& transfer) {
  std::string out;
  write_transfer(out, transfer);
  return out;
}

std::string serialize_pause(const sync::Pause& pause) {
  std::string out;
  write_pause(out, pause);
  return out;
}

json::Value serialize_folder_entry(const sync::FolderEntry& entry) {
  json::Value object = json::Value::object();
  // File names on Linux can hold bytes that are not UTF-8, which JSON text cannot carry. Such a
  // name is decoded with loss, so it may differ from the one on disk; a valid name passes
  // unchanged.
  object["name"] = utf8::first_error(entry.name) ? utf8::decode_lossy(entry.name) : entry.name;
  object["is_folder"] = entry.is_folder;
  object["size"] = entry.size;
  // Null means the entry has no rule of its own; "effective" is filled in either way.
  object["rule"] = entry.rule ? json::Value(state::rule_text(*entry.rule)) : json::Value(nullptr);
  object["effective"] = state::rule_text(entry.effective);
  object["availability"] = sync::availability_text(entry.availability);
  return object;
}

// Keeps the order of the entries; no entries give an empty array.
json::Value entries_to_json(const std::vector<sync::FolderEntry>& entries) {
  json::Value list = json::Value::array();
  for (const sync::FolderEntry& entry : entries) list.push_back(serialize_folder_entry(entry));
  return list;
}

}  // namespace velto::app
