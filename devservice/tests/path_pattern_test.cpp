/*
 * Runs route patterns against request paths from a table, then tests percent decoding on its own.
 * A match yields a map from capture name to decoded text. A failed match yields no map at all,
 * which the table keeps distinct from the empty map of a pattern without captures.
 */
#include "devservice/path_pattern.h"

#include <gtest/gtest.h>

namespace velto::devservice {
namespace {

TEST(PathPattern, MatchesSegmentBySegment) {
  using Captures = std::map<std::string, std::string>;
  struct Case {
    std::string_view pattern;
    std::string_view path;
    std::optional<Captures> expected;
  };
  const Case cases[] = {
      {"/v1/me", "/v1/me", Captures{}},
      {"/v1/me", "/v1/me/", std::nullopt},
      {"/v1/me", "/v1/mee", std::nullopt},
      {"/v1/folders/{id}", "/v1/folders/abc", Captures{{"id", "abc"}}},
      {"/v1/folders/{id}", "/v1/folders/", std::nullopt},
      {"/v1/folders/{id}", "/v1/folders/a/b", std::nullopt},
      {"/v1/folders/{id}", "/v1/folders/a%2Fb", Captures{{"id", "a/b"}}},  // decoded after split
      {"/v1/folders/{id}/move", "/v1/folders/x/move", Captures{{"id", "x"}}},
      {"/v1/uploads/{u}/chunks/{i}", "/v1/uploads/u1/chunks/3", Captures{{"u", "u1"}, {"i", "3"}}},
      {"/v1/files/c/{ref*}", "/v1/files/c/ab/cd_e", Captures{{"ref", "ab/cd_e"}}},
      {"/v1/files/c/{ref*}", "/v1/files/c/", std::nullopt},
      {"/v1/files/c/{ref*}", "/v1/files/c", std::nullopt},
      {"/v1/x", "v1/x", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathPattern(c.pattern).match(c.path), c.expected) << c.pattern << " " << c.path;
  }
}

TEST(PathPattern, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b%2fc"), "a b/c");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // Neither escape is complete, as zz is not hexadecimal and %4 ends one digit short, so both come
  // back exactly as written.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
}

}  // namespace
}  // namespace velto::devservice
