// The argument decoder's readings and its texts.
#include "app/shell/command_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::shell {
namespace {

using nlohmann::json;

// Gives the whole chain of an error's texts, or a fixed text for a success, so an unexpected
// success shows up as a failed comparison instead of a read of an error that isn't there.
std::string error_of(const auto& result) {
  return result ? std::string("(no error)") : result.error().chain_text();
}

TEST(CommandArgsTest, OnlyAnObjectHoldsArguments) {
  // Null is refused too: a command called without arguments still needs an object, which may be
  // empty.
  for (const json& args : {json(nullptr), json(5), json("x"), json::array(), json(true)}) {
    EXPECT_EQ(error_of(CommandArgs::of("pause", args)),
              "invalid args for command `pause`: expected an object")
        << args.dump();
  }
  EXPECT_TRUE(CommandArgs::of("pause", json::object()).has_value());
}

TEST(CommandArgsTest, CountsOfMinutes) {
  // An empty `error` marks a case that must succeed, and `value` is then the expected count,
  // nullopt for none; with an error set, `value` isn't looked at.
  struct Case {
    json args;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  const std::string prefix = "invalid args `minutes` for command `pause`: ";
  // The JSON library holds a plain 30 as a signed integer and the ull literal as an unsigned one;
  // both are accepted. The largest count is 2^64 - 1; one more no longer fits an integer, is
  // parsed as a floating point number and refused as such. Null and a missing key both mean no
  // count, but 0 is a count.
  const std::vector<Case> cases = {
      {{{"minutes", 30}}, 30, ""},
      {{{"minutes", 0}}, 0, ""},
      {json::object(), std::nullopt, ""},
      {{{"minutes", nullptr}}, std::nullopt, ""},
      {{{"minutes", 18446744073709551615ull}}, 18446744073709551615ull, ""},
      {{{"minutes", -5}},
       std::nullopt,
       prefix + "invalid type: a negative integer, expected a non-negative integer or null"},
      {{{"minutes", "30"}},
       std::nullopt,
       prefix + "invalid type: a string, expected a non-negative integer or null"},
      {{{"minutes", 1.5}},
       std::nullopt,
       prefix + "invalid type: a floating point number, expected a non-negative integer or null"},
      {json::parse(R"({"minutes": 18446744073709551616})"), std::nullopt,
       prefix + "invalid type: a floating point number, expected a non-negative integer or null"},
      {{{"minutes", true}},
       std::nullopt,
       prefix + "invalid type: a boolean, expected a non-negative integer or null"},
      {{{"minutes", {30}}},
       std::nullopt,
       prefix + "invalid type: an array, expected a non-negative integer or null"},
  };
  for (const Case& c : cases) {
    CommandArgs args = *CommandArgs::of("pause", c.args);
    Result<std::optional<std::uint64_t>> minutes = args.optional_count("minutes");
    if (c.error.empty()) {
      ASSERT_TRUE(minutes.has_value()) << c.args.dump() << ": " << error_of(minutes);
      EXPECT_EQ(*minutes, c.value) << c.args.dump();
    } else {
      EXPECT_EQ(error_of(minutes), c.error) << c.args.dump();
    }
  }
}

TEST(CommandArgsTest, RequiredTextsAndListsOfTexts) {
  // For a required text, a missing key and a null are different errors: the first names the key as
  // missing, the second is a wrong type.
  CommandArgs list = *CommandArgs::of("list", json::object());
  EXPECT_EQ(error_of(list.required_text("path")),
            "invalid args `path` for command `list`: command list missing required key path");
  CommandArgs null_path = *CommandArgs::of("list", {{"path", nullptr}});
  EXPECT_EQ(error_of(null_path.required_text("path")),
            "invalid args `path` for command `list`: invalid type: null, expected a string");
  // The backslash comes back untouched, and a key that isn't asked for, `other`, is no error.
  CommandArgs path = *CommandArgs::of("list", {{"path", "A\\B"}, {"other", 1}});
  EXPECT_EQ(path.required_text("path").value(), "A\\B");

  // For an optional text null means none, but a number is still refused.
  CommandArgs rule = *CommandArgs::of("set_rule", {{"rule", nullptr}});
  EXPECT_EQ(rule.optional_text("rule").value(), std::nullopt);
  EXPECT_EQ(error_of(CommandArgs::of("set_rule", {{"rule", 3}})->optional_text("rule")),
            "invalid args `rule` for command `set_rule`: invalid type: an integer, expected a "
            "string or null");

  const std::string prefix = "invalid args `patterns` for command `set_exclusions`: ";
  EXPECT_EQ(CommandArgs::of("set_exclusions", {{"patterns", {"*.tmp", "~*"}}})
                ->optional_text_list("patterns")
                .value(),
            std::optional<std::vector<std::string>>({"*.tmp", "~*"}));
  // An empty list must stay apart from null: set_exclusions takes the first as no patterns and the
  // second as the defaults.
  EXPECT_EQ(CommandArgs::of("set_exclusions", {{"patterns", json::array()}})
                ->optional_text_list("patterns")
                .value(),
            std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(CommandArgs::of("set_exclusions", {{"patterns", nullptr}})
                ->optional_text_list("patterns")
                .value(),
            std::nullopt);
  // One wrong element fails the whole list, and the error gives its index, counted from 0.
  EXPECT_EQ(error_of(CommandArgs::of("set_exclusions", {{"patterns", {"a", 1}}})
                         ->optional_text_list("patterns")),
            prefix + "invalid type: an integer at index 1, expected an array of strings or null");
  EXPECT_EQ(error_of(CommandArgs::of("set_exclusions", {{"patterns", "*.tmp"}})
                         ->optional_text_list("patterns")),
            prefix + "invalid type: a string, expected an array of strings or null");
}

TEST(CommandArgsTest, ASecretIsTakenOutOnce) {
  CommandArgs args = *CommandArgs::of("login", {{"password", "mot de passe"}, {"username", 5}});
  // Taking leaves null in place of the text, so the second call fails on the type, not on a
  // missing key; `root`, which was not given, is the missing one.
  EXPECT_EQ(args.take_secret_text("password").value(), "mot de passe");
  EXPECT_EQ(error_of(args.take_secret_text("password")),
            "invalid args `password` for command `login`: invalid type: null, expected a string");
  EXPECT_EQ(error_of(args.take_secret_text("username")),
            "invalid args `username` for command `login`: invalid type: an integer, expected a "
            "string");
  EXPECT_EQ(error_of(args.take_secret_text("root")),
            "invalid args `root` for command `login`: command login missing required key root");
}

TEST(CommandArgsTest, NoTextEchoesTheValue) {
  const std::string secret = "hunter2-secret";
  // The secret sits in an array and the username is a number, so readers of a text, a count or a
  // flag refuse them and must describe the value by its type alone.
  CommandArgs args = *CommandArgs::of("login", {{"username", 5}, {"password", {secret}}});
  for (const std::string& text :
       {error_of(args.required_text("password")), error_of(args.required_text("username")),
        error_of(args.required_count("password")), error_of(args.optional_text_list("password")),
        error_of(args.required_flag("password"))}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    // The digit 5 is the username's value and has no place in the fixed error texts, so finding it
    // would mean an echo.
    EXPECT_EQ(text.find('5'), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velto::shell
