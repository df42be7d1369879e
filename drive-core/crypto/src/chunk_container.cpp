/*
 * Seals and opens a whole chunk in one call, as magic, nonce, ciphertext and tag. The functions
 * that take an output buffer do the work; those returning Bytes size a buffer and delegate to
 * them. The associated data carries the file id and chunk index, so a container presented under
 * another file or position fails its tag check.
 */
#include "drive-core/crypto/chunk_container.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "aead.h"
#include "chunk_aad.h"
#include "drive-core/base/fatal.h"
#include "drive-core/crypto/uuid.h"

namespace velto::crypto {
namespace {

using detail::chunk_aad;
using detail::ChunkAad;

// The length test comes first because the comparison reads the magic's bytes. A container of
// exactly kChunkOverhead bytes passes: it holds an empty plaintext.
Result<void> check_format(ByteView container) {
  if (container.size() < kChunkOverhead ||
      !std::equal(kChunkMagic.begin(), kChunkMagic.end(), container.begin())) {
    return fail("Morceau au format invalide");
  }
  return {};
}

// The plaintext is either the container's own plaintext area (in place) or shares no byte with
// the container: the cipher cannot work on buffers that overlap any other way.
void check_buffers(ByteView plaintext, ByteView container) {
  check_invariant(plaintext.size() + kChunkOverhead == container.size(),
                  "taille du tampon de morceau");
  if (plaintext.empty() || plaintext.data() == container.data() + kChunkHeaderSize) return;
  // Compared as integers, since C++ leaves the order of pointers into unrelated buffers
  // unspecified.
  const auto p = reinterpret_cast<std::uintptr_t>(plaintext.data());
  const auto c = reinterpret_cast<std::uintptr_t>(container.data());
  check_invariant(p + plaintext.size() <= c || c + container.size() <= p,
                  "tampons de morceau qui se chevauchent");
}

}  // namespace

// An empty file still takes one chunk, hence the minimum of 1. A size of two full chunks plus one
// byte gives a count of 3 and a total of plain_size + 3 * kChunkOverhead.
EncryptedSize encrypted_size(std::uint64_t plain_size) {
  const std::uint64_t count = std::max<std::uint64_t>(
      1, plain_size / chunk_plain_size + (plain_size % chunk_plain_size != 0));
  const std::uint64_t overhead = count * kChunkOverhead;
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The test subtracts from the maximum because adding first could wrap; a total that does not fit
  // is reported as the largest 64-bit value.
  return {count, plain_size > max - overhead ? max : plain_size + overhead};
}

// Plaintext placed in this area can be sealed where it lies: it starts at the one address inside
// the container that check_buffers accepts.
std::span<std::uint8_t> chunk_plaintext_area(std::span<std::uint8_t> container) {
  check_invariant(container.size() >= kChunkOverhead, "taille du tampon de morceau");
  return container.subspan(kChunkHeaderSize, container.size() - kChunkOverhead);
}

Result<void> seal_chunk_into(const SecretKey& file_key, std::string_view file_id,
                             std::uint32_t index, ByteView plaintext, const Nonce& nonce,
                             std::span<std::uint8_t> container) {
  check_buffers(plaintext, container);
  const ChunkAad aad = VELTO_TRY(chunk_aad(file_id, index));
  std::copy(kChunkMagic.begin(), kChunkMagic.end(), container.begin());
  // The envelope starts after the magic, so the tag does not cover the magic; check_format
  // compares it on opening.
  if (!detail::seal_into(file_key, plaintext, aad, nonce, container.subspan(kChunkMagic.size()))) {
    return fail("Chiffrement du morceau impossible");
  }
  return {};
}

Result<void> encrypt_chunk_into(const SecretKey& file_key, std::string_view file_id,
                                std::uint32_t index, ByteView plaintext,
                                std::span<std::uint8_t> container) {
  // Callers of seal_chunk_into choose the nonce and must not repeat it for different plaintexts
  // under one key, which would expose the XOR of the two.
  return seal_chunk_into(file_key, file_id, index, plaintext, random_nonce(), container);
}

Result<void> decrypt_chunk_into(const SecretKey& file_key, std::string_view file_id,
                                std::uint32_t index, ByteView container,
                                std::span<std::uint8_t> plaintext) {
  // Checked before the file id is parsed, so a malformed container is reported as such even when
  // the id is bad too.
  VELTO_TRY(check_format(container));
  check_buffers(plaintext, container);
  const ChunkAad aad = VELTO_TRY(chunk_aad(file_id, index));
  if (!detail::open_into(file_key, aad, container.subspan(kChunkMagic.size()), plaintext)) {
    return fail(fmt::format("Morceau {} : déchiffrement impossible", index));
  }
  return {};
}

Result<Bytes> seal_chunk(const SecretKey& file_key, std::string_view file_id, std::uint32_t index,
                         ByteView plaintext, const Nonce& nonce) {
  Bytes container(chunk_container_size(plaintext.size()));
  VELTO_TRY(seal_chunk_into(file_key, file_id, index, plaintext, nonce, container));
  return container;
}

Result<Bytes> encrypt_chunk(const SecretKey& file_key, std::string_view file_id,
                            std::uint32_t index, ByteView plaintext) {
  return seal_chunk(file_key, file_id, index, plaintext, random_nonce());
}

Result<Bytes> decrypt_chunk(const SecretKey& file_key, std::string_view file_id,
                            std::uint32_t index, ByteView container) {
  // Needed before the subtraction below: a container shorter than the overhead would wrap it to a
  // huge buffer size. decrypt_chunk_into repeats the check for its direct callers.
  VELTO_TRY(check_format(container));
  Bytes plaintext(container.size() - kChunkOverhead);
  VELTO_TRY(decrypt_chunk_into(file_key, file_id, index, container, plaintext));
  return plaintext;
}

}  // namespace velto::crypto
