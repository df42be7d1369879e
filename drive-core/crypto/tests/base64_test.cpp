#include "drive-core/crypto/base64.h"

#include <gtest/gtest.h>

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
  const Bytes high = {0xFB, 0xFF, 0xBF};
  EXPECT_EQ(b64_encode(high), "+/+/");
  EXPECT_EQ(b64_decode("+/+/").value(), high);
}

TEST(Base64, UrlSafeFormHasNoPadding) {
  EXPECT_EQ(b64url_encode(Bytes{0xFB, 0xFF, 0xBF}), "-_-_");
  EXPECT_EQ(b64url_encode(as_bytes("f")), "Zg");
  const Bytes key(32, 0xFF);
  EXPECT_EQ(b64url_encode(key).size(), 43u);
  const std::string standard = b64_encode(key);
  EXPECT_EQ(standard.size(), 44u);
  EXPECT_TRUE(standard.ends_with("="));
}

TEST(Base64, DecoderAcceptsOnlyTheCanonicalForm) {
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
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace velto::crypto
