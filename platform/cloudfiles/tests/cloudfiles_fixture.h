// Shared pieces of the cloud-files tests: a scriptable provider, a mounted sync root, and a way
// to run other programs against it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drive-core/base/bytes.h"
#include "drive-core/base/testing/scratch_folder.h"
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

inline Bytes pattern_bytes(std::size_t size, unsigned seed) {
  Bytes bytes(size);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return bytes;
}

inline Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

// Compares without printing megabytes when they differ.
inline ::testing::AssertionResult same_bytes(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " octets au lieu de " << expected.size()
                                       << ", différents à partir de l'octet " << at;
}

inline void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct ProgramResult {
  int status = -1;     // exit status, or -1 when the program did not exit normally
  std::string output;  // standard output and standard error
};

// Runs `command` with /bin/sh in another process and waits for it.
inline ProgramResult run_program(const std::string& command) {
  ScratchFolder scratch;
  const fs::path log = scratch.path() / "output";
  const std::string shell_command = "{ " + command + "\n} >" + log.native() + " 2>&1";
  const char* argv[] = {"/bin/sh", "-c", shell_command.c_str(), nullptr};
  pid_t pid = 0;
  ProgramResult result;
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    return result;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  auto bytes = read_file(log);
  result.output.assign(bytes.begin(), bytes.end());
  return result;
}

// A program running in the background, for tests that look at it while it waits.
class BackgroundProgram {
 public:
  explicit BackgroundProgram(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      pid_ = -1;
    }
  }
  BackgroundProgram(const BackgroundProgram&) = delete;
  ~BackgroundProgram() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  [[nodiscard]] bool running() {
    if (done_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) finish(status);
    return !done_;
  }

  // Exit status, or -1.
  int wait() {
    if (!done_) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      finish(status);
    }
    return status_;
  }

  // True once the program (the shell runs it with exec when it is a single command) is blocked
  // in read(2): observable in /proc/{pid}/syscall, whose first field is the call's number.
  bool wait_until_blocked_in_read() {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream syscall_file("/proc/" + std::to_string(pid_) + "/syscall");
      std::string number;
      if (syscall_file >> number && number == "0") return true;
      std::this_thread::yield();
    }
    return false;
  }

 private:
  void finish(int status) {
    done_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  pid_t pid_ = -1;
  bool done_ = false;
  int status_ = -1;
};

inline std::string quoted(const fs::path& path) { return "'" + path.native() + "'"; }

// A provider that serves contents by identity and answers as a test tells it.
class FakeProvider : public SyncCallbacks {
 public:
  struct Fetch {
    FetchDataRequest request;
    Ticket ticket;
  };

  // Contents served by identity text.
  void serve(const std::string& identity, Bytes content) {
    std::lock_guard lock(mutex_);
    contents_[identity] = std::move(content);
  }

  // How fetches are answered.
  enum class FetchMode {
    Serve,       // the whole content, in pieces of `piece_size` passed as whole blocks + tail
    FailMidway,  // the first block, then a refusal (network unavailable)
    Refuse,      // a refusal at once
    Hold,        // nothing until release_fetches(); then Serve
    Silent,      // never answers
  };
  std::atomic<FetchMode> fetch_mode{FetchMode::Serve};
  std::atomic<std::size_t> piece_size{1 << 20};
  std::atomic<Status> delete_answer{Status::Success};
  std::atomic<Status> rename_answer{Status::Success};
  std::atomic<Status> dehydrate_answer{Status::Success};
  std::atomic<bool> acknowledges{true};  // false: removals, renames and frees get no answer

  void fetch_data(const FetchDataRequest& request, const Ticket& ticket) override {
    {
      std::unique_lock lock(mutex_);
      fetches_.push_back({request, ticket});
      changed_.notify_all();
      if (fetch_mode == FetchMode::Hold) {
        changed_.wait_for(lock, kPatience, [this] { return released_; });
      }
    }
    switch (fetch_mode.load()) {
      case FetchMode::Silent:
        return;
      case FetchMode::Refuse:
        (void)ticket.transfer_failure(Status::NetworkUnavailable);
        return;
      case FetchMode::FailMidway: {
        Bytes content = content_of(request.identity);
        std::size_t first =
            std::min<std::size_t>(content.size() / kTransferBlock, 1) * kTransferBlock;
        (void)ticket.transfer_data(0, ByteView(content.data(), first));
        (void)ticket.transfer_failure(Status::NetworkUnavailable);
        return;
      }
      default:
        serve_in_pieces(request, ticket);
    }
  }

  void notify_delete(const DeleteRequest& request, const Ticket& ticket) override {
    record(deletes_, request);
    if (acknowledges) (void)ticket.acknowledge(delete_answer);
  }

  void notify_rename(const RenameRequest& request, const Ticket& ticket) override {
    record(renames_, request);
    if (acknowledges) (void)ticket.acknowledge(rename_answer);
  }

  void notify_dehydrate(const CallbackRequest& request, const Ticket& ticket) override {
    record(dehydrates_, request);
    if (acknowledges) (void)ticket.acknowledge(dehydrate_answer);
  }

  void state_changed(const std::vector<fs::path>& paths) override {
    std::lock_guard lock(mutex_);
    state_batches_.push_back(paths);
    changed_.notify_all();
  }

  void release_fetches() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Waits (at most kPatience) until `ready` holds over the recorded calls.
  bool wait_for(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, ready);
  }

  std::size_t fetch_count() {
    std::lock_guard lock(mutex_);
    return fetches_.size();
  }
  std::vector<Fetch> fetches() {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  std::vector<DeleteRequest> deletes() {
    std::lock_guard lock(mutex_);
    return deletes_;
  }
  std::vector<RenameRequest> renames() {
    std::lock_guard lock(mutex_);
    return renames_;
  }
  std::vector<CallbackRequest> dehydrates() {
    std::lock_guard lock(mutex_);
    return dehydrates_;
  }
  std::vector<std::vector<fs::path>> state_batches() {
    std::lock_guard lock(mutex_);
    return state_batches_;
  }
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

  Bytes content_of(const Bytes& identity) {
    std::lock_guard lock(mutex_);
    auto it = contents_.find(std::string(identity.begin(), identity.end()));
    return it == contents_.end() ? Bytes() : it->second;
  }

  // As the provider's writer does: whole blocks as they come, the tail at the end.
  void serve_in_pieces(const FetchDataRequest& request, const Ticket& ticket) {
    Bytes content = content_of(request.identity);
    std::uint64_t offset = 0;
    const std::size_t piece = piece_size;
    for (std::size_t at = 0; at < content.size(); at += piece) {
      std::size_t end = std::min(content.size(), at + piece);
      std::uint64_t ready = end - offset;
      ready -= ready % kTransferBlock;
      if (ready > 0) {
        if (!ticket.transfer_data(offset, ByteView(content.data() + offset, ready))) return;
        offset += ready;
        (void)ticket.report_progress(content.size(), offset);
      }
    }
    if (offset < content.size()) {
      (void)ticket.transfer_data(offset,
                                 ByteView(content.data() + offset, content.size() - offset));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Bytes> contents_;
  std::vector<Fetch> fetches_;
  std::vector<DeleteRequest> deletes_;
  std::vector<RenameRequest> renames_;
  std::vector<CallbackRequest> dehydrates_;
  std::vector<std::vector<fs::path>> state_batches_;
  bool released_ = false;
};

// A registration as the provider makes them, for `account` at `root`.
inline SyncRootRegistration test_registration(const std::string& account, const fs::path& root) {
  SyncRootRegistration r;
  r.id = "Velto-Drive!" + user_security_id() + "!" + account;
  r.path = root;
  r.display_name = "Velto-Drive";
  r.icon = "/opt/velto/velto-drive,0";
  r.version = "0.2.1";
  r.recycle_bin_uri = "https://app.velto-drive.example";
  return r;
}

// Why mounts cannot be tested here, or empty when they can.
inline std::string fuse_unavailable_reason() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse inaccessible (" + std::string(std::strerror(errno)) + ")";
  ::close(fd);
  if (run_program("command -v fusermount3").status != 0) return "fusermount3 introuvable";
  return {};
}

// A registered and connected sync root in a scratch folder, with the layer's data folder
// there too.
class MountedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = fuse_unavailable_reason(); !reason.empty()) {
      GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
    }
    ::setenv("XDG_DATA_HOME", (scratch_.path() / "data").c_str(), 1);
    root_ = scratch_.path() / "root";
    ASSERT_TRUE(register_sync_root(registration()));
    connect();
  }

  void TearDown() override {
    connection_.reset();
    // A failed test may leave a mount behind: never leave it to the next one.
    ::umount2(root_.c_str(), MNT_DETACH);
  }

  SyncRootRegistration registration() const { return test_registration("compte-test", root_); }

  virtual ConnectOptions options() const {
    ConnectOptions o;
    o.no_progress_timeout = std::chrono::seconds(10);
    return o;
  }

  void connect() {
    auto connection = connect_sync_root(root_, provider_, options());
    ASSERT_TRUE(connection) << connection.error().chain_text();
    connection_ = std::move(*connection);
  }

  // A dehydrated file placeholder `name` directly in the root, served with `content`.
  fs::path cloud_file(const std::string& name, const Bytes& content,
                      const std::string& identity = "") {
    const std::string id = identity.empty() ? "id-" + name : identity;
    provider_->serve(id, content);
    auto made = create_placeholder(root_, name, as_bytes(id), false, content.size(), 1'700'000'000);
    EXPECT_TRUE(made) << made.error().chain_text();
    return root_ / name;
  }

  ScratchFolder scratch_;
  fs::path root_;
  std::shared_ptr<FakeProvider> provider_ = std::make_shared<FakeProvider>();
  std::unique_ptr<SyncConnection> connection_;
};

}  // namespace velto::cloudfiles::testing
