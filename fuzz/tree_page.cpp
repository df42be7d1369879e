// The next page of the tree listing, as the page's `next` names it, over any JSON text (the
// `next` itself), and any identifier the service hands out, over the same bytes. The path is
// "/v1/tree" and, for an object with members, a query of every member in byte order of the
// keys whose components hold only letters, digits, "-", "_", "~" and %XX escapes, and decode
// back to the key and to the value (empty for a value that is no text); so no byte of the
// service's ever ends the path, adds a parameter or starts a fragment. An identifier's
// component decodes back to it, and an identifier path holds it as one segment.
#include <string>

#include "drive-core/api/endpoints.h"
#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

using velto::check_invariant;
namespace endpoints = velto::api::endpoints;
namespace json = velto::json;

namespace {

bool plain(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are not written
}

// The text of one encoded component, or none when it holds anything but plain characters and
// upper-case %XX escapes of bytes that are not plain.
std::optional<std::string> decode_component(std::string_view encoded) {
  std::string out;
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (plain(encoded[i])) {
      out += encoded[i];
      continue;
    }
    if (encoded[i] != '%' || i + 2 >= encoded.size()) return std::nullopt;
    const int high = hex_value(encoded[i + 1]);
    const int low = hex_value(encoded[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const char byte = char(high * 16 + low);
    if (plain(byte)) return std::nullopt;  // written as itself, never escaped
    out += byte;
    i += 2;
  }
  return out;
}

void check_component(std::string_view text) {
  const std::string encoded = endpoints::encode_component(text);
  const auto decoded = decode_component(encoded);
  check_invariant(decoded && *decoded == text, "composant encodé qui ne se relit pas");
  check_invariant(endpoints::folder(text) == "/v1/folders/" + encoded &&
                      endpoints::file_move(text) == "/v1/files/" + encoded + "/move",
                  "identifiant hors de son segment");
}

void check_page(const json::Value& next) {
  const std::string path = endpoints::tree_page(next);
  constexpr std::string_view kTree = "/v1/tree";
  check_invariant(path.starts_with(kTree), "page hors de l'arborescence");
  if (!next.is_object() || next.empty()) {
    check_invariant(path == kTree, "page d'un suivant sans membres");
    return;
  }
  std::string_view query(path);
  query.remove_prefix(kTree.size());
  check_invariant(query.starts_with('?'), "page sans requête");
  query.remove_prefix(1);
  std::optional<std::string> previous;
  std::size_t members = 0;
  while (true) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const auto equals = pair.find('=');
    check_invariant(equals != std::string_view::npos, "paramètre sans « = »");
    const auto key = decode_component(pair.substr(0, equals));
    const auto value = decode_component(pair.substr(equals + 1));
    check_invariant(key && value, "paramètre mal encodé");
    check_invariant(!previous || *previous < *key, "paramètres hors de l'ordre des clés");
    const auto member = next.find(*key);
    check_invariant(member != next.end(), "paramètre d'une clé absente");
    check_invariant(*value == (member->is_string() ? member->get<std::string>() : std::string()),
                    "valeur de paramètre lue autrement");
    previous = *key;
    ++members;
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  check_invariant(members == next.size(), "membres du suivant manquants");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velto::fuzz::input_text(data, size);
  check_component(text);
  if (const auto next = json::parse_value(text)) check_page(*next);
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::pair<std::string, json::Value> pages[] = {
      {"cursor", {{"cursor", "abc123"}}},
      {"two-members", {{"after", "f-00012"}, {"limit", "1000"}}},
      {"reserved-characters", {{"a&b=c", "d?e#f/g h"}, {"%", "%25"}}},
      {"line-breaks", {{"x", "\r\nHost: ailleurs"}, {"y", std::string("\0z", 2)}}},
      {"unicode", {{"clé", "été ☃"}}},
      {"values-not-texts",
       {{"n", 5}, {"b", true}, {"z", nullptr}, {"o", {{"p", "q"}}}, {"a", {1}}}},
      {"empty-key", {{"", "vide"}}},
      {"tilde-and-dash", {{"~-_", "~-_"}}},
      {"empty-object", json::Value::object()},
  };
  for (const auto& [name, next] : pages) seeds.add(name, next.dump());
  seeds.add("array", "[\"cursor\",\"abc\"]");
  seeds.add("text", "\"abc\"");
  seeds.add("null", "null");
  seeds.add("repeated-key", R"({"cursor":"a","cursor":"b"})");
  seeds.add("escaped-key", R"({"\u0000":"\u0026","\ud83d\ude00":"x"})");
  seeds.add("id-uuid", "0b7a7c2e-5f0a-4a7e-9d61-3c2a1b0f9e88");
  seeds.add("id-traversal", "../../v1/me");
  seeds.add("id-query", "x?y=1#z");
  seeds.add("id-high-bytes", "\xff\xfe\x80");
  seeds.add("id-empty", "");
}
