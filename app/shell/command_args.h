// Reading the arguments of a call from the page: the members of its JSON object, each checked
// for its form before anything runs. A call whose arguments do not read runs nothing.
//
// Error texts, exactly:
//   a non-object        "invalid args for command `{command}`: expected an object"
//   a member            "invalid args `{key}` for command `{command}`: {message}", where the
//                       message is "command {command} missing required key {key}" for a
//                       missing key, else it names the form expected and the JSON type found
//                       ("invalid type: string, expected a non-negative integer"), never the
//                       value: arguments are never echoed or logged.
// Members nobody reads are ignored. Pure; any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive-core/base/error.h"

namespace velto::shell {

class CommandArgs {
 public:
  // The arguments of `command`; fails unless `args` is an object.
  [[nodiscard]] static Result<CommandArgs> of(std::string_view command, nlohmann::json args);

  // A text that must be there (null is refused).
  [[nodiscard]] Result<std::string> required_text(std::string_view key) const;
  // As `required_text`, for a secret: the text is moved out and the bytes of the one held here
  // are zeroed, so that the caller's copy is the only one left to wipe. Read once: the key then
  // holds null.
  [[nodiscard]] Result<std::string> take_secret_text(std::string_view key);
  // A text, or none when the key is missing or null.
  [[nodiscard]] Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // A whole number from 0 to 2^64 - 1 that must be there.
  [[nodiscard]] Result<std::uint64_t> required_count(std::string_view key) const;
  // A whole number from 0 to 2^64 - 1, or none when the key is missing or null.
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_count(std::string_view key) const;
  // An array of texts, or none when the key is missing or null.
  [[nodiscard]] Result<std::optional<std::vector<std::string>>> optional_text_list(
      std::string_view key) const;
  // A boolean that must be there.
  [[nodiscard]] Result<bool> required_flag(std::string_view key) const;

  // The error of `key` with `message`, in the member form above: for checks a command makes
  // itself once the form was read (a count of minutes whose end does not fit in 64 bits).
  [[nodiscard]] Error invalid(std::string_view key, std::string_view message) const;

 private:
  CommandArgs(std::string_view command, nlohmann::json args)
      : command_(command), args_(std::move(args)) {}
  [[nodiscard]] const nlohmann::json* find(std::string_view key) const;
  [[nodiscard]] nlohmann::json* find(std::string_view key);
  [[nodiscard]] Error missing(std::string_view key) const;
  [[nodiscard]] Error wrong_type(std::string_view key, const nlohmann::json& found,
                                 std::string_view expected) const;

  std::string command_;
  nlohmann::json args_;  // an object
};

// The JSON type of `value` as the decoder names it: "null", "a boolean", "an integer", "a
// negative integer", "a floating point number", "a string", "an array", "an object".
std::string json_type_name(const nlohmann::json& value);

}  // namespace velto::shell
