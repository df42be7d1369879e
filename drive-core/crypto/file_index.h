// The file index: the signed description of one stored version of a file (its upload, its
// chunks and their sealed sizes, its sealed metadata, its author's public key), its JSON value
// and the signing and checking of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/base/json.h"
#include "drive-core/crypto/signing.h"

namespace velto::crypto {

struct IndexChunk {
  std::uint32_t i = 0;     // chunk index
  std::uint64_t size = 0;  // length of its container: plaintext length plus 45

  friend bool operator==(const IndexChunk&, const IndexChunk&) = default;
};

struct FileIndex {
  std::uint32_t v = 1;  // format version
  std::string file_id;
  std::string upload_id;
  std::uint32_t chunk_count = 0;
  std::vector<IndexChunk> chunks;
  std::uint64_t total_size = 0;  // sum of the chunks' sizes
  std::string meta_enc;          // base64 of the sealed FileMeta
  std::string author_pk;         // base64 of the author's Ed25519 public key
  std::string sig;               // base64 of the signature; empty while unsigned

  friend bool operator==(const FileIndex&, const FileIndex&) = default;
};

// The JSON object with the nine members, `sig` only when it is not empty.
json::Value index_to_value(const FileIndex& index);
// The same value, for a request body.
json::Value serialize_file_index(const FileIndex& index);
// {"i":..,"size":..}
json::Value serialize_index_chunk(const IndexChunk& chunk);

// Reads an index from the JSON value of a file record's `index` member: an object (every member
// but `sig` required, `sig` a string when present, other members skipped) or an array of the
// values in declared order (eight or nine), with chunk entries as objects or arrays of two.
// Checks types and ranges only. Errors are the JSON reader's.
[[nodiscard]] Result<FileIndex> deserialize_file_index(const json::Value& value);

// The canonical JSON bytes of the index without `sig`: what is signed.
Bytes index_signing_bytes(const FileIndex& index);

// Sets `sig` to the base64 signature of index_signing_bytes; signing twice gives the same sig.
FileIndex sign_index(FileIndex index, const SigningKey& key);

// True when `sig` decodes, `author_pk` is exactly b64_encode(public_key) and the signature
// verifies over index_signing_bytes. Every fault gives false.
bool verify_index_signature(const FileIndex& index, ByteView public_key);

}  // namespace velto::crypto
