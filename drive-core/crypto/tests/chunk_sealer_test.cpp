#include "drive-core/crypto/chunk_sealer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/random.h"
#include "hex.h"

namespace velto::crypto {
namespace {

constexpr std::string_view kFileId = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

// The container a sealer gives for `plain` in pieces of `piece` bytes (the last shorter).
Bytes seal_in_pieces(ChunkSealer& sealer, const Nonce& nonce, ByteView plain, std::size_t piece) {
  sealer.start(nonce, plain.size());
  Bytes out(sealer.header().begin(), sealer.header().end());
  for (std::size_t at = 0; at < plain.size(); at += piece) {
    Bytes part(plain.begin() + static_cast<std::ptrdiff_t>(at),
               plain.begin() + static_cast<std::ptrdiff_t>(std::min(plain.size(), at + piece)));
    sealer.seal(part, at);
    out.insert(out.end(), part.begin(), part.end());
  }
  out.insert(out.end(), sealer.tag().begin(), sealer.tag().end());
  return out;
}

// Whatever the split, the container is the one seal_chunk_into writes under the same nonce,
// including the known container of the layout test; a second pass under another nonce is that
// nonce's container.
TEST(ChunkSealer, AnySplitGivesTheWholeSeal) {
  const SecretKey known =
      testing::key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  auto layout = ChunkSealer::create(known, kFileId, 3).value();
  for (std::size_t piece : {1, 3, 64, 100}) {
    EXPECT_EQ(testing::to_hex(
                  seal_in_pieces(layout, testing::counting_nonce(), as_bytes("chunk data"), piece)),
              "514d563101404142434445464748494a4b4c4d4e4f5051525354555657"
              "9264069a30d0903b8f73424485f64265d509ebf6bfdee1644e00")
        << piece;
  }

  const SecretKey key = random_key();
  auto sealer = ChunkSealer::create(key, kFileId, 9).value();
  for (std::size_t plain_size : {0, 1, 63, 64, 65, 1000, 300'000}) {
    Bytes plain(plain_size);
    if (!plain.empty()) fill_random(plain);
    for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                              std::size_t{65'536}, std::max<std::size_t>(plain_size, 1)}) {
      if (plain_size > 1000 && piece < 63) continue;
      const Nonce nonce = random_nonce();
      EXPECT_EQ(seal_in_pieces(sealer, nonce, plain, piece),
                seal_chunk(key, kFileId, 9, plain, nonce).value())
          << plain_size << " in pieces of " << piece;
    }
  }
}

TEST(ChunkSealer, TheFileIdIsAUuid) {
  auto sealer = ChunkSealer::create(random_key(), "pas un uuid", 0);
  ASSERT_FALSE(sealer.has_value());
  EXPECT_EQ(sealer.error().message(), "UUID invalide : pas un uuid");
}

}  // namespace
}  // namespace velto::crypto
