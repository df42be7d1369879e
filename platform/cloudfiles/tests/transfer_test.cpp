// Registrations of the older layout, which kept the folder's entries in a store of the layer's
// data folder: the store goes back into the folder at the next connect (or sign-out), copied
// whole or not at all where the two lie on different file systems. And sign-out of the folder
// itself, which moves nothing.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "drive-core/base/unique_fd.h"
#include "entry_state.h"
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"
#include "registry_files.h"
#include "small_file_system.h"
#include "tree_transfer.h"

namespace velto::cloudfiles::testing {
namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// Names in `folder` that a copy writes before renaming them into place.
std::vector<std::string> temporaries_in(const fs::path& folder) {
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.starts_with(detail::kCopyPrefix)) found.push_back(it->path().native());
  }
  return found;
}

// The names in `folder`, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().native());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A registered sync root whose folder and the layer's data folder (with an older layout's store)
// lie on different file systems; the test picks which one is small.
class OtherFileSystem : public ::testing::Test {
 protected:
  // Puts the layer's data folder in `data` and the synchronised folder at `root`, and
  // registers it.
  void SetUp() override {
    if (auto reason = fuse_unavailable_reason(); !reason.empty()) {
      GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
    }
  }

  bool place(const fs::path& data, const fs::path& root) {
    use_data_folder(data);
    root_ = root;
    auto registered = register_sync_root(registration());
    EXPECT_TRUE(registered) << registered.error().chain_text();
    auto folder = detail::registration_folder(registration().id);
    if (!registered || !folder) return false;
    store_ = folder->mount_paths(root_).legacy_store;
    return true;
  }

  void TearDown() override {
    connection_.reset();
    if (!root_.empty()) detach_mount(root_);
  }

  SyncRootRegistration registration() const { return test_registration("compte-test", root_); }

  Result<std::unique_ptr<SyncConnection>> connect() {
    ConnectOptions options;
    options.no_progress_timeout = std::chrono::seconds(10);
    return connect_sync_root(root_, provider_, options);
  }

  ScratchFolder scratch_;
  fs::path root_;
  fs::path store_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::unique_ptr<SyncConnection> connection_;
};

TEST_F(OtherFileSystem, StoreThatDoesNotFitFailsTheConnectAndKeepsTheFile) {
  SmallFileSystem small(8 * kMiB);
  if (!small.unavailable().empty()) GTEST_SKIP() << small.unavailable();
  ASSERT_TRUE(place(scratch_.path() / "data", small.path() / "racine"));
  fs::create_directories(store_);
  const Bytes content = pattern_bytes(12 * kMiB, 3);
  write_bytes(store_ / "gros.bin", content);

  auto connected = connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), "Connexion de " + root_.native() + " : Copie de " +
                                             (store_ / "gros.bin").native() +
                                             " : No space left on device");
  EXPECT_TRUE(same_bytes(read_file(store_ / "gros.bin"), content));
  EXPECT_FALSE(fs::exists(root_ / "gros.bin"));
  EXPECT_EQ(temporaries_in(small.path()), std::vector<std::string>{});
}

TEST_F(OtherFileSystem, SignOutLeavesEveryFileWhereItIs) {
  SmallFileSystem small(8 * kMiB);
  if (!small.unavailable().empty()) GTEST_SKIP() << small.unavailable();
  // The folder on a file system of its own, too small for a second copy of its files.
  ASSERT_TRUE(place(scratch_.path() / "data", small.path() / "racine"));
  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().chain_text();
  connection_ = std::move(*connected);
  const Bytes content = pattern_bytes(5 * kMiB, 4);
  write_bytes(root_ / "gros.bin", content);  // through the mount
  fs::create_directories(root_ / "Dossier");
  write_file(root_ / "Dossier" / "petit.txt", "petit");
  const fs::path data = detail::registration_folder(registration().id).value().folder;
  ASSERT_TRUE(fs::exists(data));

  ASSERT_TRUE(unregister_sync_root(registration().id));
  EXPECT_TRUE(same_bytes(read_file(root_ / "gros.bin"), content));
  EXPECT_EQ(read_file(root_ / "Dossier" / "petit.txt"), to_bytes("petit"));
  EXPECT_EQ(temporaries_in(small.path()), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(data));  // the layer's own records go
  auto info = sync_root_info(registration().id);
  ASSERT_TRUE(info);
  EXPECT_FALSE(*info);
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// What the tree below `folder` holds, for comparisons: paths, kinds, modes, times, contents (as
// their size and a hash).
std::map<std::string, std::string> describe_tree(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto st = stat_of(entry.path());
    std::string text = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec);
    if (S_ISREG(st.st_mode)) {
      const Bytes bytes = read_file(entry.path());
      const std::string_view content(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      text += " " + std::to_string(bytes.size()) + " " +
              std::to_string(std::hash<std::string_view>()(content));
    } else if (S_ISLNK(st.st_mode)) {
      text = "-> " + fs::read_symlink(entry.path()).native();
    }
    tree[entry.path().lexically_relative(folder).native()] = text;
  }
  return tree;
}

TEST_F(OtherFileSystem, StoreIsCopiedBackWholeWithItsStates) {
  SmallFileSystem other(64 * kMiB);
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  ASSERT_TRUE(place(other.path() / "data", scratch_.path() / "racine"));
  fs::create_directories(store_ / "Photos" / "2024" / "vide");
  write_file(store_ / "Photos" / "2024" / "plage.jpg", "jpeg");
  write_bytes(store_ / "Photos" / "grand.bin", pattern_bytes(3 * kMiB + 5, 8));
  write_file(store_ / "script.sh", "#!/bin/sh\n");
  fs::permissions(store_ / "script.sh", fs::perms(0750));
  write_file(store_ / "vide.txt", "");
  fs::create_symlink("Photos/2024/plage.jpg", store_ / "lien");
  ASSERT_EQ(::mkfifo((store_ / "tube").c_str(), 0600), 0);
  // Placeholders as the older layout wrote them: a downloaded file, a folder, and a cloud-only
  // file of 200 MiB, more than the folder's file system holds.
  const detail::IdentityStore identities(store_.parent_path() / "identities");
  const auto make_placeholder = [&](const fs::path& path, const std::string& id, bool hydrated) {
    auto entry = detail::EntryRef::path(path.native());
    ASSERT_EQ(identities.write(entry, as_bytes(id)), 0);
    ASSERT_EQ(detail::write_state(entry, {true, true, hydrated, PinState::Pinned}), 0);
  };
  write_file(store_ / "nuage.bin", "");
  fs::resize_file(store_ / "nuage.bin", 200 * kMiB);
  make_placeholder(store_ / "Photos" / "2024" / "plage.jpg", "id-plage", true);
  make_placeholder(store_ / "Photos", "id-photos", true);
  make_placeholder(store_ / "nuage.bin", "id-nuage", false);
  const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (store_ / "script.sh").c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (store_ / "Photos" / "2024").c_str(), old, 0), 0);
  auto before = describe_tree(store_);
  before.erase("nuage.bin");  // not to be read: its content is not here

  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().chain_text();
  connection_ = std::move(*connected);
  EXPECT_FALSE(fs::exists(store_));
  auto shown = describe_tree(root_);  // through the mount
  ASSERT_TRUE(shown.contains("nuage.bin"));
  shown.erase("nuage.bin");
  EXPECT_EQ(shown, before);
  for (const auto& [rel, id, hydrated] : {std::tuple{"Photos/2024/plage.jpg", "id-plage", true},
                                          {"Photos", "id-photos", true},
                                          {"nuage.bin", "id-nuage", false}}) {
    auto info = placeholder_info(root_ / rel);
    ASSERT_TRUE(info && *info) << rel;
    EXPECT_EQ((*info)->identity, to_bytes(id)) << rel;
    EXPECT_TRUE((*info)->in_sync) << rel;
    EXPECT_EQ((*info)->hydrated, hydrated) << rel;
    EXPECT_EQ((*info)->pin_state, PinState::Pinned) << rel;
  }
  EXPECT_EQ(fs::file_size(root_ / "nuage.bin"), 200 * kMiB);

  ASSERT_TRUE(unregister_sync_root(registration().id));
  connection_.reset();
  EXPECT_EQ(describe_tree(root_), before);  // cloud-only content goes, the rest stays
}

TEST_F(OtherFileSystem, TemporariesOfInterruptedMovesGoAndTheirFilesMoveAgain) {
  SmallFileSystem other(16 * kMiB);
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  ASSERT_TRUE(place(other.path() / "data", scratch_.path() / "racine"));
  // What a killed connect leaves in the store, and a killed unregistration in the folder.
  fs::create_directories(store_ / "Dossier");
  write_file(store_ / ".velto-copie-0123456789abcdef", "début");
  write_file(store_ / "Dossier" / ".velto-copie-0000000000000001", "début");
  fs::create_directories(root_ / "Dossier");
  write_file(root_ / "Dossier" / "rapport.txt", "complet");
  write_file(root_ / ".velto-copie-fedcba9876543210", "début");
  UniqueFd folder(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);

  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().chain_text();
  connection_ = std::move(*connected);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"Dossier"});
  EXPECT_EQ(names_in(root_ / "Dossier"), std::vector<std::string>{"rapport.txt"});
  EXPECT_EQ(read_file(root_ / "Dossier" / "rapport.txt"), to_bytes("complet"));

  // What a killed creation of a placeholder leaves in its folder, under the mount.
  const fs::path under = fmt::format("/proc/self/fd/{}", folder.get());
  write_file(under / "Dossier" / ".velto-copie-0000000000000002", "début");
  ASSERT_TRUE(unregister_sync_root(registration().id));
  connection_.reset();
  EXPECT_EQ(temporaries_in(root_), std::vector<std::string>{});
  EXPECT_EQ(read_file(root_ / "Dossier" / "rapport.txt"), to_bytes("complet"));
}

TEST_F(OtherFileSystem, UsersNamesThatBeginLikeATemporaryAreMovedLikeAnyOther) {
  SmallFileSystem other(16 * kMiB);
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  // The store beside the folder (entries renamed), then on another file system (copied).
  const std::pair<const char*, fs::path> placements[] = {
      {"même système de fichiers", scratch_.path() / "data"},
      {"autre système de fichiers", other.path() / "data"},
  };
  for (const auto& [placement, data] : placements) {
    SCOPED_TRACE(placement);
    ASSERT_TRUE(place(data, scratch_.path() / "racine"));
    // Made in the plain folder while nothing is connected: a temporary's folder, names too
    // short or in capitals, and the prefix before names of every kind.
    write_file(root_ / ".velto-copie-notes.txt", "notes");
    fs::create_directories(root_ / ".velto-copie-dossier");
    write_file(root_ / ".velto-copie-dossier" / "dedans.txt", "dedans");
    fs::create_symlink(".velto-copie-notes.txt", root_ / ".velto-copie-lien");
    write_file(root_ / ".velto-copie-0123456789ABCDEF", "capitales");
    write_file(root_ / ".velto-copie-0123456789abcde", "quinze chiffres");
    fs::create_directories(root_ / ".velto-copie-0123456789abcdef");
    write_file(root_ / ".velto-copie-0123456789abcdef" / "dedans.txt", "dossier");
    const auto before = describe_tree(root_);

    auto connected = connect();
    ASSERT_TRUE(connected) << connected.error().chain_text();
    connection_ = std::move(*connected);
    EXPECT_EQ(describe_tree(root_), before);
    // Made through the mount.
    write_file(root_ / ".velto-copie-nouveau.txt", "nouveau");
    fs::create_directories(root_ / ".velto-copie-rangement");
    write_file(root_ / ".velto-copie-rangement" / "a.txt", "a");
    const auto all = describe_tree(root_);
    EXPECT_EQ(all.size(), before.size() + 3);

    connection_.reset();
    connected = connect();
    ASSERT_TRUE(connected) << connected.error().chain_text();
    connection_ = std::move(*connected);
    EXPECT_EQ(describe_tree(root_), all);

    ASSERT_TRUE(unregister_sync_root(registration().id));
    connection_.reset();
    EXPECT_EQ(describe_tree(root_), all);
    fs::remove_all(root_);
  }
}

// Run by KilledMoveBackLeavesAtMostATemporary in a process of its own, which it kills during
// the copy.
TEST(InterruptedMoveBack, Helper) {
  const char* root = std::getenv("VELTO_CF_MOVE_ROOT");
  if (root == nullptr) GTEST_SKIP() << "Seulement lancé par KilledMoveBackLeavesAtMostATemporary";
  auto provider = std::make_shared<FakeProvider>();
  auto connection = connect_sync_root(root, provider);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  // Too late for the kill: it finds the mount, which goes with this process.
  std::this_thread::sleep_for(kPatience);
}

TEST_F(OtherFileSystem, KilledMoveBackLeavesAtMostATemporaryAndIsDoneAgain) {
  SmallFileSystem other(1024 * kMiB);  // the folder
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  ASSERT_TRUE(place(scratch_.path() / "data", other.path() / "racine"));
  constexpr std::uint64_t kSize = 64 * kMiB;
  fs::create_directories(store_);
  write_bytes(store_ / "gros.bin", pattern_bytes(kSize, 9));
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), root_.c_str(), IN_MODIFY), 0);

  ::setenv("VELTO_CF_MOVE_ROOT", root_.c_str(), 1);
  BackgroundProgram child("exec " + quoted(fs::read_symlink("/proc/self/exe")) +
                          " --gtest_filter=InterruptedMoveBack.Helper");
  ::unsetenv("VELTO_CF_MOVE_ROOT");
  // Killed as soon as the copy has written into the folder.
  pollfd ready{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(kPatience.count() * 1000)), 1);
  child.kill();
  EXPECT_EQ(child.wait(), -1);
  detach_mount(root_);  // in case the kill came after the move

  // No name of the user's carries a partial copy.
  for (const auto& entry : fs::directory_iterator(root_)) {
    const std::string name = entry.path().filename().native();
    if (name.starts_with(detail::kCopyPrefix)) continue;
    EXPECT_EQ(name, "gros.bin");
    EXPECT_EQ(fs::file_size(entry.path()), kSize) << name;
  }
  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().chain_text();
  connection_ = std::move(*connected);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"gros.bin"});
  EXPECT_TRUE(same_bytes(read_file(root_ / "gros.bin"), pattern_bytes(kSize, 9)));
  EXPECT_FALSE(fs::exists(store_));
}

}  // namespace
}  // namespace velto::cloudfiles::testing
