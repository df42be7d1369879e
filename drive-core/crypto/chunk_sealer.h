// Sealing a chunk container piece by piece as it goes out: an upload reads each piece of
// plaintext straight into the HTTP client's send buffer and seals it there, instead of reading
// the whole chunk into memory of its own, sealing it and copying it over.
//
// The container is the one of chunk_container.h: `header()`, then the plaintext sealed in place
// piece after piece, then `tag()`. Under the same nonce it is byte for byte what seal_chunk_into
// writes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

class ChunkSealer {
 public:
  // Chunk `index` of file `file_id`. Fails with "UUID invalide : {file_id}".
  static Result<ChunkSealer> create(const SecretKey& file_key, std::string_view file_id,
                                    std::uint32_t index);
  ChunkSealer(ChunkSealer&&) noexcept;
  ChunkSealer& operator=(ChunkSealer&&) noexcept;
  ~ChunkSealer();  // the working keys are wiped

  // Starts a container of `plain_size` plaintext bytes under `nonce`. Every pass over the
  // plaintext takes a fresh nonce: what is read again may have changed, and one nonce never
  // seals two plaintexts.
  void start(const Nonce& nonce, std::uint64_t plain_size);

  // Magic, version and nonce: the container's first kChunkHeaderSize bytes.
  [[nodiscard]] const std::array<std::uint8_t, kChunkHeaderSize>& header() const;

  // Seals in place the plaintext from byte `offset` of the chunk on. The pieces come in order,
  // with no gap, and end at the plaintext size.
  void seal(std::span<std::uint8_t> piece, std::uint64_t offset);

  // The tag, once the whole plaintext was sealed (the same tag when asked again).
  [[nodiscard]] const std::array<std::uint8_t, kTagSize>& tag();

 private:
  struct State;
  explicit ChunkSealer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velto::crypto
