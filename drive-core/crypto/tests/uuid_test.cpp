/*
 * Checks that new_uuid_string makes well-formed version-4 ids which parse_uuid accepts, and that
 * parse_uuid reads its accepted spellings to the same bytes and refuses others with a bounded,
 * valid UTF-8 message.
 */
#include "drive-core/crypto/uuid.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace velto::crypto {
namespace {

TEST(Uuid, NewIdsAreVersionFourLowercaseText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = new_uuid_string();
    // The fixed positions read below depend on this length, so a wrong one ends the test here.
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-') << id;
      } else {
        EXPECT_TRUE(std::isdigit(id[k]) || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    // Index 14 opens the third group and holds the version. Index 19 opens the fourth, where the
    // variant bits 10 leave only the digits 8, 9, a and b.
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
    EXPECT_TRUE(parse_uuid(id)) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so 64 entries mean that no id came up twice.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Uuid, ParsesEveryAcceptedFormToTheSameBytes) {
  // The bytes follow the digits from left to right, with no field byte-swapped as in the in-memory
  // layout of a Windows GUID.
  const UuidBytes expected = {0x0f, 0x1e, 0x2d, 0x3c, 0x4b, 0x5a, 0x49, 0x78,
                              0x87, 0x96, 0xa5, 0xb4, 0xc3, 0xd2, 0xe1, 0xf0};
  for (std::string_view text : {
           "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",
           "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0",
           "0f1e2d3c4b5a49788796a5b4c3d2e1f0",
           "{0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0}",
           "urn:uuid:0f1e2d3c-4b5a-4978-8796-A5B4C3D2E1F0",
       }) {
    auto parsed = parse_uuid(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(Uuid, RefusesAnythingElse) {
  for (std::string_view text : {
           "",
           "not-a-uuid",
           "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f",    // one digit short
           "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f00",  // one digit more
           "0f1e2d3c4-b5a-4978-8796-a5b4c3d2e1f0",   // hyphen misplaced
           "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1fg",   // not a hex digit
           "{0f1e2d3c4b5a49788796a5b4c3d2e1f0}",     // braces need the hyphens
           "{0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",  // unbalanced
           "urn:uuid:0f1e2d3c4b5a49788796a5b4c3d2e1f0",
           " 0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0",
       }) {
    auto parsed = parse_uuid(text);
    ASSERT_FALSE(parsed) << text;
    // These texts are valid UTF-8 of fewer than 48 characters, so the message quotes them whole.
    EXPECT_EQ(parsed.error().message(), fmt::format("UUID invalide : {}", text));
  }
}

TEST(Uuid, ErrorQuotesAShortValidExcerpt) {
  // The invalid byte lies far beyond the 48-character cut, so the expected message ends in an
  // ellipsis and holds no replacement character.
  const std::string huge = std::string(1'000'000, 'z') + "\xFF";
  // The 48- and 49-character rows sit on either side of the limit: the first is quoted whole, the
  // second loses one character and gains U+2026. Invalid bytes become U+FFFD, including the lone
  // lead byte \xC3 at the end of a text.
  const std::pair<std::string, std::string> cases[] = {
      {"\xFF\xFE", "UUID invalide : \uFFFD\uFFFD"},
      {std::string(48, 'a'), "UUID invalide : " + std::string(48, 'a')},
      {std::string(49, 'a'), "UUID invalide : " + std::string(48, 'a') + "\u2026"},
      {huge, "UUID invalide : " + std::string(48, 'z') + "\u2026"},
      {"urn:uuid:\xC3", "UUID invalide : urn:uuid:\uFFFD"},
  };
  for (const auto& [text, message] : cases) {
    auto parsed = parse_uuid(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message(), message);
  }
}

}  // namespace
}  // namespace velto::crypto
