/*
 * Builds the request paths, with their query where there is one. Ids are percent-encoded so that
 * each stays one path segment, while a chunk reference is checked instead of encoded because its
 * slashes must survive.
 */
#include "drive-core/api/endpoints.h"

#include <fmt/format.h>

namespace velto::api::endpoints {
namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

std::string encode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_alnum(c) || c == '-' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // The cast matters for bytes from 0x80 up, which a signed char holds as negative: "é" in
      // UTF-8 becomes `%C3%A9`. Dots and slashes are escaped too, so `a/b` gives `a%2Fb`.
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Lets slashes through but no dot, percent sign or question mark, so a reference can't form a `..`
// segment or start a query.
bool is_chunk_reference(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_alnum(c) && c != '-' && c != '/' && c != '_') return false;
  }
  return true;
}

// An object {"b": "x y", "a": "1"} adds `?a=1&b=x%20y`; an empty object, or a value that is no
// object, gives the bare path.
std::string tree_page(const json::Value& next) {
  std::string path(kTree);
  if (!next.is_object()) return path;
  char separator = '?';
  // The JSON value's objects keep their members in byte order of the keys.
  for (const auto& [key, value] : next.items()) {
    path += separator;
    path += encode_component(key);
    path += '=';
    // A value that isn't a string leaves `key=` with nothing after it.
    if (value.is_string()) path += encode_component(value.get<std::string>());
    separator = '&';
  }
  return path;
}

std::string changes_since(std::uint64_t cursor) {
  return fmt::format("/v1/changes?since={}", cursor);
}

std::string folder(std::string_view id) {
  return fmt::format("/v1/folders/{}", encode_component(id));
}

std::string folder_move(std::string_view id) {
  return fmt::format("/v1/folders/{}/move", encode_component(id));
}

std::string file(std::string_view id) { return fmt::format("/v1/files/{}", encode_component(id)); }

std::string file_move(std::string_view id) {
  return fmt::format("/v1/files/{}/move", encode_component(id));
}

std::optional<std::string> chunk_by_reference(std::string_view ref) {
  if (!is_chunk_reference(ref)) return std::nullopt;
  return fmt::format("/v1/files/c/{}", ref);
}

std::string upload(std::string_view upload_id) {
  return fmt::format("/v1/uploads/{}", encode_component(upload_id));
}

std::string upload_chunk(std::string_view upload_id, std::uint32_t index) {
  return fmt::format("/v1/uploads/{}/chunks/{}", encode_component(upload_id), index);
}

std::string upload_commit(std::string_view upload_id) {
  return fmt::format("/v1/uploads/{}/commit", encode_component(upload_id));
}

}  // namespace velto::api::endpoints
