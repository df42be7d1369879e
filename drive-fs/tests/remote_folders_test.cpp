// Remote folders made for local paths, on the development service: what a known path costs
// (nothing), the order and the form of the requests for missing folders, and a folder that
// already exists remotely without a row here.
#include "drive-fs/remote_folders.h"

#include <gtest/gtest.h>

#include "drive-core/base/json.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/drive/remote_items.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/testing/sync_fixture.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

using testing::ok;
using testing::SyncRootTest;

class RemoteFolders : public SyncRootTest {
 protected:
  void SetUp() override {
    SyncRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ok(list_remote_tree(provider()));
    sinks_->clear();
    service().log().clear();
  }
  std::string root_id() const { return drive().root_folder_id(); }
  std::vector<devservice::LoggedRequest> creations() {
    return service().log().matching("POST", "/v1/folders");
  }
};

TEST_F(RemoteFolders, AKnownPathGivesItsRowWithoutAnyRequest) {
  const std::string docs = remote_folder(root_id(), "Documents");
  const std::string notes = remote_file(docs, "notes.txt", as_bytes("n"));
  ok(poll_changes(provider()));
  service().log().clear();
  struct Case {
    std::string_view path;
    std::string id;
  };
  const Case cases[] = {
      {"", root_id()},
      {"Documents", docs},
      {"documents", docs},              // rows are found by lower-cased names
      {"Documents\\notes.txt", notes},  // a row of any kind
  };
  for (const Case& c : cases) EXPECT_EQ(ok(create_remote_folder(provider(), c.path)), c.id);
  EXPECT_TRUE(service().log().entries().empty());
  EXPECT_TRUE(sinks_->lines().empty());
}

TEST_F(RemoteFolders, MissingFoldersAreCreatedOutermostFirst) {
  const std::string c = ok(create_remote_folder(provider(), "A\\B\\C"));
  EXPECT_EQ(sinks_->lines(), (std::vector<std::string>{"dossier créé dans le cloud : A",
                                                       "dossier créé dans le cloud : A\\B",
                                                       "dossier créé dans le cloud : A\\B\\C"}));
  const auto a = ok(provider().resolve_path("A"));
  const auto b = ok(provider().resolve_path("A\\B"));
  const auto row_c = ok(provider().resolve_path("A\\B\\C"));
  ASSERT_TRUE(a && b && row_c);
  EXPECT_EQ(row_c->id, c);
  EXPECT_EQ(a->parent_id, root_id());
  EXPECT_EQ(b->parent_id, a->id);
  EXPECT_EQ(row_c->parent_id, b->id);
  for (const auto& row : {*a, *b, *row_c}) {
    EXPECT_TRUE(row.is_folder);
    EXPECT_EQ(row.size, 0);
    EXPECT_EQ(row.synced, std::nullopt);
    EXPECT_EQ(row.rule, std::nullopt);
  }

  const auto sent = creations();
  ASSERT_EQ(sent.size(), 3u);
  const std::string ids[] = {a->id, b->id, c};
  const std::string parents[] = {root_id(), a->id, b->id};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto body = json::parse_value(sent[i].body);
    ASSERT_TRUE(body) << sent[i].body;
    // Exactly five members, written in byte order of their keys.
    std::vector<std::string> keys;
    for (const auto& [key, value] : body->items()) keys.push_back(key);
    EXPECT_EQ(sent[i].body.find("\"folder_id\""), 1u);
    EXPECT_LT(sent[i].body.find("\"name_enc\""), sent[i].body.find("\"name_hmac\""));
    EXPECT_LT(sent[i].body.find("\"name_hmac\""), sent[i].body.find("\"parent_id\""));
    EXPECT_LT(sent[i].body.find("\"parent_id\""), sent[i].body.find("\"wrapped_key\""));
    EXPECT_EQ(keys, (std::vector<std::string>{"folder_id", "name_enc", "name_hmac", "parent_id",
                                              "wrapped_key"}));
    EXPECT_EQ((*body)["folder_id"], ids[i]);
    EXPECT_EQ((*body)["parent_id"], parents[i]);
    // The new key is wrapped under the parent's, bound to the new id, and cached.
    const auto parent_key = drive().cached_folder_key(parents[i]);
    const auto own_key = drive().cached_folder_key(ids[i]);
    ASSERT_TRUE(parent_key && own_key);
    const Bytes wrapped = ok(crypto::b64_decode((*body)["wrapped_key"].get<std::string>()));
    EXPECT_EQ(ok(crypto::unwrap_key(*parent_key, ids[i], wrapped)), *own_key);
  }
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{
                               {"A", "dossier"}, {"A\\B", "dossier"}, {"A\\B\\C", "dossier"}}));
}

TEST_F(RemoteFolders, AFolderMadeRemotelyWithoutARowHereIsTakenNotMadeTwice) {
  // Another computer made it (or this one did, and stopped before writing the row).
  const std::string made = remote_folder(root_id(), "Projets");
  service().log().clear();
  EXPECT_EQ(ok(create_remote_folder(provider(), "Projets")), made);
  EXPECT_EQ(creations().size(), 1u);  // refused with NAME_EXISTS
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"Projets", "dossier"}}));
  EXPECT_TRUE(sinks_->lines().empty());

  // A file of that name is no folder: the refusal stands.
  remote_file(root_id(), "rapport", as_bytes("r"));
  auto refused = create_remote_folder(provider(), "rapport\\2024");
  ASSERT_FALSE(refused);
  EXPECT_EQ(api::api_error_code(refused.error()), "NAME_EXISTS");
}

class RemoteFoldersWithoutListing : public SyncRootTest {};

TEST_F(RemoteFoldersWithoutListing, NoRootRowStopsAtTheRoot) {
  for (std::string_view path : {"", "A", "A\\B"}) {
    auto created = create_remote_folder(provider(), path);
    ASSERT_FALSE(created) << path;
    EXPECT_EQ(created.error().message(), "racine inconnue");
  }
  EXPECT_TRUE(service().log().matching("POST", "/v1/folders").empty());
}

}  // namespace
}  // namespace velto::sync
