// The change feed: every change in order, pages with `more`, and `reset` for positions the log
// cannot answer from.
#include <gtest/gtest.h>

#include "drive-core/api/endpoints.h"
#include "drive-core/crypto/random.h"
#include "store_fixture.h"

namespace velto::devservice {
namespace {

using api::Method;
using testing::outcome;
using testing::Outcome;
namespace ep = api::endpoints;

// Pages of three changes, so that a handful of edits is enough to make the feed answer with
// `more`.
class Feed : public testing::StoreTest {
 protected:
  void SetUp() override {
    start({.feed_page_size = 3});
    ready();
  }
  // The position a listing hands out. Taken before a test makes its edits, it makes the feed
  // return those edits and nothing older, such as the creation of the root folder.
  std::uint64_t listing_cursor() {
    auto page = call(Method::Get, ep::kTree);
    EXPECT_TRUE(page);
    return json::u64_member(*page, "cursor").value_or(0);
  }
  // One feed entry reduced to what the tests compare. `ref_id` is empty when the entry has none,
  // and the stream operator lets a failed comparison print readable changes.
  struct Change {
    std::string type, op, id;
    std::optional<std::string> ref_id{};
    friend bool operator==(const Change&, const Change&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Change& c) {
      return out << c.type << " " << c.op << " " << c.id << " " << c.ref_id.value_or("-");
    }
  };
  // Every change after `cursor`, asking again while `more`; the pages' sizes and the last
  // cursor through the out-parameters.
  std::vector<Change> read_feed(std::uint64_t& cursor, std::vector<std::size_t>* pages = nullptr) {
    std::vector<Change> out;
    // The bound ends the loop if the feed kept answering `more`; the comparison in the test then
    // fails instead of hanging.
    for (int round = 0; round < 20; ++round) {
      auto answer = call(Method::Get, ep::changes_since(cursor));
      EXPECT_TRUE(answer) << answer.error().display();
      EXPECT_FALSE(answer->contains("reset"));
      for (const auto& c : (*answer)["changes"]) {
        Change change{c["type"], c["op"], c["id"], json::text_member(c, "ref_id")};
        if (change.op != "delete") {
          // The record is the item's as it stood after the change.
          if (change.type == "folder") {
            EXPECT_TRUE(api::FolderJson::from_value(c["folder"])) << change;
          } else {
            auto file = api::FileJson::from_value(c["file"]);
            EXPECT_TRUE(file) << change;
            if (file) {
              EXPECT_EQ(file->file_id, change.id);
            }
          }
        }
        out.push_back(std::move(change));
      }
      const std::uint64_t next = json::u64_member(*answer, "cursor").value_or(0);
      // A page may leave the position where it is, when nothing is new, but must never move it
      // back, or changes would be read twice.
      EXPECT_GE(next, cursor);
      cursor = next;
      if (pages) pages->push_back((*answer)["changes"].size());
      // A missing `more` counts as the end, like false.
      if (json::bool_member(*answer, "more") != true) break;
    }
    return out;
  }
};

TEST_F(Feed, EveryChangeComesInOrderThroughMore) {
  std::uint64_t cursor = listing_cursor();
  const std::string a = *create_folder(root(), "a");
  const std::string b = *create_folder(a, "b");
  const std::string v1 = *upload_file(a, "f", Bytes(5, 1));
  ASSERT_TRUE(call(Method::Patch, ep::file(v1), name_fields(a, v1, "g")));
  ASSERT_TRUE(call(Method::Post, ep::folder_move(b), folder_move_body(b, root(), "b")));
  // Replaces v1 under its current name "g"; the feed must tell this as one change, not two.
  const std::string v2 = *upload_file(a, "g", Bytes(6, 2), v1);
  const std::string in_b = *upload_file(b, "h", Bytes(1, 3));
  ASSERT_TRUE(call(Method::Delete, ep::folder(b)));
  ASSERT_TRUE(call(Method::Delete, ep::file(v2)));

  std::vector<std::size_t> pages;
  // The upsert of v2 carries v1 as its ref_id, and no delete of v1 appears. Deleting folder b
  // gives an entry for the file inside it first, then one for the folder, so a reader never holds
  // a file whose folder is gone.
  const std::vector<Change> expected = {
      {"folder", "upsert", a},  {"folder", "upsert", b},  {"file", "upsert", v1},
      {"file", "upsert", v1},   {"folder", "upsert", b},  {"file", "upsert", v2, v1},
      {"file", "upsert", in_b}, {"file", "delete", in_b}, {"folder", "delete", b},
      {"file", "delete", v2},
  };
  EXPECT_EQ(read_feed(cursor, &pages), expected);
  // Ten changes at three a page: 3 + 3 + 3 + 1.
  EXPECT_EQ(pages, (std::vector<std::size_t>{3, 3, 3, 1}));

  // Caught up: nothing more, the cursor stays put.
  const std::uint64_t end = cursor;
  EXPECT_TRUE(read_feed(cursor).empty());
  EXPECT_EQ(cursor, end);
  // The next change comes after it.
  ASSERT_TRUE(create_folder(root(), "c"));
  EXPECT_EQ(read_feed(cursor).size(), 1u);
}

TEST_F(Feed, TheFolderRecordOfAMoveNamesItsNewParent) {
  std::uint64_t cursor = listing_cursor();
  const std::string a = *create_folder(root(), "a");
  const std::string b = *create_folder(root(), "b");
  ASSERT_TRUE(call(Method::Post, ep::folder_move(b), folder_move_body(b, a, "b")));
  auto answer = call(Method::Get, ep::changes_since(cursor));
  ASSERT_TRUE(answer);
  const auto& changes = (*answer)["changes"];
  ASSERT_EQ(changes.size(), 3u);
  // The record is kept with the change, not looked up when the feed is read: b has already moved
  // into a, yet its creation still names the root.
  EXPECT_EQ(changes[1]["folder"]["parent_id"], root()) << "as it stood then";
  EXPECT_EQ(changes[2]["folder"]["parent_id"], a);
}

TEST_F(Feed, PositionsTheLogCannotAnswerAskForAReset) {
  const std::uint64_t old = listing_cursor();
  ASSERT_TRUE(create_folder(root(), "a"));
  auto reset_for = [&](std::uint64_t since) {
    auto answer = call(Method::Get, ep::changes_since(since));
    EXPECT_TRUE(answer) << answer.error().display();
    return json::bool_member(*answer, "reset") == true;
  };
  const std::uint64_t now = listing_cursor();
  EXPECT_FALSE(reset_for(old));
  EXPECT_FALSE(reset_for(now));
  EXPECT_TRUE(reset_for(now + 1)) << "a position beyond the log";

  // After this even the newest position handed out so far is refused, although it was answered
  // just above.
  ASSERT_TRUE(service().store().force_feed_reset(alice_->user_id));
  EXPECT_TRUE(reset_for(old));
  EXPECT_TRUE(reset_for(now));
  // A fresh listing gives a position the feed answers again, and changes follow it.
  std::uint64_t fresh = listing_cursor();
  EXPECT_FALSE(reset_for(fresh));
  const std::string b = *create_folder(root(), "b");
  EXPECT_EQ(read_feed(fresh), (std::vector<Change>{{"folder", "upsert", b}}));

  // Missing, empty, negative, zero-padded, repeated, and too large for 64 bits, whose maximum is
  // 18446744073709551615. These are malformed and give 400, unlike a well-formed position beyond
  // the log, which asks for a reset.
  for (std::string bad :
       {"/v1/changes", "/v1/changes?since=", "/v1/changes?since=-1", "/v1/changes?since=01",
        "/v1/changes?since=1&since=2", "/v1/changes?since=99999999999999999999"}) {
    EXPECT_EQ(outcome(call(Method::Get, bad)), (Outcome{400, "BAD_REQUEST"})) << bad;
  }
}

TEST_F(Feed, AnAccountSeesOnlyItsOwnChanges) {
  std::uint64_t cursor = listing_cursor();
  const SeededAccount bob = seed("bob");
  auto bob_client = api::build_http_client(service().instance_urls());
  ASSERT_TRUE(sign_in(*bob_client, "bob", crypto::signing_key_from_seed(bob.bundle.sign_seed)));
  // The helpers look up a folder's key in this map, so bob's root needs an entry before a folder
  // can be created in it.
  folder_keys_.insert_or_assign(bob.root_folder_id, crypto::random_key());
  // The helpers send through client_, so the swap makes the next request bob's. It must be undone
  // before alice's folder is created and her feed is read.
  std::swap(client_, bob_client);
  ASSERT_TRUE(create_folder(bob.root_folder_id, "chez bob"));
  std::swap(client_, bob_client);
  const std::string mine = *create_folder(root(), "chez alice");
  EXPECT_EQ(read_feed(cursor), (std::vector<Change>{{"folder", "upsert", mine}}));
}

}  // namespace
}  // namespace velto::devservice
