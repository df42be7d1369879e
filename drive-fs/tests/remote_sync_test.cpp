// The remote tree and the change feed brought onto a connected root from the development
// service: pages, cursors, resets, unreadable folders, and every way a peer can fail a listing,
// after which nothing local and nothing stored has changed.
#include "drive-fs/remote_sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "drive-core/api/endpoints.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/session.h"
#include "drive-core/sqlite/connection.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/root_files.h"
#include "drive-fs/testing/sync_fixture.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
namespace ds = velto::devservice;
using cloudfiles::testing::pattern_bytes;
using cloudfiles::testing::quoted;
using cloudfiles::testing::read_file;
using cloudfiles::testing::run_program;
using cloudfiles::testing::write_file;
using testing::ok;
using testing::SyncRootTest;

// The tests judge a listing or a poll by three views read afresh at each call: the requests in the
// service's log, the rows and cursor in the state database, and the entries on disk. Comparing
// them shows, for example, a row that was stored without reaching the disk.
class RemoteSync : public SyncRootTest {
 protected:
  // Which requests reached the service, by their target.
  std::vector<std::string> targets(std::string_view path) {
    std::vector<std::string> out;
    // The log is matched by path without the query, while the target kept here still has it:
    // asking for "/v1/changes" can give "/v1/changes?since=0", from which the tests read the
    // cursor.
    for (const auto& entry : service().log().matching("GET", path)) out.push_back(entry.target);
    return out;
  }

  std::vector<state::ItemRecord> rows() {
    return ok(provider().with_db([](state::StateDb& db) { return db.list_all_items(); }));
  }
  // Empty until a listing or a poll has stored a cursor, so tests that dereference it must call
  // list_remote_tree first.
  std::optional<std::uint64_t> cursor() { return ok(provider().get_cursor()); }

  // Every local entry: its type, placeholder state and, where it is here, its content.
  std::map<std::string, std::string> local_tree() {
    std::map<std::string, std::string> entries;
    // The iterator does not descend into directory symlinks by default, so what a link leads to
    // outside the root stays out of the map.
    for (auto it = fs::recursive_directory_iterator(root_);
         it != fs::recursive_directory_iterator(); ++it) {
      // Keys are relative and use the native "/" separator, as in "Documents/notes.txt", whereas
      // at() is given "Documents\\notes.txt".
      std::string& line = entries[fs::relative(it->path(), root_).native()];
      // This comes before placeholder_info and is_directory, because is_directory follows links
      // and would describe the target instead of the link.
      if (it->is_symlink()) {
        line = "lien";
        continue;
      }
      const auto info = ok(placeholder_info(it->path()));
      line = it->is_directory() ? "dossier" : "fichier";
      // A plain file or folder has no placeholder info, so its line stays "fichier" or "dossier"
      // with no id or state. A cloud-only file reads "fichier <id> sync nuage pin 0".
      if (info) {
        line += " " + info->item_id.value_or("?") + (info->in_sync ? " sync" : " modifié") +
                (info->hydrated ? " plein" : " nuage") + " pin " +
                std::to_string(static_cast<int>(info->pin_state));
      }
      // Plain files have no info and are read too, so an edit to a file unknown to the service
      // also shows in a comparison. A cloud-only file is described by its state alone.
      if (!it->is_directory() && (!info || info->hydrated)) {
        const Bytes bytes = read_file(it->path());
        line += " = " + std::string(bytes.begin(), bytes.end());
      }
    }
    return entries;
  }
};

// Pages of two items make a handful of files enough to span several pages, both in the tree and in
// the feed.
class PagedRemoteSync : public RemoteSync {
 protected:
  devservice::StoreSettings store_settings() const override {
    devservice::StoreSettings settings;
    settings.tree_page_size = 2;
    settings.feed_page_size = 2;
    return settings;
  }
};

TEST_F(PagedRemoteSync, AThreePageTreeBecomesPlaceholdersInOneTransaction) {
  const std::string root = drive().root_folder_id();
  const std::string docs = remote_folder(root, "Documents");
  const std::string photos = remote_folder(root, "Photos");
  const std::string notes = remote_file(docs, "notes.txt", as_bytes("mes notes"));
  const std::string plan = remote_file(root, "plan.pdf", pattern_bytes(10'000, 1));

  ok(list_remote_tree(provider()));
  // The service holds five items, since the root folder counts as one: pages of 2, 2 and 1 make
  // three requests.
  EXPECT_EQ(targets("/v1/tree").size(), 3u);
  EXPECT_EQ(sinks_->statuses(),
            std::vector<SyncStatus>{status::Syncing{"Lecture de l'arborescence"}});
  // The three folders are Documents, Photos and the root. The root has a row but no entry of its
  // own on disk, hence five rows below and four local entries.
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"arborescence : 3 dossiers, 2 fichiers"});
  EXPECT_EQ(rows().size(), 5u);
  EXPECT_TRUE(cursor());
  const auto local = local_tree();
  // Folders come out "plein" and files "nuage": a listing creates the files' placeholders without
  // fetching their content.
  EXPECT_EQ(local, (std::map<std::string, std::string>{
                       {"Documents", "dossier " + docs + " sync plein pin 0"},
                       {"Documents/notes.txt", "fichier " + notes + " sync nuage pin 0"},
                       {"Photos", "dossier " + photos + " sync plein pin 0"},
                       {"plan.pdf", "fichier " + plan + " sync nuage pin 0"}}));
  // The placeholder shows the size of the real content, the 9 bytes of "mes notes", although that
  // content is still in the cloud.
  EXPECT_EQ(fs::file_size(at("Documents\\notes.txt")), 9u);
  // The pages kept while the service listed are gone once the tree is applied.
  EXPECT_TRUE(
      ok(provider().with_db([](state::StateDb& db) { return db.staged_files(0, 1); })).empty());
}

TEST_F(PagedRemoteSync, TheFeedFollowsMoreFromTheStoredCursorAndStartsAtZero) {
  ok(list_remote_tree(provider()));
  // The listing stores the cursor the feed continues from. The five items made below come after
  // it, so the feed has exactly five changes to give: pages of 2, 2 and 1.
  const std::uint64_t listed = *cursor();
  const std::string root = drive().root_folder_id();
  const std::string a = remote_folder(root, "a");
  remote_file(a, "un.txt", as_bytes("1"));
  remote_file(a, "deux.txt", as_bytes("2"));
  remote_folder(root, "b");
  remote_file(root, "trois.txt", as_bytes("3"));
  service().log().clear();

  EXPECT_TRUE(ok(poll_changes(provider())));
  // Pages of two changes: each request starts from the cursor the previous page stored.
  const auto asked = targets("/v1/changes");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "/v1/changes?since=" + std::to_string(listed));
  std::uint64_t previous = listed;
  // The size of a cursor step is the service's affair, so only growth is checked: each "since"
  // must exceed the one before. An equal value would mean a page was asked for twice.
  for (std::size_t i = 1; i < asked.size(); ++i) {
    const std::uint64_t since = std::stoull(asked[i].substr(asked[i].find('=') + 1));
    EXPECT_GT(since, previous);
    previous = since;
  }
  const auto local = local_tree();
  std::vector<std::string> paths;
  for (const auto& [path, what] : local) paths.push_back(path);
  // The map sorts by path, so this checks which entries exist and not the order they arrived in:
  // deux.txt comes before un.txt though it was created second.
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a/deux.txt", "a/un.txt", "b", "trois.txt"}));
  // The first poll consumed the feed to its end, so a second one finds nothing and reports no
  // change.
  EXPECT_FALSE(ok(poll_changes(provider())));
}

TEST_F(RemoteSync, WithoutACursorTheFeedIsReadFromTheStart) {
  remote_folder(drive().root_folder_id(), "Nouveau");
  // No listing has run, so there is no stored cursor. This precondition is what makes the request
  // for since=0 below meaningful.
  ASSERT_EQ(cursor(), std::nullopt);
  EXPECT_TRUE(ok(poll_changes(provider())));
  const auto asked = targets("/v1/changes");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0], "/v1/changes?since=0");
  EXPECT_TRUE(cursor());
  // The row is stored; without the root's row it has no path yet, so nothing reaches the disk.
  const auto stored = rows();
  // One row and not two: the feed did not bring the root folder's own row, which the other tests
  // get from the listing.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "Nouveau");
  EXPECT_TRUE(local_tree().empty());
}

TEST_F(RemoteSync, AResetReadsTheWholeTreeAgain) {
  ok(list_remote_tree(provider()));
  const std::string added = remote_file(drive().root_folder_id(), "après.txt", as_bytes("x"));
  ok(service().store().force_feed_reset(drive().user_id()));
  sinks_->clear();
  service().log().clear();
  EXPECT_TRUE(ok(poll_changes(provider())));
  // One feed request is answered by the reset, and the same poll then goes on to list the tree.
  // The caller does not have to start the listing itself.
  EXPECT_EQ(targets("/v1/changes").size(), 1u);
  EXPECT_EQ(targets("/v1/tree").size(), 1u);
  // The single folder counted here is the root.
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"arborescence : 1 dossiers, 1 fichiers"});
  EXPECT_EQ(local_tree(), (std::map<std::string, std::string>{
                              {"après.txt", "fichier " + added + " sync nuage pin 0"}}));
  // Nothing changed since, yet the next poll after a reset reports a change all the same.
  ok(service().store().force_feed_reset(drive().user_id()));
  EXPECT_TRUE(ok(poll_changes(provider())));
  // The listing that followed the reset left the feed usable again. Were the reset still in force,
  // this poll would list the tree once more and report a change.
  EXPECT_FALSE(ok(poll_changes(provider())));
}

TEST_F(RemoteSync, APageThatAsksForMoreWithoutMovingTheCursorEndsThePass) {
  ok(list_remote_tree(provider()));
  const std::uint64_t stored = *cursor();
  // The page claims there is more but gives back the cursor already stored. Following it would
  // send the same request again without end.
  const json::Value page = {{"changes", json::Value::array()}, {"cursor", stored}, {"more", true}};
  service().faults().add({.method = "GET",
                          .path = "/v1/changes",
                          .times = std::nullopt,
                          .fault = {.status = 200, .body = page.dump()}});
  service().log().clear();
  EXPECT_FALSE(ok(poll_changes(provider())));
  // The altered answer has no limit on its uses, so a single request shows that the poll stopped
  // by itself and not because the fault ran out.
  EXPECT_EQ(targets("/v1/changes").size(), 1u);
  EXPECT_EQ(cursor(), stored);
}

TEST_F(RemoteSync, APageWithoutFoldersFailsBeforeAnyWrite) {
  remote_file(drive().root_folder_id(), "f.txt", as_bytes("f"));
  service().faults().add(
      {.method = "GET", .path = "/v1/tree", .fault = {.status = 200, .body = R"({"files":[]})"}});
  // The body is valid JSON with status 200, so the refusal comes from checking its members. The
  // checks below cover rows, cursor, disk and log, because none of them may be touched by a page
  // that is refused.
  auto refused = list_remote_tree(provider());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "membre manquant : « folders »");
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(cursor(), std::nullopt);
  EXPECT_TRUE(local_tree().empty());
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
}

TEST_F(RemoteSync, AFolderThatCannotBeReadKeepsItsLocalSubtree) {
  const std::string root = drive().root_folder_id();
  const std::string damaged = remote_folder(root, "Abîmé");
  const std::string below = remote_folder(damaged, "Sous");
  const std::string a = remote_file(damaged, "a.txt", as_bytes("contenu de a"));
  remote_file(below, "b.txt", as_bytes("b"));
  // Intact has the same parent as Abîmé, so both keys are wrapped under the root's key. Swapping
  // them leaves the id bound to each as the reason the unwrapping fails.
  const std::string intact = remote_folder(root, "Intact");
  ok(list_remote_tree(provider()));
  // With a.txt hydrated, its content is part of the snapshot taken next, so losing the bytes would
  // show as well as losing the entry.
  ok(hydrate_placeholder(at("Abîmé\\a.txt")));
  const auto local_before = local_tree();
  const auto rows_before = rows();

  // Another folder's wrapped key: well-formed, but it opens nothing under this folder's id.
  auto store = sqlite::Connection::open(service().store().data_dir() / "service.db",
                                        {.busy_timeout = std::chrono::seconds(5)});
  // This is a second connection to a database the running service also uses, hence the busy
  // timeout given when opening it.
  ASSERT_TRUE(store) << store.error().chain_text();
  ok(
      store->execute("UPDATE folders SET wrapped_key = (SELECT wrapped_key FROM folders WHERE "
                     "folder_id = ?) WHERE folder_id = ?",
                     intact, damaged));
  ::testing::internal::CaptureStderr();
  // The listing as a whole must succeed: one unreadable folder gives a warning on stderr and not
  // an error.
  ok(list_remote_tree(provider()));
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(warnings.find("avertissement : dossier " + damaged + " illisible : "),
            std::string::npos)
      << warnings;
  EXPECT_EQ(local_tree(), local_before);
  // The rows below the damaged folder are kept too. Treating them as gone from the remote tree
  // would delete the hydrated a.txt and the whole of Sous.
  EXPECT_EQ(rows().size(), rows_before.size());
  EXPECT_TRUE(ok(provider().get_item(a)));
  EXPECT_TRUE(ok(provider().get_item(below)));
}

// A synced root of 200 items, some hydrated, some edited here, beside plain files of its own.
class PeersWorstFailures : public RemoteSync {
 protected:
  devservice::StoreSettings store_settings() const override {
    devservice::StoreSettings settings;
    settings.tree_page_size = 50;  // four pages
    return settings;
  }
  // Room for the tree and 50 more.
  std::size_t max_tree_entries() const override { return 250; }
  // Every listing's pages go through the database.
  std::size_t listing_memory() const override { return 0; }

  void SetUp() override {
    RemoteSync::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it must be
    // tested here before the drive is used.
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string root = drive().root_folder_id();
    for (int f = 0; f < 9; ++f) {
      const std::string folder = remote_folder(root, "dossier " + std::to_string(f));
      for (int i = 0; i < 20; ++i) {
        remote_file(folder, "f" + std::to_string(i) + ".txt",
                    as_bytes("contenu " + std::to_string(f) + "/" + std::to_string(i)));
      }
    }
    for (int i = 0; i < 10; ++i) {
      remote_file(root, "r" + std::to_string(i) + ".txt", as_bytes("racine " + std::to_string(i)));
    }
    ASSERT_TRUE(list_remote_tree(provider()));
    // The root, 9 folders, 9 × 20 files in them and 10 files at the root: 1 + 9 + 180 + 10 = 200.
    ASSERT_EQ(rows().size(), 200u);
    for (int f = 0; f < 9; ++f) {
      const std::string folder = "dossier " + std::to_string(f) + "\\";
      // Each folder ends up with every kind of file a wrong removal could hit: f0 hydrated and
      // untouched, f1 hydrated then edited, nouveau.txt unknown to the service, and f2 to f19
      // cloud-only.
      ok(hydrate_placeholder(at(folder + "f0.txt")));
      ok(hydrate_placeholder(at(folder + "f1.txt")));
      write_file(at(folder + "f1.txt"), "modifié ici");
      write_file(at(folder + "nouveau.txt"), "jamais envoyé");
    }
    // The snapshots come after the local edits, so that these are part of what each failed listing
    // must preserve.
    local_ = local_tree();
    rows_ = rows();
    cursor_ = cursor();
    sinks_->clear();
  }

  // Compares with the snapshots from SetUp, not with the previous case, so damage done by one case
  // cannot become the reference for the next. Since listing_memory() is 0, pages do pass through
  // the database, which gives the checks for staged rows something to catch.
  void expect_nothing_changed() {
    EXPECT_EQ(local_tree(), local_);
    EXPECT_EQ(rows(), rows_);
    EXPECT_EQ(cursor(), cursor_);
    // Nor does the failed listing leave any of its pages in the database.
    EXPECT_TRUE(ok(provider().with_db([](state::StateDb& db) {
                  return db.staged_folders(std::nullopt, 0, 1);
                })).empty());
    EXPECT_TRUE(
        ok(provider().with_db([](state::StateDb& db) { return db.staged_files(0, 1); })).empty());
  }

  // Pages 1 and 2 answer; every later request of the tree gets `f`.
  void from_page_three(ds::Fault f) {
    // An entry without a fault lets its requests through and is used up after two of them. It must
    // be added before the next one, because entries are taken in the order they were added.
    service().faults().add({.method = "GET", .path = "/v1/tree", .times = 2});
    service().faults().add(
        {.method = "GET", .path = "/v1/tree", .times = std::nullopt, .fault = std::move(f)});
  }

  std::map<std::string, std::string> local_;
  std::vector<state::ItemRecord> rows_;
  std::optional<std::uint64_t> cursor_;
};

TEST_F(PeersWorstFailures, NoFailedListingRemovesOrChangesAnything) {
  // 9 folders, 21 files in each (20 remote ones and nouveau.txt) and 10 files at the root: 9 + 189
  // + 10 = 208.
  ASSERT_EQ(local_.size(), 9u + 9 * 21 + 10);
  // The first page as the service gives it, to be served altered.
  auto first_page = ok(drive::authed_request(drive(), api::Method::Get, "/v1/tree"));
  json::Value without_root = first_page;
  without_root["folders"] = json::Value::array();
  for (const auto& folder : first_page["folders"]) {
    // Only the root is left out. The page stays well-formed and its other folders still name their
    // parents, so the listing has to notice the absence by itself.
    if (folder["folder_id"] != drive().root_folder_id()) without_root["folders"].push_back(folder);
  }
  // A well-formed answer with a cursor newer than the stored one, but no items. Taken at its word,
  // it would mean that everything was deleted remotely.
  const json::Value empty = {
      {"folders", json::Value::array()}, {"files", json::Value::array()}, {"cursor", *cursor_ + 1}};
  const auto first_page_is = [&](const json::Value& body) {
    service().faults().add(
        {.method = "GET", .path = "/v1/tree", .fault = {.status = 200, .body = body.dump()}});
  };
  // The first page with 100 more files: the last page then takes the listing past its limit.
  json::Value too_many = first_page;
  const json::Value some_file =
      first_page["files"].empty() ? json::Value() : first_page["files"][0];
  // The first page grows from 50 items to 150, and the three others bring the total to 200, 250
  // and 300. The limit of 250 is reached exactly at page three and passed only at page four, when
  // earlier pages are already staged.
  for (int i = 0; i < 100 && some_file.is_object(); ++i) {
    json::Value extra = some_file;
    // Pads i to twelve digits, so 7 gives "00000000-0000-4000-8000-000000000007". The extra files
    // thus have ids distinct from one another.
    extra["file_id"] = fmt::format("00000000-0000-4000-8000-{:012}", i);
    too_many["files"].push_back(std::move(extra));
  }

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::function<Result<void>()> run;
    std::string message;  // empty: whatever the transport says
  };
  const auto list = [&] { return list_remote_tree(provider()); };
  const std::vector<Case> cases = {
      {"503 à la page 3", [&] { from_page_three({.status = 503}); }, list, "Panne simulée"},
      {"connexion coupée à la page 3", [&] { from_page_three({.drop_connection = true}); }, list,
       ""},
      {"corps tronqué à la page 3", [&] { from_page_three({.cut_body = true}); }, list, ""},
      {"pas de dossier racine", [&] { first_page_is(without_root); }, list,
       std::string(kIncompleteTree)},
      {"tableaux vides", [&] { first_page_is(empty); }, list, std::string(kIncompleteTree)},
      {"plus d'éléments que la limite", [&] { first_page_is(too_many); }, list,
       "Arborescence trop grande : plus de 250 éléments"},
      {"remise à zéro puis arborescence en panne",
       [&] {
         // The poll meets the reset and turns to the tree, which fails. The error must come out of
         // poll_changes, and the stored cursor must survive although the feed was reset.
         ok(service().store().force_feed_reset(drive().user_id()));
         service().faults().add({.method = "GET",
                                 .path = "/v1/tree",
                                 .times = std::nullopt,
                                 .fault = {.status = 503}});
       },
       [&]() -> Result<void> {
         // Drops the poll's bool, so that this case has the same Result<void> type as those that
         // list directly.
         VELTO_TRY(poll_changes(provider()));
         return {};
       },
       "Panne simulée"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto failed = c.run();
    // Several faults have no limit on their uses and would otherwise still answer in the next
    // case.
    service().faults().clear();
    ASSERT_FALSE(failed);
    if (!c.message.empty()) {
      EXPECT_EQ(failed.error().message(), c.message);
    }
    expect_nothing_changed();
    // The summary line "arborescence : …" belongs to a listing that was applied, so a failed one
    // must not write it.
    EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
  }

  // Cloud-only files still come whole to another program.
  ASSERT_EQ(run_program("cat " + quoted(at("dossier 4\\f7.txt"))).output, "contenu 4/7");
}

// A feed that always has more (each page moving the cursor on) is read a bounded number of pages
// per pass; the pass then leaves a SyncNow behind the commands already in the inbox, so that
// local changes are taken between passes, and the next pass reads on from where it stopped.
TEST_F(RemoteSync, AFeedThatAlwaysHasMoreIsReadInBoundedPassesBetweenInboxTurns) {
  ok(list_remote_tree(provider()));
  const std::uint64_t stored = *cursor();
  // Two full passes plus five pages, and one last page without more: the third pass has 5 + 1 = 6
  // pages to read.
  constexpr std::uint64_t kPages = 2 * kMaxFeedPagesPerPass + 5;
  for (std::uint64_t page = 1; page <= kPages; ++page) {
    // Page n carries the cursor stored + n and is served once, so the cursor tells exactly how
    // many pages have been applied.
    const json::Value body = {
        {"changes", json::Value::array()}, {"cursor", stored + page}, {"more", true}};
    service().faults().add({.method = "GET",
                            .path = "/v1/changes",
                            .times = 1,
                            .fault = {.status = 200, .body = body.dump()}});
  }
  const json::Value last = {
      {"changes", json::Value::array()}, {"cursor", stored + kPages + 1}, {"more", false}};
  service().faults().add({.method = "GET",
                          .path = "/v1/changes",
                          .times = 1,
                          .fault = {.status = 200, .body = last.dump()}});
  (void)provider().inbox().send(command::LocalEvent{at("arrivé avant")});
  service().log().clear();
  ok(poll_changes(provider()));
  EXPECT_EQ(targets("/v1/changes").size(), kMaxFeedPagesPerPass);
  EXPECT_EQ(cursor(), stored + kMaxFeedPagesPerPass);
  // The local event was sent before the poll and must come out first. A SyncNow placed ahead of it
  // would let an endless feed hold up local changes.
  const auto received =
      receive_until([](const std::vector<SyncCommand>& c) { return c.size() == 2; });
  EXPECT_EQ(received, (std::vector<SyncCommand>{command::LocalEvent{at("arrivé avant")},
                                                command::SyncNow{}}));

  ok(poll_changes(provider()));
  EXPECT_EQ(cursor(), stored + 2 * kMaxFeedPagesPerPass);
  // Each pass that stops early leaves one SyncNow, not one per page.
  EXPECT_EQ(receive_until([](const std::vector<SyncCommand>& c) { return c.size() == 1; }),
            std::vector<SyncCommand>{command::SyncNow{}});
  // The last pass reads the remaining pages up to one without more: nothing is left behind.
  service().log().clear();
  ok(poll_changes(provider()));
  EXPECT_EQ(targets("/v1/changes").size(), 6u);
  EXPECT_EQ(cursor(), stored + kPages + 1);
  // With a deadline of now, this takes only what is already waiting. A pass that reached the end
  // of the feed must leave no SyncNow, or the client would keep polling without cause.
  EXPECT_NE(inbox_->receive_until(std::chrono::steady_clock::now()).outcome,
            Receiver::Outcome::Command);
}

}  // namespace
}  // namespace velto::sync
