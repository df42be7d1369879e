#include "drive-core/crypto/chunk_opener.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>

#include "chunk_aad.h"
#include "chunk_stream.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/envelope.h"
#include "sodium_init.h"

namespace velto::crypto {

struct ChunkOpener::State {
  SecretKey key;
  std::optional<detail::ChunkAad> aad;  // none: the file id is not a UUID
  std::optional<Error> aad_error;
  std::array<std::uint8_t, kChunkHeaderSize> header{};
  std::array<std::uint8_t, kTagSize> tag{};
  // Set once the header arrived whole with the right magic (and the file id is a UUID).
  bool started = false;
  detail::ChunkStream stream;

  void wipe() {
    stream.wipe();
    started = false;
  }
};

ChunkOpener::ChunkOpener(const SecretKey& file_key, std::string_view file_id, std::uint32_t index,
                         std::span<std::uint8_t> plaintext)
    : state_(std::make_unique<State>()), plaintext_(plaintext), index_(index) {
  detail::ensure_sodium();
  state_->key = file_key;
  auto aad = detail::chunk_aad(file_id, index);
  if (aad) {
    state_->aad = *aad;
  } else {
    state_->aad_error = std::move(aad).error();
  }
}

ChunkOpener::~ChunkOpener() = default;

void ChunkOpener::restart() {
  // What an earlier pass deciphered is unchecked: it does not stay behind a later refusal.
  if (state_->started) detail::zero(plaintext_);
  state_->wipe();
  received_ = 0;
}

void ChunkOpener::start_cipher() {
  State& s = *state_;
  if (!std::equal(kChunkMagic.begin(), kChunkMagic.end(), s.header.begin()) || !s.aad) return;
  s.stream.start(s.key, s.header.data() + kChunkMagic.size(), *s.aad);
  s.started = true;
}

// `piece` is the ciphertext from byte `offset` on; the matching plaintext goes to the same
// offset of the buffer.
void ChunkOpener::take_ciphertext(ByteView piece, std::uint64_t offset) {
  State& s = *state_;
  if (!s.started || piece.empty()) return;
  s.stream.authenticate(piece);
  s.stream.apply(plaintext_.data() + offset, piece.data(), piece.size(), offset);
}

void ChunkOpener::add(ByteView piece) {
  State& s = *state_;
  const std::uint64_t ciphertext_end = kChunkHeaderSize + plaintext_.size();
  const std::uint64_t end = ciphertext_end + kTagSize;
  while (!piece.empty() && received_ < end) {
    std::size_t n = 0;
    if (received_ < kChunkHeaderSize) {
      n = std::min<std::size_t>(piece.size(), kChunkHeaderSize - received_);
      std::copy_n(piece.begin(), n, s.header.begin() + static_cast<std::ptrdiff_t>(received_));
      if (received_ + n == kChunkHeaderSize) start_cipher();
    } else if (received_ < ciphertext_end) {
      n = static_cast<std::size_t>(
          std::min<std::uint64_t>(piece.size(), ciphertext_end - received_));
      take_ciphertext(piece.first(n), received_ - kChunkHeaderSize);
    } else {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - received_));
      std::copy_n(piece.begin(), n,
                  s.tag.begin() + static_cast<std::ptrdiff_t>(received_ - ciphertext_end));
    }
    received_ += n;
    piece = piece.subspan(n);
  }
  received_ += piece.size();  // past the end: counted only
}

Result<void> ChunkOpener::finish() {
  State& s = *state_;
  const bool whole = received_ == plaintext_.size() + kChunkOverhead;
  if (!whole || !std::equal(kChunkMagic.begin(), kChunkMagic.end(), s.header.begin())) {
    // Nothing was deciphered from a container of another form (unless it turned out too long):
    // the buffer holds none of it.
    if (s.started) detail::zero(plaintext_);
    s.wipe();
    return fail("Morceau au format invalide");
  }
  if (s.aad_error) return std::unexpected(*s.aad_error);
  const auto mac = s.stream.finish(s.aad->size(), plaintext_.size());
  s.started = false;
  if (crypto_verify_16(mac.data(), s.tag.data()) != 0) {
    detail::zero(plaintext_);
    return fail(fmt::format("Morceau {} : déchiffrement impossible", index_));
  }
  return {};
}

}  // namespace velto::crypto
