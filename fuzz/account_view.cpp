// The account's view over any answer of GET /v1/me. Each field equals what a walk down its
// path finds when the value there has the promised kind, else the fallback; the colour is
// "#" and six hexadecimal digits or nothing. The view written for the window is strict JSON
// holding the same values, and an answer made from the view reads back as the view.
#include "app/account_view.h"

#include <initializer_list>
#include <string>

#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace app = velto::app;
namespace json = velto::json;

namespace {

// The value at `path` below `value`, through objects only.
const json::Value* at(const json::Value& value, std::initializer_list<std::string_view> path) {
  // The walk moves a pointer and copies nothing, so the result points into the caller's value and
  // lasts only as long as that does. A missing member, or an array or text on the way, gives null.
  const json::Value* here = &value;
  for (std::string_view step : path) {
    if (!here->is_object()) return nullptr;
    const auto found = here->find(step);
    if (found == here->end()) return nullptr;
    here = &*found;
  }
  return here;
}

// Only the unsigned kind counts: -1, 1.0, the text "5" and true all give nullopt, and the caller
// picks the fallback.
std::optional<std::uint64_t> count_at(const json::Value& me,
                                      std::initializer_list<std::string_view> path) {
  const json::Value* v = at(me, path);
  if (v == nullptr || !v->is_number_unsigned()) return std::nullopt;
  return v->get<std::uint64_t>();
}

// An empty string is still a text and comes back as "", while null or a number gives nullopt.
std::optional<std::string> text_at(const json::Value& me,
                                   std::initializer_list<std::string_view> path) {
  const json::Value* v = at(me, path);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The size counts bytes, so "#12345é" has 8 and is refused. Checking it first also makes the
// accesses to text[0] and substr(1) valid for an empty text.
bool is_colour(const std::string& text) {
  if (text.size() != 7 || text[0] != '#') return false;
  for (char c : std::string_view(text).substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

// Spells out the expected reading field by field, as a second opinion on account_from_me. Missing
// usage counts become 0, whereas missing limits stay empty, so no limit is never confused with a
// limit of 0.
app::AccountView reference_view(const json::Value& me) {
  app::AccountView view;
  view.used_bytes = count_at(me, {"usage", "used_bytes"}).value_or(0);
  view.file_count = count_at(me, {"usage", "file_count"}).value_or(0);
  view.max_bytes = count_at(me, {"plan", "max_bytes"});
  view.max_files = count_at(me, {"plan", "max_files"});
  view.plan = text_at(me, {"plan", "name"});
  view.brand_name = text_at(me, {"brand", "name"});
  // The theme's brand is consulted when brand.name is absent or not a text. An empty brand.name
  // holds a value, so it is kept and the theme is not asked.
  if (!view.brand_name) view.brand_name = text_at(me, {"theme", "brand", "name"});
  view.color = text_at(me, {"theme", "color"});
  if (view.color && !is_colour(*view.color)) view.color.reset();
  return view;
}

// An empty optional becomes an explicit null, so the member stays in the object and the written
// view keeps its seven members.
json::Value optional_value(const auto& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// An answer of the service that says what `view` holds.
json::Value answer_of(const app::AccountView& view) {
  json::Value me = {{"usage", {{"used_bytes", view.used_bytes}, {"file_count", view.file_count}}},
                    {"plan", json::Value::object()},
                    {"theme", json::Value::object()}};
  // Empty optionals are left out of the answer rather than written as null, and reading a missing
  // member gives the empty optional back.
  if (view.max_bytes) me["plan"]["max_bytes"] = *view.max_bytes;
  if (view.max_files) me["plan"]["max_files"] = *view.max_files;
  if (view.plan) me["plan"]["name"] = *view.plan;
  // The name goes under brand even when it was first read from the theme. That place is looked up
  // first, so the view read back is the same.
  if (view.brand_name) me["brand"] = {{"name", *view.brand_name}};
  if (view.color) me["theme"]["color"] = *view.color;
  return me;
}

void check_view(const json::Value& me) {
  const app::AccountView view = app::account_from_me(me);
  check_invariant(view == reference_view(me), "vue du compte lue autrement que sa référence");
  // The round trip starts from the view and not from the input, because the rebuilt answer may
  // differ from it: rejected values are gone and a theme's brand has moved.
  check_invariant(app::account_from_me(answer_of(view)) == view,
                  "la réponse faite de la vue ne se relit pas");
  const auto written = json::parse_strict(app::serialize_account_view(view));
  check_invariant(written.has_value() && written->is_object() && written->size() == 7,
                  "vue du compte écrite en JSON invalide");
  const json::Value expected = {{"used_bytes", view.used_bytes},
                                {"file_count", view.file_count},
                                {"max_bytes", optional_value(view.max_bytes)},
                                {"max_files", optional_value(view.max_files)},
                                {"plan", optional_value(view.plan)},
                                {"brand_name", optional_value(view.brand_name)},
                                {"color", optional_value(view.color)}};
  check_invariant(*written == expected, "vue du compte écrite avec d'autres valeurs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Text that does not parse is passed over; any JSON value that does, including an array or a
  // bare text, goes through the checks.
  const auto me = json::parse_value(velto::fuzz::input_text(data, size));
  if (me) check_view(*me);
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  // These seeds go through answer_of, so they hold well-formed answers only. The handwritten ones
  // below cover shapes it does not produce, such as wrong kinds or a brand inside the theme.
  const std::pair<std::string, app::AccountView> views[] = {
      {"empty", {}},
      {"full", {1, 2, 3, 4, "Perso", "Atelier", "#1A2b3C"}},
      {"no-plan-limits", {10, 20, std::nullopt, std::nullopt, "Gratuit", std::nullopt, "#000000"}},
      {"largest", {UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT64_MAX, "", "", "#ffffff"}},
      {"unicode", {5, 1, 100, std::nullopt, "Équipe ☃", "Zoë & Cie", std::nullopt}},
  };
  for (const auto& [name, view] : views) seeds.add(name, answer_of(view).dump());
  seeds.add("theme-brand", R"({"theme":{"brand":{"name":"Par le thème"},"color":"#abcdef"}})");
  seeds.add("both-brands", R"({"brand":{"name":"A"},"theme":{"brand":{"name":"B"}}})");
  // The 7 is not a text, so the lookup goes on to the theme and the expected brand is "B".
  seeds.add("brand-not-text", R"({"brand":{"name":7},"theme":{"brand":{"name":"B"}}})");
  seeds.add("negative", R"({"usage":{"used_bytes":-1,"file_count":-0}})");
  seeds.add("fraction", R"({"usage":{"used_bytes":1.0,"file_count":1e3}})");
  // This is 2^64, one more than UINT64_MAX, so it cannot be held as an unsigned count and the
  // limit stays empty.
  seeds.add("too-big", R"({"plan":{"max_bytes":18446744073709551616}})");
  seeds.add("texts-for-numbers", R"({"usage":{"used_bytes":"5"},"plan":{"max_files":true}})");
  seeds.add("short-colour", R"({"theme":{"color":"#abc"}})");
  seeds.add("colour-not-hex", R"({"theme":{"color":"#12345g"}})");
  // Seven characters long, so it passes the length test and is refused for its first character.
  seeds.add("colour-no-hash", R"({"theme":{"color":"1234567"}})");
  seeds.add("colour-multibyte", R"({"theme":{"color":"#12345é"}})");
  seeds.add("parts-not-objects", R"({"usage":[1,2],"plan":"x","theme":null,"brand":[]})");
  // The object inside the array is not searched, so used_bytes falls back to 0.
  seeds.add("answer-array", R"([{"usage":{"used_bytes":1}}])");
  seeds.add("answer-text", R"("me")");
  seeds.add("repeated-member", R"({"usage":{"used_bytes":1,"used_bytes":2}})");
  seeds.add("null-name", R"({"plan":{"name":null}})");
  // A NUL, a line break, quotes and a surrogate pair: the written view has to escape or encode
  // them so that the strict parser gives back the same texts.
  seeds.add("escaped-texts",
            R"({"plan":{"name":"a\u0000b\n\"c\""},"brand":{"name":"\ud83d\ude00"}})");
}
