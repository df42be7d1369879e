// Key resolution, encrypted names and the operations that change the shape of the tree.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drive-core/api/api_error.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/encrypted_name.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/name_keys.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/item_keys.h"
#include "drive-core/drive/remote_items.h"
#include "drive_fixture.h"

namespace velto::drive::testing {
namespace {

// Checks how folder and file keys are found, how names are sealed, and how creating, moving,
// renaming and deleting items changes both the service's records and the drive's key cache. Tests
// either write records straight into the service's store, so the drive has no key for them yet, or
// go through the drive's own operations, which leave the keys cached. The request log then tells
// the two apart: a cached key costs no request, an uncached one costs a GET for each unknown
// level. Several tests clear that log before the step they measure, so the counts that follow
// cover that step alone.
class ItemsTest : public DriveTest {
 protected:
  // A chain of folders below the root, stored only on the service; returns their ids and keys.
  std::vector<std::pair<std::string, crypto::SecretKey>> make_chain(std::size_t depth) {
    std::vector<std::pair<std::string, crypto::SecretKey>> chain;
    std::string parent = root_id();
    crypto::SecretKey parent_key = root_folder_key();
    // Each new key is wrapped, and each name sealed, under the key of the level above, starting
    // from the root. Entry 0 is therefore a direct child of the root and the last entry is the
    // deepest; opening it needs the keys of all the levels between.
    for (std::size_t i = 0; i < depth; ++i) {
      std::string id = crypto::new_uuid_string();
      crypto::SecretKey key = crypto::random_key();
      EXPECT_TRUE(records().put_folder({.folder_id = id,
                                        .parent_id = parent,
                                        .wrapped_key = b64_wrap(parent_key, key, id),
                                        .name_enc = b64_name(parent_key, id, "niveau"),
                                        .created_at = 5}));
      chain.emplace_back(id, key);
      parent = id;
      parent_key = key;
    }
    return chain;
  }
};

TEST_F(ItemsTest, FolderKeysAreFetchedOncePerUncachedLevel) {
  // The root's key is in the cache from the moment the drive is open, which is what ends every
  // walk up a sound chain.
  ASSERT_TRUE(folder_key(drive(), root_id()));
  EXPECT_EQ(service().log().size(), 0u);

  auto chain = make_chain(3);
  auto key = folder_key(drive(), chain[2].first);
  ASSERT_TRUE(key) << key.error().chain_text();
  EXPECT_EQ(*key, chain[2].second);
  // Three levels, three reads: chain[2], chain[1], chain[0]. The walk stops there because the
  // parent of chain[0] is the root, whose key is known.
  EXPECT_EQ(count("GET", "/v1/folders/{id}"), 3u);
  // The keys of the intermediate folders are kept too, not just the one asked for, so a later
  // lookup of a sibling or parent starts from them.
  for (const auto& [id, k] : chain) EXPECT_EQ(drive().cached_folder_key(id), k);
  service().log().clear();
  ASSERT_TRUE(folder_key(drive(), chain[2].first));
  EXPECT_EQ(service().log().size(), 0u);
}

TEST_F(ItemsTest, ParentChainsThatNeverReachAKnownKeyFailCleanly) {
  // A record without parent that is not the cached root: its own id is named.
  std::string orphan = crypto::new_uuid_string();
  ASSERT_TRUE(records().put_folder({.folder_id = orphan, .wrapped_key = "AAAA"}));
  auto child = crypto::new_uuid_string();
  ASSERT_TRUE(
      records().put_folder({.folder_id = child, .parent_id = orphan, .wrapped_key = "AAAA"}));
  // The walk reads the child, then the orphan, and has nowhere further to go. The error names the
  // orphan, where the chain breaks, not the folder that was asked for.
  auto no_root = folder_key(drive(), child);
  ASSERT_FALSE(no_root);
  EXPECT_EQ(no_root.error().message(), "Clé du dossier " + orphan + " inconnue");

  // Parent links that come back on themselves.
  std::string a = crypto::new_uuid_string(), b = crypto::new_uuid_string();
  ASSERT_TRUE(records().put_folder({.folder_id = a, .parent_id = b, .wrapped_key = "AAAA"}));
  ASSERT_TRUE(records().put_folder({.folder_id = b, .parent_id = a, .wrapped_key = "AAAA"}));
  // The walk goes from a to b and back to a. It has to notice the repeated id, or it would never
  // end.
  auto loop = folder_key(drive(), a);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "Dossiers parents en boucle à partir de " + a);
  // Two reads for child and orphan, two for a and b. A fifth would mean that the loop was noticed
  // only after fetching a again.
  EXPECT_EQ(count("GET", "/v1/folders/{id}"), 4u);
  // The one key left is the root's.
  EXPECT_EQ(drive().folder_key_count(), 1u);  // nothing cached for keys not obtained

  // A missing folder: the service's code.
  auto missing = folder_key(drive(), crypto::new_uuid_string());
  EXPECT_EQ(api::api_error_code(missing.error()), "FOLDER_NOT_FOUND");
}

TEST_F(ItemsTest, FileKeysComeFromTheCacheWhenKnown) {
  const std::string id = crypto::new_uuid_string();
  crypto::SecretKey key = crypto::random_key();
  // This first call unwraps the key with the root folder's key and stores it under the file's id;
  // the next call relies on that.
  auto unwrapped = file_key(drive(), id, root_id(), b64_wrap(root_folder_key(), key, id));
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(*unwrapped, key);
  auto cached = file_key(drive(), id, "", "");
  ASSERT_TRUE(cached);
  EXPECT_EQ(*cached, key);
}

TEST_F(ItemsTest, NameFieldsSealFreshlyAndDigestBlindToCase) {
  const std::string& root = root_id();
  auto a = name_fields(drive(), root, "item-1", "Rapport.txt").value();
  auto b = name_fields(drive(), root, "item-1", "Rapport.txt").value();
  auto upper = name_fields(drive(), root, "item-1", "RAPPORT.TXT").value();
  EXPECT_EQ(a.size(), 2u);
  // Sealing the same name twice gives different bytes, so sealed names can't be compared for
  // equality. The digest is what stays stable, and it ignores case.
  EXPECT_NE(a["name_enc"], b["name_enc"]);
  EXPECT_EQ(a["name_hmac"], b["name_hmac"]);
  EXPECT_EQ(a["name_hmac"], upper["name_hmac"]);
  // Padded base64 turns 32 bytes into 11 groups of 4 characters, hence 44.
  EXPECT_EQ(a["name_hmac"].get<std::string>().size(), 44u);
  // Sealed under the parent's name key, bound to the item's id.
  auto sealed = crypto::b64_decode(a["name_enc"].get<std::string>()).value();
  auto keys = crypto::derive_name_keys(root_folder_key());
  EXPECT_EQ(crypto::decrypt_name(keys.enc_key, "item-1", sealed), "Rapport.txt");
  // Same key and same bytes, but another item's id: a sealed name can't be carried over to a
  // different item.
  EXPECT_FALSE(crypto::decrypt_name(keys.enc_key, "item-2", sealed));
}

TEST_F(ItemsTest, ListedRecordsOpenWithCachedKeysOnly) {
  const std::string& root = root_id();
  // The root record: empty name, no key touched.
  auto opened_root = open_folder_json(drive(), {.folder_id = root,
                                                .parent_id = std::nullopt,
                                                .wrapped_key = "",
                                                .name_enc = "n'importe quoi",
                                                .created_at = 9});
  ASSERT_TRUE(opened_root);
  EXPECT_EQ(*opened_root, (RemoteFolder{root, "", std::nullopt, 9}));

  auto chain = make_chain(2);
  // This must run before chain[0] is opened below. Opening a listed record doesn't fetch missing
  // parents, and opening chain[0] would cache the very key whose absence is tested here.
  api::FolderJson deep = api::FolderJson::from_value(stored_folder(chain[1].first)).value();
  EXPECT_EQ(open_folder_json(drive(), deep).error().message(), "Clé du dossier parent inconnue");

  // A name missing: the folder's key is cached all the same.
  api::FolderJson first = api::FolderJson::from_value(stored_folder(chain[0].first)).value();
  first.name_enc.reset();
  // An absent name is reported like sealed data that is too short. The key is unwrapped before the
  // name is read, which is why it is cached despite the error.
  EXPECT_EQ(open_folder_json(drive(), first).error().message(), "Données chiffrées trop courtes");
  EXPECT_EQ(drive().cached_folder_key(chain[0].first), chain[0].second);

  struct SizeCase {
    std::uint64_t size;
    std::uint32_t chunks;
    std::uint64_t plain;
  };
  // A size with no chunk to hold it is refused (AFileSizeTheChunksCannotHold… in the tree's
  // tests has the other bounds).
  for (const auto& c : {SizeCase{100, 1, 55}, SizeCase{30, 1, 0}, SizeCase{0, 0, 0}}) {
    const std::string id = crypto::new_uuid_string();
    api::FileJson file{.file_id = id,
                       .folder_id = root,
                       .wrapped_fek = b64_wrap(root_folder_key(), crypto::random_key(), id),
                       .name_enc = b64_name(root_folder_key(), id, "f.txt"),
                       .size = c.size,
                       .chunk_count = c.chunks,
                       .created_at = 3};
    auto opened = open_file_json(drive(), file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size, c.plain) << c.size << " " << c.chunks;
    EXPECT_EQ(opened->name, "f.txt");
  }
  api::FileJson stray{.file_id = "x",
                      .folder_id = chain[1].first,
                      .wrapped_fek = "",
                      .name_enc = "",
                      .size = 0,
                      .chunk_count = 0,
                      .created_at = 0};
  // The key of chain[1] is still unknown, since opening its record failed earlier for want of its
  // parent's key.
  EXPECT_EQ(open_file_json(drive(), stray).error().message(), "Clé du dossier inconnue");
}

TEST_F(ItemsTest, CreatedFoldersAreKnownAtOnceAndWrittenInNameOrder) {
  auto id = create_folder(drive(), root_id(), "Photos");
  ASSERT_TRUE(id) << id.error().chain_text();
  auto post = service().log().matching("POST", "/v1/folders");
  ASSERT_EQ(post.size(), 1u);
  const std::string& body = post[0].body;
  std::vector<std::size_t> at;
  // The keys are listed alphabetically, so their positions in the body must rise in the same
  // order.
  for (auto key : {"folder_id", "name_enc", "name_hmac", "parent_id", "wrapped_key"}) {
    at.push_back(body.find(fmt::format("\"{}\":", key)));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << body;
  EXPECT_EQ(body.find(' '), std::string::npos);
  service().log().clear();
  // Creation put the new folder's key in the cache, so no read is needed.
  ASSERT_TRUE(folder_key(drive(), *id));
  EXPECT_EQ(service().log().size(), 0u);

  // A refused creation caches nothing.
  fault("POST", "/v1/folders", ds::Fault{.status = 409, .code = "NAME_EXISTS"});
  const std::size_t before = drive().folder_key_count();
  auto refused = create_folder(drive(), root_id(), "Photos");
  EXPECT_EQ(api::api_error_code(refused.error()), "NAME_EXISTS");
  EXPECT_EQ(drive().folder_key_count(), before);
}

TEST_F(ItemsTest, MoveOrRenameFollowsTheRecordedParent) {
  const std::string root = root_id();
  std::string a = create_folder(drive(), root, "A").value();
  std::string b = create_folder(drive(), root, "B").value();
  struct Case {
    std::optional<std::string> old_parent;
    std::string new_parent;
    std::string method;
    std::string path;
  };
  const std::vector<Case> cases = {
      {root, root, "PATCH", "/v1/folders/{id}"},
      {std::nullopt, root, "POST", "/v1/folders/{id}/move"},  // no old parent: always a move
      {root, a, "POST", "/v1/folders/{id}/move"},
  };
  // The cases share folder b and run in order: it stays under the root for the first two and ends
  // up under a, which the checks after the loop depend on.
  for (const auto& c : cases) {
    service().log().clear();
    ASSERT_TRUE(move_remote_item(drive(), true, b, c.old_parent, c.new_parent, "B2"));
    auto entries = service().log().entries();
    // One request is enough because both folders were created through this drive and their keys
    // are cached.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].method, c.method);
    auto body = json::parse_value(entries[0].body).value();
    if (c.method == "PATCH") {
      EXPECT_EQ(body.size(), 2u);  // the name fields only
    } else {
      EXPECT_EQ(body["new_parent_id"], c.new_parent);
    }
  }
  // After the moves the service's record reopens under its new parent, with the same key.
  auto moved = api::FolderJson::from_value(stored_folder(b)).value();
  EXPECT_EQ(moved.parent_id, a);
  auto key_a = drive().cached_folder_key(a).value();
  // A move wraps the folder's own key again under the new parent's key but doesn't change it, so
  // whatever is wrapped under that key remains readable.
  EXPECT_EQ(crypto::unwrap_key(key_a, b, crypto::b64_decode(moved.wrapped_key).value()).value(),
            drive().cached_folder_key(b).value());
  EXPECT_EQ(open_folder_json(drive(), moved).value().name, "B2");

  // The same name under two folders gives two digests.
  auto in_a = name_fields(drive(), a, "x", "même").value();
  auto in_root = name_fields(drive(), root, "x", "même").value();
  // The digest depends on the parent's key as well as the name, so equal names can only be matched
  // within one folder.
  EXPECT_NE(in_a["name_hmac"], in_root["name_hmac"]);
}

TEST_F(ItemsTest, MovingAFolderWithUncachedKeysWalksItsOldParents) {
  auto chain = make_chain(2);
  auto fresh = open();  // knows only the root
  ASSERT_TRUE(fresh);
  service().log().clear();
  ASSERT_TRUE(move_folder(*fresh, chain[1].first, root_id(), "remonté"));
  // To wrap the folder's key for its new parent, the drive must first obtain it: it reads chain[1]
  // and chain[0], then unwraps downwards from the root's key.
  EXPECT_EQ(count("GET", "/v1/folders/{id}"), 2u);
  auto moved = api::FolderJson::from_value(stored_folder(chain[1].first)).value();
  EXPECT_EQ(crypto::unwrap_key(root_folder_key(), chain[1].first,
                               crypto::b64_decode(moved.wrapped_key).value())
                .value(),
            chain[1].second);
}

TEST_F(ItemsTest, FileMovesReadTheRecordAndDeletesKeepTheServiceCode) {
  const std::string root = root_id();
  std::string folder = create_folder(drive(), root, "Docs").value();
  const std::string id = crypto::new_uuid_string();
  crypto::SecretKey key = crypto::random_key();
  ASSERT_TRUE(records().put_file({.file_id = id,
                                  .folder_id = root,
                                  .wrapped_fek = b64_wrap(root_folder_key(), key, id),
                                  .name_enc = b64_name(root_folder_key(), id, "a.txt")}));
  // With the key cached beforehand, the GET expected below can't be put down to a missing key.
  drive().remember_file_key(id, key);
  service().log().clear();
  ASSERT_TRUE(move_remote_item(drive(), false, id, root, root, "b.txt"));
  // Renames never read the record; moves always do, even with the key cached.
  ASSERT_TRUE(move_remote_item(drive(), false, id, std::nullopt, folder, "c.txt"));
  auto methods = service().log().entries();
  // The rename accounts for the PATCH, the move for the GET and the POST after it.
  ASSERT_EQ(methods.size(), 3u);
  EXPECT_EQ(methods[0].method, "PATCH");
  EXPECT_EQ(methods[1].method, "GET");
  EXPECT_EQ(methods[2].method, "POST");
  auto record = stored_file(id);
  EXPECT_EQ(record["folder_id"], folder);
  auto folder_key_value = drive().cached_folder_key(folder).value();
  // As with folders, the file's key is unchanged and only its wrapping follows the new folder.
  EXPECT_EQ(crypto::unwrap_key(folder_key_value, id,
                               crypto::b64_decode(record["wrapped_fek"].get<std::string>()).value())
                .value(),
            key);

  ASSERT_TRUE(delete_remote_item(drive(), false, id));
  // Deleting twice is an error, not a silent success: the service's code reaches the caller, for
  // files here and for folders below.
  auto again = delete_remote_item(drive(), false, id);
  EXPECT_EQ(api::api_error_code(again.error()), "FILE_NOT_FOUND");
  ASSERT_TRUE(delete_remote_item(drive(), true, folder));
  EXPECT_EQ(api::api_error_code(delete_folder(drive(), folder).error()), "FOLDER_NOT_FOUND");
}

}  // namespace
}  // namespace velto::drive::testing
