#include "drive-core/crypto/chunk_opener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/random.h"
#include "hex.h"

namespace velto::crypto {
namespace {

constexpr std::string_view kFileId = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

// Feeds `container` to an opener in pieces of `piece` bytes (the last shorter) and finishes it;
// the plaintext lands in `out`, sized as the container asks.
Result<void> open_in_pieces(const SecretKey& key, std::string_view file_id, std::uint32_t index,
                            ByteView container, std::size_t piece, Bytes& out,
                            std::size_t plain_size) {
  out.assign(plain_size, 0);
  ChunkOpener opener(key, file_id, index, out);
  for (std::size_t at = 0; at < container.size(); at += piece) {
    opener.add(container.subspan(at, std::min(piece, container.size() - at)));
  }
  EXPECT_EQ(opener.received(), container.size());
  return opener.finish();
}

// Whatever the split, the bytes are those the whole container opens to, including the known
// container of the layout test (computed with an independent implementation).
TEST(ChunkOpener, AnySplitOpensToThePlaintext) {
  const SecretKey known =
      testing::key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes layout = testing::from_hex(
      "514d563101404142434445464748494a4b4c4d4e4f5051525354555657"
      "9264069a30d0903b8f73424485f64265d509ebf6bfdee1644e00");
  Bytes out;
  for (std::size_t piece : {1, 5, 29, 30, 1000}) {
    ASSERT_TRUE(open_in_pieces(known, kFileId, 3, layout, piece, out, 10).has_value()) << piece;
    EXPECT_EQ(out, to_bytes("chunk data")) << piece;
  }

  const SecretKey key = random_key();
  for (std::size_t plain_size : {0, 1, 63, 64, 65, 127, 1000, 300'000}) {
    Bytes plain(plain_size);
    if (!plain.empty()) fill_random(plain);
    const Bytes container = encrypt_chunk(key, kFileId, 7, plain).value();
    for (std::size_t piece :
         {std::size_t{1}, std::size_t{17}, std::size_t{63}, std::size_t{64}, std::size_t{65},
          std::size_t{4096}, std::size_t{65536}, container.size()}) {
      if (plain_size > 1000 && piece < 17) continue;  // a byte at a time: the small sizes say it
      ASSERT_TRUE(open_in_pieces(key, kFileId, 7, container, piece, out, plain_size).has_value())
          << plain_size << " in pieces of " << piece;
      EXPECT_EQ(out, plain) << plain_size << " in pieces of " << piece;
    }
  }
}

// Refusals carry decrypt_chunk_into's texts in its order, and nothing deciphered stays in the
// buffer.
TEST(ChunkOpener, RefusesWhatTheWholeOpeningRefuses) {
  const SecretKey key = random_key();
  Bytes plain(5000);
  fill_random(plain);
  const Bytes sealed = encrypt_chunk(key, kFileId, 2, plain).value();
  auto altered = [&](std::size_t at) {
    Bytes c = sealed;
    c[at] ^= 0x40;
    return c;
  };
  struct Case {
    std::string name;
    Bytes container;
    std::string file_id;
    std::uint32_t index;
    std::string error;
  };
  const Case cases[] = {
      {"magic", altered(0), std::string(kFileId), 2, "Morceau au format invalide"},
      {"version", altered(4), std::string(kFileId), 2, "Morceau au format invalide"},
      {"nonce", altered(10), std::string(kFileId), 2, "Morceau 2 : déchiffrement impossible"},
      {"ciphertext", altered(2000), std::string(kFileId), 2,
       "Morceau 2 : déchiffrement impossible"},
      {"tag", altered(sealed.size() - 1), std::string(kFileId), 2,
       "Morceau 2 : déchiffrement impossible"},
      {"other index", sealed, std::string(kFileId), 3, "Morceau 3 : déchiffrement impossible"},
      {"other file", sealed, "1f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0", 2,
       "Morceau 2 : déchiffrement impossible"},
      {"not a uuid", sealed, "pas un uuid", 2, "UUID invalide : pas un uuid"},
      {"bad magic before a bad id", altered(1), "pas un uuid", 2, "Morceau au format invalide"},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {std::size_t{7}, std::size_t{4096}, c.container.size()}) {
      Bytes out;
      auto opened = open_in_pieces(key, c.file_id, c.index, c.container, piece, out, plain.size());
      const auto whole = decrypt_chunk(key, c.file_id, c.index, c.container);
      ASSERT_FALSE(opened.has_value()) << c.name;
      ASSERT_FALSE(whole.has_value()) << c.name;
      EXPECT_EQ(opened.error().message(), c.error) << c.name;
      EXPECT_EQ(whole.error().message(), c.error) << c.name;
      EXPECT_TRUE(std::ranges::all_of(out, [](std::uint8_t b) { return b == 0; })) << c.name;
    }
  }

  // A container of another length than the buffer asks for.
  for (const std::size_t length :
       {std::size_t{0}, std::size_t{28}, sealed.size() - 1, sealed.size() + 1}) {
    Bytes c = sealed;
    c.resize(length, 0);
    Bytes out(plain.size(), 0);
    ChunkOpener opener(key, kFileId, 2, out);
    opener.add(c);
    EXPECT_EQ(opener.received(), length);
    auto opened = opener.finish();
    ASSERT_FALSE(opened.has_value()) << length;
    EXPECT_EQ(opened.error().message(), "Morceau au format invalide") << length;
    EXPECT_TRUE(std::ranges::all_of(out, [](std::uint8_t b) { return b == 0; })) << length;
  }
}

// A container sent again after a cut: the second pass alone counts, and a second pass that is
// refused leaves nothing of the first.
TEST(ChunkOpener, RestartTakesTheContainerAgainFromItsStart) {
  const SecretKey key = random_key();
  Bytes plain(3000);
  fill_random(plain);
  const Bytes sealed = encrypt_chunk(key, kFileId, 0, plain).value();
  Bytes out(plain.size(), 0);
  {
    ChunkOpener opener(key, kFileId, 0, out);
    opener.add(ByteView(sealed).first(1500));
    opener.restart();
    EXPECT_EQ(opener.received(), 0u);
    opener.add(sealed);
    ASSERT_TRUE(opener.finish().has_value());
    EXPECT_EQ(out, plain);
  }
  {
    ChunkOpener opener(key, kFileId, 0, out);
    opener.add(ByteView(sealed).first(2000));
    opener.restart();
    Bytes other = sealed;
    other[0] = 'X';
    opener.add(other);
    EXPECT_FALSE(opener.finish().has_value());
    EXPECT_TRUE(std::ranges::all_of(out, [](std::uint8_t b) { return b == 0; }));
  }
}

}  // namespace
}  // namespace velto::crypto
