/*
 * Checks the metadata record of a file, from its JSON text to its sealed form. encode_meta writes
 * the fields in a fixed order and parse_meta reads them back, accepting more forms than are ever
 * written. encrypt_meta seals that text in an envelope whose AAD is a label and the file id, and
 * decrypt_meta opens the envelope before it parses. Either step can therefore refuse, and
 * authenticated content that is no metadata is still an error.
 */
#include "drive-core/crypto/file_meta.h"

#include <gtest/gtest.h>

#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/random.h"

namespace velto::crypto {
namespace {

// For metadata known to be valid UTF-8, as value() is taken unchecked. The text is copied into a
// string, so it does not depend on the temporary result.
std::string encoded(const FileMeta& meta) {
  return std::string(as_text(encode_meta(meta).value()));
}

TEST(FileMeta, WrittenInFieldOrderWithCanonicalEscapes) {
  // The order is name, mime, size, modified, not the sorted order of canonical JSON. An unset
  // modified is left out, while 0 is a real value and is written.
  const std::pair<FileMeta, std::string_view> cases[] = {
      {{"a.txt", "text/plain", 5, std::nullopt},
       R"({"name":"a.txt","mime":"text/plain","size":5})"},
      {{"a.txt", "text/plain", 0, 1700000000},
       R"({"name":"a.txt","mime":"text/plain","size":0,"modified":1700000000})"},
      {{"q\"b\\t\tn\né/\x7f\x01\x1f", "", 18446744073709551615u, 0},
       "{\"name\":\"q\\\"b\\\\t\\tn\\n\u00e9/\x7f\\u0001\\u001f\",\"mime\":\"\","
       "\"size\":18446744073709551615,\"modified\":0}"},
  };
  for (const auto& [meta, text] : cases) {
    EXPECT_EQ(encoded(meta), text);
    EXPECT_EQ(parse_meta(as_bytes(text)).value(), meta) << text;
  }
}

TEST(FileMeta, TextThatIsNotUtf8CannotBeWritten) {
  // 0xFF never occurs in UTF-8. The 0xC3 in the second call starts a two-byte sequence that has no
  // second byte.
  auto result = encode_meta({"bad\xff", "text/plain", 1, std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message().find("name"), std::string::npos);
  EXPECT_FALSE(encode_meta({"ok", "\xc3", 1, std::nullopt}));
}

TEST(FileMeta, Reading) {
  const FileMeta base{"n", "m", 3, std::nullopt};
  FileMeta dated = base;
  dated.modified = 9;
  struct Case {
    std::string_view text;
    std::optional<FileMeta> expected;  // none: must fail
  };
  // An object may have its members in another order, carry unknown ones, and have modified null or
  // absent. The array form needs exactly four elements, so a missing date must be written as null.
  // Spaces and line ends around the value are accepted, a byte order mark is not. A size must be
  // an integer of at most 2^64 - 1, so 3.0 and 18446744073709551616 both fail.
  const Case cases[] = {
      {R"({"name":"n","mime":"m","size":3})", base},
      {R"({"size":3,"mime":"m","name":"n"})", base},
      {R"({"name":"n","mime":"m","size":3,"modified":null})", base},
      {R"({"name":"n","mime":"m","size":3,"modified":9})", dated},
      {R"({"name":"n","mime":"m","size":3,"extra":{"x":[1,{"y":null}]},"z":-1.5})", base},
      {" {\"name\":\"n\",\"mime\":\"m\",\"size\":3}  \n", base},
      {"{\"name\":\"n\",\"mime\":\"m\",\"size\":3}\r\n\t", base},
      {R"(["n","m",3,null])", base},
      {R"(["n","m",3,9])", dated},
      {R"({"name":"n","mime":"m"})", std::nullopt},                  // size missing
      {R"({"name":"n","size":3})", std::nullopt},                    // mime missing
      {R"({"name":"n","mime":"m","size":3}{"a":1})", std::nullopt},  // second value
      {R"({"name":"n","mime":"m","size":3} x)", std::nullopt},
      {R"({"name":"n","mime":"m","size":3,"size":3})", std::nullopt},  // duplicate
      {R"({"name":"n","mime":"m","size":-1})", std::nullopt},
      {R"({"name":"n","mime":"m","size":3.0})", std::nullopt},
      {R"({"name":"n","mime":"m","size":18446744073709551616})", std::nullopt},
      {R"({"name":"n","mime":"m","size":"3"})", std::nullopt},
      {R"({"name":1,"mime":"m","size":3})", std::nullopt},
      {R"({"name":null,"mime":"m","size":3})", std::nullopt},
      {R"({"name":"n","mime":"m","size":3,"modified":-4})", std::nullopt},
      {R"(["n","m",3])", std::nullopt},  // array of three
      {R"(["n","m",3,null,1])", std::nullopt},
      {"\xEF\xBB\xBF{\"name\":\"n\",\"mime\":\"m\",\"size\":3}", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto meta = parse_meta(as_bytes(c.text));
    if (c.expected) {
      ASSERT_TRUE(meta) << c.text << ": " << meta.error().message();
      EXPECT_EQ(*meta, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(meta) << c.text;
    }
  }
  // The message names the missing field.
  EXPECT_NE(parse_meta(as_bytes(R"({"name":"n","mime":"m"})")).error().message().find("size"),
            std::string::npos);
}

TEST(FileMeta, SealedUnderTheFileKeyAndId) {
  const SecretKey file_key = random_key();
  const FileMeta meta{"photo.jpg", "image/jpeg", 123456, 1700000000};
  const Bytes sealed = encrypt_meta(file_key, "file-1", meta).value();
  EXPECT_EQ(decrypt_meta(file_key, "file-1", sealed).value(), meta);
  // The file id is in the AAD, so metadata moved to another file fails like metadata under a wrong
  // key.
  EXPECT_EQ(decrypt_meta(file_key, "file-2", sealed).error().message(),
            "Déchiffrement impossible (clé ou données incorrectes)");
  EXPECT_EQ(decrypt_meta(random_key(), "file-1", sealed).error().message(),
            "Déchiffrement impossible (clé ou données incorrectes)");
  // 39 bytes is one less than the smallest envelope, so the length is refused before any
  // decryption.
  EXPECT_EQ(decrypt_meta(file_key, "file-1", Bytes(39, 0)).error().message(),
            "Données chiffrées trop courtes");
  // AAD: the metadata label followed by the file id.
  Bytes aad = to_bytes(kMetadataLabel);
  aad.insert(aad.end(), {'f', 'i', 'l', 'e', '-', '1'});
  EXPECT_EQ(aead_open(file_key, aad, sealed).value(), encode_meta(meta).value());

  // Sealed under the right key and AAD, so the opening succeeds and the refusal comes from
  // parse_meta: an array of two is not a record.
  const Bytes not_meta = seal_random(file_key, as_bytes("[1,2]"), aad);
  EXPECT_FALSE(decrypt_meta(file_key, "file-1", not_meta));
}

}  // namespace
}  // namespace velto::crypto
