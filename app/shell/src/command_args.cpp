/*
 * Reads the JSON arguments of a command as typed values and words the errors for those that do not
 * fit. A CommandArgs is obtained through `of`, which insists on an object; the accessors then look
 * a key up with `find`, check its JSON type and return the value or an error naming the key and
 * the command. The required accessors refuse a missing key, and the optional ones treat it like
 * null.
 */
#include "app/shell/command_args.h"

#include <fmt/format.h>

#include "drive-core/crypto/secret_key.h"

namespace velto::shell {

std::string json_type_name(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_integer:
      // A signed integer may still hold a non-negative value, so the sign is read before choosing
      // the words.
      return value.get<std::int64_t>() < 0 ? "a negative integer" : "an integer";
    case nlohmann::json::value_t::number_float:
      return "a floating point number";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    default:
      return "an unknown value";
  }
}

namespace {

// The JSON library stores a number as unsigned or signed depending on how it was made, so both
// forms are accepted: a signed 5 counts, while -1 and the floating point 5.0 do not.
bool is_count(const nlohmann::json& value) {
  return value.is_number_unsigned() ||
         (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

}  // namespace

Result<CommandArgs> CommandArgs::of(std::string_view command, nlohmann::json args) {
  // An empty object passes, but null does not, so a command without parameters still has to be
  // sent an object.
  if (!args.is_object()) {
    return fail(fmt::format("invalid args for command `{}`: expected an object", command));
  }
  return CommandArgs(command, std::move(args));
}

// Null means the key is absent; a key holding JSON null gives a valid pointer to a null value. The
// pointer leads into the held arguments and must not outlive them.
const nlohmann::json* CommandArgs::find(std::string_view key) const {
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

nlohmann::json* CommandArgs::find(std::string_view key) {
  auto it = args_.find(key);
  return it == args_.end() ? nullptr : &*it;
}

Error CommandArgs::invalid(std::string_view key, std::string_view message) const {
  return Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message));
}

// The command and key appear twice in the final text: for key `url` of command `open` it reads
// "invalid args `url` for command `open`: command open missing required key url".
Error CommandArgs::missing(std::string_view key) const {
  return invalid(key, fmt::format("command {} missing required key {}", command_, key));
}

Error CommandArgs::wrong_type(std::string_view key, const nlohmann::json& found,
                              std::string_view expected) const {
  return invalid(key,
                 fmt::format("invalid type: {}, expected {}", json_type_name(found), expected));
}

Result<std::string> CommandArgs::required_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return fail(missing(key));
  if (!value->is_string()) return fail(wrong_type(key, *value, "a string"));
  return value->get<std::string>();
}

// Moves a secret out of the arguments: the text is copied for the caller, the held bytes are wiped
// and the value becomes null. A second call for the same key therefore fails with a type error,
// and the returned copy is the caller's to wipe.
Result<std::string> CommandArgs::take_secret_text(std::string_view key) {
  nlohmann::json* value = find(key);
  if (value == nullptr) return fail(missing(key));
  if (!value->is_string()) return fail(wrong_type(key, *value, "a string"));
  auto& held = value->get_ref<std::string&>();
  std::string text = held;
  // The wipe has to come after the copy and before the value is replaced, since the replacement
  // frees the string's storage without clearing it.
  crypto::wipe_bytes({reinterpret_cast<std::uint8_t*>(held.data()), held.size()});
  *value = nullptr;
  return text;
}

// An absent key and an explicit null both give an empty optional, while an empty string is
// returned as a value.
Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return fail(wrong_type(key, *value, "a string or null"));
  return std::optional<std::string>(value->get<std::string>());
}

Result<std::uint64_t> CommandArgs::required_count(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return fail(missing(key));
  if (!is_count(*value)) return fail(wrong_type(key, *value, "a non-negative integer"));
  // The check above matters because the conversion does not make one: -1 would come out as
  // 18446744073709551615.
  return value->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> CommandArgs::optional_count(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>();
  if (!is_count(*value)) {
    return fail(wrong_type(key, *value, "a non-negative integer or null"));
  }
  return std::optional<std::uint64_t>(value->get<std::uint64_t>());
}

// An empty array gives a present but empty list, distinct from the empty optional for null or an
// absent key. One wrong element fails the whole list: ["a", 3] is refused with "an integer at
// index 1".
Result<std::optional<std::vector<std::string>>> CommandArgs::optional_text_list(
    std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr || value->is_null()) return std::optional<std::vector<std::string>>();
  constexpr std::string_view kExpected = "an array of strings or null";
  if (!value->is_array()) return fail(wrong_type(key, *value, kExpected));
  std::vector<std::string> texts;
  texts.reserve(value->size());
  for (std::size_t i = 0; i < value->size(); ++i) {
    const nlohmann::json& element = (*value)[i];
    if (!element.is_string()) {
      return fail(invalid(key, fmt::format("invalid type: {} at index {}, expected {}",
                                           json_type_name(element), i, kExpected)));
    }
    texts.push_back(element.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(texts));
}

// No conversion takes place: 0, 1, "true" and null are all refused.
Result<bool> CommandArgs::required_flag(std::string_view key) const {
  const nlohmann::json* value = find(key);
  if (value == nullptr) return fail(missing(key));
  if (!value->is_boolean()) return fail(wrong_type(key, *value, "a boolean"));
  return value->get<bool>();
}

}  // namespace velto::shell
