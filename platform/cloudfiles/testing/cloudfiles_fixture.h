// Test helpers of the cloud-files layer, for its own tests and for the modules built on it: a
// scriptable provider, a registered and mounted sync root in a scratch folder, and a way to run
// other programs against it.
//
// Mount tests skip (loudly) where FUSE mounts cannot be made: `MountedRoot` does it in its
// SetUp, and other fixtures call `fuse_unavailable_reason` themselves.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/bytes.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/base/unique_fd.h"
#include "platform/cloudfiles/callbacks.h"
#include "platform/cloudfiles/connection.h"
#include "platform/cloudfiles/placeholder.h"
#include "platform/cloudfiles/sync_root_registry.h"

namespace velto::cloudfiles::testing {

namespace fs = std::filesystem;

// Long enough never to be reached by a working layer; short enough that a broken one fails the
// test instead of hanging it.
inline constexpr auto kPatience = std::chrono::seconds(20);

using velto::testing::ScratchFolder;

// `size` bytes of a fixed pseudo-random sequence chosen by `seed`.
Bytes pattern_bytes(std::size_t size, unsigned seed);

// The whole file, or nothing when it cannot be read.
Bytes read_file(const fs::path& path);

// Compares without printing megabytes when they differ.
::testing::AssertionResult same_bytes(const Bytes& actual, const Bytes& expected);

void write_file(const fs::path& path, std::string_view text);

struct ProgramResult {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string output;  // standard output and standard error
};

// Runs `command` with /bin/sh in another process and waits for it.
ProgramResult run_program(const std::string& command);

// Starts this test binary again on `filter` in a child traced system call by system call, all
// its threads (killed with the tracer), with `environment` added to its own and its output in
// `output`; the child runs to its next system call's stop. Its pid, or none when tracing is not
// possible here.
std::optional<pid_t> start_traced_self(const std::string& filter,
                                       const std::vector<std::string>& environment,
                                       const fs::path& output);

// A program running in the background, for tests that look at it while it waits.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(const std::string& command);
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;
  // Kills the program when it still runs.
  ~BackgroundProgram();

  [[nodiscard]] bool running();

  // Kills the program (SIGKILL); wait() then gives -1.
  void kill();

  // Exit status, or -1.
  int wait();

  // True once the program (the shell runs it with exec when it is a single command) is blocked
  // in read(2), or in the system call `number`: observable in /proc/{pid}/syscall, whose first
  // field is the call's number.
  bool wait_until_blocked_in_read();
  bool wait_until_blocked_in(long number);

 private:
  void finish(int status);
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

// `path` in single quotes, for shell commands.
std::string quoted(const fs::path& path);

// A provider that serves contents by identity and answers as a test tells it.
class FakeProvider : public SyncCallbacks {
 public:
  struct Fetch {
    FetchDataRequest request;
    Ticket ticket;
  };

  // Contents served by identity text.
  void serve(const std::string& identity, Bytes content);

  // How fetches are answered.
  enum class FetchMode {
    Serve,           // the whole content, in pieces of `piece_size` passed as whole blocks + tail
    FailMidway,      // the first half (whole blocks), then a refusal (network unavailable)
    StallMidway,     // the first half (whole blocks), then nothing
    Refuse,          // a refusal at once
    Hold,            // nothing until release_fetches(); then Serve
    HoldThenRefuse,  // nothing until release_fetches(); then Refuse
    ServeThenHold,   // Serve, then return only at release_fetches()
    Silent,          // never answers
    Stepped,         // a piece of `piece_size` (a multiple of 4,096) each time allow_pieces lets
                     // one go, or a refusal where refuse_next_piece asks for one
  };
  std::atomic<FetchMode> fetch_mode{FetchMode::Serve};
  std::atomic<std::size_t> piece_size{1 << 20};
  std::atomic<Status> delete_answer{Status::Success};
  std::atomic<Status> rename_answer{Status::Success};
  std::atomic<Status> dehydrate_answer{Status::Success};
  std::atomic<bool> acknowledges{true};  // false: removals, renames and frees get no answer
  // Renames of `path` get `answer` instead of rename_answer.
  void answer_renames_of(const fs::path& path, Status answer);

  void fetch_data(const FetchDataRequest& request, const Ticket& ticket) override;
  void notify_delete(const DeleteRequest& request, const Ticket& ticket) override;
  void notify_rename(const RenameRequest& request, const Ticket& ticket) override;
  void notify_dehydrate(const CallbackRequest& request, const Ticket& ticket) override;
  void state_changed(const std::vector<fs::path>& paths) override;

  void release_fetches();

  // Stepped fetches: `count` more pieces may go; the next piece is a refusal instead. A stepped
  // fetch waits at most kPatience for each.
  void allow_pieces(std::size_t count);
  void refuse_next_piece();
  // Waits (at most kPatience) until stepped fetches have transferred `count` pieces in all; the
  // reads those pieces answer have been answered by then.
  bool wait_for_pieces(std::size_t count);
  std::size_t pieces_sent();

  // Waits (at most `patience`) until `ready` holds over the recorded calls.
  bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds patience = kPatience);

  std::size_t fetch_count();
  std::vector<Fetch> fetches();
  std::vector<DeleteRequest> deletes();
  std::vector<RenameRequest> renames();
  std::vector<CallbackRequest> dehydrates();
  std::vector<std::vector<fs::path>> state_batches();
  // For wait_for predicates, which run under the provider's lock.
  const std::vector<std::vector<fs::path>>& state_batches_unlocked() const {
    return state_batches_;
  }
  const std::vector<Fetch>& fetches_unlocked() const { return fetches_; }

 private:
  template <class Request>
  void record(std::vector<Request>& list, const Request& request) {
    std::lock_guard lock(mutex_);
    list.push_back(request);
    changed_.notify_all();
  }

  Bytes content_of(const Bytes& identity);
  // As the provider's writer does: whole blocks as they come, the tail at the end.
  void serve_in_pieces(const FetchDataRequest& request, const Ticket& ticket);
  void serve_stepped(const FetchDataRequest& request, const Ticket& ticket);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Bytes> contents_;
  std::map<fs::path, Status> rename_answers_;
  std::vector<Fetch> fetches_;
  std::vector<DeleteRequest> deletes_;
  std::vector<RenameRequest> renames_;
  std::vector<CallbackRequest> dehydrates_;
  std::vector<std::vector<fs::path>> state_batches_;
  bool released_ = false;
  std::size_t pieces_allowed_ = 0;
  std::size_t pieces_sent_ = 0;
  bool refuse_next_piece_ = false;
};

// A registration as the provider makes them, for `account` at `root`.
SyncRootRegistration test_registration(const std::string& account, const fs::path& root);

// Why mounts cannot be tested here, or empty when they can.
std::string fuse_unavailable_reason();

// Points the layer's data folder (XDG_DATA_HOME) at `folder`, for this process.
void use_data_folder(const fs::path& folder);

// Detaches whatever is mounted at `root`: a failed test must not leave a mount to the next one.
void detach_mount(const fs::path& root);

// The command line of the process whose /proc entry is `process` (its arguments, each ended by
// a zero byte), or nothing when it cannot be read: the process may end while it is read.
std::string command_line_of(const fs::path& process);

// The guard processes (platform/cloudfiles/guard_program.h) of the folder `root`, by process
// id.
std::vector<pid_t> guards_of(const fs::path& root);
// Waits (at most `patience`) until no guard of `root` runs any more; true then.
bool wait_for_guards_to_end(const fs::path& root,
                            std::chrono::milliseconds patience = std::chrono::seconds(90));

// A registered and connected sync root in a scratch folder, with the layer's data folder
// there too.
class MountedRoot : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  SyncRootRegistration registration() const { return test_registration("compte-test", root_); }

  // Where the layer keeps its data (the backing store among it).
  virtual fs::path data_folder() const { return scratch_.path() / "data"; }
  virtual ConnectOptions options() const;

  void connect();

  // The entry `rel` of the folder itself, under the mount (through a descriptor of the folder
  // taken before the first connect).
  fs::path backing(const fs::path& rel) const;

  // A dehydrated file placeholder `name` directly in the root, served with `content`.
  fs::path cloud_file(const std::string& name, const Bytes& content,
                      const std::string& identity = "");

  ScratchFolder scratch_;
  fs::path root_;
  UniqueFd under_;  // the folder, O_PATH, opened before it was mounted over
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::unique_ptr<SyncConnection> connection_;
};

}  // namespace velto::cloudfiles::testing
