/*
 * Pins down the JSON layer from parsing to reading single members. The first tests compare the
 * strict and the lenient parser on the same texts, then check nesting limits and caller-supplied
 * rules on repeated names. The later ones read records through tables of field specifications, and
 * convert or look up members with their types checked. Most inputs sit right at a limit, so that a
 * bound moved by one shows up.
 */
#include "drive-core/base/json.h"

#include <gtest/gtest.h>

#include <array>

namespace velto::json {
namespace {

// Both parsers accept exactly one document with nothing but white space around it; they differ
// only on repeated names, which parse_strict refuses at any depth shown and parse_value accepts.
TEST(JsonParse, DocumentRules) {
  struct Case {
    std::string_view text;
    bool strict_ok;
    bool value_ok;
  };
  const Case cases[] = {
      {R"({"a":1})", true, true},
      {" \t\r\n{\"a\":1}\n ", true, true},      // white space around is allowed
      {R"({"a":1}{"b":2})", false, false},      // a second document
      {R"({"a":1} x)", false, false},           // trailing text
      {"\xEF\xBB\xBF{\"a\":1}", false, false},  // byte-order mark
      {"", false, false},                       // empty
      {R"({"a":1,"a":1})", false, true},        // duplicate, even with equal values
      {R"({"o":{"k":1,"k":2}})", false, true},  // duplicate in a nested object
      {R"([{"k":1},{"k":2}])", true, true},     // same name in two objects is fine
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_strict(c.text).has_value(), c.strict_ok) << c.text;
    EXPECT_EQ(parse_value(c.text).has_value(), c.value_ok) << c.text;
  }
  EXPECT_EQ(parse_value(R"({"a":1,"a":2})").value()["a"], 2);  // the later one is kept
  // The error has to name the repeated member.
  EXPECT_NE(parse_strict(R"({"token":"x","token":"x"})").error().message().find("token"),
            std::string::npos);
}

TEST(JsonParse, NestingIsBounded) {
  struct Form {
    std::string_view open, inner, close;
  };
  // Builds nesting from arrays or from objects: two levels give [[]] or {"k":{"k":0}}. The object
  // form needs an inner value, as a name cannot stand without one.
  for (const Form& form : {Form{"[", "", "]"}, Form{"{\"k\":", "0", "}"}}) {
    auto text = [&](int levels) {
      std::string out;
      for (int i = 0; i < levels; ++i) out += form.open;
      out += form.inner;
      for (int i = 0; i < levels; ++i) out += form.close;
      return out;
    };
    const Value deepest = parse_value(text(kMaxNesting)).value();
    const Value copy = deepest;  // a copy recurses once per level
    EXPECT_EQ(copy, deepest);
    EXPECT_TRUE(parse_strict(text(kMaxNesting)));
    // One level over the limit checks the exact bound; 100,000 levels check that very deep input
    // ends in an ordinary error as well.
    for (int levels : {kMaxNesting + 1, 100'000}) {
      const std::string deep = text(levels);
      for (const auto& r : {parse_strict(deep), parse_value(deep)}) {
        ASSERT_FALSE(r) << form.open << levels;
        EXPECT_EQ(r.error().message(), "JSON illisible : plus de 128 niveaux d'imbrication");
      }
    }
  }
}

TEST(JsonParse, RulesBoundTheNestingWhereAsked) {
  // Levels count containers, not plain values: [[[1]]] has three. In the refused object text, the
  // empty {} under "b" is the fourth level, although it holds nothing.
  const ParseRules rules{.max_levels = 3, .refuse_repeat = {}};
  EXPECT_TRUE(parse_value("[[[1]]]", rules));
  EXPECT_TRUE(parse_value(R"({"a":[{"b":1}]})", rules));
  for (std::string_view deep : {"[[[[1]]]]", R"({"a":[{"b":{}}]})"}) {
    auto r = parse_value(deep, rules);
    ASSERT_FALSE(r) << deep;
    EXPECT_EQ(r.error().message(), "JSON illisible : plus de 3 niveaux d'imbrication");
  }
}

TEST(JsonParse, RulesRefuseTheRepeatsTheyNameByTheirPlace) {
  // Repeats of "k" are refused at the top and in the object under "p", nowhere else.
  std::vector<ValuePath> asked;
  const ParseRules rules{.max_levels = kMaxNesting,
                         .refuse_repeat = [&](const ValuePath& path, std::string_view key) {
                           // The path given is that of the object holding the name, not of the
                           // name itself. So a repeat inside [{"k":1,"k":2}] has a path with an
                           // array index in it, matches neither place and is let through.
                           asked.push_back(path);
                           return key == "k" && (path.empty() || path == ValuePath{PathStep{"p"}});
                         }};
  struct Case {
    std::string_view text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"k":1,"k":2})", false},
      {R"({"p":{"k":1,"x":0,"k":2}})", false},
      {R"({"x":1,"x":2,"p":{"x":1,"x":2}})", true},  // other names repeat freely
      {R"({"q":{"k":1,"k":2}})", true},              // "k" repeats freely elsewhere
      {R"({"p":[{"k":1,"k":2}]})", true},
      {R"([{"k":1,"k":2}])", true},
      {R"({"k":1,"p":{"k":2}})", true},  // one of each
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_value(c.text, rules).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(parse_value(R"({"x":1,"x":2})", rules).value()["x"], 2);  // the later one is kept

  // Array elements are reached by index, after containers and plain values alike.
  asked.clear();
  // No name repeats in this text, yet the rule is asked about each one: it is consulted for every
  // name, not just for repeats.
  ASSERT_TRUE(parse_value(R"([0,[1],{"a":{"b":1}},{"c":2}])", rules));
  // "a" sits in the element at index 2, "b" in the object under that "a", and "c" in the element
  // at index 3. The 0 and the [1] hold no names, so they cause no call, but they still advance the
  // index.
  const std::vector<ValuePath> expected = {
      {PathStep{std::size_t{2}}},
      {PathStep{std::size_t{2}}, PathStep{"a"}},
      {PathStep{std::size_t{3}}},
  };
  EXPECT_EQ(asked, expected);
}

// The order matters: it fixes both the slot of each field in the result and its position in the
// array form, here id 0, parent 1, key 2.
constexpr std::array<FieldSpec, 3> kFolderLike = {{
    {"id", Presence::Required},
    {"parent", Presence::Optional},
    {"key", Presence::Required},
}};

TEST(RecordFields, ObjectAndArrayForms) {
  auto obj = parse_strict(R"({"key":"k","extra":{"deep":[1,2]},"id":"i"})").value();
  // The result holds pointers to the members, so obj is kept in a variable that outlives them. The
  // slots follow the specification, not the text, where "key" comes first; the unknown "extra" is
  // ignored, and the absent optional parent gives a null pointer.
  auto f = record_fields(obj, "Dossier", kFolderLike).value();
  EXPECT_EQ(*f[0], "i");
  EXPECT_EQ(f[1], nullptr);
  EXPECT_EQ(*f[2], "k");

  EXPECT_FALSE(record_fields(parse_strict(R"({"id":"i"})").value(), "Dossier", kFolderLike));
  // In an array, null keeps the place of the absent parent. The length must match too: the next
  // two arrays, with two and four elements, are refused.
  EXPECT_TRUE(record_fields(parse_strict(R"(["i",null,"k"])").value(), "Dossier", kFolderLike));
  EXPECT_FALSE(record_fields(parse_strict(R"(["i",null])").value(), "Dossier", kFolderLike));
  EXPECT_FALSE(record_fields(parse_strict(R"(["i",null,"k",1])").value(), "Dossier", kFolderLike));
  EXPECT_FALSE(record_fields(Value(nullptr), "Dossier", kFolderLike));
  EXPECT_FALSE(record_fields(Value("texte"), "Dossier", kFolderLike));
}

TEST(RecordFields, ArrayMustHoldMembersThatAreOnlyOptionalInObjects) {
  // "modified" may be left out of an object, but an array needs an element in its place, even if
  // that is null.
  constexpr std::array<FieldSpec, 2> meta = {
      {{"size", Presence::Required}, {"modified", Presence::OptionalInObject}}};
  EXPECT_TRUE(record_fields(parse_strict(R"({"size":1})").value(), "M", meta));
  EXPECT_TRUE(record_fields(parse_strict(R"([1,null])").value(), "M", meta));
  EXPECT_FALSE(record_fields(parse_strict(R"([1])").value(), "M", meta));
}

TEST(MemberConversions, Integers) {
  struct Case {
    std::string_view text;
    bool u64_ok;
    bool u32_ok;
  };
  // The large values lie on both sides of the limits: 4294967295 is the greatest 32-bit value and
  // 18446744073709551615 the greatest 64-bit one. A number with a sign, fraction or exponent is
  // refused even when its value is whole, as with 5.0 and 1e3.
  const Case cases[] = {
      {"0", true, true},
      {"4294967295", true, true},
      {"4294967296", true, false},
      {"18446744073709551615", true, false},
      {"18446744073709551616", false, false},
      {"-0", false, false},
      {"-1", false, false},
      {"5.0", false, false},
      {"1e3", false, false},
      {"\"12\"", false, false},
      {"null", false, false},
  };
  for (const auto& c : cases) {
    Value v = parse_strict(c.text).value();
    EXPECT_EQ(to_u64(&v, "n").has_value(), c.u64_ok) << c.text;
    EXPECT_EQ(to_u32(&v, "n").has_value(), c.u32_ok) << c.text;
  }
  // A null pointer stands for a missing member, as in the slots of record_fields(), and is an
  // error where a value is required.
  EXPECT_FALSE(to_u64(nullptr, "n"));
  Value null_value(nullptr);
  // Two layers: the conversion succeeds, and the value inside is empty.
  EXPECT_FALSE(to_optional_u64(&null_value, "n").value().has_value());
}

TEST(MemberConversions, Texts) {
  Value s("x"), n(nullptr), i(3);
  EXPECT_EQ(to_text(&s, "t").value(), "x");
  EXPECT_FALSE(to_text(&n, "t"));
  EXPECT_FALSE(to_text(nullptr, "t"));
  EXPECT_FALSE(to_optional_text(&n, "t").value().has_value());
  // Optional covers null, not a wrong type: the number is still an error.
  EXPECT_FALSE(to_optional_text(&i, "t"));
  EXPECT_EQ(to_text(&i, "t").error().message(),
            "type invalide pour « t » : nombre 3, une chaîne attendu");
}

// Unlike the conversions above, these lookups give no error: a member of the wrong type, or a
// value that is not an object, yields none.
TEST(UsableMembers, TypeMustMatch) {
  Value v = parse_strict(R"({"s":"x","n":7,"neg":-1,"f":1.5,"b":true})").value();
  EXPECT_EQ(text_member(v, "s"), "x");
  EXPECT_EQ(text_member(v, "n"), std::nullopt);
  EXPECT_EQ(u64_member(v, "n"), 7u);
  EXPECT_EQ(u64_member(v, "neg"), std::nullopt);
  EXPECT_EQ(u64_member(v, "f"), std::nullopt);
  EXPECT_EQ(bool_member(v, "b"), true);
  EXPECT_EQ(bool_member(v, "s"), std::nullopt);
  EXPECT_EQ(text_member(Value::array(), "s"), std::nullopt);
}

}  // namespace
}  // namespace velto::json
