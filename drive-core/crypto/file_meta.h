// A file's metadata (name, media type, size, modification time): its compact JSON text and the
// sealing of that text under the file key, AAD = the metadata label followed by the file id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

struct FileMeta {
  std::string name;
  std::string mime;
  std::uint64_t size = 0;                 // plaintext bytes
  std::optional<std::uint64_t> modified;  // Unix seconds

  friend bool operator==(const FileMeta&, const FileMeta&) = default;
};

// One compact object, members in field order (name, mime, size, then modified only when
// present), texts escaped as in the canonical JSON form. Fails only when a text is not UTF-8,
// which JSON cannot carry.
[[nodiscard]] Result<Bytes> encode_meta(const FileMeta& meta);

// encode_meta sealed under the file key with a fresh nonce.
[[nodiscard]] Result<Bytes> encrypt_meta(const SecretKey& file_key, std::string_view file_id,
                                         const FileMeta& meta);

// Reads one JSON value (white space around it allowed, nothing else): an object whose name, mime
// and size must be there (modified may be absent or null; other members are skipped; a member
// given twice is refused), or an array of exactly those four values in that order. Errors are
// the JSON reader's.
[[nodiscard]] Result<FileMeta> parse_meta(ByteView text);

// Opens sealed metadata (the errors of aead_open) and reads it with parse_meta.
[[nodiscard]] Result<FileMeta> decrypt_meta(const SecretKey& file_key, std::string_view file_id,
                                            ByteView sealed_meta);

}  // namespace velto::crypto
