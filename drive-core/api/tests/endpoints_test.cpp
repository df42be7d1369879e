/*
 * Checks the request paths built from identifiers, chunk references and paging data. Identifiers
 * are percent-encoded so that they stay one path segment, chunk references are refused instead of
 * encoded, and paging values become an encoded query. The functions only build text, so nothing is
 * sent.
 */
#include "drive-core/api/endpoints.h"

#include <gtest/gtest.h>

namespace velto::api::endpoints {
namespace {

TEST(Endpoints, IdentifiersNeverRetargetARequest) {
  const std::string uuid = "3f0b2c1e-9a4d-4c6b-8e2f-1d5a7b9c0e11";
  struct Case {
    std::string built;
    std::string expected;
  };
  // Dots are encoded too, because a bare ".." segment could be resolved away and change the
  // target. Input counts as raw text: "u%2F" becomes "u%252F", not a slash. The last row is the
  // largest 64-bit value.
  const Case cases[] = {
      {folder(uuid), "/v1/folders/" + uuid},
      {folder("ABCDEF01-2345-6789-ABCD-EF0123456789"),
       "/v1/folders/ABCDEF01-2345-6789-ABCD-EF0123456789"},
      {folder(".."), "/v1/folders/%2E%2E"},
      {folder("../../v1/me"), "/v1/folders/%2E%2E%2F%2E%2E%2Fv1%2Fme"},
      {file("a?b#c"), "/v1/files/a%3Fb%23c"},
      {file("x y\r\nHost: evil"), "/v1/files/x%20y%0D%0AHost%3A%20evil"},
      {file("\xC3\xA9"), "/v1/files/%C3%A9"},
      {folder_move("f/1"), "/v1/folders/f%2F1/move"},
      {file_move(uuid), "/v1/files/" + uuid + "/move"},
      {upload("u"), "/v1/uploads/u"},
      {upload_chunk("u/../x", 3), "/v1/uploads/u%2F%2E%2E%2Fx/chunks/3"},
      {upload_chunk("u", 0), "/v1/uploads/u/chunks/0"},
      {upload_commit("u%2F"), "/v1/uploads/u%252F/commit"},
      {changes_since(0), "/v1/changes?since=0"},
      {changes_since(18446744073709551615u), "/v1/changes?since=18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(Endpoints, ChunkReferences) {
  EXPECT_EQ(chunk_by_reference("ab-CD_09/ef"), "/v1/files/c/ab-CD_09/ef");
  // A percent sign is refused as well, so an already encoded reference does not get through.
  for (std::string_view bad : {"", "a.b", "..", "a%2F", "a?b", "a b", "a#", "\xC3\xA9", "a\r\n"}) {
    EXPECT_FALSE(is_chunk_reference(bad)) << bad;
    EXPECT_EQ(chunk_by_reference(bad), std::nullopt) << bad;
  }
}

TEST(Endpoints, TreePageQueryFromNext) {
  EXPECT_EQ(tree_page(json::Value(nullptr)), "/v1/tree");
  EXPECT_EQ(tree_page(json::Value::object()), "/v1/tree");
  // The query follows key order, not input order: page comes first in the JSON, after comes first
  // in the path.
  EXPECT_EQ(tree_page(json::parse_value(R"({"page":"2","after":"f1"})").value()),
            "/v1/tree?after=f1&page=2");
  // Values that are not strings give empty text; keys and values are encoded.
  EXPECT_EQ(tree_page(json::parse_value(R"({"n":5,"a&b":"x=y#z","c":null})").value()),
            "/v1/tree?a%26b=x%3Dy%23z&c=&n=");
}

}  // namespace
}  // namespace velto::api::endpoints
