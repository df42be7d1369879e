/*
 * Pins down the base64 encoders and the strict decoder. Known pairs are checked in both
 * directions, then malformed inputs are checked against the exact error message. Those messages
 * also fix the order of the decoder's checks: a forbidden character is reported before a bad
 * length, and a bad length before bad padding.
 */
#include "drive-core/crypto/base64.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::crypto {
namespace {

TEST(Base64, StandardFormRoundTrips) {
  // RFC 4648 test vectors.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : cases) {
    EXPECT_EQ(b64_encode(as_bytes(plain)), encoded);
    EXPECT_EQ(b64_decode(encoded).value(), to_bytes(plain)) << encoded;
  }
  // These 24 bits split into the values 62, 63, 62, 63, so both symbols that differ between the
  // two alphabets appear.
  const Bytes high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(b64_encode(high), "+/+/");
  EXPECT_EQ(b64_decode("+/+/").value(), high);
}

TEST(Base64, UrlSafeFormHasNoPadding) {
  EXPECT_EQ(b64url_encode(Bytes{0xFB, 0xFF, 0xBF}), "-_-_");
  EXPECT_EQ(b64url_encode(as_bytes("f")), "Zg");
  // 32 bytes are ten groups of 3 and 2 bytes over: 40 + 3 = 43 characters, and the standard form
  // adds one "=" to reach 44.
  const Bytes key(32, 0xFF);
  EXPECT_EQ(b64url_encode(key).size(), 43u);
  const std::string standard = b64_encode(key);
  EXPECT_EQ(standard.size(), 44u);
  EXPECT_TRUE(standard.ends_with("="));
}

TEST(Base64, DecoderAcceptsOnlyTheCanonicalForm) {
  // The texts with a newline or a space have 9 or 5 characters, yet the forbidden character is
  // what must be reported. In "Zh==", "h" is 33 (100001) and its low four bits should be zero, as
  // they are in "Zg=="; in "Zm9=", "9" is 61 (111101) and its low two bits should be zero.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zg", "base64 invalide : longueur de 2 caractères, pas un multiple de 4"},
      {"Zm8", "base64 invalide : longueur de 3 caractères, pas un multiple de 4"},
      {"Zm9v\nYg==", "base64 invalide : caractère interdit à la position 4"},
      {"Zm9vYg==\n", "base64 invalide : caractère interdit à la position 8"},
      {" Zg==", "base64 invalide : caractère interdit à la position 0"},
      {"Zm9v-_8=", "base64 invalide : caractère interdit à la position 4"},  // URL-safe symbols
      {"Zh==", "base64 invalide : remplissage ou bits de fin incorrects"},   // spare bits set
      {"Zm9=", "base64 invalide : remplissage ou bits de fin incorrects"},
      {"Z===", "base64 invalide : remplissage ou bits de fin incorrects"},
      {"Zg=A", "base64 invalide : remplissage ou bits de fin incorrects"},
      {"Zg==Zg==", "base64 invalide : remplissage ou bits de fin incorrects"},
      {"====", "base64 invalide : remplissage ou bits de fin incorrects"},
  };
  for (auto [text, message] : cases) {
    auto decoded = b64_decode(text);
    // Stops the test here on an unexpected success, since the next line reads the error, which a
    // successful result does not have.
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

// Every byte outside the alphabet is refused wherever it stands, the bytes from 0x80 up (which
// libsodium's decoder reads as "/") and the control bytes included.
TEST(Base64, DecoderRefusesEveryByteOutsideTheAlphabet) {
  // Collects 32 control bytes, 129 from 0x7F up and 30 printable symbols: 191, which is 256 less
  // the 64 of the alphabet and "=". The "=" is left out because it leads to the padding error, not
  // this one.
  std::vector<int> foreign;
  for (int c = 0; c < 0x20; ++c) foreign.push_back(c);
  for (int c = 0x7F; c <= 0xFF; ++c) foreign.push_back(c);
  for (char c : std::string_view(" !\"#$%&'()*,-.:;<>?@[\\]^_`{|}~")) foreign.push_back(c);
  for (int c : foreign) {
    // Covers the four places of the first group, then two in the last group, including the final
    // character, where padding could stand.
    for (std::size_t at : {0u, 1u, 2u, 3u, 5u, 7u}) {
      std::string text = "Zm9vYmFy";  // "foobar"
      text[at] = static_cast<char>(c);
      auto decoded = b64_decode(text);
      ASSERT_FALSE(decoded) << "byte " << c << " at " << at;
      EXPECT_EQ(decoded.error().message(),
                fmt::format("base64 invalide : caractère interdit à la position {}", at))
          << "byte " << c << " at " << at;
    }
  }
}

TEST(Base64, DecoderRefusesMisplacedMissingAndExtraPadding) {
  // "Zm8==" and "Zm9vYg=" are wrong in their padding as well, but their lengths of 5 and 7 must be
  // reported first. "Zm9v====" and "Zm8=====" have 8 characters, pass the length check and so
  // reach the padding error.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm=v", "base64 invalide : remplissage ou bits de fin incorrects"},      // "=" inside
      {"=m9v", "base64 invalide : remplissage ou bits de fin incorrects"},      // "=" first
      {"Zg==Zm9v", "base64 invalide : remplissage ou bits de fin incorrects"},  // then a group
      {"Zg=", "base64 invalide : longueur de 3 caractères, pas un multiple de 4"},
      {"Zm9vYg", "base64 invalide : longueur de 6 caractères, pas un multiple de 4"},
      {"Zm9vYg=", "base64 invalide : longueur de 7 caractères, pas un multiple de 4"},
      {"Zm8==", "base64 invalide : longueur de 5 caractères, pas un multiple de 4"},
      {"Zm9v====", "base64 invalide : remplissage ou bits de fin incorrects"},
      {"Zm8=====", "base64 invalide : remplissage ou bits de fin incorrects"},
      {"Zm9v=", "base64 invalide : longueur de 5 caractères, pas un multiple de 4"},
  };
  for (auto [text, message] : cases) {
    auto decoded = b64_decode(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace velto::crypto
