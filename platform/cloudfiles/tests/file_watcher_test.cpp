// The recursive file watcher, on a plain folder.
#include "platform/cloudfiles/file_watcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/cloudfiles/testing/cloudfiles_fixture.h"

namespace velto::cloudfiles::testing {
namespace {

// Runs a recursive watcher on a scratch folder, changes the tree mostly through shell commands,
// and checks the events that come back. The watcher's callback appends to events_ under mutex_ and
// signals arrived_, on which saw() sleeps until a match turns up or kPatience runs out. Events
// stay in the list for the whole test, so one that arrived before the call still counts. Setting
// hold_ blocks the callback until released_ is signalled.
class Watcher : public ::testing::Test {
 protected:
  void SetUp() override {
    // The root has to exist before start(), which fails on an absent folder.
    root_ = scratch_.path() / "arbre";
    fs::create_directories(root_ / "existant");
    start();
  }

  void start() {
    auto watcher = FileWatcher::start(root_, [this](const WatchEvent& event) {
      std::unique_lock lock(mutex_);
      // Waiting gives up mutex_, so the test can still lock it to clear hold_.
      if (hold_) released_.wait(lock, [this] { return !hold_; });
      events_.push_back(event);
      arrived_.notify_all();
    });
    ASSERT_TRUE(watcher) << watcher.error().chain_text();
    watcher_ = std::move(*watcher);
  }

  // Waits until an event of `kind` naming exactly `paths` has arrived.
  bool saw(WatchEventKind kind, std::vector<fs::path> paths) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, kPatience, [&] {
      // Paths compare as whole lists, order included: {before, after} does not match {after,
      // before}.
      return std::any_of(events_.begin(), events_.end(),
                         [&](const WatchEvent& e) { return e.kind == kind && e.paths == paths; });
    });
  }

  // Does not wait, so a false result means something only after a later event has been seen.
  bool saw_any_naming(const fs::path& path) {
    std::lock_guard lock(mutex_);
    return std::any_of(events_.begin(), events_.end(), [&](const WatchEvent& e) {
      return std::find(e.paths.begin(), e.paths.end(), path) != e.paths.end();
    });
  }

  void sh(const std::string& command) { ASSERT_EQ(run_program(command).status, 0) << command; }

  ScratchFolder scratch_;
  fs::path root_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable released_;
  bool hold_ = false;
  std::vector<WatchEvent> events_;
  // Declared last, hence destroyed first, while the mutex, conditions and list its callback uses
  // still exist.
  std::unique_ptr<FileWatcher> watcher_;
};

TEST_F(Watcher, ReportsCreationsModificationsAndRemovals) {
  const fs::path file = root_ / "existant" / "note.txt";
  sh("echo un > " + quoted(file));
  EXPECT_TRUE(saw(WatchEventKind::Created, {file}));
  EXPECT_TRUE(saw(WatchEventKind::Modified, {file}));
  sh("rm " + quoted(file));
  EXPECT_TRUE(saw(WatchEventKind::Removed, {file}));
}

TEST_F(Watcher, RenameNamesTheOldAndTheNewPath) {
  const fs::path before = root_ / "avant.txt";
  const fs::path after = root_ / "existant" / "apres.txt";
  sh("touch " + quoted(before));
  ASSERT_TRUE(saw(WatchEventKind::Created, {before}));
  sh("mv " + quoted(before) + " " + quoted(after));
  EXPECT_TRUE(saw(WatchEventKind::Modified, {before, after}));
}

TEST_F(Watcher, FoldersAreWatchedAtAnyDepthAsSoonAsTheyAppear) {
  const fs::path deep = root_ / "a" / "b" / "c";
  // One shell does both, so f.txt may exist before the watcher has reached its folder; its
  // creation must be reported all the same.
  sh("mkdir -p " + quoted(deep) + " && touch " + quoted(deep / "f.txt"));
  EXPECT_TRUE(saw(WatchEventKind::Created, {deep / "f.txt"}));
  sh("touch " + quoted(deep / "g.txt"));
  EXPECT_TRUE(saw(WatchEventKind::Created, {deep / "g.txt"}));
}

TEST_F(Watcher, RenamedFolderKeepsItsWatchesUnderItsNewPath) {
  sh("mkdir -p " + quoted(root_ / "vieux" / "sous"));
  ASSERT_TRUE(saw(WatchEventKind::Created, {root_ / "vieux" / "sous"}));
  sh("mv " + quoted(root_ / "vieux") + " " + quoted(root_ / "neuf"));
  ASSERT_TRUE(saw(WatchEventKind::Modified, {root_ / "vieux", root_ / "neuf"}));
  // Only the parent was renamed, yet events from "sous" must carry the new path.
  sh("touch " + quoted(root_ / "neuf" / "sous" / "x.txt"));
  EXPECT_TRUE(saw(WatchEventKind::Created, {root_ / "neuf" / "sous" / "x.txt"}));
}

TEST_F(Watcher, MovesAcrossTheTreeBoundaryAreRemovalsAndCreations) {
  const fs::path outside = scratch_.path() / "dehors";
  fs::create_directories(outside / "apporte");
  // Written before the folder moves in, so nothing is created inside the tree itself, yet the file
  // must be reported.
  write_file(outside / "apporte" / "dedans.txt", "x");
  sh("mv " + quoted(outside / "apporte") + " " + quoted(root_ / "apporte"));
  EXPECT_TRUE(saw(WatchEventKind::Created, {root_ / "apporte"}));
  EXPECT_TRUE(saw(WatchEventKind::Created, {root_ / "apporte" / "dedans.txt"}));

  sh("mv " + quoted(root_ / "existant") + " " + quoted(outside / "parti"));
  EXPECT_TRUE(saw(WatchEventKind::Removed, {root_ / "existant"}));
  // The folder that left is not watched any more.
  sh("touch " + quoted(outside / "parti" / "hors-arbre.txt"));
  // A marker touched after the outside file: once its event is in, one for the earlier touch would
  // be too.
  sh("touch " + quoted(root_ / "repere.txt"));
  ASSERT_TRUE(saw(WatchEventKind::Created, {root_ / "repere.txt"}));
  EXPECT_FALSE(saw_any_naming(root_ / "existant" / "hors-arbre.txt"));
}

TEST_F(Watcher, QueueOverflowIsReported) {
  {
    std::lock_guard lock(mutex_);
    hold_ = true;  // the watcher's thread stops reading while the queue fills
  }
  // Gives the callback an event to block on.
  sh("touch " + quoted(root_ / "premier"));
  // Two events each (creation, end of writing): more than the kernel's 16,384.
  for (int i = 0; i < 10000; ++i) {
    // Closing a descriptor opened for writing raises an event even with nothing written, so 10,000
    // files make 20,000 events.
    int fd = ::open((root_ / std::to_string(i)).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  {
    std::lock_guard lock(mutex_);
    hold_ = false;
  }
  released_.notify_all();
  EXPECT_TRUE(saw(WatchEventKind::Overflow, {}));
}

TEST_F(Watcher, MissingRootCannotBeWatched) {
  auto watcher = FileWatcher::start(scratch_.path() / "absent", [](const WatchEvent&) {});
  ASSERT_FALSE(watcher);
  EXPECT_TRUE(watcher.error().message().starts_with("Surveillance de "));
}

}  // namespace
}  // namespace velto::cloudfiles::testing
