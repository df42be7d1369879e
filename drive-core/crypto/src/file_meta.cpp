/*
 * Encodes a file's metadata as compact JSON, seals it under the file's key, and does the reverse.
 * The associated data joins a label and the file id, so metadata sealed for one file does not open
 * as another's. Text is checked as UTF-8 before it is written, and parsing goes through the strict
 * JSON reader and the field table.
 */
#include "drive-core/crypto/file_meta.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "drive-core/base/json.h"
#include "drive-core/base/utf8.h"
#include "drive-core/crypto/canonical_json.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/envelope.h"
#include "labeled_aad.h"

namespace velto::crypto {
namespace {

// Names the offending member in the error, which the string writer's caller could not tell from
// the bytes alone.
Result<void> check_text(std::string_view text, std::string_view member) {
  if (auto error = utf8::first_error(text)) {
    return fail(
        fmt::format("JSON non écrit : « {} » n'est pas du texte UTF-8 ({})", member, *error));
  }
  return {};
}

// parse_meta reads the fields by position, so this order and its indexes must change together.
constexpr std::array<json::FieldSpec, 4> kMetaFields = {{
    {"name", json::Presence::Required},
    {"mime", json::Presence::Required},
    {"size", json::Presence::Required},
    {"modified", json::Presence::OptionalInObject},
}};

}  // namespace

// Writes the members by hand in a fixed order: name, mime, size, then modified if set. A 5-byte
// file gives {"name":"a.txt","mime":"text/plain","size":5}.
Result<Bytes> encode_meta(const FileMeta& meta) {
  VELTO_TRY(check_text(meta.name, "name"));
  VELTO_TRY(check_text(meta.mime, "mime"));
  std::string text;
  text.reserve(128);
  text += "{\"name\":";
  append_canonical_string(text, meta.name);
  text += ",\"mime\":";
  append_canonical_string(text, meta.mime);
  fmt::format_to(std::back_inserter(text), ",\"size\":{}", meta.size);
  // An unset time leaves the member out instead of writing null; a time of 0 is set and is
  // written.
  if (meta.modified) fmt::format_to(std::back_inserter(text), ",\"modified\":{}", *meta.modified);
  text += '}';
  return to_bytes(text);
}

Result<Bytes> encrypt_meta(const SecretKey& file_key, std::string_view file_id,
                           const FileMeta& meta) {
  const Bytes text = VELTO_TRY(encode_meta(meta));
  return seal_random(file_key, text, detail::labeled_aad(kMetadataLabel, file_id));
}

Result<FileMeta> parse_meta(ByteView text) {
  const json::Value value = VELTO_TRY(json::parse_strict(as_text(text)));
  const auto fields = VELTO_TRY(json::record_fields(value, "FileMeta", kMetaFields));
  FileMeta meta;
  meta.name = VELTO_TRY(json::to_text(fields[0], "name"));
  meta.mime = VELTO_TRY(json::to_text(fields[1], "mime"));
  meta.size = VELTO_TRY(json::to_u64(fields[2], "size"));
  meta.modified = VELTO_TRY(json::to_optional_u64(fields[3], "modified"));
  return meta;
}

Result<FileMeta> decrypt_meta(const SecretKey& file_key, std::string_view file_id,
                              ByteView sealed_meta) {
  const Bytes text =
      VELTO_TRY(aead_open(file_key, detail::labeled_aad(kMetadataLabel, file_id), sealed_meta));
  return parse_meta(text);
}

}  // namespace velto::crypto
