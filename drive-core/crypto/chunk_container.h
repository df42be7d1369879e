// The chunk container, the sealed form of one piece of a file's content:
//   "QMV1" (4) | version 0x01 (1) | nonce (24) | ciphertext (n) | tag (16)
// XChaCha20-Poly1305 under the file key with a 20-byte associated data: the file id's 16 UUID
// bytes and the chunk index as big-endian 32 bits, so the service can neither swap chunks
// between files nor reorder them unnoticed.
//
// The span forms work in caller-provided buffers and allocate nothing, so an upload or a
// download can reuse its buffers chunk after chunk; they also work in place (see each). The
// vector forms are built on them. Pure functions apart from the random source: any number of
// threads may seal and open at once, each on its own buffers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

// Plaintext bytes per chunk: 19 MiB less the container overhead, so that a full container is
// exactly 19 MiB. Every chunk but the last of a file is full.
inline constexpr std::size_t chunk_plain_size = 19'922'899;
// The first bytes of every container: the magic "QMV1" and the format version.
inline constexpr std::array<std::uint8_t, 5> kChunkMagic = {'Q', 'M', 'V', '1', 0x01};
inline constexpr std::size_t kChunkHeaderSize = kChunkMagic.size() + kNonceSize;  // with the nonce
inline constexpr std::size_t kChunkOverhead = kChunkHeaderSize + kTagSize;        // 45

struct EncryptedSize {
  std::uint64_t chunk_count = 0;     // at least 1: an empty file has one empty chunk
  std::uint64_t encrypted_size = 0;  // plaintext size plus 45 per chunk

  friend bool operator==(const EncryptedSize&, const EncryptedSize&) = default;
};

// The chunk count and encrypted size of a file of `plain_size` bytes. (Sizes so close to 2^64
// that the sum would overflow give 2^64 - 1.)
EncryptedSize encrypted_size(std::uint64_t plain_size);

// The length of the container of a chunk of `plain_size` bytes: plain_size + 45.
constexpr std::size_t chunk_container_size(std::size_t plain_size) {
  return plain_size + kChunkOverhead;
}

// Where the plaintext goes inside a container buffer: the n bytes after the 29-byte header.
// Reading a chunk straight into this area and sealing it in place saves a copy.
std::span<std::uint8_t> chunk_plaintext_area(std::span<std::uint8_t> container);

// Seals `plaintext` as chunk `index` of file `file_id` into `container`, which must be exactly
// chunk_container_size(plaintext.size()) bytes. `plaintext` either does not overlap `container`
// or is exactly chunk_plaintext_area(container) (sealing in place); a buffer of the wrong size
// or any other overlap is a caller's bug and stops the program.
// Fails with "UUID invalide : {file_id}" or "Chiffrement du morceau impossible".
[[nodiscard]] Result<void> seal_chunk_into(const SecretKey& file_key, std::string_view file_id,
                                           std::uint32_t index, ByteView plaintext,
                                           const Nonce& nonce, std::span<std::uint8_t> container);

// seal_chunk_into under a fresh random nonce.
[[nodiscard]] Result<void> encrypt_chunk_into(const SecretKey& file_key, std::string_view file_id,
                                              std::uint32_t index, ByteView plaintext,
                                              std::span<std::uint8_t> container);

// Opens chunk `index` of file `file_id` into `plaintext`, which must be exactly
// container.size() - 45 bytes once the container's format is checked; `plaintext` either does
// not overlap `container` or is exactly its plaintext area (opening in place). Checks, in order:
// "Morceau au format invalide" (shorter than 45 bytes, or not "QMV1" and 0x01), "UUID invalide :
// {file_id}", "Morceau {index} : déchiffrement impossible" (another file, another position, a
// wrong key or altered bytes). On a decryption failure `plaintext` is zeroed (in place, that wipes
// the container's ciphertext).
[[nodiscard]] Result<void> decrypt_chunk_into(const SecretKey& file_key, std::string_view file_id,
                                              std::uint32_t index, ByteView container,
                                              std::span<std::uint8_t> plaintext);

// The same in new buffers.
[[nodiscard]] Result<Bytes> seal_chunk(const SecretKey& file_key, std::string_view file_id,
                                       std::uint32_t index, ByteView plaintext, const Nonce& nonce);
[[nodiscard]] Result<Bytes> encrypt_chunk(const SecretKey& file_key, std::string_view file_id,
                                          std::uint32_t index, ByteView plaintext);
[[nodiscard]] Result<Bytes> decrypt_chunk(const SecretKey& file_key, std::string_view file_id,
                                          std::uint32_t index, ByteView container);

}  // namespace velto::crypto
