/*
 * Seals one chunk in place, piece by piece. The key and associated data stay fixed from create on,
 * while each start opens a new pass with its own nonce and size. Within a pass the pieces go
 * through seal in order, then tag closes it; header and tag are handed out separately from the
 * ciphertext.
 */
#include "drive-core/crypto/chunk_sealer.h"

#include <algorithm>
#include <optional>

#include "chunk_aad.h"
#include "chunk_stream.h"
#include "drive-core/base/fatal.h"
#include "sodium_init.h"

namespace velto::crypto {

struct ChunkSealer::State {
  SecretKey key;
  detail::ChunkAad aad{};
  std::array<std::uint8_t, kChunkHeaderSize> header{};
  std::uint64_t plain_size = 0;
  std::uint64_t sealed = 0;  // plaintext bytes sealed in this pass
  // Empty until the pass is closed; once set, seal refuses further pieces.
  std::optional<std::array<std::uint8_t, kTagSize>> tag;
  detail::ChunkStream stream;
};

ChunkSealer::ChunkSealer(std::unique_ptr<State> state) : state_(std::move(state)) {}
ChunkSealer::ChunkSealer(ChunkSealer&&) noexcept = default;
ChunkSealer& ChunkSealer::operator=(ChunkSealer&&) noexcept = default;
ChunkSealer::~ChunkSealer() = default;

Result<ChunkSealer> ChunkSealer::create(const SecretKey& file_key, std::string_view file_id,
                                        std::uint32_t index) {
  detail::ensure_sodium();
  auto state = std::make_unique<State>();
  state->aad = VELTO_TRY(detail::chunk_aad(file_id, index));
  state->key = file_key;
  return ChunkSealer(std::move(state));
}

void ChunkSealer::start(const Nonce& nonce, std::uint64_t plain_size) {
  State& s = *state_;
  std::copy(kChunkMagic.begin(), kChunkMagic.end(), s.header.begin());
  std::copy(nonce.begin(), nonce.end(), s.header.begin() + kChunkMagic.size());
  s.plain_size = plain_size;
  s.sealed = 0;
  s.tag.reset();
  s.stream.start(s.key, nonce.data(), s.aad);
}

const std::array<std::uint8_t, kChunkHeaderSize>& ChunkSealer::header() const {
  return state_->header;
}

void ChunkSealer::seal(std::span<std::uint8_t> piece, std::uint64_t offset) {
  State& s = *state_;
  // After 100 sealed bytes the next piece must have offset 100, which falls on byte 36 of the
  // second ciphertext block. Strict order matters because Poly1305 absorbs the ciphertext
  // sequentially.
  check_invariant(offset == s.sealed && piece.size() <= s.plain_size - s.sealed && !s.tag,
                  "morceau scellé dans le désordre");
  if (piece.empty()) return;
  // Encryption comes first: the tag covers ciphertext, which the piece holds only after this step.
  s.stream.apply(piece.data(), piece.data(), piece.size(), offset);
  s.stream.authenticate(piece);
  s.sealed += piece.size();
}

const std::array<std::uint8_t, kTagSize>& ChunkSealer::tag() {
  State& s = *state_;
  // Kept for repeated calls, because finish wipes the stream and could not produce the same tag
  // twice.
  if (!s.tag) {
    check_invariant(s.sealed == s.plain_size, "morceau scellé en partie");
    s.tag = s.stream.finish(s.aad.size(), s.plain_size);
  }
  return *s.tag;
}

}  // namespace velto::crypto
