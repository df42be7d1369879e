// The sync-root registry: records, lookups, and what unregistering gives back to the user.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "drive-core/base/unique_fd.h"
#include "entry_state.h"
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"
#include "registry_files.h"

namespace velto::cloudfiles::testing {
namespace {

// Each test gets a new object, so a new scratch folder with an empty registry under it. The
// environment belongs to the whole process and outlives a test, which is why SetUp sets the
// variable every time, overwriting what an earlier test left.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", (scratch_.path() / "data").c_str(), 1); }

  static SyncRootRegistration registration(const std::string& account, const fs::path& root) {
    return test_registration(account, root);
  }

  // Works from the id alone, so a test can still ask for the path after the record has been
  // removed.
  fs::path record_of(const std::string& id) const {
    return detail::registration_folder(id).value().record();
  }

  ScratchFolder scratch_;
};

TEST_F(Registry, IdentityPartsComeFromTheRunningUserAndProgram) {
  EXPECT_EQ(user_security_id(), "S-1-22-1-" + std::to_string(::getuid()));
  auto exe = executable_path();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::read_symlink("/proc/self/exe"));
}

TEST_F(Registry, DataFolderFollowsXdgThenHome) {
  EXPECT_EQ(layer_data_folder().value(), scratch_.path() / "data" / "velto-cloudfiles");
  ::setenv("XDG_DATA_HOME", "relatif/ignore", 1);
  ::setenv("HOME", scratch_.path().c_str(), 1);
  // A relative XDG_DATA_HOME is passed over, not resolved against the working directory. The
  // second answer differs from the first within one process, so the folder must be worked out from
  // the environment on every call.
  EXPECT_EQ(layer_data_folder().value(), scratch_.path() / ".local" / "share" / "velto-cloudfiles");
}

TEST_F(Registry, RegisteredRootIsFoundUntilUnregistered) {
  // Appending "" leaves a trailing separator: the path given ends in "Velto-Drive/".
  const auto r = registration("compte-1", scratch_.path() / "Velto-Drive" / "");
  auto before = sync_root_info(r.id);
  ASSERT_TRUE(before);
  // A lookup answers on two levels: the outer result says whether the registry could be read, the
  // inner one whether a record exists. An unknown id is a success holding nothing.
  EXPECT_FALSE(*before);

  ASSERT_TRUE(register_sync_root(r));
  EXPECT_TRUE(fs::is_directory(scratch_.path() / "Velto-Drive"));
  auto info = sync_root_info(r.id);
  ASSERT_TRUE(info && *info) << (info ? "absent" : info.error().chain_text());
  auto expected = r;
  expected.path = scratch_.path() / "Velto-Drive";  // kept without its trailing separator
  EXPECT_EQ((*info)->registration, expected);

  struct stat st {};
  ASSERT_EQ(::stat(record_of(r.id).c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(record_of(r.id).parent_path())) {
    EXPECT_FALSE(entry.path().native().ends_with(".tmp")) << entry.path();
  }

  // Registering again replaces the record.
  auto moved = r;
  // The id stays the same and only the path changes, so the second call must overwrite the first
  // record.
  moved.path = scratch_.path() / "Ailleurs";
  ASSERT_TRUE(register_sync_root(moved));
  EXPECT_EQ(sync_root_info(r.id).value()->registration.path, moved.path);

  auto removed = unregister_sync_root(r.id);
  ASSERT_TRUE(removed) << removed.error().chain_text();
  EXPECT_FALSE(sync_root_info(r.id).value());
  EXPECT_FALSE(fs::exists(record_of(r.id).parent_path()));
  EXPECT_TRUE(unregister_sync_root(r.id));  // nothing registered: nothing to do
}

TEST_F(Registry, DamagedRecordIsAnErrorAndNotAnAbsence) {
  const auto r = registration("compte-1", scratch_.path() / "racine");
  ASSERT_TRUE(register_sync_root(r));
  // In turn: an empty file, JSON cut short, an object with only an id, and valid JSON that is not
  // an object.
  const char* damaged[] = {"", "{", R"({"id":"x"})", "[1,2,3]"};
  for (const char* text : damaged) {
    write_file(record_of(r.id), text);
    auto info = sync_root_info(r.id);
    // This tests the outer result. A success holding nothing would pass for "not registered" and
    // hide the damage.
    EXPECT_FALSE(info) << text;
  }
}

TEST_F(Registry, IdentitiesAreKeptApartAndFoldersCannotOverlap) {
  const auto first = registration("compte-1", scratch_.path() / "A");
  ASSERT_TRUE(register_sync_root(first));
  const auto other_user = [&] {
    auto r = first;
    // Same account part as the first id, but another user part, in the form user_security_id()
    // gives. The two records must not share a place.
    r.id = "Velto-Drive!S-1-22-1-4242!compte-1";
    r.path = scratch_.path() / "B";
    return r;
  }();
  ASSERT_TRUE(register_sync_root(other_user));
  EXPECT_EQ(sync_root_info(first.id).value()->registration.path, first.path);
  EXPECT_EQ(sync_root_info(other_user.id).value()->registration.path, other_user.path);

  const fs::path refused[] = {scratch_.path() / "A", scratch_.path() / "A" / "sous-dossier"};
  for (const auto& path : refused) {
    auto made = register_sync_root(registration("compte-2", path));
    ASSERT_FALSE(made) << path;
    EXPECT_NE(made.error().message().find("déjà synchronisé pour un autre compte"),
              std::string::npos);
  }
  // Around A, and around the layer's own data folder too.
  auto around = register_sync_root(registration("compte-2", scratch_.path()));
  // The scratch folder contains A, B and the data folder, so only the refusal is checked, not its
  // message.
  EXPECT_FALSE(around);
  auto relative = register_sync_root(registration("compte-3", "relatif"));
  EXPECT_FALSE(relative);
}

TEST_F(Registry, UnregisteringAnOlderLayoutGivesBackWhatIsOnThisComputer) {
  const fs::path root = scratch_.path() / "racine";
  const auto r = registration("compte-1", root);
  ASSERT_TRUE(register_sync_root(r));
  // The older layout kept the folder's entries in a store of the layer's data folder.
  const fs::path store = detail::registration_folder(r.id).value().mount_paths(root).legacy_store;
  fs::create_directories(store / "Dossier");
  write_file(store / "ordinaire.txt", "local");
  write_file(store / "Dossier" / "present.txt", "téléchargé");
  write_file(store / "Dossier" / "nuage.txt", "");
  // Growing the empty file gives it a length of 1000 without writing any content, as for a file
  // whose data is still in the cloud.
  fs::resize_file(store / "Dossier" / "nuage.txt", 1000);
  const detail::IdentityStore identities(store.parent_path() / "identities");
  // Writes an identity and a state for the entry; only the hydrated flag varies between calls.
  // ordinaire.txt gets neither and stands for a plain local file.
  const auto make_placeholder = [&](const fs::path& path, bool hydrated) {
    auto entry = detail::EntryRef::path(path.native());
    ASSERT_EQ(identities.write(entry, as_bytes("id")), 0);
    ASSERT_EQ(detail::write_state(entry, {true, true, hydrated, PinState::Pinned}), 0);
  };
  make_placeholder(store / "Dossier", true);
  make_placeholder(store / "Dossier" / "present.txt", true);
  make_placeholder(store / "Dossier" / "nuage.txt", false);

  ASSERT_TRUE(unregister_sync_root(r.id));
  EXPECT_EQ(read_file(root / "ordinaire.txt"), to_bytes("local"));
  EXPECT_EQ(read_file(root / "Dossier" / "present.txt"), to_bytes("téléchargé"));
  EXPECT_FALSE(fs::exists(root / "Dossier" / "nuage.txt"));  // never was on this computer
  for (const fs::path& kept : {root / "Dossier", root / "Dossier" / "present.txt"}) {
    // With no buffer and size 0, getxattr returns the attribute's length if it exists, so -1 means
    // the state is gone. The read of present.txt above already proves that both paths exist.
    EXPECT_EQ(::getxattr(kept.c_str(), detail::kStateAttribute, nullptr, 0), -1) << kept;
  }
  EXPECT_FALSE(fs::exists(store));
}

}  // namespace
}  // namespace velto::cloudfiles::testing
