// The readers of the service's fixed-shape records over any text: "{record}\n{JSON text}", the
// first line naming the record (folder, file, verified, kdf, prelogin, server, available, or
// folders and files for lists). Reading the text and reading its generic value agree (the text
// form only refuses a member given twice in addition), and a record read, written back as an
// object, reads back as itself.
#include "drive-core/api/wire_records.h"

#include <functional>
#include <map>
#include <string>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace api = velto::api;
namespace json = velto::json;

namespace {

// The write overloads must stay above check_record: its unqualified call finds them by ordinary
// lookup at the template's definition, since argument-dependent lookup searches the records' own
// namespace and not this one.
json::Value write(const api::FolderJson& r) {
  json::Value v = {
      {"folder_id", r.folder_id}, {"wrapped_key", r.wrapped_key}, {"created_at", r.created_at}};
  // An absent optional is left out rather than written as null, so the round trip also needs the
  // reader to take a missing member as absent.
  if (r.parent_id) v["parent_id"] = *r.parent_id;
  if (r.name_enc) v["name_enc"] = *r.name_enc;
  return v;
}
json::Value write(const api::FileJson& r) {
  return {{"file_id", r.file_id},      {"folder_id", r.folder_id}, {"wrapped_fek", r.wrapped_fek},
          {"name_enc", r.name_enc},    {"size", r.size},           {"chunk_count", r.chunk_count},
          {"created_at", r.created_at}};
}
json::Value write(const api::Verified& r) {
  return {{"token", r.token},
          {"expires_at", r.expires_at},
          {"user_id", r.user_id},
          {"root_folder_id", r.root_folder_id}};
}
json::Value write(const api::KdfParams& r) {
  return {{"alg", r.alg}, {"v", r.v}, {"m", r.m}, {"t", r.t}, {"p", r.p}};
}
json::Value write(const api::Prelogin& r) {
  return {{"salt", r.salt}, {"kdf_params", write(r.kdf_params)}, {"bundle_enc", r.bundle_enc}};
}
json::Value write(const api::Server& r) { return {{"base_url", r.base_url}}; }
json::Value write(const api::Available& r) {
  // Starts as an array so that a record with no servers is written as [] and not as null.
  json::Value servers = json::Value::array();
  for (const auto& s : r.servers) servers.push_back(write(s));
  return {{"servers", servers}};
}

// Record must offer from_text, from_value and ==, and have a write overload. When both readings
// refuse the text, there is nothing to compare.
template <class Record>
void check_record(std::string_view text) {
  const auto from_text = Record::from_text(text);
  const auto value = json::parse_value(text);
  if (from_text) {
    // Checked before the value is dereferenced below: whatever the record reader accepts, the
    // generic parser must accept too.
    check_invariant(value.has_value(), "enregistrement lu d'un JSON illisible");
    const auto from_value = Record::from_value(*value);
    check_invariant(from_value && *from_value == *from_text, "texte et valeur lus différemment");
    // write gives the object form even when the input was an array, so this also compares the two
    // forms: a value taken from the wrong array position breaks the equality with what the text
    // gave only if the object is read differently.
    const auto again = Record::from_text(write(*from_text).dump());
    check_invariant(again && *again == *from_text, "l'enregistrement écrit ne se relit pas");
  } else if (value && Record::from_value(*value)) {
    // The value kept no trace of a repeated member, so a refusal by the text reader alone is
    // allowed only if the strict parser refuses the same text.
    check_invariant(!json::parse_strict(text), "texte refusé dont la valeur se lit");
  }
}

// Lists are read from the generic value only, so a text that does not parse, or a list that is
// refused, ends the check without a verdict.
template <class Record>
void check_list(std::string_view text, std::string_view member) {
  const auto value = json::parse_value(text);
  if (!value) return;
  const auto list = api::read_list<Record>(*value, member);
  if (!list) return;
  // Equal sizes show that no element was dropped, and make index i valid on both sides in the loop
  // below.
  check_invariant(value->is_array() && list->size() == value->size(), "liste lue incomplète");
  for (std::size_t i = 0; i < list->size(); ++i) {
    // Each element read alone must give the record the list holds at the same place, which also
    // catches a changed order.
    check_invariant(Record::from_value((*value)[i]) == (*list)[i], "élément de liste lu autrement");
  }
}

// Built on the first call and kept for later inputs. The std::less<> comparator lets find take a
// key of another string type without first making a std::string.
const std::map<std::string, std::function<void(std::string_view)>, std::less<>>& readers() {
  static const std::map<std::string, std::function<void(std::string_view)>, std::less<>> all = {
      {"folder", check_record<api::FolderJson>},
      {"file", check_record<api::FileJson>},
      {"verified", check_record<api::Verified>},
      {"kdf", check_record<api::KdfParams>},
      {"prelogin", check_record<api::Prelogin>},
      {"server", check_record<api::Server>},
      {"available", check_record<api::Available>},
      {"folders", [](std::string_view t) { check_list<api::FolderJson>(t, "folders"); }},
      {"files", [](std::string_view t) { check_list<api::FileJson>(t, "files"); }},
  };
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Both fields are indexed below without a size check, so the split has to give two even when the
  // text holds no newline.
  const auto fields = velto::fuzz::split_fields(velto::fuzz::input_text(data, size), '\n', 2);
  // A first line that names no reader ends the run with nothing checked.
  if (auto reader = readers().find(fields[0]); reader != readers().end()) {
    reader->second(fields[1]);
  }
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::string id = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";
  const std::string key(96, 'A');
  // These initialisers are positional: reordering the members of a record type changes what the
  // seeds hold, or stops them compiling.
  const api::FolderJson folder{id, "1e2d3c4b-5a49-4788-8796-a5b4c3d2e1f0", key, "bmFtZQ==", 17};
  // With neither parent nor name, this record is written with three members instead of five.
  const api::FolderJson root{id, std::nullopt, key, std::nullopt, 0};
  const api::FileJson file{id, id, key, "bmFtZQ==", 19'922'944, 1, 1'700'000'000};
  const api::KdfParams kdf{"argon2id", 19, 65536, 3, 1};
  const std::pair<std::string, std::string> records[] = {
      {"folder", write(folder).dump()},
      {"folder-root", write(root).dump()},
      {"file", write(file).dump()},
      {"verified", write(api::Verified{"jeton", 1'700'003'600, id, id}).dump()},
      {"kdf", write(kdf).dump()},
      {"prelogin", write(api::Prelogin{"c2Vs", kdf, "YnVuZGxl"}).dump()},
      {"server", write(api::Server{"https://api.velto-drive.example"}).dump()},
      {"available",
       write(api::Available{{{"http://127.0.0.1:8080"}, {"https://b.example"}}}).dump()},
  };
  for (const auto& [name, text] : records) seeds.add(name, name + "\n" + text);
  // The array forms, values in declared order, and lists of records in both forms.
  seeds.add("folder-array", "folder\n" + json::Value::array({id, nullptr, key, nullptr, 5}).dump());
  // Three values where a folder has five: the name and the creation time are missing.
  seeds.add("folder-array-short", "folder\n" + json::Value::array({id, id, key}).dump());
  seeds.add("file-array",
            "file\n" + json::Value::array({id, id, key, "bmFtZQ==", 45, 1, 3}).dump());
  seeds.add("kdf-array", "kdf\n" + json::Value::array({"argon2id", 19, 65536, 3, 1}).dump());
  // The two objects have different member sets, as the root leaves out its optional ones.
  seeds.add("folders", "folders\n" + json::Value::array({write(folder), write(root)}).dump());
  seeds.add(
      "files",
      "files\n" +
          json::Value::array({write(file), json::Value::array({id, id, key, "", 0, 0, 0})}).dump());
  // The two values differ, so which one a parser keeps would show; the other members are missing
  // as well.
  seeds.add("file-duplicate", "file\n{\"file_id\":\"a\",\"file_id\":\"b\"}");
  // The sixth value, chunk_count, is 2^32, one more than 32 unsigned bits can hold; cut to that
  // width it would become 0.
  seeds.add("chunk-count-too-big",
            "file\n" + json::Value::array({id, id, key, "", 0, 4294967296ull, 0}).dump());
}
