// Copies taken before an upload: where they live and with which modes, what is refused as their
// folder, their lock, and the removal of copies nobody holds any more (a killed upload's).
#include "drive-fs/upload_snapshot.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "drive-core/base/testing/other_user.h"
#include "drive-core/base/testing/scoped_variable.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;

// Points the copies at a scratch folder of the test's own, so their number and modes can be
// checked without meeting those of another run.
class UploadSnapshots : public ::testing::Test {
 protected:
  UploadSettings settings() const { return {.temporary_folder = scratch_.path()}; }
  // This gives the place without creating it: before the first copy the folder may not exist,
  // which is why copies() checks for it.
  fs::path folder() const { return snapshot_folder_path(settings()).value(); }

  // A file of `text` to copy, open for reading.
  UniqueFd source(const std::string& text) {
    // The temporary stream is destroyed at the end of its statement, so the text is written out
    // before the file is opened for reading.
    const fs::path path = scratch_.file("source.txt");
    std::ofstream(path, std::ios::binary) << text;
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }

  std::vector<std::string> copies() const {
    std::vector<std::string> names;
    if (!fs::exists(folder())) return names;
    for (const auto& entry : fs::directory_iterator(folder())) {
      names.push_back(entry.path().filename().native());
    }
    return names;
  }

  static mode_t mode_of(const fs::path& path) {
    // lstat looks at the entry itself, so a link would not pass with the mode of its target. The
    // mask 07777 also keeps the set-id and sticky bits, which a strict comparison with 0700 must
    // not miss.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  // True when another open description of `path` can take the lock (nobody holds it).
  static bool lock_is_free(const fs::path& path) {
    // flock belongs to the open file description, so a second open conflicts with the holder even
    // within one process. LOCK_NB makes the call answer at once, and a lock taken here goes again
    // when the descriptor closes. A file that cannot be opened also gives false.
    UniqueFd other(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return other && ::flock(other.get(), LOCK_EX | LOCK_NB) == 0;
  }

  velto::testing::ScratchFolder scratch_;
};

TEST_F(UploadSnapshots, ACopyIsPrivateHeldAndGoneWithItsObject) {
  const UniqueFd file = source("contenu à envoyer");
  fs::path path;
  {
    auto taken = take_snapshot(settings(), file.get(), "/racine/a.txt");
    ASSERT_TRUE(taken) << taken.error().chain_text();
    const UploadSnapshot& snapshot = *taken;
    path = snapshot.path();
    EXPECT_EQ(path.parent_path(), scratch_.path() / fmt::format("velto-drive-{}", ::geteuid()));
    EXPECT_TRUE(path.filename().native().starts_with("veltodrive-envoi-"));
    EXPECT_EQ(path.filename().native().size(), std::string("veltodrive-envoi-").size() + 36);
    EXPECT_EQ(mode_of(folder()), 0700u);
    EXPECT_EQ(mode_of(path), 0600u);
    // 18 bytes for 17 characters: "à" takes two bytes in UTF-8.
    EXPECT_EQ(snapshot.size(), 18u);
    std::ifstream copy(snapshot.descriptor_path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), "contenu à envoyer");
    EXPECT_FALSE(lock_is_free(path));
    // Held: a provider starting now leaves it alone.
    remove_stale_snapshots(settings());
    EXPECT_TRUE(fs::exists(path));
  }
  // The snapshot went out of scope with the block above, and its file with it.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(copies().empty());
}

TEST_F(UploadSnapshots, AFolderThatIsNotTheUsersOwnIsRefused) {
  const UniqueFd file = source("secret");
  const fs::path elsewhere = scratch_.file("ailleurs");
  fs::create_directory(elsewhere);
  // One obstacle at the place of the copy folder: a name for the trace, the action that puts it
  // there, and the reason expected in the error.
  struct Case {
    std::string what;
    std::function<void()> plant;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"lien", [&] { fs::create_directory_symlink(elsewhere, folder()); },
       "c'est un lien symbolique"},
      {"fichier", [&] { std::ofstream(folder()) << "x"; }, "ce n'est pas un dossier"},
      {"autre utilisateur",
       [&] {
         fs::create_directory(folder());
         // Giving a folder to another user needs root. The skip leaves just this lambda, so the
         // loop has to ask IsSkipped() before it goes on.
         if (::geteuid() != 0 || ::chown(folder().c_str(), 4242, 4242) != 0) {
           GTEST_SKIP() << "changer de propriétaire demande les droits de root";
         }
       },
       "il appartient à un autre utilisateur"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.plant();
    if (IsSkipped()) return;
    auto taken = take_snapshot(settings(), file.get(), "/racine/a.txt");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message(),
              fmt::format("Dossier des copies {} refusé : {}", folder().native(), c.why));
    // Nothing may have been written through the planted link before it was refused.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    remove_stale_snapshots(settings());  // refused alike, silently
    // Clears the place for the next case. For the link, this removes the link and not the folder
    // it leads to.
    fs::remove(folder());
  }
}

// Without a folder of the caller's, copies go to the user's cache folder: another user who made
// the old fixed name in the shared temporary folder first no longer stops every copied upload.
TEST_F(UploadSnapshots, ByDefaultCopiesGoToTheUsersCacheFolderNotTheSharedTemporaryFolder) {
  auto other = velto::testing::OtherUser::create();
  if (!other) GTEST_SKIP() << "needs root and useradd to make a second user";
  // The scratch folder is opened up to 0755 so that the second user can pass through it, and this
  // one gets the world-writable sticky mode of a usual /tmp.
  const fs::path shared = scratch_.file("tmp");
  fs::create_directory(shared);
  ::chmod(scratch_.path().c_str(), 0755);
  ::chmod(shared.c_str(), 01777);
  const fs::path taken = shared / fmt::format("velto-drive-{}", ::geteuid());
  // The function run as the other user returns an exit status, so 0 stands for the outcome that
  // the test wants: here, that the folder could be made first.
  ASSERT_EQ(other->run([&] { return ::mkdir(taken.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  const fs::path cache = scratch_.file("cache");
  const velto::testing::ScopedVariable tmpdir("TMPDIR", shared.string());
  const velto::testing::ScopedVariable cache_home("XDG_CACHE_HOME", cache.string());

  const UniqueFd file = source("texte en clair");
  {
    // Empty settings name no temporary folder, which selects the default place. TMPDIR points at
    // the occupied folder, so falling back to it would show.
    auto copy = take_snapshot({}, file.get(), "/racine/a.txt");
    ASSERT_TRUE(copy) << copy.error().chain_text();
    EXPECT_EQ(copy->path().parent_path(), cache / "Velto-Drive" / "uploads");
    EXPECT_EQ(snapshot_folder_path({}).value(), cache / "Velto-Drive" / "uploads");
    // Both levels are checked because both had to be created: the cache folder did not exist
    // before.
    for (const fs::path& made : {cache / "Velto-Drive", cache / "Velto-Drive" / "uploads"}) {
      struct stat info {};
      ASSERT_EQ(::lstat(made.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0700u) << made;
    }
    // Nothing another user can reach: neither the folder nor the copy in it.
    const fs::path copy_path = copy->path();
    EXPECT_EQ(other->run([&] { return ::open(copy_path.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0);
    EXPECT_TRUE(fs::is_empty(taken));
  }
  EXPECT_TRUE(fs::is_empty(cache / "Velto-Drive" / "uploads"));
}

TEST_F(UploadSnapshots, ACopyLeftByAKilledUploadGoesWhenTheNextProviderStarts) {
  const UniqueFd file = source("texte en clair");
  // The pipe carries one byte from the child, sent once the copy is taken, so the parent does not
  // look too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto taken = take_snapshot(settings(), file.get(), "/racine/a.txt");
    const char answer = taken ? 'o' : 'n';
    (void)::write(ready[1], &answer, 1);
    ::pause();  // killed here, the copy held
    ::_exit(0);
  }
  ::close(ready[1]);
  char answer = 0;
  // The parent has closed its own writing end. If the child dies before it answers, the read
  // returns 0 and the test fails instead of waiting forever.
  ASSERT_EQ(::read(ready[0], &answer, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(answer, 'o');
  ASSERT_EQ(copies().size(), 1u);
  // The child is alive and holds its lock, so the clean-up has to pass over the copy although it
  // belongs to another process.
  remove_stale_snapshots(settings());
  EXPECT_EQ(copies().size(), 1u) << "la copie d'un envoi en cours reste";

  ::kill(child, SIGKILL);
  int status = 0;
  // Once the child has been waited for, the system has closed its descriptors and with them
  // released the lock. No destructor ran, so the copy is still on disk.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto db = state::open_state_db(scratch_.file("state.db"));
  ASSERT_TRUE(db) << db.error().chain_text();
  // Creating the provider is the whole step: it removes the stale copy by itself, with the same
  // upload settings. The drive can be null because nothing here talks to the service.
  const auto provider = new_sync_provider({.root = scratch_.path(),
                                           .drive = nullptr,
                                           .db = std::move(*db),
                                           .inbox = make_inbox().sender,
                                           .log_sink = {},
                                           .status_sink = {},
                                           .control = new_sync_control(),
                                           .uploads = settings()});
  EXPECT_TRUE(copies().empty());
}

// An empty source is a valid upload, so it must give a copy of size 0 and not an error.
TEST_F(UploadSnapshots, AnEmptyFileGivesAnEmptyCopy) {
  const UniqueFd file = source("");
  auto snapshot = take_snapshot(settings(), file.get(), "/racine/vide");
  ASSERT_TRUE(snapshot) << snapshot.error().chain_text();
  EXPECT_EQ(snapshot->size(), 0u);
  EXPECT_EQ(fs::file_size(snapshot->path()), 0u);
}

}  // namespace
}  // namespace velto::sync
