/*
 * Converts file indexes to and from JSON, and signs and verifies them. Serialising, signing and
 * verifying all start from the same JSON value, so a member added there is covered by the
 * signature too. Signing and verifying then drop the signature member and work on the canonical
 * JSON text of the rest.
 */
#include "drive-core/crypto/file_index.h"

#include <array>

#include "drive-core/base/fatal.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/canonical_json.h"

namespace velto::crypto {
namespace {

// The order matters: deserialize_file_index reads the fields by position in this table, so an
// entry moved or inserted here shifts the numbers there.
constexpr std::array<json::FieldSpec, 9> kIndexFields = {{
    {"v", json::Presence::Required},
    {"file_id", json::Presence::Required},
    {"upload_id", json::Presence::Required},
    {"chunk_count", json::Presence::Required},
    {"chunks", json::Presence::Required},
    {"total_size", json::Presence::Required},
    {"meta_enc", json::Presence::Required},
    {"author_pk", json::Presence::Required},
    {"sig", json::Presence::Optional},
}};

// read_chunk relies on this order in the same way: 0 is "i", 1 is "size".
constexpr std::array<json::FieldSpec, 2> kChunkFields = {{
    {"i", json::Presence::Required},
    {"size", json::Presence::Required},
}};

Result<IndexChunk> read_chunk(const json::Value& value) {
  const auto fields = VELTO_TRY(json::record_fields(value, "IndexChunk", kChunkFields));
  IndexChunk chunk;
  chunk.i = VELTO_TRY(json::to_u32(fields[0], "i"));
  chunk.size = VELTO_TRY(json::to_u64(fields[1], "size"));
  return chunk;
}

}  // namespace

json::Value serialize_index_chunk(const IndexChunk& chunk) {
  // Built member by member: nlohmann's initializer lists copy every element, which costs more
  // than the rest of signing for an index of thousands of chunks.
  json::Value value(json::Value::value_t::object);
  auto& members = value.get_ref<json::Value::object_t&>();
  members.emplace("i", chunk.i);
  members.emplace("size", chunk.size);
  return value;
}

json::Value index_to_value(const FileIndex& index) {
  json::Value chunks = json::Value::array();
  auto& entries = chunks.get_ref<json::Value::array_t&>();
  entries.reserve(index.chunks.size());
  for (const IndexChunk& chunk : index.chunks) entries.push_back(serialize_index_chunk(chunk));
  json::Value value = {
      {"v", index.v},
      {"file_id", index.file_id},
      {"upload_id", index.upload_id},
      {"chunk_count", index.chunk_count},
      {"chunks", std::move(chunks)},
      {"total_size", index.total_size},
      {"meta_enc", index.meta_enc},
      {"author_pk", index.author_pk},
  };
  // An unsigned index has no "sig" member at all, rather than an empty one, which matches its
  // Optional entry in the field table.
  if (!index.sig.empty()) value["sig"] = index.sig;
  return value;
}

json::Value serialize_file_index(const FileIndex& index) { return index_to_value(index); }

Result<FileIndex> deserialize_file_index(const json::Value& value) {
  const auto fields = VELTO_TRY(json::record_fields(value, "FileIndex", kIndexFields));
  FileIndex index;
  index.v = VELTO_TRY(json::to_u32(fields[0], "v"));
  index.file_id = VELTO_TRY(json::to_text(fields[1], "file_id"));
  index.upload_id = VELTO_TRY(json::to_text(fields[2], "upload_id"));
  index.chunk_count = VELTO_TRY(json::to_u32(fields[3], "chunk_count"));
  // read_chunk is applied to the list's elements, so a malformed chunk makes the whole index fail.
  index.chunks = VELTO_TRY(json::to_list(*fields[4], "chunks", read_chunk));
  index.total_size = VELTO_TRY(json::to_u64(fields[5], "total_size"));
  index.meta_enc = VELTO_TRY(json::to_text(fields[6], "meta_enc"));
  index.author_pk = VELTO_TRY(json::to_text(fields[7], "author_pk"));
  // The entry is null when "sig" is absent; the signature then stays empty and the index counts as
  // unsigned.
  if (fields[8]) index.sig = VELTO_TRY(json::to_text(fields[8], "sig"));
  return index;
}

Bytes index_signing_bytes(const FileIndex& index) {
  json::Value value = index_to_value(index);
  check_invariant(value.is_object(), "index sérialisable");
  // A signature cannot cover itself. With it removed, an index gives the same bytes before and
  // after signing, which is what lets the verifier rebuild them.
  value.erase("sig");
  return to_bytes(canonical_json(value));
}

// Works on its own copy and returns it signed, replacing a signature already there. Set author_pk
// to the key's public half beforehand: it is part of the signed bytes, it is not filled in here,
// and verify_index_signature compares it.
FileIndex sign_index(FileIndex index, const SigningKey& key) {
  index.sig.clear();
  const Signature signature = sign_message(key, index_signing_bytes(index));
  index.sig = b64_encode(signature);
  return index;
}

// Returns false, without saying which check failed, for a signature that is not valid base64, a
// key other than the stated author's, or a signature that does not match.
bool verify_index_signature(const FileIndex& index, ByteView public_key) {
  const auto signature = b64_decode(index.sig);
  if (!signature) return false;
  // Ties the index to the caller's key: a signature that is valid under this key is still refused
  // if the index names another author.
  if (b64_encode(public_key) != index.author_pk) return false;
  return verify_signature(public_key, *signature, index_signing_bytes(index));
}

}  // namespace velto::crypto
