// Availability rules applied to a real root mirrored from the development service: pins,
// hydrations and releases, exclusions that keep what exists only here, exclusions lifted, the
// default rule, and a walk that stops at its first failure.
#include "drive-fs/rules.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "drive-fs/placeholders.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/root_files.h"
#include "drive-fs/testing/sync_fixture.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
using cloudfiles::testing::quoted;
using cloudfiles::testing::read_file;
using cloudfiles::testing::run_program;
using cloudfiles::testing::write_file;
using state::Rule;
using testing::ok;
using testing::SyncRootTest;

class Rules : public SyncRootTest {
 protected:
  // Remote: Photos/ (a.jpg, b.jpg, 2024/ (c.jpg)), notes.txt; mirrored into the root.
  void SetUp() override {
    SyncRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string root = drive().root_folder_id();
    ids_["Photos"] = remote_folder(root, "Photos");
    ids_["Photos\\a.jpg"] = remote_file(ids_["Photos"], "a.jpg", as_bytes("image a"));
    ids_["Photos\\b.jpg"] = remote_file(ids_["Photos"], "b.jpg", as_bytes("image b"));
    ids_["Photos\\2024"] = remote_folder(ids_["Photos"], "2024");
    ids_["Photos\\2024\\c.jpg"] = remote_file(ids_["Photos\\2024"], "c.jpg", as_bytes("image c"));
    ids_["notes.txt"] = remote_file(root, "notes.txt", as_bytes("des notes"));
    ok(list_remote_tree(provider()));
    service().log().clear();
    sinks_->clear();
  }

  const std::string& id(const std::string& path) { return ids_.at(path); }
  void set_rule(const std::string& path, std::optional<Rule> rule) {
    ok(provider().set_item_rule(id(path), rule));
  }
  Result<void> apply(const std::string& path) { return apply_rule(provider(), id(path), path); }

  // What the root holds at `path`: "absent", "dossier" or "fichier" for a plain entry; for a
  // placeholder "dossier", "plein" (content here) or "nuage", " modifié" when not in sync, and
  // its pin state.
  std::string local(const std::string& path) {
    const fs::path absolute = at(path);
    if (!fs::exists(fs::symlink_status(absolute))) return "absent";
    const bool folder = fs::is_directory(absolute);
    const auto info = ok(placeholder_info(absolute));
    if (!info) return folder ? "dossier" : "fichier";
    std::string text = folder ? "dossier" : info->hydrated ? "plein" : "nuage";
    if (!folder && !info->in_sync) text += " modifié";
    return text + " pin " + std::to_string(static_cast<int>(info->pin_state));
  }
  std::map<std::string, std::string> locals(const std::vector<std::string>& paths) {
    std::map<std::string, std::string> states;
    for (const auto& path : paths) states[path] = local(path);
    return states;
  }

  // Waits for the hydrations of `paths` and records each local copy, as the engine does when it
  // hears `Hydrated`.
  void wait_for_hydrations(const std::vector<std::string>& paths) {
    std::set<fs::path> waited;
    for (const auto& path : paths) waited.insert(at(path));
    receive_until([&](const std::vector<SyncCommand>& got) {
      if (got.empty()) return false;
      if (const auto* done = std::get_if<command::Hydrated>(&got.back())) {
        const auto row = ok(provider().resolve_path(*relative_path(root_, done->path)));
        const auto attributes = ok(cloudfiles::entry_attributes(done->path));
        if (row) ok(provider().set_synced_from_metadata(row->id, attributes));
        waited.erase(done->path);
      }
      return waited.empty();
    });
    EXPECT_TRUE(waited.empty()) << waited.size() << " hydratations non terminées";
    // The layer marks a file hydrated once the answer that sent `Hydrated` has returned.
    for (const auto& path : paths) ok(hydrate_placeholder(at(path)));
  }

  // The remote requests that change something.
  std::vector<std::string> changing_requests() {
    std::vector<std::string> out;
    for (const auto& entry : service().log().entries()) {
      if (entry.method != "GET") out.push_back(entry.method + " " + entry.target);
    }
    return out;
  }

  std::map<std::string, std::string> ids_;
};

TEST_F(Rules, ExcludingRemovesWhatTheDriveHoldsAndKeepsWhatExistsOnlyHere) {
  // a.jpg read by another program (hydrated, in sync), c.jpg edited here, a plain file and an
  // empty plain folder of the user's.
  ASSERT_EQ(run_program("cat " + quoted(at("Photos\\a.jpg"))).status, 0);
  ASSERT_EQ(run_program("echo retouche >> " + quoted(at("Photos\\2024\\c.jpg"))).status, 0);
  write_file(at("Photos\\2024\\local.txt"), "ici seulement");
  ok(create_folders(root_, "Photos\\vide"));
  sinks_->clear();

  set_rule("Photos", Rule::Excluded);
  ok(apply("Photos"));
  EXPECT_EQ(locals({"Photos", "Photos\\a.jpg", "Photos\\b.jpg", "Photos\\2024",
                    "Photos\\2024\\c.jpg", "Photos\\2024\\local.txt", "Photos\\vide", "notes.txt"}),
            (std::map<std::string, std::string>{{"Photos", "dossier pin 0"},
                                                {"Photos\\a.jpg", "absent"},
                                                {"Photos\\b.jpg", "absent"},
                                                {"Photos\\2024", "dossier pin 0"},
                                                {"Photos\\2024\\c.jpg", "plein modifié pin 0"},
                                                {"Photos\\2024\\local.txt", "fichier"},
                                                {"Photos\\vide", "dossier"},
                                                {"notes.txt", "nuage pin 0"}}));
  EXPECT_EQ(sinks_->lines(), (std::vector<std::string>{
                                 "conservé sur cet ordinateur : Photos\\2024\\c.jpg",
                                 "conservé sur cet ordinateur : Photos\\2024\\local.txt",
                                 "conservé sur cet ordinateur : Photos\\vide",
                             }));
  // The drive keeps everything; the database too, with the rule.
  EXPECT_EQ(changing_requests(), std::vector<std::string>{});
  EXPECT_EQ(ok(provider().list_pending_deletes()), std::vector<state::PendingDelete>{});
  for (const auto& [path, item] : ids_) {
    EXPECT_TRUE(ok(provider().get_item(item))) << path;
    EXPECT_FALSE(provider().is_ignored(item)) << path;
  }

  // A file in sync goes whole; an item already gone needs nothing.
  set_rule("notes.txt", Rule::Excluded);
  ok(apply("notes.txt"));
  EXPECT_EQ(local("notes.txt"), "absent");
  sinks_->clear();
  ok(apply("notes.txt"));
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
}

// The check for edits and the removal are one step: a program that opened the file for writing
// before the exclusion keeps a file to write into, and its writes stay here.
TEST_F(Rules, AnExcludedFileAProgramHoldsOpenForWritingStaysWithItsWrites) {
  ASSERT_EQ(run_program("cat " + quoted(at("notes.txt"))).status, 0);
  wait_for_hydrations({"notes.txt"});
  const int fd = ::open(at("notes.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  sinks_->clear();

  set_rule("notes.txt", Rule::Excluded);
  ok(apply("notes.txt"));
  ASSERT_EQ(::write(fd, " et la suite", 12), 12);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(local("notes.txt"), "plein modifié pin 0");
  const Bytes kept = read_file(at("notes.txt"));
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "des notes et la suite");
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"conservé sur cet ordinateur : notes.txt"});
  EXPECT_EQ(changing_requests(), std::vector<std::string>{});
}

// b.jpg has its own rule, as a user's freeing of it gives: the exclusion of the folder takes it
// all the same, and lifting it brings it back, in the folder that stayed for the edited c.jpg.
TEST_F(Rules, LiftingAnExclusionBringsThePlaceholdersBack) {
  ASSERT_EQ(run_program("echo retouche >> " + quoted(at("Photos\\2024\\c.jpg"))).status, 0);
  set_rule("Photos\\b.jpg", Rule::Cloud);
  set_rule("Photos", Rule::Excluded);
  set_rule("notes.txt", Rule::Excluded);
  ok(apply("Photos"));
  ok(apply("notes.txt"));
  ASSERT_EQ(local("notes.txt"), "absent");
  ASSERT_EQ(local("Photos\\b.jpg"), "absent");

  set_rule("notes.txt", Rule::Local);
  ok(apply("notes.txt"));
  set_rule("Photos", std::nullopt);
  ok(apply("Photos"));
  wait_for_hydrations({"notes.txt"});
  EXPECT_EQ(locals({"Photos", "Photos\\a.jpg", "Photos\\b.jpg", "Photos\\2024",
                    "Photos\\2024\\c.jpg", "notes.txt"}),
            (std::map<std::string, std::string>{{"Photos", "dossier pin 2"},
                                                {"Photos\\a.jpg", "nuage pin 0"},
                                                {"Photos\\b.jpg", "nuage pin 0"},
                                                {"Photos\\2024", "dossier pin 2"},
                                                {"Photos\\2024\\c.jpg", "plein modifié pin 2"},
                                                {"notes.txt", "plein pin 1"}}));
}

TEST_F(Rules, CloudReleasesFilesInSyncAndKeepsEdits) {
  ASSERT_EQ(run_program("cat " + quoted(at("notes.txt"))).status, 0);
  wait_for_hydrations({"notes.txt"});
  ASSERT_TRUE(ok(provider().get_item(id("notes.txt")))->synced);
  ASSERT_EQ(run_program("echo retouche >> " + quoted(at("Photos\\a.jpg"))).status, 0);

  set_rule("notes.txt", Rule::Cloud);
  ok(apply("notes.txt"));
  set_rule("Photos\\a.jpg", Rule::Cloud);
  ok(apply("Photos\\a.jpg"));
  EXPECT_EQ(local("notes.txt"), "nuage pin 2");
  EXPECT_EQ(ok(provider().get_item(id("notes.txt")))->synced, std::nullopt);
  EXPECT_EQ(local("Photos\\a.jpg"), "plein modifié pin 2");
  const Bytes edited = read_file(at("Photos\\a.jpg"));
  EXPECT_EQ(std::string(edited.begin(), edited.end()), "image aretouche\n");
}

TEST_F(Rules, LocalOnAFolderReachesWhatInheritsItAndVisitsFoldersWithTheirOwnRule) {
  set_rule("Photos\\b.jpg", Rule::Cloud);  // a file with its own rule stays as it was
  set_rule("Photos\\2024", Rule::Cloud);   // a folder with its own: applied again, walked below
  set_rule("Photos", Rule::Local);
  ok(apply("Photos"));
  wait_for_hydrations({"Photos\\a.jpg"});
  EXPECT_EQ(
      locals({"Photos", "Photos\\a.jpg", "Photos\\b.jpg", "Photos\\2024", "Photos\\2024\\c.jpg"}),
      (std::map<std::string, std::string>{{"Photos", "dossier pin 1"},
                                          {"Photos\\a.jpg", "plein pin 1"},
                                          {"Photos\\b.jpg", "nuage pin 0"},
                                          {"Photos\\2024", "dossier pin 2"},
                                          {"Photos\\2024\\c.jpg", "nuage pin 2"}}));
}

TEST_F(Rules, ANewDefaultReachesEveryItemWithoutAnOwnRuleThroughTheRootsChildren) {
  set_rule("Photos", Rule::Cloud);
  ok(provider().store_default_rule(Rule::Local));
  const auto root = ok(provider().get_root_item());
  ASSERT_TRUE(root);
  for (const auto& child : ok(provider().list_children(root->id))) {
    ok(apply_rule(provider(), child.id, child.name));
  }
  wait_for_hydrations({"notes.txt"});
  EXPECT_EQ(locals({"Photos", "Photos\\a.jpg", "Photos\\2024\\c.jpg", "notes.txt"}),
            (std::map<std::string, std::string>{{"Photos", "dossier pin 2"},
                                                {"Photos\\a.jpg", "nuage pin 2"},
                                                {"Photos\\2024\\c.jpg", "nuage pin 2"},
                                                {"notes.txt", "plein pin 1"}}));
}

TEST_F(Rules, TheFirstFailureEndsTheWalk) {
  // Between a.jpg and b.jpg in name order, a child whose name the system refuses.
  const std::string long_name = "aa" + std::string(300, 'x');
  ok(provider().with_db([&](state::StateDb& db) {
    return db.upsert_item({.id = "00000000-0000-4000-8000-000000000001",
                           .is_folder = false,
                           .parent_id = id("Photos"),
                           .name = long_name,
                           .size = 1,
                           .remote_ts = 1,
                           .synced = std::nullopt,
                           .rule = std::nullopt});
  }));
  set_rule("Photos", Rule::Cloud);
  auto failed = apply("Photos");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Lecture de ")) << failed.error().message();
  EXPECT_EQ(locals({"Photos", "Photos\\a.jpg", "Photos\\b.jpg"}),
            (std::map<std::string, std::string>{{"Photos", "dossier pin 2"},
                                                {"Photos\\a.jpg", "nuage pin 2"},
                                                {"Photos\\b.jpg", "nuage pin 0"}}));

  auto gone = apply_rule(provider(), "00000000-0000-4000-8000-000000000009", "ailleurs");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "élément disparu");
}

// The engine's own pins are not users' changes: a folder set to Local gives its files no rule
// of their own, so that the folder's next rule reaches them all.
TEST_F(Rules, LocalThenCloudOnAFolderOfFiftyFiles) {
  const std::string lot = remote_folder(drive().root_folder_id(), "Lot");
  std::vector<std::string> files;
  for (int i = 0; i < 50; ++i) {
    const std::string name = fmt::format("f{:02}.txt", i);
    remote_file(lot, name, as_bytes("contenu " + name));
    files.push_back("Lot\\" + name);
  }
  ok(poll_changes(provider()));
  ASSERT_EQ(local(files.back()), "nuage pin 0");

  ok(provider().set_item_rule(lot, Rule::Local));
  ok(apply_rule(provider(), lot, "Lot"));
  wait_for_hydrations(files);

  // A user's pin after the engine's: had the engine's pins been reported, they would come first.
  write_file(at("repère.txt"), "x");
  ASSERT_EQ(
      run_program("setfattr -n user.cloudfiles.pin -v pinned " + quoted(at("repère.txt"))).status,
      0);
  std::vector<fs::path> pinned;
  receive_until([&](const std::vector<SyncCommand>& got) {
    const auto* pin = got.empty() ? nullptr : std::get_if<command::PinChanged>(&got.back());
    if (pin) pinned.push_back(pin->path);
    return pin && pin->path == at("repère.txt");
  });
  EXPECT_EQ(pinned, std::vector<fs::path>{at("repère.txt")});

  for (const auto& row : ok(provider().list_children(lot))) {
    EXPECT_EQ(row.rule, std::nullopt) << row.name;
    EXPECT_TRUE(row.synced) << row.name;
  }
  ok(provider().set_item_rule(lot, Rule::Cloud));
  ok(apply_rule(provider(), lot, "Lot"));
  for (const auto& file : files) EXPECT_EQ(local(file), "nuage pin 2") << file;
  for (const auto& row : ok(provider().list_children(lot))) {
    EXPECT_EQ(row.synced, std::nullopt) << row.name;
  }
}

}  // namespace
}  // namespace velto::sync
