// The JSON readers over any text. They agree: the strict one refuses only what the generic one
// refuses too, or a member given twice; the reader under rules reads as the strict one when its
// rules refuse every repeat, as the generic one when they refuse none, and a lower nesting limit
// only refuses more; what they read, written again, reads back the same. The member conversions
// give a value only of the kind they promise.
#include "drive-core/base/json.h"

#include <array>
#include <string>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace json = velto::json;

namespace {

// Every conversion over the members of an object, or the elements of an array, of the value.
void convert_members(const json::Value& value) {
  constexpr std::array<json::FieldSpec, 3> fields = {{
      {"name", json::Presence::Required},
      {"size", json::Presence::Optional},
      {"at", json::Presence::OptionalInObject},
  }};
  if (auto found = json::record_fields(value, "Essai", fields)) {
    check_invariant(found->size() == fields.size(), "nombre de membres lus");
    if (auto text = json::to_text((*found)[0], "name")) {
      check_invariant((*found)[0]->is_string(), "texte lu d'une autre valeur");
    }
    if (auto n = json::to_u64((*found)[1], "size")) {
      check_invariant((*found)[1]->is_number_unsigned(), "entier lu d'une autre valeur");
    }
    (void)json::to_u32((*found)[1], "size");
    (void)json::to_optional_u64((*found)[2], "at");
    (void)json::to_optional_text((*found)[2], "at");
  }
  (void)json::text_member(value, "name");
  (void)json::u64_member(value, "size");
  (void)json::bool_member(value, "ok");
  (void)json::describe(value);
}

// Two results that are the same value, or both refusals.
bool same(const velto::Result<json::Value>& a, const velto::Result<json::Value>& b) {
  return a.has_value() == b.has_value() && (!a || *a == *b);
}

void check_rules(std::string_view text, const velto::Result<json::Value>& strict,
                 const velto::Result<json::Value>& generic) {
  const json::ParseRules refuse_all{
      .refuse_repeat = [](const json::ValuePath&, std::string_view) { return true; }};
  check_invariant(same(json::parse_value(text, refuse_all), strict),
                  "règles qui refusent tout et lecteur strict en désaccord");
  check_invariant(same(json::parse_value(text, json::ParseRules{}), generic),
                  "règles sans refus et lecteur général en désaccord");
  const auto shallow = json::parse_value(text, json::ParseRules{.max_levels = 3});
  check_invariant(!shallow || same(shallow, generic), "limite d'imbrication qui lit autrement");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velto::fuzz::input_text(data, size);
  const auto strict = json::parse_strict(text);
  const auto generic = json::parse_value(text);
  check_rules(text, strict, generic);
  if (strict) {
    check_invariant(generic && *generic == *strict, "les deux lecteurs ne s'accordent pas");
    const std::string written = strict->dump();
    const auto read_back = json::parse_strict(written);
    check_invariant(read_back && *read_back == *strict, "le JSON écrit ne se relit pas");
    convert_members(*strict);
  } else {
    check_invariant(strict.error().message().starts_with("JSON illisible : "),
                    "refus de JSON sans sa description");
    if (generic) {
      check_invariant(strict.error().message().ends_with(" en double"),
                      "refus strict d'un JSON que le lecteur général lit");
      convert_members(*generic);
    }
  }
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::pair<std::string, json::Value> values[] = {
      {"object", {{"name", "été.txt"}, {"size", 12}, {"at", nullptr}}},
      {"array", json::Value::array({"a", 1, nullptr})},
      {"nested", {{"a", {{"b", {{"c", json::Value::array({1, 2.5, -3, true})}}}}}}},
      {"escapes", {{"t", "\"\\/\b\f\n\r\t\u0001é€😀"}}},
      {"numbers", json::Value::array({0, -0.0, 18446744073709551615ull, -1, 1e300, 0.5})},
      {"empty-object", json::Value::object()},
  };
  for (const auto& [name, value] : values) seeds.add(name, value.dump());
  seeds.add("duplicate", R"({"name":"a","name":"b"})");
  seeds.add("nested-duplicate", R"([{"a":{"x":1,"x":2}}])");
  seeds.add("byte-order-mark", "\xEF\xBB\xBF{}");
  seeds.add("spaces-around", " \n{\"a\" : [ ]}\t");
  seeds.add("cut-short", "{\"a\":[1,");
  seeds.add("deep", std::string(130, '[') + std::string(130, ']'));
  seeds.add("surrogate-escape", R"(["\ud83d\ude00","\ud800"])");
  seeds.add("trailing-text", "{} x");
}
