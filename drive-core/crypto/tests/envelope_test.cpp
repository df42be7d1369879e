/*
 * Checks the general authenticated envelope and the key wrapping built on it. An envelope is a
 * 24-byte nonce, the ciphertext and a 16-byte tag, with the AAD authenticated but not stored.
 * wrap_key seals a 32-byte key with a label and a context as AAD, and unwrap_key opens the
 * envelope and then checks the length of what it held. Failures come back as results with a
 * message, so the tests tell a short input, a failed authentication and a key of the wrong length
 * apart by text.
 */
#include "drive-core/crypto/envelope.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/random.h"
#include "hex.h"

namespace velto::crypto {
namespace {

using testing::filled_key;
using testing::from_hex;
using testing::to_hex;

// One text covers a wrong key, a wrong AAD and altered bytes, so a caller cannot tell from it
// which of them failed.
constexpr std::string_view kDecryptError = "Déchiffrement impossible (clé ou données incorrectes)";

TEST(SecretKey, LengthAndComparison) {
  // One below and one above 32, plus nothing at all and 72, the length of a wrapped key passed
  // where a raw key belongs.
  for (std::size_t n : {0u, 31u, 33u, 72u}) {
    auto key = SecretKey::from_bytes(Bytes(n, 7));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message(), fmt::format("Clé de {} octets au lieu de 32", n));
  }
  EXPECT_EQ(SecretKey::from_bytes(Bytes(32, 7)).value(), filled_key(7));
  EXPECT_FALSE(filled_key(7) == filled_key(8));
  EXPECT_FALSE(random_key() == random_key());
}

// The XChaCha20-Poly1305 test vector of the IETF draft that defines the construction, which is
// what the service and the web front end open: nonce in front, tag at the end.
TEST(Envelope, MatchesXChaCha20Poly1305Vector) {
  const SecretKey key =
      testing::key_of("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const Bytes aad = from_hex("50515253c0c1c2c3c4c5c6c7");
  const std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
      "future, sunscreen would be it.";
  // The vector fixes the nonce, so this uses aead_seal, which takes one, rather than seal_random.
  const Bytes envelope = aead_seal(key, as_bytes(plaintext), aad, testing::counting_nonce());
  EXPECT_EQ(to_hex(envelope),
            "404142434445464748494a4b4c4d4e4f5051525354555657"
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a8"
            "2f4eda7e39ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369"
            "488f76b2383565d3fff921f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  EXPECT_EQ(as_text(aead_open(key, aad, envelope).value()), plaintext);
}

// 24 bytes of nonce and 16 of tag remain when there is no ciphertext. Opening still authenticates
// the AAD.
TEST(Envelope, EmptyPlaintextIsFortyBytes) {
  const SecretKey key = random_key();
  const Bytes envelope = seal_random(key, {}, as_bytes("aad"));
  ASSERT_EQ(envelope.size(), 40u);
  EXPECT_TRUE(aead_open(key, as_bytes("aad"), envelope).value().empty());
}

TEST(Envelope, TooShortIsRefusedWhateverItHolds) {
  const SecretKey key = random_key();
  // The last entry is a genuine 40-byte envelope that loses its final byte below, so length alone
  // decides, before any decryption.
  for (const Bytes& envelope : {Bytes{}, Bytes(39, 0), seal_random(key, {}, {})}) {
    // The min keeps the end iterator within the empty entry, where 39 would run past it.
    Bytes cut(envelope.begin(), envelope.begin() + std::min<std::size_t>(envelope.size(), 39));
    auto opened = aead_open(key, {}, cut);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Données chiffrées trop courtes");
  }
}

TEST(Envelope, AnyChangeFailsTheOpen) {
  const SecretKey key = random_key();
  const Bytes aad = to_bytes("file-id");
  const Bytes envelope = seal_random(key, as_bytes("hello"), aad);
  // Every bit of nonce, ciphertext and tag.
  for (std::size_t bit = 0; bit < envelope.size() * 8; ++bit) {
    Bytes changed = envelope;
    // Bit 13, for example, is byte 1 with mask 0x20. The envelope has 24 + 5 + 16 = 45 bytes, so
    // the loop makes 360 variants, each differing from the original by one bit.
    changed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto opened = aead_open(key, aad, changed);
    ASSERT_FALSE(opened) << bit;
    EXPECT_EQ(opened.error().message(), kDecryptError);
  }
  // Every byte of the AAD, a shorter and a longer AAD, and another key.
  for (std::size_t i = 0; i < aad.size(); ++i) {
    Bytes changed = aad;
    changed[i] ^= 0x01;
    EXPECT_FALSE(aead_open(key, changed, envelope)) << i;
  }
  EXPECT_FALSE(aead_open(key, ByteView(aad).first(aad.size() - 1), envelope));
  EXPECT_FALSE(aead_open(key, to_bytes("file-id!"), envelope));
  EXPECT_EQ(aead_open(random_key(), aad, envelope).error().message(), kDecryptError);
}

// Key, text and AAD are the same in both calls, so the difference can only come from the nonce.
// Both envelopes open because each carries its own.
TEST(Envelope, FreshNonceEverySeal) {
  const SecretKey key = random_key();
  const Bytes a = seal_random(key, as_bytes("same"), as_bytes("aad"));
  const Bytes b = seal_random(key, as_bytes("same"), as_bytes("aad"));
  EXPECT_NE(a, b);
  EXPECT_EQ(aead_open(key, as_bytes("aad"), a).value(), to_bytes("same"));
  EXPECT_EQ(aead_open(key, as_bytes("aad"), b).value(), to_bytes("same"));
}

TEST(KeyWrap, RoundTripUnderTheItemsContext) {
  const SecretKey kek = random_key(), key = random_key();
  const Bytes wrapped = wrap_key(kek, key, "item-a");
  ASSERT_EQ(wrapped.size(), kWrappedKeySize);
  // 24 bytes of nonce, 32 of key and 16 of tag.
  EXPECT_EQ(wrapped.size(), 72u);
  EXPECT_EQ(unwrap_key(kek, "item-a", wrapped).value(), key);
  // The AAD is the key-wrap label followed by the context.
  Bytes aad = to_bytes(kKeyWrapLabel);
  aad.insert(aad.end(), {'i', 't', 'e', 'm', '-', 'a'});
  // Opening with plain aead_open shows that the wrapped content is the raw key bytes, with nothing
  // around them.
  EXPECT_EQ(aead_open(kek, aad, wrapped).value(), Bytes(key.bytes().begin(), key.bytes().end()));
}

TEST(KeyWrap, Failures) {
  const SecretKey kek = random_key();
  const Bytes wrapped = wrap_key(kek, random_key(), "item-a");
  // The context is part of the AAD, so a key wrapped for one item does not unwrap for another even
  // under the right wrapping key.
  EXPECT_EQ(unwrap_key(kek, "item-b", wrapped).error().message(), kDecryptError);
  EXPECT_EQ(unwrap_key(random_key(), "item-a", wrapped).error().message(), kDecryptError);
  EXPECT_EQ(unwrap_key(kek, "item-a", ByteView(wrapped).first(39)).error().message(),
            "Données chiffrées trop courtes");

  // Envelopes that open but hold no 32-byte key.
  Bytes aad = to_bytes(kKeyWrapLabel);
  // Together with the label this is the AAD unwrap_key builds for context "x". The envelopes below
  // therefore authenticate, and the refusal comes from the length check after the opening.
  aad.push_back('x');
  for (std::size_t n : {0u, 31u, 33u}) {
    const Bytes odd = seal_random(kek, Bytes(n, 1), aad);
    EXPECT_EQ(unwrap_key(kek, "x", odd).error().message(),
              fmt::format("Clé de {} octets au lieu de 32", n));
  }
}

}  // namespace
}  // namespace velto::crypto
