// The sync root on a real mount: registration, placeholders with item ids, the provider's
// callbacks, the watcher's commands and the engine's own changes below the root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "drive-fs/placeholders.h"
#include "drive-fs/root_files.h"
#include "drive-fs/sync_paths.h"
#include "drive-fs/sync_provider.h"
#include "drive-fs/testing/sync_fixture.h"
#include "platform/cloudfiles/sync_root_registry.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
using cloudfiles::testing::quoted;
using cloudfiles::testing::read_file;
using cloudfiles::testing::run_program;
using cloudfiles::testing::write_file;
using testing::ok;
using testing::SyncRootTest;

// Two distinct well-formed ids: a test that starts with the first and moves to the second can tell
// a replaced id from one that was merely kept.
constexpr std::string_view kItemA = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kItemB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string text_of(const fs::path& path) {
  const Bytes bytes = read_file(path);
  return std::string(bytes.begin(), bytes.end());
}

// The exit status of mountpoint is the whole answer: 0 means mounted. A path that does not exist
// gives another status too, so it also counts as not mounted.
bool is_mounted(const fs::path& path) {
  return run_program("mountpoint -q " + quoted(path)).status == 0;
}

class SyncRoot : public SyncRootTest {
 protected:
  // Reads the record again at each call, so a test sees the effect of the registration just before
  // it. The lookup goes by the drive's id and not by a path, which is how a changed path shows up
  // in the same record. An empty optional means that nothing is registered.
  std::optional<cloudfiles::SyncRootInfo> registered() {
    return ok(cloudfiles::sync_root_info(sync_root_id(drive())));
  }
};

// The fixture has already registered and mounted root_ when the body starts. The steps build on
// each other: same folder, other letter case, other parent, then removal.
TEST_F(SyncRoot, RegistrationOfTheSamePathStaysAndAnotherPathReplacesIt) {
  const auto first = registered();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->registration.path, root_);
  EXPECT_EQ(first->registration.display_name, "Velto-Drive");
  EXPECT_EQ(first->registration.version, "0.2.1");
  // The icon is the path of the running executable followed by ",0", so the expected value is
  // computed from this test binary.
  EXPECT_EQ(first->registration.icon, ok(cloudfiles::executable_path()).native() + ",0");
  // The id is checked at its two ends: a fixed prefix, and the drive's user id after the last "!".
  // What stands between them is left open.
  EXPECT_TRUE(first->registration.id.starts_with("Velto-Drive!S-1-22-1-"));
  EXPECT_TRUE(first->registration.id.ends_with("!" + drive().user_id()));

  // The same root, named through a detour, is the same canonical folder: the record stays and
  // the connection with it.
  fs::create_directories(scratch_.path() / "détour");
  // The détour folder has to exist before this call so that ".." can be resolved on disk. The
  // returned path is the canonical one, root_, and not the spelling that was passed in.
  EXPECT_EQ(ok(register_sync_root(drive(), scratch_.path() / "détour" / ".." / "Velto-Drive",
                                  testing::kTestRecycleBin)),
            root_);
  ASSERT_TRUE(registered());
  EXPECT_EQ(registered()->registration, first->registration);
  // An equal backing store shows that the record was kept with its storage, and not removed and
  // written again with the same visible fields.
  EXPECT_EQ(registered()->backing_store, first->backing_store);
  EXPECT_TRUE(is_mounted(root_));

  // A path differing only in letter case is another folder here.
  const fs::path other_case = scratch_.path() / "velto-drive";
  EXPECT_EQ(ok(register_sync_root(drive(), other_case, testing::kTestRecycleBin)), other_case);
  ASSERT_TRUE(registered());
  EXPECT_EQ(registered()->registration.path, other_case);

  // The parent "ailleurs" does not exist yet, so registration has to create the whole path and not
  // just its last folder.
  const fs::path elsewhere = scratch_.path() / "ailleurs" / "Drive";
  EXPECT_EQ(ok(register_sync_root(drive(), elsewhere, testing::kTestRecycleBin)), elsewhere);
  EXPECT_EQ(registered()->registration.path, elsewhere);

  ok(unregister_sync_root(drive()));
  EXPECT_EQ(registered(), std::nullopt);
  // Unregistering when nothing is registered succeeds as well, so a caller need not check first.
  ok(unregister_sync_root(drive()));
}

TEST_F(SyncRoot, RegistrationFailsWhenTheRootCannotBeCreated) {
  // A regular file stands where a parent folder is needed, so the folder below it cannot be
  // created. The outermost error text then names the full path that was asked for.
  write_file(scratch_.path() / "fichier", "x");
  auto refused =
      register_sync_root(drive(), scratch_.path() / "fichier" / "Drive", testing::kTestRecycleBin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Création de " + (scratch_.path() / "fichier" / "Drive").native());
}

// placeholder_info has three outcomes that callers must keep apart: an error when the path cannot
// be opened, an empty optional for a plain file, and details for a placeholder.
TEST_F(SyncRoot, PlaceholderInfoCarriesTheItemId) {
  write_file(at("plain.txt"), "contenu");
  EXPECT_EQ(ok(placeholder_info(at("plain.txt"))), std::nullopt);

  auto missing = placeholder_info(at("absent.txt"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Ouverture de " + at("absent.txt").native()))
      << missing.error().message();

  // This is the lower-level call, which takes the identity as raw bytes, here "v2:" followed by
  // the id. Reading it back must give the bare id without that prefix. The new entry announces 10
  // bytes and holds none of them, hence in sync but not hydrated.
  ok(cloudfiles::create_placeholder(root_, "préfixé.txt", as_bytes("v2:" + std::string(kItemA)),
                                    false, 10, 1'700'000'000));
  const auto prefixed = ok(placeholder_info(at("préfixé.txt")));
  ASSERT_TRUE(prefixed);
  EXPECT_EQ(prefixed->item_id, kItemA);
  EXPECT_TRUE(prefixed->in_sync);
  EXPECT_FALSE(prefixed->hydrated);

  // An identity that cannot be read as an item id is not an error: the entry is still reported as
  // a placeholder, with an empty item_id. Callers therefore cannot assume that every placeholder
  // has an id.
  ok(cloudfiles::create_placeholder(root_, "sans-id.txt", as_bytes("pas un identifiant"), false, 1,
                                    1'700'000'000));
  const auto anonymous = ok(placeholder_info(at("sans-id.txt")));
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->item_id, std::nullopt);

  // The engine's own create_placeholder takes an item id and a kind in place of raw bytes and a
  // flag. With the Folder kind the entry becomes a real directory, whatever size is passed.
  ok(create_placeholder(root_, "dossier", kItemB, state::ItemKind::Folder, 99, 1'700'000'000));
  const auto folder = ok(placeholder_info(at("dossier")));
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->item_id, kItemB);
  EXPECT_TRUE(fs::is_directory(at("dossier")));

  // The explicit length of 3 keeps the zero byte inside the name; built from the bare literal, the
  // view would end after "a" and the name would be valid.
  auto bad_name =
      create_placeholder(root_, std::string_view("a\0b", 3), kItemA, state::ItemKind::File, 1, 1);
  ASSERT_FALSE(bad_name);
  EXPECT_TRUE(bad_name.error().message().starts_with("Création du fantôme "))
      << bad_name.error().message();
}

// Conversion first marks the local file as in sync with its content present. The update must then
// swap the id, size and time and drop the content in one call, since the 14 local bytes belong to
// the old version.
TEST_F(SyncRoot, UpdatingAHydratedInSyncFileLeavesItDehydratedWithTheNewValues) {
  write_file(at("rapport.txt"), "version locale");
  ok(convert_to_placeholder(at("rapport.txt"), kItemA));
  const auto before = ok(placeholder_info(at("rapport.txt")));
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->in_sync);
  EXPECT_TRUE(before->hydrated);

  ok(update_placeholder(at("rapport.txt"), kItemB, 4096 * 3 + 1, 1'650'000'000));
  // The whole struct is compared, so the update must also leave the pin state unspecified.
  EXPECT_EQ(ok(placeholder_info(at("rapport.txt"))),
            (PlaceholderInfo{.item_id = std::string(kItemB),
                             .in_sync = true,
                             .pin_state = cloudfiles::PinState::Unspecified,
                             .hydrated = false}));
  const auto attributes = ok(cloudfiles::entry_attributes(at("rapport.txt")));
  // The size shown is that of the remote version, 4096 * 3 + 1 = 12289 bytes, although none of it
  // is on disk. Programs that list the folder see the final size before any download.
  EXPECT_EQ(attributes.size, 4096u * 3 + 1);
  EXPECT_EQ(unix_seconds(attributes), 1'650'000'000u);
  EXPECT_TRUE(attributes.dehydrated);

  // An ordinary file is refused and not turned into a placeholder on the way; that takes
  // convert_to_placeholder.
  write_file(at("ordinaire.txt"), "x");
  auto refused = update_placeholder(at("ordinaire.txt"), kItemA, 1, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Mise à jour de "))
      << refused.error().message();
}

// Each action is run by a separate program, so the request reaches the provider through the mount
// as one from a user's program would.
TEST_F(SyncRoot, CallbacksReachTheProvider) {
  ok(create_placeholder(root_, "nuage.txt", kItemA, state::ItemKind::File, 10, 1'700'000'000));
  // Fetches are refused: another program's read fails and the file stays in the cloud.
  EXPECT_NE(run_program("cat " + quoted(at("nuage.txt"))).status, 0);
  EXPECT_FALSE(ok(placeholder_info(at("nuage.txt")))->hydrated);

  // A user's pin change becomes a command for the engine.
  ASSERT_EQ(
      run_program("setfattr -n user.cloudfiles.pin -v pinned " + quoted(at("nuage.txt"))).status,
      0);
  // The wait ends with the first command received, and the comparison then demands exactly that
  // one. The refused read above must therefore have left no command in the inbox.
  const auto commands = receive_until([](const auto& got) { return !got.empty(); });
  EXPECT_EQ(commands, (std::vector<SyncCommand>{command::PinChanged{at("nuage.txt")}}));

  // Items the database does not know: a removal is let through, a rename refused (the service
  // could not follow it).
  ok(create_placeholder(root_, "b.txt", kItemB, state::ItemKind::File, 1, 1'700'000'000));
  // create_placeholder writes to the disk and not to the database, which is why neither file has a
  // row here. The empty root at the end also shows that the refused rename left no c.txt behind.
  EXPECT_NE(run_program("mv " + quoted(at("b.txt")) + " " + quoted(at("c.txt"))).status, 0);
  EXPECT_EQ(run_program("rm " + quoted(at("b.txt")) + " " + quoted(at("nuage.txt"))).status, 0);
  EXPECT_TRUE(fs::is_empty(root_));
}

// Adds a running watcher to the mounted root. The watcher posts into the provider's inbox and the
// tests read the same inbox, so what they see is what the engine would receive.
class RootWatcher : public SyncRoot {
 protected:
  void SetUp() override {
    SyncRoot::SetUp();
    // The base may have skipped or failed, and then there is no root or provider to start a
    // watcher with.
    if (IsSkipped() || HasFatalFailure()) return;
    auto watcher = start_file_watcher(root_, provider().inbox());
    ASSERT_TRUE(watcher) << watcher.error().chain_text();
    watcher_ = std::move(*watcher);
  }
  void TearDown() override {
    // The watcher goes first, while the mount it observes and the inbox it posts to are still
    // there.
    watcher_.reset();
    SyncRoot::TearDown();
  }

  // The local events up to and including the one for `last`.
  std::vector<fs::path> events_until(const fs::path& last) {
    std::vector<fs::path> paths;
    // The wait ends when the newest command is the event for `last`, so the returned list ends
    // with that event and holds what came before it in order of arrival.
    for (const auto& command : receive_until([&](const auto& got) {
           return !got.empty() && got.back() == SyncCommand(command::LocalEvent{last});
         })) {
      const auto* event = std::get_if<command::LocalEvent>(&command);
      // Another kind of command fails the test but is then passed over, so the null pointer is not
      // followed.
      EXPECT_TRUE(event);
      if (event) paths.push_back(event->path);
    }
    return paths;
  }

  // Ends a step: creates a marker file and returns the local events that came before its own,
  // leaving out those of markers (a `touch` may give more than one, the later ones after).
  std::vector<fs::path> events_before_marker() {
    // The number makes each marker's name new: the first step waits for "marqueur-1", the second
    // for "marqueur-2". With one shared name, a late event of the first marker could end the
    // second wait too early. The marker also makes an absence of events testable without a fixed
    // delay.
    const fs::path marker = at(std::string(kMarker) + std::to_string(++markers_));
    EXPECT_EQ(run_program("touch " + quoted(marker)).status, 0);
    auto paths = events_until(marker);
    // The filter goes by prefix and not by this marker's path, because a late event of an earlier
    // marker can fall into this step.
    std::erase_if(
        paths, [](const fs::path& path) { return path.filename().native().starts_with(kMarker); });
    return paths;
  }

  // Files under test must not start with this prefix, or their events would be filtered out.
  static constexpr std::string_view kMarker = "marqueur-";
  std::unique_ptr<cloudfiles::FileWatcher> watcher_;
  int markers_ = 0;
};

TEST_F(RootWatcher, ASaveGivesItsPath) {
  ASSERT_EQ(run_program("echo texte > " + quoted(at("note.txt"))).status, 0);
  const auto paths = events_before_marker();
  ASSERT_FALSE(paths.empty());
  // The redirection creates the file and writes to it, so the number of events is left open; what
  // counts is that no other path appears.
  for (const auto& path : paths) EXPECT_EQ(path, at("note.txt"));
}

TEST_F(RootWatcher, ARenameGivesTheOldPathThenTheNewOne) {
  // The events of this creation are drained before the rename, so that the exact comparison below
  // sees those of the rename alone.
  write_file(at("a"), "x");
  (void)events_before_marker();
  ASSERT_EQ(run_program("mv " + quoted(at("a")) + " " + quoted(at("b"))).status, 0);
  EXPECT_EQ(events_before_marker(), (std::vector<fs::path>{at("a"), at("b")}));
}

TEST_F(RootWatcher, ARemovalGivesNothing) {
  write_file(at("a"), "x");
  (void)events_before_marker();
  ASSERT_EQ(run_program("rm " + quoted(at("a"))).status, 0);
  // The empty list means something because the marker's own event did arrive: the watcher was
  // running and had reported everything up to it.
  EXPECT_EQ(events_before_marker(), std::vector<fs::path>{});
}

TEST_F(RootWatcher, ANewTreeGivesEveryLevel) {
  // One shell command makes three folders and a file in quick succession. Deeper levels may
  // already exist by the time an upper one is noticed, and still each of the four paths must be
  // reported; order and repeats are left open.
  ASSERT_EQ(
      run_program("mkdir -p " + quoted(at("a\\b\\c")) + " && echo x > " + quoted(at("a\\b\\c\\f")))
          .status,
      0);
  const auto paths = events_before_marker();
  for (const auto& expected : {at("a"), at("a\\b"), at("a\\b\\c"), at("a\\b\\c\\f")}) {
    EXPECT_NE(std::find(paths.begin(), paths.end(), expected), paths.end()) << expected;
  }
}

// Gives each test a root that already holds one entry, "lien", a link to a folder beside the root.
// Any operation that followed it would change that folder, which expect_outside_untouched would
// show.
class RootFiles : public SyncRoot {
 protected:
  void SetUp() override {
    SyncRoot::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    outside_ = scratch_.path() / "dehors";
    fs::create_directories(outside_);
    write_file(outside_ / "x", "à garder");
    fs::create_directory_symlink(outside_, at("lien"));
  }

  // The folder outside the root is as the test left it.
  void expect_outside_untouched() {
    // The content check catches an overwritten or deleted file, and the count catches anything
    // added, such as the "y", "copie" or "nouveau" that the tests try to create there.
    EXPECT_EQ(text_of(outside_ / "x"), "à garder");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(outside_)) ++entries;
    EXPECT_EQ(entries, 1u);
  }

  fs::path outside_;
};

TEST_F(RootFiles, NothingOutsideTheRootIsEverTouched) {
  write_file(at("a"), "a");
  // Relative paths use "\\" between their parts. The calls cover the link as source, as
  // destination and as parent folder, plus a climb with "..". Each must come back as an error and
  // not as a silent success.
  EXPECT_FALSE(remove_file(root_, "lien\\x"));
  EXPECT_FALSE(remove_tree(root_, "lien\\x"));
  EXPECT_FALSE(rename_without_replacing(root_, "a", "..\\x"));
  EXPECT_FALSE(rename_without_replacing(root_, "a", "lien\\y"));
  EXPECT_FALSE(rename_without_replacing(root_, "lien\\x", "volé"));
  EXPECT_FALSE(create_folders(root_, "lien\\nouveau"));
  EXPECT_FALSE(copy_to_new_file(root_, "a", "lien\\copie"));
  EXPECT_FALSE(copy_to_new_file(root_, "lien\\x", "copie"));
  EXPECT_FALSE(create_conflict_copy(root_, "lien", "x", "a"));
  // The empty path names the root itself, which is not to be removed by this call.
  EXPECT_FALSE(remove_tree(root_, ""));
  expect_outside_untouched();
  // The refused renames must also leave their source in place.
  EXPECT_TRUE(fs::exists(at("a")));
  EXPECT_FALSE(fs::exists(at("copie")));

  // The link itself is an entry of the root: removing it leaves its target alone.
  ok(remove_tree(root_, "lien"));
  EXPECT_FALSE(fs::is_symlink(at("lien")));
  expect_outside_untouched();
}

TEST_F(RootFiles, FoldersRenamesAndRemovals) {
  ok(create_folders(root_, "a\\b\\c"));
  // Creating folders that already exist succeeds, so callers can ask for a whole path each time. A
  // file in the way, as two lines below, is an error.
  ok(create_folders(root_, "a\\b"));
  EXPECT_TRUE(fs::is_directory(at("a\\b\\c")));
  write_file(at("a\\b\\f"), "f");
  EXPECT_FALSE(create_folders(root_, "a\\b\\f\\g"));

  write_file(at("a\\g"), "g");
  // Both names exist. The rename must fail and leave the target's content alone; one that replaced
  // its target would lose "g".
  auto taken = rename_without_replacing(root_, "a\\b\\f", "a\\g");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(), "Renommage de " + at("a\\b\\f").native() + " en " +
                                         at("a\\g").native() + " : File exists");
  EXPECT_EQ(text_of(at("a\\g")), "g");
  ok(rename_without_replacing(root_, "a\\b\\f", "a\\h"));
  EXPECT_EQ(text_of(at("a\\h")), "f");

  // A folder is refused by remove_file, even though remove_tree would take it.
  EXPECT_FALSE(remove_file(root_, "a\\b"));
  ok(remove_file(root_, "a\\h"));
  // A link to a system folder is planted deep in the tree: the recursive removal must delete the
  // link and not go down into its target.
  ASSERT_EQ(run_program("ln -s /etc " + quoted(at("a\\b\\c\\etc"))).status, 0);
  ok(remove_tree(root_, "a"));
  EXPECT_FALSE(fs::exists(at("a")));
  EXPECT_TRUE(fs::exists("/etc/hostname") || fs::exists("/etc/passwd"));
  // Removing a tree that is already gone is an error, unlike creating a folder that is already
  // there.
  EXPECT_FALSE(remove_tree(root_, "a"));
}

TEST_F(RootFiles, EntryTypesListingsAndEmptyFoldersNeverFollowALink) {
  ok(create_folders(root_, "d\\e"));
  write_file(at("d\\f"), "f");
  // The target "f" is relative to the folder d, so the link leads to a real file inside the root.
  // An implementation that followed it would answer File.
  ASSERT_EQ(run_program("ln -s f " + quoted(at("d\\l"))).status, 0);
  EXPECT_EQ(ok(entry_type(root_, "")), EntryType::Folder);
  EXPECT_EQ(ok(entry_type(root_, "d")), EntryType::Folder);
  EXPECT_EQ(ok(entry_type(root_, "d\\f")), EntryType::File);
  EXPECT_EQ(ok(entry_type(root_, "d\\l")), EntryType::SymbolicLink);
  EXPECT_EQ(ok(entry_type(root_, "lien")), EntryType::SymbolicLink);
  EXPECT_EQ(ok(entry_type(root_, "absent")), std::nullopt);
  // A missing parent, or a file where a folder is needed, means that nothing is there and gives an
  // empty optional. A link on the way is different: it is an error, because what lies behind it is
  // not to be looked at.
  EXPECT_EQ(ok(entry_type(root_, "absent\\x")), std::nullopt);
  EXPECT_EQ(ok(entry_type(root_, "d\\f\\x")), std::nullopt);  // a file on the way
  auto through_link = entry_type(root_, "lien\\x");
  ASSERT_FALSE(through_link);
  // This is the system's text for ELOOP. Here it reports that a single link was refused on the
  // way, not that links form a loop.
  EXPECT_EQ(through_link.error().message(),
            "Lecture de " + at("lien\\x").native() + " : Too many levels of symbolic links");
  EXPECT_FALSE(entry_type(root_, "..\\dehors"));

  auto listed = ok(list_folder(root_, "d"));
  // The order of a listing is not fixed, so the entries are sorted by name before they are
  // compared by index.
  std::ranges::sort(listed, {}, &DiskEntry::name);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].name, "e");
  EXPECT_EQ(listed[0].type, EntryType::Folder);
  EXPECT_EQ(listed[1].name, "f");
  EXPECT_EQ(listed[1].type, EntryType::File);
  EXPECT_EQ(listed[2].name, "l");
  EXPECT_EQ(listed[2].type, EntryType::SymbolicLink);
  EXPECT_EQ(ok(list_folder(root_, "")).size(), 2u);  // d and lien
  EXPECT_FALSE(list_folder(root_, "lien"));
  EXPECT_FALSE(list_folder(root_, "d\\f"));

  // Three outcomes to tell apart: false means the folder has entries and was kept, true means it
  // was removed, and an error means the path is a link, a file or the root. The ok() around the
  // call separates the first from the last.
  EXPECT_FALSE(ok(remove_folder_if_empty(root_, "d")));
  EXPECT_TRUE(ok(remove_folder_if_empty(root_, "d\\e")));
  EXPECT_FALSE(fs::exists(at("d\\e")));
  EXPECT_FALSE(remove_folder_if_empty(root_, "lien"));
  EXPECT_FALSE(remove_folder_if_empty(root_, "d\\f"));
  EXPECT_FALSE(remove_folder_if_empty(root_, ""));
  expect_outside_untouched();
}

TEST_F(RootFiles, TwoConflictCopiesInOneMinuteKeepTheFirst) {
  write_file(at("rapport.docx"), "première version");
  // The original stays where it is when a copy is made, so it can be rewritten and copied a second
  // time.
  const auto first = ok(create_conflict_copy(root_, "", "rapport.docx", "rapport.docx"));
  write_file(at("rapport.docx"), "deuxième version");
  const auto second = ok(create_conflict_copy(root_, "", "rapport.docx", "rapport.docx"));
  EXPECT_EQ(first.parent_path(), root_);
  EXPECT_NE(first, second);
  EXPECT_EQ(text_of(first), "première version");
  EXPECT_EQ(text_of(second), "deuxième version");
  // Made within the minute of the first, the second copy is numbered; when the minute turned in
  // between, it has the later minute's own name.
  const std::string first_name = first.filename().native();
  const std::string second_name = second.filename().native();
  // The five characters of ".docx" are cut off and " (2).docx" is put in their place, so the
  // number comes after the closing parenthesis of the conflict details.
  const std::string numbered = first_name.substr(0, first_name.size() - 5) + " (2).docx";
  if (second_name != numbered) {
    EXPECT_TRUE(second_name.ends_with(").docx") && !second_name.ends_with(" (2).docx"))
        << second_name;
    // The comparison of names as text relies on a later minute sorting after an earlier one.
    EXPECT_GT(second_name, first_name);
  }

  ok(create_folders(root_, "d"));
  write_file(at("d\\notes"), "n");
  // A move, unlike a copy, leaves nothing under the old name; the file stays in its folder with
  // its content.
  const auto moved = ok(move_to_conflict_name(root_, "d", "notes"));
  EXPECT_EQ(moved.parent_path(), at("d"));
  EXPECT_FALSE(fs::exists(at("d\\notes")));
  EXPECT_EQ(text_of(moved), "n");
}

TEST_F(RootFiles, FilesAreReadOnlyBeneathTheRootAndTheirStampShowsEveryChange) {
  write_file(at("f"), "version 1");
  // An older time, so that the write below changes it on a clock of coarse ticks too.
  const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), long_ago, 0), 0);
  ASSERT_EQ(run_program("ln -s f " + quoted(at("l"))).status, 0);
  ok(create_folders(root_, "d"));
  const OpenedFile opened = ok(open_for_reading(root_, "f"));
  // Opening and stamping by path must agree on an unchanged file, since a later difference between
  // the two is read as a change.
  EXPECT_EQ(opened.stamp, ok(file_stamp(root_, "f")));
  EXPECT_EQ(opened.stamp.size, 9u);
  char first = 0;
  EXPECT_EQ(::pread(opened.fd.get(), &first, 1, 0), 1);
  EXPECT_EQ(first, 'v');

  // The list holds a link inside the root, a path through a link, a folder, a missing name and a
  // climb out of the root. Even "l", whose target is a proper file of the root, is refused.
  for (std::string_view refused : {"l", "lien\\x", "d", "absent", "..\\dehors\\x"}) {
    EXPECT_FALSE(open_for_reading(root_, refused)) << refused;
    EXPECT_FALSE(file_stamp(root_, refused)) << refused;
  }
  auto link = open_for_reading(root_, "lien\\x");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().message(),
            "Lecture de " + at("lien\\x").native() + " : Too many levels of symbolic links");
  auto folder = file_stamp(root_, "d");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            "Lecture de " + at("d").native() + " : ce n'est pas un fichier ordinaire");

  // Written again with the same size, or replaced by a rename: another stamp each time.
  write_file(at("f"), "version 2");
  // Both texts have 9 bytes, so the size cannot reveal the change and the write time has to.
  const FileStamp written = ok(file_stamp(root_, "f"));
  EXPECT_EQ(written.size, opened.stamp.size);
  EXPECT_NE(written.last_write, opened.stamp.last_write);
  // "g" is written while "f" still exists, and the old file lives on as "f.old". Two files that
  // exist at once cannot share an inode number, so the comparison below does not depend on chance
  // reuse.
  write_file(at("g"), "version 3");
  ok(rename_without_replacing(root_, "f", "f.old"));
  ok(rename_without_replacing(root_, "g", "f"));
  EXPECT_NE(ok(file_stamp(root_, "f")).inode, written.inode);
  expect_outside_untouched();
}

TEST_F(SyncRoot, StopEngineReleasesTheConnection) {
  auto watcher = start_file_watcher(root_, provider().inbox());
  ASSERT_TRUE(watcher) << watcher.error().chain_text();
  // The session takes over the connection and the watcher, and shares the provider with the
  // fixture until that reference is dropped below.
  ActiveSession session{.connection = std::move(connection_),
                        .watcher = std::move(*watcher),
                        .provider = provider_,
                        .engine = EngineTask::spawn([provider = provider_] {
                          auto observer = provider->control().gate().observe();
                          (void)observer.wait_for_change(provider->stop_token());
                        })};
  std::weak_ptr<SyncProvider> weak = provider_;
  // With the fixture's reference gone, what is left belongs to the session and to the engine task.
  // The weak pointer can expire only if stop_engine ends the task and releases everything that
  // holds the provider.
  provider_.reset();
  ASSERT_TRUE(is_mounted(root_));
  stop_engine(std::move(session));
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(is_mounted(root_));
}

}  // namespace
}  // namespace velto::sync
