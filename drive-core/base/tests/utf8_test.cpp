/*
 * Checks the UTF-8 helpers on literal bytes: fault positions count bytes, while prefixes and
 * excerpts count scalar values. Nothing carries over between tests. Excerpt results go back
 * through first_error, because a quotation must itself be valid UTF-8.
 */
#include "drive-core/base/utf8.h"

#include <gtest/gtest.h>

namespace velto::utf8 {
namespace {

TEST(Utf8, FirstError) {
  EXPECT_EQ(first_error("héllo €𝄞"), std::nullopt);
  EXPECT_EQ(first_error("\xFF"), "séquence UTF-8 invalide de 1 octet(s) à la position 0");
  EXPECT_EQ(first_error("ab\xE2\x82"), "séquence UTF-8 invalide de 2 octet(s) à la position 2");
  EXPECT_TRUE(first_error("\xED\xA0\x80"));  // surrogate
  EXPECT_TRUE(first_error("\xC0\xAF"));      // overlong
}

TEST(Utf8, DecodeLossyReplacesMaximalSubparts) {
  // The octal escape ends after three digits; \xFF followed by b would be read as one longer hex
  // escape.
  EXPECT_EQ(decode_lossy("a\377b"), "a\uFFFDb");
  EXPECT_EQ(decode_lossy("\xE2\x82x"), "\uFFFDx");  // one replacement for two bytes
  EXPECT_EQ(decode_lossy("é"), "é");
}

TEST(Utf8, PrefixCountsScalars) {
  std::string e300;
  for (int i = 0; i < 300; ++i) e300 += "é";
  // Each é takes two bytes, so 200 scalars are 400 bytes.
  EXPECT_EQ(prefix_scalars(e300, 200).size(), 400u);
  EXPECT_EQ(prefix_scalars("abc", 200), "abc");
  EXPECT_EQ(prefix_scalars("", 5), "");
}

TEST(Utf8, ExcerptIsShortValidText) {
  const std::string long_text(100'000, 'x');
  struct Case {
    std::string text;
    std::size_t count;
    std::string expected;
  };
  // At count 8 only 32 bytes are read: eight 𝄞 of four bytes fill them, so the trailing \xF0
  // merely adds the ellipsis.
  const Case cases[] = {
      {"", 8, ""},
      {"file-1", 8, "file-1"},
      {"12345678", 8, "12345678"},
      {"123456789", 8, "12345678\u2026"},
      {"\xFF\xFE"
       "ab",
       8,
       "\uFFFD\uFFFD"
       "ab"},
      {"éééééééééé", 8, "éééééééé\u2026"},
      {"𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞", 8, "𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞"},
      {"𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞\xF0", 8, "𝄞𝄞𝄞𝄞𝄞𝄞𝄞𝄞\u2026"},  // the cut falls after a whole sequence
      {"a\xE2\x82", 8, "a\uFFFD"},
      {long_text, 8, "xxxxxxxx\u2026"},
  };
  for (const Case& c : cases) {
    // Caps the label for the 100,000-character text.
    SCOPED_TRACE(c.text.substr(0, 20));
    const std::string quoted = excerpt(c.text, c.count);
    EXPECT_EQ(quoted, c.expected);
    EXPECT_EQ(first_error(quoted), std::nullopt);
  }
}

}  // namespace
}  // namespace velto::utf8
