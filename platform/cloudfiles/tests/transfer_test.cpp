// Entries moved between the synchronised folder and the backing store at connect and at
// unregistration when the two lie on different file systems: copied whole or not at all.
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
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"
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

// A registered sync root whose folder and backing store lie on different file systems; the
// test picks which one is small.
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
    auto info = sync_root_info(registration().id);
    if (!registered || !info || !*info) return false;
    store_ = (*info)->backing_store;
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

TEST_F(OtherFileSystem, ImportThatDoesNotFitFailsTheConnectAndKeepsTheFile) {
  SmallFileSystem small(8 * kMiB);
  if (!small.unavailable().empty()) GTEST_SKIP() << small.unavailable();
  ASSERT_TRUE(place(small.path() / "data", scratch_.path() / "racine"));
  const Bytes content = pattern_bytes(12 * kMiB, 3);
  write_bytes(root_ / "gros.bin", content);

  auto connected = connect();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().message(), "Connexion de " + root_.native() + " : Copie de " +
                                             (root_ / "gros.bin").native() +
                                             " : No space left on device");
  EXPECT_TRUE(same_bytes(read_file(root_ / "gros.bin"), content));
  EXPECT_FALSE(fs::exists(store_ / "gros.bin"));
  EXPECT_EQ(temporaries_in(small.path()), std::vector<std::string>{});
}

TEST_F(OtherFileSystem, ExportThatDoesNotFitFailsTheUnregistrationAndKeepsTheFile) {
  SmallFileSystem small(8 * kMiB);
  if (!small.unavailable().empty()) GTEST_SKIP() << small.unavailable();
  ASSERT_TRUE(place(scratch_.path() / "data", small.path() / "racine"));
  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().chain_text();
  connection_ = std::move(*connected);
  const Bytes content = pattern_bytes(12 * kMiB, 4);
  write_bytes(root_ / "gros.bin", content);  // into the store, through the mount

  auto unregistered = unregister_sync_root(registration().id);
  ASSERT_FALSE(unregistered);
  EXPECT_EQ(unregistered.error().messages(),
            (std::vector<std::string>{
                "Désinscription de " + root_.native(),
                "Copie de " + (store_ / "gros.bin").native() + " : No space left on device"}));
  EXPECT_TRUE(same_bytes(read_file(store_ / "gros.bin"), content));
  EXPECT_FALSE(fs::exists(root_ / "gros.bin"));
  EXPECT_EQ(temporaries_in(small.path()), std::vector<std::string>{});
  auto info = sync_root_info(registration().id);
  ASSERT_TRUE(info);
  EXPECT_TRUE(*info);  // still registered: the next unregistration tries again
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

TEST_F(OtherFileSystem, EntriesAreCopiedWholeBothWays) {
  SmallFileSystem other(64 * kMiB);
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  ASSERT_TRUE(place(other.path() / "data", scratch_.path() / "racine"));
  fs::create_directories(root_ / "Photos" / "2024" / "vide");
  write_file(root_ / "Photos" / "2024" / "plage.jpg", "jpeg");
  write_bytes(root_ / "Photos" / "grand.bin", pattern_bytes(3 * kMiB + 5, 8));
  write_file(root_ / "script.sh", "#!/bin/sh\n");
  fs::permissions(root_ / "script.sh", fs::perms(0750));
  write_file(root_ / "vide.txt", "");
  fs::create_symlink("Photos/2024/plage.jpg", root_ / "lien");
  const struct timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "script.sh").c_str(), old, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "Photos" / "2024").c_str(), old, 0), 0);
  const auto before = describe_tree(root_);

  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().chain_text();
  connection_ = std::move(*connected);
  EXPECT_EQ(describe_tree(root_), before);  // through the mount
  EXPECT_EQ(describe_tree(store_), before);

  ASSERT_TRUE(unregister_sync_root(registration().id));
  connection_.reset();
  EXPECT_EQ(describe_tree(root_), before);
  EXPECT_FALSE(fs::exists(store_));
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

  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().chain_text();
  connection_ = std::move(*connected);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"Dossier"});
  EXPECT_EQ(names_in(root_ / "Dossier"), std::vector<std::string>{"rapport.txt"});
  EXPECT_EQ(read_file(root_ / "Dossier" / "rapport.txt"), to_bytes("complet"));

  write_file(store_ / "Dossier" / ".velto-copie-0000000000000002", "début");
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

// Run by KilledImportLeavesAtMostATemporary in a process of its own, which it kills during the
// copy.
TEST(InterruptedImport, Helper) {
  const char* root = std::getenv("VELTO_CF_IMPORT_ROOT");
  if (root == nullptr) GTEST_SKIP() << "Seulement lancé par KilledImportLeavesAtMostATemporary";
  auto provider = std::make_shared<FakeProvider>();
  auto connection = connect_sync_root(root, provider);
  ASSERT_TRUE(connection) << connection.error().chain_text();
  // Too late for the kill: it finds the mount, which goes with this process.
  std::this_thread::sleep_for(kPatience);
}

TEST_F(OtherFileSystem, KilledImportLeavesAtMostATemporaryAndIsDoneAgain) {
  SmallFileSystem other(1024 * kMiB);  // the folder; sparse files take no room in it
  if (!other.unavailable().empty()) GTEST_SKIP() << other.unavailable();
  ASSERT_TRUE(place(scratch_.path() / "data", other.path() / "racine"));
  constexpr std::uint64_t kSize = 64 * kMiB;
  write_file(root_ / "gros.bin", "");
  fs::resize_file(root_ / "gros.bin", kSize);
  fs::create_directories(store_);
  UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  ASSERT_TRUE(watch);
  ASSERT_GE(::inotify_add_watch(watch.get(), store_.c_str(), IN_MODIFY), 0);

  ::setenv("VELTO_CF_IMPORT_ROOT", root_.c_str(), 1);
  BackgroundProgram child("exec " + quoted(fs::read_symlink("/proc/self/exe")) +
                          " --gtest_filter=InterruptedImport.Helper");
  ::unsetenv("VELTO_CF_IMPORT_ROOT");
  // Killed as soon as the copy has written into the store.
  pollfd ready{watch.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, static_cast<int>(kPatience.count() * 1000)), 1);
  child.kill();
  EXPECT_EQ(child.wait(), -1);
  detach_mount(root_);  // in case the kill came after the import

  // No name of the user's carries a partial copy.
  for (const auto& entry : fs::directory_iterator(store_)) {
    const std::string name = entry.path().filename().native();
    if (name.starts_with(detail::kCopyPrefix)) continue;
    EXPECT_EQ(name, "gros.bin");
    EXPECT_EQ(fs::file_size(entry.path()), kSize) << name;
  }
  auto connected = connect();
  ASSERT_TRUE(connected) << connected.error().chain_text();
  connection_ = std::move(*connected);
  EXPECT_EQ(names_in(root_), std::vector<std::string>{"gros.bin"});
  EXPECT_EQ(fs::file_size(root_ / "gros.bin"), kSize);
  EXPECT_EQ(temporaries_in(store_), std::vector<std::string>{});
}

}  // namespace
}  // namespace velto::cloudfiles::testing
