// Name keys, sealed names, name digests, and the HMAC and HKDF they rest on.
#include <gtest/gtest.h>

#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/encrypted_name.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/hkdf.h"
#include "drive-core/crypto/hmac.h"
#include "drive-core/crypto/name_digest.h"
#include "drive-core/crypto/name_keys.h"
#include "drive-core/crypto/random.h"
#include "hex.h"

namespace velto::crypto {
namespace {

using testing::filled_key;
using testing::from_hex;
using testing::to_hex;

// The keys are 20, 4 and 131 bytes long, and only the last exceeds the 64-byte block of SHA-256.
// The first two are therefore padded, which covers both ways HMAC prepares a key.
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    Bytes data;
    std::string_view mac;
  };
  const Case cases[] = {
      {Bytes(20, 0x0b), to_bytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {to_bytes("Jefe"), to_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), to_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_hex(hmac_sha256(c.key, c.data)), c.mac);
}

// hkdf_key is given no salt, so it can only be held against a vector with an empty one. Comparing
// a prefix is valid because HKDF produces its output block by block: the first 32 bytes are the
// same whatever total length is asked for.
TEST(Hkdf, Rfc5869Case3) {
  // No salt and no info; the 42-byte output of the RFC starts with these 32 bytes.
  EXPECT_EQ(to_hex(hkdf_key(Bytes(22, 0x0b), {}).bytes()),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d");
}

// The two keys must be repeatable, differ from each other and from the folder key, and change with
// it. Comparing them with hkdf_key directly pins which label belongs to which key; swapped labels
// would pass the other checks but make existing names and digests unusable.
TEST(NameKeys, DerivedFromTheFolderKeyWithTheTwoLabels) {
  const SecretKey folder_key = filled_key(0x42);
  const NameKeys keys = derive_name_keys(folder_key);
  const NameKeys again = derive_name_keys(folder_key);
  EXPECT_EQ(keys.enc_key, again.enc_key);
  EXPECT_EQ(keys.hmac_key, again.hmac_key);
  EXPECT_FALSE(keys.enc_key == keys.hmac_key);
  EXPECT_FALSE(keys.enc_key == folder_key);
  EXPECT_FALSE(keys.hmac_key == folder_key);
  EXPECT_EQ(keys.enc_key, hkdf_key(folder_key.bytes(), as_bytes(kNameEncryptionLabel)));
  EXPECT_EQ(keys.hmac_key, hkdf_key(folder_key.bytes(), as_bytes(kNameDigestLabel)));
  EXPECT_FALSE(derive_name_keys(filled_key(0x43)).enc_key == keys.enc_key);
}

TEST(EncryptedName, BoundToTheItemsOwnId) {
  const SecretKey enc_key = random_key();
  const Bytes a = encrypt_name(enc_key, "id-a", "Rapport été.txt");
  const Bytes b = encrypt_name(enc_key, "id-b", "Rapport été.txt");
  // size() counts UTF-8 bytes, not characters: the 15 characters take 17 bytes because each é
  // takes two, so the sealed name has 40 + 17 = 57.
  EXPECT_EQ(a.size(), 40 + std::string_view("Rapport été.txt").size());
  EXPECT_EQ(decrypt_name(enc_key, "id-a", a).value(), "Rapport été.txt");
  EXPECT_EQ(decrypt_name(enc_key, "id-b", b).value(), "Rapport été.txt");
  // Both names were sealed under the same key, so only the id can cause the refusal: a sealed name
  // moved to another item does not open.
  EXPECT_EQ(decrypt_name(enc_key, "id-b", a).error().message(),
            "Déchiffrement impossible (clé ou données incorrectes)");
  EXPECT_EQ(decrypt_name(enc_key, "id-a", b).error().message(),
            "Déchiffrement impossible (clé ou données incorrectes)");
  // The AAD is the id alone, with no label.
  EXPECT_EQ(aead_open(enc_key, as_bytes("id-a"), a).value(), to_bytes("Rapport été.txt"));
}

TEST(EncryptedName, EdgeLengthsAndBadText) {
  const SecretKey enc_key = random_key();
  const Bytes empty = encrypt_name(enc_key, "id", "");
  // An empty name still carries its nonce and tag, so 40 bytes is the smallest valid sealed name
  // and the 39 bytes tried below are too short.
  ASSERT_EQ(empty.size(), 40u);
  EXPECT_EQ(decrypt_name(enc_key, "id", empty).value(), "");
  EXPECT_EQ(decrypt_name(enc_key, "id", ByteView(empty).first(39)).error().message(),
            "Données chiffrées trop courtes");
  // Sealed directly with the id as associated data, so that decryption succeeds and the text check
  // is reached. 0xFF never occurs in UTF-8, and the position in the message counts from zero: 'a'
  // is at 0, the bad byte at 1.
  const Bytes not_utf8 = seal_random(enc_key, Bytes{'a', 0xFF}, as_bytes("id"));
  EXPECT_EQ(decrypt_name(enc_key, "id", not_utf8).error().message(),
            "séquence UTF-8 invalide de 1 octet(s) à la position 1");
}

TEST(NameDigest, Normalisation) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Rapport.TXT", "rapport.txt"},
      {"Cafe\u0301", "caf\u00e9"},                               // composed first
      {"CAFE\u0301", "caf\u00e9"},                               // then lowercased
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3",
       "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2"},
      {"\u0391\u03a3\u0391", "\u03b1\u03c3\u03b1"},  // sigma inside a word
      {"\u03a3", "\u03c3"},                          // no letter before it
      {"\u0130", "i\u0307"},                         // one character to two
      {"\u212b", "\u00e5"},                          // Angstrom sign: NFC gives U+00C5
      {"", ""},
      {"\377A\u00c9", "\377a\u00e9"},  // bytes that are not UTF-8 pass through
  };
  for (auto [name, normalized] : cases) EXPECT_EQ(normalize_name(name), normalized) << name;
}

// Digests let names be compared without decrypting them, so names that differ only in case or
// composition must agree, while a missing accent or another folder key must give a different
// digest.
TEST(NameDigest, SameDigestForCaseAndCompositionOnly) {
  const NameKeys keys = derive_name_keys(filled_key(9));
  const Sha256Digest digest = name_hmac(keys, "R\u00e9sum\u00e9.pdf");
  EXPECT_EQ(name_hmac(keys, "R\u00c9SUM\u00c9.PDF"), digest);
  EXPECT_EQ(name_hmac(keys, "Re\u0301sume\u0301.pdf"), digest);
  EXPECT_NE(name_hmac(keys, "Resume.pdf"), digest);
  EXPECT_NE(name_hmac(derive_name_keys(filled_key(10)), "R\u00e9sum\u00e9.pdf"), digest);
  // Pins the construction: HMAC-SHA-256 under hmac_key over the normalized UTF-8 name, with no
  // label or length added.
  EXPECT_EQ(digest, hmac_sha256(keys.hmac_key.bytes(), as_bytes("r\u00e9sum\u00e9.pdf")));
}

}  // namespace
}  // namespace velto::crypto
