// The arguments of a call from the page over "{command}\n{JSON text}", the text read as the
// bridge reads it. Arguments that are not an object are refused with the header's text. Of an
// object, every member (and one that is missing) goes through every reader: each gives the
// value when it has the kind asked for, else fails with exactly the header's text, which names
// the key, the command and the JSON type found, and so never the value.
#include "app/shell/command_args.h"

#include <fmt/format.h>

#include <string>

#include "drive-core/base/fatal.h"
#include "drive-core/base/json.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace json = velto::json;
namespace shell = velto::shell;

namespace {

// The unsigned test comes first because is_number_integer also holds for unsigned values:
// 18446744073709551615 read as int64_t would turn negative and be named wrongly. A signed value
// still needs its sign looked at: -5 gives "a negative integer", a signed 5 "an integer".
std::string type_name(const json::Value& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number_unsigned()) return "an integer";
  if (v.is_number_integer()) return v.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
  if (v.is_number_float()) return "a floating point number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

// Goes by the stored kind, not by the amount: 2.0 is a float and so no count, while
// 18446744073709551615 is one. The signed read happens only once the unsigned case is settled, so
// it cannot overflow.
bool is_count(const json::Value& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// One member as the readers should see it. It owns nothing: the command, key and value must
// outlive the check_member call that uses it.
struct Reading {
  std::string_view command;
  std::string_view key;
  const json::Value* value;  // none: missing

  // The message goes in as an argument, not as a format string, so braces in a key or a command,
  // as in the "command-with-marks" seed, come out unchanged.
  [[nodiscard]] std::string member_error(std::string_view message) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, message);
  }
  [[nodiscard]] std::string missing() const {
    return member_error(fmt::format("command {} missing required key {}", command, key));
  }
  // Reads *value, so it may be called only for a member that is there. Minutes given as "30" to
  // pause_sync, read as a required count, end in "invalid type: a string, expected a non-negative
  // integer".
  [[nodiscard]] std::string wrong(std::string_view expected) const {
    return member_error(fmt::format("invalid type: {}, expected {}", type_name(*value), expected));
  }
  // The optional readers must take both cases as no value. Testing this before the kind of the
  // member keeps a null pointer from being followed.
  [[nodiscard]] bool absent_or_null() const { return value == nullptr || value->is_null(); }
};

template <class T>
void check_result(const velto::Result<T>& got, const std::optional<std::string>& error) {
  // Exactly one of the two must be present: a value where an error is due fails here, and so does
  // an error where a value is due.
  check_invariant(got.has_value() != error.has_value(), "argument lu à tort");
  if (error)
    check_invariant(got.error().chain_text() == *error, "refus d'argument d'un autre texte");
}

void check_member(const shell::CommandArgs& args, const Reading& r) {
  const json::Value* v = r.value;

  const auto text = args.required_text(r.key);
  // The missing case is tested first, as the later ones follow v. A null member counts as there,
  // so a required reader must refuse it by its type, null, and not as missing.
  check_result(text, !v                ? r.missing()
                     : !v->is_string() ? std::optional(r.wrong("a string"))
                                       : std::nullopt);
  if (text) check_invariant(*text == v->get<std::string>(), "texte lu autrement");

  const auto optional_text = args.optional_text(r.key);
  check_result(optional_text, r.absent_or_null() || v->is_string()
                                  ? std::nullopt
                                  : std::optional(r.wrong("a string or null")));
  if (optional_text) {
    // Success has two forms here: an empty optional for a missing or null member, the text
    // otherwise. A reader that gave nothing for a real text would fail this comparison.
    check_invariant(*optional_text ==
                        (r.absent_or_null() ? std::optional<std::string>() : v->get<std::string>()),
                    "texte facultatif lu autrement");
  }

  const auto count = args.required_count(r.key);
  check_result(count, !v              ? r.missing()
                      : !is_count(*v) ? std::optional(r.wrong("a non-negative integer"))
                                      : std::nullopt);
  if (count) check_invariant(*count == v->get<std::uint64_t>(), "compte lu autrement");

  const auto optional_count = args.optional_count(r.key);
  check_result(optional_count, r.absent_or_null() || is_count(*v)
                                   ? std::nullopt
                                   : std::optional(r.wrong("a non-negative integer or null")));
  if (optional_count) {
    check_invariant(*optional_count == (r.absent_or_null() ? std::optional<std::uint64_t>()
                                                           : v->get<std::uint64_t>()),
                    "compte facultatif lu autrement");
  }

  const auto flag = args.required_flag(r.key);
  check_result(flag, !v                 ? r.missing()
                     : !v->is_boolean() ? std::optional(r.wrong("a boolean"))
                                        : std::nullopt);
  if (flag) check_invariant(*flag == v->get<bool>(), "booléen lu autrement");

  constexpr std::string_view kList = "an array of strings or null";
  std::optional<std::string> list_error;
  if (!r.absent_or_null() && !v->is_array()) {
    list_error = r.wrong(kList);
  } else if (!r.absent_or_null()) {
    // Only the first bad element is named, with its index from 0: ["*.tmp",7,null] gives "an
    // integer at index 1" and the null is not reached. An empty array has no bad element and must
    // be accepted.
    for (std::size_t i = 0; i < v->size(); ++i) {
      if ((*v)[i].is_string()) continue;
      list_error = r.member_error(
          fmt::format("invalid type: {} at index {}, expected {}", type_name((*v)[i]), i, kList));
      break;
    }
  }
  const auto list = args.optional_text_list(r.key);
  check_result(list, list_error);
  // Turning the list back into JSON compares length, order and texts at once. The absence of a
  // list is right only for a missing or null member, so an empty array must yield an empty list.
  if (list && *list) {
    check_invariant(json::Value(**list) == *v, "liste de textes lue autrement");
  } else if (list) {
    check_invariant(r.absent_or_null(), "liste lue vide à tort");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = velto::fuzz::split_fields(velto::fuzz::input_text(data, size), '\n', 2);
  const std::string_view command = fields[0];
  auto value = json::parse_value(fields[1]);
  if (!value) return 0;
  const bool is_object = value->is_object();
  auto args = shell::CommandArgs::of(command, *value);
  if (!is_object) {
    check_invariant(
        !args && args.error().chain_text() ==
                     fmt::format("invalid args for command `{}`: expected an object", command),
        "arguments qui ne sont pas un objet");
    return 0;
  }
  check_invariant(args.has_value(), "objet d'arguments refusé");
  for (const auto& [key, member] : value->items()) check_member(*args, {command, key, &member});
  // The name must not be one of the object's own: with "absent" and "absent_" present it becomes
  // "absent__". Each step lengthens it, so the loop ends, and even an empty object gets one check.
  std::string missing = "absent";
  while (value->contains(missing)) missing += '_';
  check_member(*args, {command, missing, nullptr});
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  // The line break inside each raw string separates the command from the JSON text, so it is part
  // of the input.
  const std::pair<std::string, std::string> calls[] = {
      {"open-url", R"(plugin:opener|open_url
{"url":"https://app.velto-drive.example/","with":null})"},
      {"open-url-with", R"(plugin:opener|open_url
{"url":"https://x.example/","with":"firefox"})"},
      {"pause", R"(pause_sync
{"minutes":30})"},
      {"pause-null", R"(pause_sync
{"minutes":null})"},
      {"pause-negative", R"(pause_sync
{"minutes":-5})"},
      {"pause-fraction", R"(pause_sync
{"minutes":2.5})"},
      {"pause-largest", R"(pause_sync
{"minutes":18446744073709551615})"},
      {"pause-text", R"(pause_sync
{"minutes":"30"})"},
      {"exclusions", R"(set_exclusions
{"patterns":["*.tmp","~$*",""]})"},
      {"exclusions-mixed", R"(set_exclusions
{"patterns":["*.tmp",7,null]})"},
      {"exclusions-null", R"(set_exclusions
{"patterns":null})"},
      {"exclusions-object", R"(set_exclusions
{"patterns":{"a":"b"}})"},
      {"autostart", R"(plugin:autostart|enable
{"enabled":true})"},
      {"autostart-text", R"(plugin:autostart|enable
{"enabled":"true"})"},
      {"listen", R"(plugin:event|listen
{"event":"etat","target":{"kind":"Any"},"handler":4})"},
      {"sign-in", R"(sign_in
{"username":"demo","password":"secret","server":null})"},
      {"secret-number", R"(sign_in
{"username":"demo","password":12345})"},
      {"empty-object", "get_state\n{}"},
      {"array", "get_state\n[]"},
      {"null", "get_state\nnull"},
      {"text", "get_state\n\"args\""},
      {"number", "get_state\n42"},
      {"nested", R"(set_root
{"path":{"path":{"path":"/home"}}})"},
      {"unicode-key", R"(set_root
{"chemin été":"/home/zoë","path":"\u0000"})"},
      {"repeated-key", R"(set_root
{"path":"/a","path":"/b"})"},
      {"empty-command", "\n{\"x\":1}"},
      {"command-with-marks", "a`b {} c\n{\"absent\":1,\"absent_\":2}"},
  };
  for (const auto& [name, text] : calls) seeds.add(name, text);
}
