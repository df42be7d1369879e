// The cipher of a chunk container taken piece by piece, shared by the piecewise opening and
// sealing. XChaCha20-Poly1305 as libsodium builds it: the HChaCha20 subkey of the nonce's first
// 16 bytes, then ChaCha20 (IETF) under the nonce's last 8 bytes behind 4 zero bytes. Block 0 of
// the stream keys Poly1305, the ciphertext is the stream from block 1 on, and the tag covers the
// associated data and the ciphertext, each padded to 16 bytes, then both lengths as
// little-endian 64 bits.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "drive-core/base/bytes.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto::detail {

inline void zero(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

class ChunkStream {
 public:
  ChunkStream() = default;
  ChunkStream(const ChunkStream&) = delete;
  ChunkStream& operator=(const ChunkStream&) = delete;
  ~ChunkStream() { wipe(); }

  // Keys the stream for `nonce` (kNonceSize bytes) and authenticates `aad`.
  void start(const SecretKey& key, const std::uint8_t* nonce, ByteView aad) {
    crypto_core_hchacha20(subkey_.data(), nonce, key.data(), nullptr);
    std::fill(ietf_nonce_.begin(), ietf_nonce_.end(), 0);
    std::copy_n(nonce + crypto_core_hchacha20_INPUTBYTES, ietf_nonce_.size() - 4,
                ietf_nonce_.begin() + 4);
    std::array<std::uint8_t, kBlock> block0{};
    crypto_stream_chacha20_ietf(block0.data(), block0.size(), ietf_nonce_.data(), subkey_.data());
    crypto_onetimeauth_poly1305_init(&poly_, block0.data());
    zero(block0);
    authenticate(aad);
    pad(aad.size());
  }

  // Ciphertext bytes, in order.
  void authenticate(ByteView ciphertext) {
    crypto_onetimeauth_poly1305_update(&poly_, ciphertext.data(), ciphertext.size());
  }

  // XORs `in` with the stream from ciphertext byte `offset` on into `out` (the same length; the
  // same memory or none of it).
  void apply(std::uint8_t* out, const std::uint8_t* in, std::size_t length, std::uint64_t offset) {
    // A piece that begins inside a block: that block's stream, from the piece's first byte.
    if (const std::size_t within = offset % kBlock; within != 0 && length > 0) {
      std::array<std::uint8_t, kBlock> block{};
      const std::size_t n = std::min(kBlock - within, length);
      std::memcpy(block.data() + within, in, n);
      crypto_stream_chacha20_ietf_xor_ic(block.data(), block.data(), block.size(),
                                         ietf_nonce_.data(), counter(offset), subkey_.data());
      std::memcpy(out, block.data() + within, n);
      zero(block);
      out += n;
      in += n;
      length -= n;
      offset += n;
    }
    if (length > 0) {
      crypto_stream_chacha20_ietf_xor_ic(out, in, length, ietf_nonce_.data(), counter(offset),
                                         subkey_.data());
    }
  }

  // The tag, once every ciphertext byte was authenticated; the stream is wiped.
  std::array<std::uint8_t, kTagSize> finish(std::uint64_t aad_size, std::uint64_t ciphertext_size) {
    pad(ciphertext_size);
    length(aad_size);
    length(ciphertext_size);
    std::array<std::uint8_t, kTagSize> mac{};
    crypto_onetimeauth_poly1305_final(&poly_, mac.data());
    wipe();
    return mac;
  }

  void wipe() {
    zero(subkey_);
    sodium_memzero(&poly_, sizeof poly_);
  }

 private:
  static constexpr std::size_t kBlock = 64;

  static std::uint32_t counter(std::uint64_t offset) {
    return static_cast<std::uint32_t>(1 + offset / kBlock);
  }
  void pad(std::uint64_t size) {
    static constexpr std::array<std::uint8_t, 16> zeros{};
    crypto_onetimeauth_poly1305_update(&poly_, zeros.data(), (16 - size % 16) % 16);
  }
  void length(std::uint64_t value) {
    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < le.size(); ++i) le[i] = static_cast<std::uint8_t>(value >> (8 * i));
    crypto_onetimeauth_poly1305_update(&poly_, le.data(), le.size());
  }

  std::array<std::uint8_t, crypto_core_hchacha20_OUTPUTBYTES> subkey_{};
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> ietf_nonce_{};
  crypto_onetimeauth_poly1305_state poly_{};
};

}  // namespace velto::crypto::detail
