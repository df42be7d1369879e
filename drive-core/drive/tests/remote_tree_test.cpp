// The listing and the change feed, from the development service and from scripted pages.
#include "drive-core/drive/remote_tree.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "drive-core/api/api_error.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/remote_items.h"
#include "drive_fixture.h"

namespace velto::drive::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

// Checks how a drive turns the service's tree pages and change feed into folders, files and
// removals, and what it does with records it cannot open. Tests queue scripted pages through
// page() or fault(), call list_tree or changes_since, then compare the result with the warnings
// captured on stderr and the requests the service logged. Records are sealed with real keys, so a
// test damages one by overwriting a single field of an otherwise valid record. Queued answers are
// consumed in order, so they must be set up before the call that reads them. The last test leaves
// the service aside and drives the record store directly.
class TreeTest : public DriveTest {
 protected:
  // A folder record under `parent` whose key is `key`; `name` empty for an unreadable name.
  json::Value folder_record(const std::string& id, const std::string& parent,
                            const crypto::SecretKey& parent_key, const crypto::SecretKey& key,
                            std::string_view name) {
    // Both the folder's key and its name are sealed under the parent's key, so a test can spoil
    // the name alone and still have a folder whose key opens for what lies below it.
    return {{"folder_id", id},
            {"parent_id", parent},
            {"wrapped_key", b64_wrap(parent_key, key, id)},
            {"name_enc", b64_name(parent_key, id, name)},
            {"created_at", 7u}};
  }
  // The file key is random and not kept, because these tests read the listing and not the content.
  // The default size of 145 bytes fits one stored chunk, so the record passes the size check
  // unless a test changes it.
  json::Value file_record(const std::string& id, const std::string& folder,
                          const crypto::SecretKey& folder_key, std::string_view name) {
    return {{"file_id", id},
            {"folder_id", folder},
            {"wrapped_fek", b64_wrap(folder_key, crypto::random_key(), id)},
            {"name_enc", b64_name(folder_key, id, name)},
            {"size", 145u},
            {"chunk_count", 1u},
            {"created_at", 8u}};
  }
  // Calls made in a row script a listing page by page: the first request takes the first body, the
  // following request the second.
  void page(const json::Value& body, std::string path = "/v1/tree") {
    fault("GET", std::move(path), ds::Fault{.status = 200, .body = body.dump()});
  }
  // Gives the logged targets with their query strings, in request order, so a test can check both
  // how many pages were asked for and with which parameters.
  std::vector<std::string> tree_targets() {
    std::vector<std::string> out;
    for (const auto& e : service().log().matching("GET", "/v1/tree")) out.push_back(e.target);
    return out;
  }
};

TEST_F(TreeTest, TheListingFollowsNextAndKeepsTheFirstCursor) {
  json::Value root = stored_folder(root_id());
  // This page has no cursor, so the first cursor of the listing is the one on the second page. Its
  // next object becomes the query of the following request.
  page({{"folders", {root}}, {"files", json::Value::array()}, {"next", {{"b", "2"}, {"a", "1"}}}});
  // A null value in next still counts as a parameter and is sent with an empty value, as "k=".
  page({{"cursor", 7u},
        {"folders", json::Value::array()},
        {"files", json::Value::array()},
        {"next", {{"k", nullptr}}}});
  // A next that is not an object ends the paging. The 42 here must not replace the 7 read earlier.
  page({{"cursor", 42u},
        {"folders", json::Value::array()},
        {"files", json::Value::array()},
        {"next", "fin"}});
  auto tree = list_tree(drive());
  ASSERT_TRUE(tree) << tree.error().chain_text();
  // The parameters go out sorted by name: next was written as b then a, and the request reads
  // "a=1&b=2".
  EXPECT_EQ(tree_targets(),
            (std::vector<std::string>{"/v1/tree", "/v1/tree?a=1&b=2", "/v1/tree?k="}));
  EXPECT_EQ(tree->cursor, 7u);
  ASSERT_EQ(tree->folders.size(), 1u);
  // The root comes back with an empty parent id and no name, which is how a caller can tell it
  // from the other folders.
  EXPECT_EQ(tree->folders[0], (RemoteFolder{root_id(), "", std::nullopt, 1000}));
}

TEST_F(TreeTest, MalformedPagesAndEndlessPagingFailTheListing) {
  json::Value empty = {{"folders", json::Value::array()}, {"files", json::Value::array()}};
  json::Value no_folders = {{"files", json::Value::array()}};
  // The file's id is a number where a string is needed, and the other fields are absent.
  json::Value bad_file = {{"folders", json::Value::array()}, {"files", {{{"file_id", 3}}}}};
  // The broken page comes second, after a good one that names it, so the test shows that pages
  // already read do not turn into a partial listing.
  for (const auto& broken : {no_folders, bad_file}) {
    json::Value first = empty;
    first["next"] = {{"p", "2"}};
    page(first);
    page(broken);
    EXPECT_FALSE(list_tree(drive())) << broken.dump();
  }
  // A next that leads back to a page already read.
  json::Value looping = empty;
  // The plain request leads to p=1, and the page read at p=1 names p=1 again. The listing must
  // notice the repeat instead of asking for the same page without end.
  looping["next"] = {{"p", "1"}};
  page(looping);
  page(looping);
  auto endless = list_tree(drive());
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(), "Pagination de l'arborescence sans fin");
}

// The listing holds a readable folder, one whose key does not open with two levels below it, one
// whose name alone is damaged, one whose parent is not listed, and a record that would close a
// loop. Files are placed in several of them to show which folder keys were recovered.
TEST_F(TreeTest, UnreadableItemsAreWarnedAboutAndHandedBack) {
  const std::string root = root_id();
  const crypto::SecretKey& root_key = root_folder_key();
  auto id = [] { return crypto::new_uuid_string(); };
  const std::string good = id(), bad = id(), below_bad = id(), deeper = id(), nameless = id(),
                    orphan = id();
  crypto::SecretKey good_key = crypto::random_key(), bad_key = crypto::random_key(),
                    below_key = crypto::random_key(), nameless_key = crypto::random_key();
  json::Value bad_record = folder_record(bad, root, root_key, bad_key, "abîmé");
  bad_record["wrapped_key"] = crypto::b64_encode(crypto::random_key().bytes());  // too short
  json::Value nameless_record = folder_record(nameless, root, root_key, nameless_key, "x");
  // The wrapped key is left intact, so this folder is unreadable by name while its key can still
  // open the file placed inside it.
  nameless_record["name_enc"] = "AAAA";
  json::Value folders = {
      stored_folder(root),
      folder_record(good, root, root_key, good_key, "Bon"),
      bad_record,
      folder_record(below_bad, bad, bad_key, below_key, "Dessous"),
      folder_record(deeper, below_bad, below_key, crypto::random_key(), "Plus bas"),
      nameless_record,
      folder_record(orphan, id(), crypto::random_key(), crypto::random_key(), "Orphelin"),
      // A record that claims the root as its parent's child: opened once only.
      folder_record(root, good, good_key, crypto::random_key(), "boucle"),
  };
  const std::string in_root = id(), in_good = id(), in_below = id(), in_nameless = id(),
                    broken = id();
  json::Value broken_file = file_record(broken, root, root_key, "cassé");
  // This file's folder key is known, so it fails for its own name and not for want of a key,
  // unlike the file below the damaged folder.
  broken_file["name_enc"] = "AAAA";
  json::Value files = {file_record(in_root, root, root_key, "a.txt"),
                       file_record(in_good, good, good_key, "b.txt"),
                       file_record(in_below, below_bad, below_key, "c.txt"),
                       file_record(in_nameless, nameless, nameless_key, "d.txt"), broken_file};
  page({{"cursor", 3u}, {"folders", folders}, {"files", files}});

  ::testing::internal::CaptureStderr();
  // The capture covers this call alone, so the warnings counted further down come from the
  // listing.
  auto tree = list_tree(drive());
  std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tree) << tree.error().chain_text();

  std::vector<std::string> folder_ids, file_ids;
  for (const auto& f : tree->folders) folder_ids.push_back(f.id);
  for (const auto& f : tree->files) file_ids.push_back(f.id);
  // The root appears once although two records carry its id, and the folders that could not be
  // read are absent.
  EXPECT_EQ(folder_ids, (std::vector<std::string>{root, good}));
  // A file is read whenever its folder's key is known, even below an unreadable name.
  EXPECT_EQ(file_ids, (std::vector<std::string>{in_root, in_good, in_nameless}));
  // Seven ids are handed back, five folders and two files, including those that gave no warning.
  // The file in the nameless folder is not among them, since it was read.
  EXPECT_THAT(tree->unreadable_ids, UnorderedElementsAreArray({bad, below_bad, deeper, nameless,
                                                               orphan, in_below, broken}));
  EXPECT_THAT(warnings, HasSubstr("avertissement : dossier " + bad + " illisible : "));
  EXPECT_THAT(warnings, HasSubstr("avertissement : dossier " + nameless + " illisible : "));
  // The key of this file's folder was wrapped under a key that could not be opened, so the file is
  // reported as having an unknown folder key.
  EXPECT_THAT(warnings, HasSubstr("avertissement : fichier " + in_below +
                                  " illisible : Clé du dossier inconnue\n"));
  EXPECT_THAT(warnings, HasSubstr("avertissement : fichier " + broken + " illisible : "));
  // Descendants of a skipped folder give no warning of their own.
  EXPECT_EQ(warnings.find(below_bad), std::string::npos);
  // Four lines: the folder with the bad key, the nameless folder, the file below the bad one and
  // the file with the damaged name. The orphan folder and the looping record therefore add no
  // line.
  EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 4);
}

TEST_F(TreeTest, TheChangeFeedFollowsTheServiceAndKeepsItsCursorRules) {
  auto folder = create_folder(drive(), root_id(), "Nouveau").value();
  auto fresh = open();  // a drive that knows only the root key
  ASSERT_TRUE(fresh);
  // Starting from 0, the feed has a single change, the creation made above. The second drive has
  // to open the new folder's record starting from the root key.
  auto feed = changes_since(*fresh, 0);
  ASSERT_TRUE(feed) << feed.error().chain_text();
  auto* batch = std::get_if<ChangeBatch>(&*feed);
  ASSERT_TRUE(batch);
  ASSERT_EQ(batch->changes.size(), 1u);
  auto* changed = std::get_if<FolderChanged>(&batch->changes[0]);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->folder.id, folder);
  EXPECT_EQ(changed->folder.name, "Nouveau");
  EXPECT_EQ(batch->cursor, 1u);
  EXPECT_FALSE(batch->more);

  // The field since is the cursor passed to the call, and cursor is the one expected back, so a
  // page without a usable cursor must return since unchanged.
  struct Case {
    std::string body;
    std::uint64_t since;
    std::uint64_t cursor;
    bool more;
    std::size_t changes;
  };
  // The first body has an object for changes and a string for more, which read as no changes and
  // false, and the missing cursor leaves 5 in place. In the second, -1 is not a valid cursor, so 9
  // stays. In the third, the delete without a type and the one with a numeric id still count,
  // giving three changes.
  const std::vector<Case> cases = {
      {R"({"changes":{"a":1},"more":"true"})", 5, 5, false, 0},
      {R"({"cursor":-1,"more":true})", 9, 9, true, 0},
      {R"({"cursor":12,"changes":[{"op":"delete","type":"folder","id":"f1"},)"
       R"({"op":"delete","id":"f2"},{"op":"delete","id":7}]})",
       3, 12, false, 3},
  };
  for (const auto& c : cases) {
    fault("GET", "/v1/changes", ds::Fault{.status = 200, .body = c.body});
    auto got = changes_since(drive(), c.since);
    ASSERT_TRUE(got) << c.body;
    auto* b = std::get_if<ChangeBatch>(&*got);
    ASSERT_TRUE(b) << c.body;
    EXPECT_EQ(b->cursor, c.cursor) << c.body;
    EXPECT_EQ(b->more, c.more) << c.body;
    EXPECT_EQ(b->changes.size(), c.changes) << c.body;
  }
  fault("GET", "/v1/changes",
        ds::Fault{.status = 200,
                  .body = R"({"changes":[{"op":"delete","type":"folder","id":"f1"},)"
                          R"({"op":"delete","id":"f2"}]})"});
  auto removed = std::get<ChangeBatch>(*changes_since(drive(), 3)).changes;
  // A delete counts as a folder's when its type says so. The second one has no type and is taken
  // as a file's.
  EXPECT_EQ(std::get<Removed>(removed[0]).is_folder, true);
  EXPECT_EQ(std::get<Removed>(removed[1]).is_folder, false);
  EXPECT_EQ(std::get<Removed>(removed[1]).id, "f2");

  // The reset flag decides the outcome even though the page also has a changes array.
  fault("GET", "/v1/changes",
        ds::Fault{.status = 200, .body = R"({"reset":true,"changes":[{"type":"folder"}]})"});
  auto reset = changes_since(drive(), 3);
  ASSERT_TRUE(reset);
  EXPECT_TRUE(std::holds_alternative<ChangeReset>(*reset));
}

// One record that cannot be read gives up the whole batch: applying the rest and moving the cursor
// on would lose that change for good, whereas a reset makes the caller list the tree again.
TEST_F(TreeTest, AnUnreadableChangeAsksForTheWholeTreeWithAWarning) {
  const std::string root = root_id();
  const crypto::SecretKey& root_key = root_folder_key();
  const std::string good = crypto::new_uuid_string(), bad = crypto::new_uuid_string();
  json::Value bad_record = folder_record(bad, root, root_key, crypto::random_key(), "x");
  bad_record["name_enc"] = "AAAA";
  const std::string gone_parent = crypto::new_uuid_string();
  const json::Value readable = {
      {"type", "folder"},
      {"op", "create"},
      {"folder", folder_record(good, root, root_key, crypto::random_key(), "Bon")}};
  struct Case {
    std::string what;
    json::Value record;
    std::string warning;
  };
  // Three different causes must end the same way: a name that fails to open, a change without its
  // folder record, and a file whose parent folder the service does not know.
  const std::vector<Case> cases = {
      {"a name that does not decrypt",
       {{"type", "folder"}, {"op", "update"}, {"folder", bad_record}},
       "avertissement : dossier " + bad + " illisible : "},
      {"no folder record", {{"type", "folder"}, {"op", "create"}}, " illisible : "},
      {"a file whose folder is gone",
       {{"type", "file"},
        {"op", "create"},
        {"file", file_record(crypto::new_uuid_string(), gone_parent, crypto::random_key(), "f")}},
       " illisible : Dossier introuvable\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Read before and after the record: neither is handed out, nor the page's cursor.
    const json::Value answer = {{"cursor", 20u}, {"changes", {readable, c.record, readable}}};
    fault("GET", "/v1/changes", ds::Fault{.status = 200, .body = answer.dump()});
    ::testing::internal::CaptureStderr();
    auto feed = changes_since(drive(), 10);
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(feed) << feed.error().chain_text();
    EXPECT_TRUE(std::holds_alternative<ChangeReset>(*feed));
    // The page has three records and one is bad, so a single line is expected. The readable
    // records around it add none.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 1) << warnings;
    EXPECT_THAT(warnings, HasSubstr(c.warning));
  }

  // A folder key that cannot be fetched for now fails the batch, to be asked for again.
  const json::Value answer = {{"cursor", 20u}, {"changes", {cases.back().record}}};
  // This is the last case's record again, but now the folder request meets a 503 instead of an
  // unknown folder. The call returns an error and no reset, so the caller keeps cursor 10 and can
  // ask for the same changes later.
  fault("GET", "/v1/changes", ds::Fault{.status = 200, .body = answer.dump()});
  fault("GET", "/v1/folders/{id}", ds::Fault{.status = 503, .code = "DOWN"}, 2);
  auto later = changes_since(drive(), 10);
  ASSERT_FALSE(later);
  EXPECT_EQ(api::api_error_code(later.error()), "DOWN");
}

// A size no chunks can hold (or one that would wrap as a signed number) makes the file
// unreadable when its record is read, with the listing's warning, instead of reaching the
// database and the placeholders.
TEST_F(TreeTest, AFileSizeTheChunksCannotHoldIsRefusedWhenTheRecordIsRead) {
  const std::string root = root_id();
  const crypto::SecretKey& root_key = root_folder_key();
  // This makes 19,922,944 bytes, the most that one stored chunk can hold. A file's size may go up
  // to this figure times its chunk count.
  constexpr std::uint64_t kChunk = 19'922'899 + 45;  // a whole chunk as stored
  struct Case {
    std::uint64_t size;
    std::uint32_t chunks;
    bool readable;
  };
  // With one chunk the limit is 19,922,944, so that size is readable and one byte more is not.
  // With 4,294,967,295 chunks it is 85,568,392,900,116,480, which fits in 64 bits and lies well
  // below 2^63, so the second case is refused. Zero chunks hold zero bytes, so 0 / 0 is readable
  // and 1 / 0 is not.
  const Case cases[] = {
      {18'446'744'073'709'551'615u, 1, false},              // 2^64 - 1
      {9'223'372'036'854'775'808u, 4'294'967'295u, false},  // 2^63, more chunks than it needs
      {kChunk + 1, 1, false},
      {1, 0, false},
      {kChunk, 1, true},
      {0, 0, true},
      {4'294'967'295u * kChunk, 4'294'967'295u, true},
  };
  json::Value files = json::Value::array();
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    ids.push_back(crypto::new_uuid_string());
    json::Value record = file_record(ids.back(), root, root_key, "f.bin");
    record["size"] = c.size;
    record["chunk_count"] = c.chunks;
    files.push_back(record);
  }
  page({{"cursor", 3u}, {"folders", {stored_folder(root)}}, {"files", files}});
  ::testing::internal::CaptureStderr();
  auto tree = list_tree(drive());
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(tree) << tree.error().chain_text();
  // The refused files are missing from the listing while the others in the same page still come
  // through, so one impossible size does not spoil the rest.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const bool listed =
        std::ranges::any_of(tree->files, [&](const RemoteFile& f) { return f.id == ids[i]; });
    EXPECT_EQ(listed, cases[i].readable) << cases[i].size << " / " << cases[i].chunks;
    if (!cases[i].readable) {
      // The size is printed as an unsigned number, so the first case must show
      // 18446744073709551615 in full and not a negative value.
      EXPECT_THAT(warnings, HasSubstr(fmt::format("avertissement : fichier {} illisible : Taille "
                                                  "impossible : {} octets pour {} morceaux\n",
                                                  ids[i], cases[i].size, cases[i].chunks)));
    }
  }
}

// A service that lists more than the limit fails the listing as soon as a page goes beyond it:
// the pages after it are not asked for, and nothing of the listing is handed back.
TEST_F(TreeTest, AListingLargerThanTheLimitFailsAtThePageThatExceedsIt) {
  const std::string root = root_id();
  const crypto::SecretKey& root_key = root_folder_key();
  auto files = [&](int count) {
    json::Value list = json::Value::array();
    for (int i = 0; i < count; ++i) {
      list.push_back(file_record(crypto::new_uuid_string(), root, root_key, "f.txt"));
    }
    return list;
  };
  // The field listed says whether the call succeeds, and pages_asked how many requests it makes
  // before it ends either way.
  struct Case {
    std::size_t limit;
    bool listed;
    std::size_t pages_asked;
  };
  // Three pages of 1 + 2, 2 and 2 entries: 7 in all.
  const Case cases[] = {{7, true, 3}, {6, false, 3}, {4, false, 2}, {2, false, 1}};
  for (const Case& c : cases) {
    // The request count below is read from the log, so what the previous case asked for has to go
    // first.
    service().log().clear();
    page({{"folders", {stored_folder(root)}}, {"files", files(2)}, {"next", {{"p", "2"}}}});
    page({{"folders", json::Value::array()}, {"files", files(2)}, {"next", {{"p", "3"}}}});
    page({{"folders", json::Value::array()}, {"files", files(2)}});
    auto tree = list_tree(drive(), {}, c.limit);
    EXPECT_EQ(tree.has_value(), c.listed) << c.limit;
    if (!tree) {
      EXPECT_EQ(tree.error().message(),
                fmt::format("Arborescence trop grande : plus de {} éléments", c.limit));
    }
    // The running totals are 3, 5 and 7 entries, folders and files together. A limit of 7 is met
    // exactly and passes, 6 is passed on the third page, 4 on the second and 2 on the first.
    EXPECT_EQ(tree_targets().size(), c.pages_asked) << c.limit;
    // A listing that fails early leaves scripted pages unused. Without this the next case would
    // start with those leftovers.
    service().faults().clear();
  }
}

// The walk reads the listing's records back a batch at a time: a folder with more children
// than a batch, more folders and more files than a batch all come back whole, in listing order.
TEST_F(TreeTest, AListingLargerThanAWalkBatchComesBackWholeInOrder) {
  const std::string root = root_id();
  const crypto::SecretKey& root_key = root_folder_key();
  // The folders are direct children of the root, so one parent has more children than a walk
  // batch, and the same count of files does the same for files.
  constexpr int kEach = 1100;
  json::Value folders = json::Value::array({stored_folder(root)});
  json::Value files = json::Value::array();
  std::vector<std::string> folder_ids{root}, file_ids;
  for (int i = 0; i < kEach; ++i) {
    folder_ids.push_back(crypto::new_uuid_string());
    folders.push_back(folder_record(folder_ids.back(), root, root_key, crypto::random_key(),
                                    fmt::format("d{}", i)));
    file_ids.push_back(crypto::new_uuid_string());
    files.push_back(file_record(file_ids.back(), root, root_key, fmt::format("f{}", i)));
  }
  // Folders and files come on separate pages, so the walk has to join files to folder keys that
  // arrived earlier.
  page({{"folders", folders}, {"files", json::Value::array()}, {"next", {{"p", "2"}}}});
  page({{"folders", json::Value::array()}, {"files", files}});
  auto tree = list_tree(drive());
  ASSERT_TRUE(tree) << tree.error().chain_text();
  std::vector<std::string> listed_folders, listed_files;
  for (const auto& f : tree->folders) listed_folders.push_back(f.id);
  for (const auto& f : tree->files) listed_files.push_back(f.id);
  // The comparison is on ordered lists, the root first and then 1100 folders, so a record lost,
  // repeated or moved at a batch boundary would show.
  EXPECT_EQ(listed_folders, folder_ids);
  EXPECT_EQ(listed_files, file_ids);
  EXPECT_TRUE(tree->unreadable_ids.empty());
}

// Records stay in memory within the budget; the page that passes it moves every record, in
// order, to the backing store, which then takes the later pages too. Reads give the same
// records, at the same positions, wherever they are.
TEST(SpillingListingRecords, ThePageThatPassesTheBudgetMovesEverythingInOrder) {
  const auto folder = [](std::string id, std::optional<std::string> parent) {
    return api::FolderJson{std::move(id), std::move(parent), "clé", "nom", 1};
  };
  const auto file = [](std::string id) { return api::FileJson{id, "r", "fek", "nom", 145, 1, 2}; };
  // Three folders and four files over three pages, the last with files alone, so an empty list on
  // one side is covered too.
  const std::vector<std::pair<std::vector<api::FolderJson>, std::vector<api::FileJson>>> pages = {
      {{folder("r", std::nullopt), folder("a", "r")}, {file("f1")}},
      {{folder("b", "a")}, {file("f2"), file("f3")}},
      {{}, {file("f4")}}};
  struct Case {
    std::size_t budget;
    bool spilled;
  };
  // A budget of 0 is passed by the first page and 1 MiB is not reached at all. With 700 the move
  // also has to happen, and the reads below must give the same result in the three cases.
  for (const Case c : {Case{0, true}, Case{700, true}, Case{1 << 20, false}}) {
    SCOPED_TRACE(c.budget);
    MemoryListingRecords backing;
    // The backing store starts with records of an earlier listing. The clear() on the spilling
    // store must remove them, or they would take up the first positions.
    ASSERT_TRUE(backing.add_page({folder("ancien", std::nullopt)}, {file("ancien")}));
    SpillingListingRecords records(backing, c.budget);
    ASSERT_TRUE(records.clear());
    for (const auto& [folders, files] : pages) ASSERT_TRUE(records.add_page(folders, files));
    EXPECT_EQ(records.spilled(), c.spilled);

    std::vector<std::pair<std::int64_t, std::string>> all, under_a, listed_files;
    // Without a parent the query returns every folder and not just the root. The other arguments
    // are the position to start after and the largest number of records to return.
    const auto every_folder = records.folders(std::nullopt, 0, 10);
    const auto folders_under_a = records.folders("a", 0, 10);
    // Starting after position 1 with at most two records skips f1 and stops before f4.
    const auto some_files = records.files(1, 2);
    ASSERT_TRUE(every_folder && folders_under_a && some_files);
    for (const auto& l : *every_folder) all.emplace_back(l.position, l.record.folder_id);
    for (const auto& l : *folders_under_a) under_a.emplace_back(l.position, l.record.folder_id);
    for (const auto& l : *some_files) listed_files.emplace_back(l.position, l.record.file_id);
    using Ids = std::vector<std::pair<std::int64_t, std::string>>;
    // Positions start at 1 and run separately for folders and files, in the order the pages were
    // added.
    EXPECT_EQ(all, (Ids{{1, "r"}, {2, "a"}, {3, "b"}}));
    // The parent filter keeps the position from the whole listing, so b is still at 3 although it
    // is the only match.
    EXPECT_EQ(under_a, (Ids{{3, "b"}}));
    EXPECT_EQ(listed_files, (Ids{{2, "f2"}, {3, "f3"}}));
    // The backing store holds the listing once spilled, and nothing (not even what an earlier
    // listing left) otherwise.
    EXPECT_EQ(backing.files(0, 10)->size(), c.spilled ? 4u : 0u);
    // Clearing has to empty the backing store as well as the memory, whichever of them holds the
    // records.
    ASSERT_TRUE(records.clear());
    EXPECT_TRUE(backing.files(0, 10)->empty());
    EXPECT_TRUE(records.folders(std::nullopt, 0, 10)->empty());
  }
}

}  // namespace
}  // namespace velto::drive::testing
