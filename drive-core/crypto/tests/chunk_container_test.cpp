/*
 * Checks the sealing of a file chunk into a container and its opening. A container is 5 format
 * bytes, a 24-byte nonce, the ciphertext and a 16-byte tag, so 45 bytes more than its plaintext.
 * Opening goes through the format, then the file id, then the authenticated decryption, and the
 * error texts show which step refused. seal_chunk and seal_chunk_into take the nonce as an
 * argument, which lets a test compare exact bytes, whereas encrypt_chunk takes none. The file id
 * and the index are not stored in the container, so the opener must supply the same ones.
 */
#include "drive-core/crypto/chunk_container.h"

#include <gtest/gtest.h>

#include <limits>

#include "drive-core/crypto/random.h"
#include "hex.h"

namespace velto::crypto {
namespace {

using testing::counting_nonce;
using testing::to_hex;

constexpr std::string_view kFileId = "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0";

TEST(ChunkContainer, EncryptedSize) {
  constexpr std::uint64_t n = chunk_plain_size;
  // Each chunk adds 45 bytes: n + 1 bytes need two chunks and 90 bytes of overhead. An empty file
  // still has one chunk. For the largest size the sum would overflow 64 bits, so the byte total
  // stops at the maximum while the count stays exact.
  const std::pair<std::uint64_t, EncryptedSize> cases[] = {
      {0, {1, 45}},
      {1, {1, 46}},
      {n, {1, 19'922'944}},
      {n + 1, {2, n + 1 + 90}},
      {2 * n, {2, 2 * n + 90}},
      {2 * n + 1, {3, 2 * n + 1 + 135}},
      {std::numeric_limits<std::uint64_t>::max(),
       {std::numeric_limits<std::uint64_t>::max() / n + 1,
        std::numeric_limits<std::uint64_t>::max()}},
  };
  for (const auto& [size, expected] : cases) EXPECT_EQ(encrypted_size(size), expected) << size;
  // A full chunk's container is exactly 19 MiB, which makes the plaintext limit 19,922,944 - 45 =
  // 19,922,899 bytes.
  EXPECT_EQ(chunk_container_size(chunk_plain_size), 19u * 1024 * 1024);
}

// The exact bytes the service and the other clients read: header, then an XChaCha20-Poly1305
// envelope whose AAD is the UUID's 16 bytes and the big-endian index (reference computed with
// an independent implementation).
TEST(ChunkContainer, Layout) {
  const SecretKey key =
      testing::key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes container =
      seal_chunk(key, kFileId, 3, as_bytes("chunk data"), counting_nonce()).value();
  // The first literal is the 29 bytes before the ciphertext: 5 of format and the counting nonce
  // 0x40 to 0x57. The second is 10 bytes of ciphertext and the 16-byte tag.
  EXPECT_EQ(to_hex(container),
            "514d563101404142434445464748494a4b4c4d4e4f5051525354555657"
            "9264069a30d0903b8f73424485f64265d509ebf6bfdee1644e00");
  EXPECT_EQ(decrypt_chunk(key, kFileId, 3, container).value(), to_bytes("chunk data"));
}

TEST(ChunkContainer, EmptyChunk) {
  const SecretKey key = random_key();
  const Bytes container = encrypt_chunk(key, kFileId, 0, {}).value();
  ASSERT_EQ(container.size(), 45u);
  EXPECT_TRUE(decrypt_chunk(key, kFileId, 0, container).value().empty());
}

TEST(ChunkContainer, FormatIsCheckedFirst) {
  const SecretKey key = random_key();
  Bytes version2 = encrypt_chunk(key, kFileId, 0, as_bytes("x")).value();
  // Byte 4 is the version, right after the four bytes of the magic.
  version2[4] = 0x02;
  Bytes magic = encrypt_chunk(key, kFileId, 0, as_bytes("x")).value();
  magic[0] = 'q';
  // 44 bytes is one less than the smallest container, the 45 bytes of an empty chunk.
  for (const Bytes& container : {Bytes(44, 0), Bytes{}, version2, magic}) {
    // Even an id that is no UUID is not looked at before the format.
    auto opened = decrypt_chunk(key, "not-a-uuid", 0, container);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Morceau au format invalide");
  }
}

TEST(ChunkContainer, BoundToFilePositionAndKey) {
  const SecretKey key = random_key();
  const Bytes chunk3 = encrypt_chunk(key, kFileId, 3, as_bytes("payload")).value();
  EXPECT_EQ(decrypt_chunk(key, kFileId, 3, chunk3).value(), to_bytes("payload"));
  // The message names the index asked for, not the one the chunk was sealed under.
  EXPECT_EQ(decrypt_chunk(key, kFileId, 4, chunk3).error().message(),
            "Morceau 4 : déchiffrement impossible");
  EXPECT_EQ(decrypt_chunk(key, "1f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0", 3, chunk3).error().message(),
            "Morceau 3 : déchiffrement impossible");
  EXPECT_EQ(decrypt_chunk(random_key(), kFileId, 3, chunk3).error().message(),
            "Morceau 3 : déchiffrement impossible");
  Bytes altered = chunk3;
  // The last byte belongs to the tag, so the ciphertext itself is intact here.
  altered.back() ^= 1;
  EXPECT_FALSE(decrypt_chunk(key, kFileId, 3, altered));
  // An index whose big-endian bytes differ from its little-endian ones.
  const Bytes high = encrypt_chunk(key, kFileId, 0x01000000, as_bytes("p")).value();
  EXPECT_FALSE(decrypt_chunk(key, kFileId, 1, high));
  EXPECT_TRUE(decrypt_chunk(key, kFileId, 0x01000000, high));
}

TEST(ChunkContainer, FileIdForms) {
  const SecretKey key = random_key();
  const Bytes container = encrypt_chunk(key, kFileId, 1, as_bytes("p")).value();
  // The AAD holds the 16 parsed bytes, not the text, so case, hyphens, braces and the URN prefix
  // make no difference.
  for (std::string_view id :
       {"0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0", "0f1e2d3c4b5a49788796a5b4c3d2e1f0",
        "{0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0}",
        "urn:uuid:0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"}) {
    EXPECT_TRUE(decrypt_chunk(key, id, 1, container)) << id;
  }
  EXPECT_EQ(encrypt_chunk(key, "file-1", 0, as_bytes("p")).error().message(),
            "UUID invalide : file-1");
  EXPECT_EQ(decrypt_chunk(key, "file-1", 1, container).error().message(), "UUID invalide : file-1");
}

TEST(ChunkContainer, InPlaceMatchesSeparateBuffers) {
  const SecretKey key = random_key();
  Bytes plain(1000);
  fill_random(plain);
  const Nonce nonce = random_nonce();
  const Bytes expected = seal_chunk(key, kFileId, 7, plain, nonce).value();

  // Read the plaintext straight into the container buffer, then seal it where it lies.
  Bytes buffer(chunk_container_size(plain.size()));
  // The area is a view into the buffer, starting after the 29 bytes of format and nonce, so the
  // copy below fills the container itself.
  std::span<std::uint8_t> area = chunk_plaintext_area(buffer);
  ASSERT_EQ(area.size(), plain.size());
  std::copy(plain.begin(), plain.end(), area.begin());
  ASSERT_TRUE(seal_chunk_into(key, kFileId, 7, area, nonce, buffer));
  EXPECT_EQ(buffer, expected);

  // Open it where it lies.
  ASSERT_TRUE(decrypt_chunk_into(key, kFileId, 7, buffer, area));
  EXPECT_TRUE(std::equal(area.begin(), area.end(), plain.begin()));

  // Into a separate buffer.
  Bytes out(plain.size(), 0xAA);
  ASSERT_TRUE(decrypt_chunk_into(key, kFileId, 7, expected, out));
  EXPECT_EQ(out, plain);
}

TEST(ChunkContainer, FailedOpenLeavesNoPlaintext) {
  const SecretKey key = random_key();
  const Bytes container = encrypt_chunk(key, kFileId, 0, Bytes(64, 0x55)).value();
  Bytes out(64, 0xAA);
  // The wrong index makes authentication fail. The output must then be zeros, neither the 0x55
  // plaintext nor the 0xAA it held before the call.
  EXPECT_FALSE(decrypt_chunk_into(key, kFileId, 1, container, out));
  EXPECT_EQ(out, Bytes(64, 0));
}

TEST(ChunkContainerDeathTest, BuffersOfTheWrongShapeStop) {
  const SecretKey key = random_key();
  const Nonce nonce = random_nonce();
  // 10 bytes of plaintext need a container of 55, so 54 is one too few.
  Bytes plain(10), small(54), buffer(100);
  EXPECT_DEATH((void)seal_chunk_into(key, kFileId, 0, plain, nonce, small),
               "taille du tampon de morceau");
  // A plaintext that overlaps the container anywhere but its plaintext area.
  const ByteView shifted = ByteView(buffer).subspan(30, 55);
  EXPECT_DEATH((void)seal_chunk_into(key, kFileId, 0, shifted, nonce, buffer),
               "tampons de morceau qui se chevauchent");
  const Bytes container = encrypt_chunk(key, kFileId, 0, plain).value();
  EXPECT_DEATH((void)decrypt_chunk_into(key, kFileId, 0, container, std::span(plain).first(9)),
               "taille du tampon de morceau");
}

}  // namespace
}  // namespace velto::crypto
