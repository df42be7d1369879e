// Opening a chunk container as its bytes arrive, the plaintext written straight into the
// caller's buffer: a download reads each received byte once, from the receive buffer, instead of
// copying the container first and opening it afterwards.
//
// The container is the one of chunk_container.h; its length is known before it arrives (the
// index gives it). Nothing written into the plaintext buffer may be used before `finish`
// succeeded: the tag is only checked there, and a refusal zeroes the buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

class ChunkOpener {
 public:
  // Opens chunk `index` of file `file_id` into `plaintext`, whose size is the container's less
  // its 45 bytes of overhead.
  ChunkOpener(const SecretKey& file_key, std::string_view file_id, std::uint32_t index,
              std::span<std::uint8_t> plaintext);
  ChunkOpener(const ChunkOpener&) = delete;
  ChunkOpener& operator=(const ChunkOpener&) = delete;
  ~ChunkOpener();  // the working keys are wiped

  // Forgets every byte taken, for a container sent again from its start.
  void restart();

  // The next bytes of the container. Bytes past its expected length are only counted.
  void add(ByteView piece);

  // The bytes taken since the start (or the last restart), counted past the expected length.
  [[nodiscard]] std::uint64_t received() const { return received_; }

  // Once every byte was taken: the checks of decrypt_chunk_into, in its order and with its
  // texts ("Morceau au format invalide" for a container of another length too). On a refusal
  // the plaintext buffer is zeroed.
  [[nodiscard]] Result<void> finish();

 private:
  struct State;

  void take_ciphertext(ByteView piece, std::uint64_t offset);
  void start_cipher();

  std::unique_ptr<State> state_;
  std::span<std::uint8_t> plaintext_;
  std::uint32_t index_;
  std::uint64_t received_ = 0;
};

}  // namespace velto::crypto
