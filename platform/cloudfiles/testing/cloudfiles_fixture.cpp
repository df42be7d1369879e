/*
 * Plays both sides of the cloud-files layer for tests: the provider that answers its callbacks,
 * and the outside programs that use the folder. MountedRoot registers a scratch folder, keeps a
 * descriptor of it, then connects with a FakeProvider; cloud_file stores a content there and
 * creates the placeholder whose identity leads back to it. Callbacks are recorded under the
 * provider's mutex and announced on one condition variable, shared by the tests' waits and by held
 * or stepped fetches. Tickets are answered with that mutex released.
 */
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/cloudfiles/guard_program.h"

namespace velto::cloudfiles::testing {

// A xorshift generator, keeping the low byte of each state. The +1 starts seed 0 at state 1, since
// xorshift never leaves zero; its first state is then 270369 and its first byte 33.
Bytes pattern_bytes(std::size_t size, unsigned seed) {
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

Bytes read_file(const fs::path& path) {
  // Opened at the end, so that tellg gives the size. An empty file and an unreadable one both give
  // empty bytes.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

::testing::AssertionResult same_bytes(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  // When one content is the beginning of the other, this stops at the shorter length: 3 for "abc"
  // against "abcd".
  std::size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
  return ::testing::AssertionFailure() << actual.size() << " octets au lieu de " << expected.size()
                                       << ", différents à partir de l'octet " << at;
}

void write_file(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

ProgramResult run_program(const std::string& command) {
  ScratchFolder scratch;
  const fs::path log = scratch.path() / "output";
  // The braces make the redirection cover every command of a list, and the newline ends the last
  // one so that the shell recognises the closing brace.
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
  // When a signal ended the shell itself, status keeps its initial -1.
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  auto bytes = read_file(log);
  result.output.assign(bytes.begin(), bytes.end());
  return result;
}

BackgroundProgram::BackgroundProgram(const std::string& command) {
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  if (::posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    pid_ = -1;
  }
}

BackgroundProgram::~BackgroundProgram() {
  if (pid_ > 0 && !done_) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie until the test program ends.
    wait();
  }
}

bool BackgroundProgram::running() {
  if (done_) return false;
  int status = 0;
  // WNOHANG gives 0 while the program runs. Once it has ended this call reaps it, so finish must
  // keep the status: a later wait() cannot get it from the system again.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) finish(status);
  return !done_;
}

void BackgroundProgram::kill() {
  // A pid of -1 would signal every process this user may signal, and a reaped pid may already
  // belong to another program.
  if (pid_ > 0 && !done_) ::kill(pid_, SIGKILL);
}

int BackgroundProgram::wait() {
  if (!done_) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    finish(status);
  }
  return status_;
}

// 0 is the number of read on x86-64.
bool BackgroundProgram::wait_until_blocked_in_read() { return wait_until_blocked_in(0); }

// Polls, since the kernel announces no such change. While the program is not blocked the file's
// first word is "running", which matches no number. Without exec by the shell, pid_ would be the
// shell, blocked waiting for its child.
bool BackgroundProgram::wait_until_blocked_in(long number) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  const std::string wanted = std::to_string(number);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream syscall_file("/proc/" + std::to_string(pid_) + "/syscall");
    std::string current;
    if (syscall_file >> current && current == wanted) return true;
    std::this_thread::yield();
  }
  return false;
}

void BackgroundProgram::finish(int status) {
  done_ = true;
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string quoted(const fs::path& path) { return "'" + path.native() + "'"; }

// Replaces what this identity served before. A fetch that is already sending works on its own copy
// and keeps the old bytes.
void FakeProvider::serve(const std::string& identity, Bytes content) {
  std::lock_guard lock(mutex_);
  contents_[identity] = std::move(content);
}

void FakeProvider::fetch_data(const FetchDataRequest& request, const Ticket& ticket) {
  {
    std::unique_lock lock(mutex_);
    // Recorded before any hold, so a test can wait for the fetch to arrive and only then release
    // it.
    fetches_.push_back({request, ticket});
    changed_.notify_all();
    if (fetch_mode == FetchMode::Hold || fetch_mode == FetchMode::HoldThenRefuse) {
      // The result is ignored: after kPatience without a release, the fetch goes on as if
      // released.
      changed_.wait_for(lock, kPatience, [this] { return released_; });
    }
  }
  // The mode is read again after the hold, so a test may change the answer of a held fetch. Hold
  // itself ends in the default case and serves.
  switch (fetch_mode.load()) {
    case FetchMode::Silent:
      return;
    case FetchMode::Refuse:
    case FetchMode::HoldThenRefuse:
      (void)ticket.transfer_failure(Status::NetworkUnavailable);
      return;
    case FetchMode::FailMidway:
    case FetchMode::StallMidway: {
      Bytes content = content_of(request.identity);
      // Half the size, rounded down to whole blocks: a content of five blocks gives two, and one
      // under two blocks gives none.
      const std::size_t half = content.size() / 2 / kTransferBlock * kTransferBlock;
      (void)ticket.transfer_data(0, ByteView(content.data(), half));
      if (fetch_mode == FetchMode::FailMidway) {
        (void)ticket.transfer_failure(Status::NetworkUnavailable);
      }
      return;
    }
    case FetchMode::Stepped:
      serve_stepped(request, ticket);
      return;
    case FetchMode::ServeThenHold: {
      // The whole content is handed over first; only the return from the callback is held back.
      serve_in_pieces(request, ticket);
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, kPatience, [this] { return released_; });
      return;
    }
    default:
      serve_in_pieces(request, ticket);
  }
}

void FakeProvider::notify_delete(const DeleteRequest& request, const Ticket& ticket) {
  record(deletes_, request);
  // The request is already recorded here, so a test can also see one that it leaves unanswered.
  if (acknowledges) (void)ticket.acknowledge(delete_answer);
}

void FakeProvider::answer_renames_of(const fs::path& path, Status answer) {
  std::lock_guard lock(mutex_);
  rename_answers_[path] = answer;
}

void FakeProvider::notify_rename(const RenameRequest& request, const Ticket& ticket) {
  record(renames_, request);
  Status answer = rename_answer;
  {
    std::lock_guard lock(mutex_);
    // An answer set for exactly this request path wins over rename_answer. It is copied under the
    // lock and sent after it.
    if (auto it = rename_answers_.find(request.path); it != rename_answers_.end()) {
      answer = it->second;
    }
  }
  if (acknowledges) (void)ticket.acknowledge(answer);
}

void FakeProvider::notify_dehydrate(const CallbackRequest& request, const Ticket& ticket) {
  record(dehydrates_, request);
  if (acknowledges) (void)ticket.acknowledge(dehydrate_answer);
}

void FakeProvider::state_changed(const std::vector<fs::path>& paths) {
  std::lock_guard lock(mutex_);
  // Each call stays one batch, in order of arrival, so tests can check how changes were grouped.
  state_batches_.push_back(paths);
  changed_.notify_all();
}

void FakeProvider::release_fetches() {
  std::lock_guard lock(mutex_);
  // Never set back to false: later held fetches of this provider do not wait at all.
  released_ = true;
  changed_.notify_all();
}

void FakeProvider::allow_pieces(std::size_t count) {
  std::lock_guard lock(mutex_);
  // Allowances add up and may come before the fetch starts: 2, then 1, lets three pieces go.
  pieces_allowed_ += count;
  changed_.notify_all();
}

void FakeProvider::refuse_next_piece() {
  std::lock_guard lock(mutex_);
  refuse_next_piece_ = true;
  changed_.notify_all();
}

bool FakeProvider::wait_for_pieces(std::size_t count) {
  // pieces_sent_ counts over all stepped fetches and is never reset, so a second fetch continues
  // the first one's count.
  return wait_for([&] { return pieces_sent_ >= count; });
}

std::size_t FakeProvider::pieces_sent() {
  std::lock_guard lock(mutex_);
  return pieces_sent_;
}

bool FakeProvider::wait_for(const std::function<bool()>& ready,
                            std::chrono::milliseconds patience) {
  std::unique_lock lock(mutex_);
  // The predicate runs with mutex_ held. It must use the unlocked accessors: fetch_count() and its
  // like would lock the same mutex again.
  return changed_.wait_for(lock, patience, ready);
}

std::size_t FakeProvider::fetch_count() {
  std::lock_guard lock(mutex_);
  return fetches_.size();
}

std::vector<FakeProvider::Fetch> FakeProvider::fetches() {
  std::lock_guard lock(mutex_);
  return fetches_;
}

std::vector<DeleteRequest> FakeProvider::deletes() {
  std::lock_guard lock(mutex_);
  return deletes_;
}

std::vector<RenameRequest> FakeProvider::renames() {
  std::lock_guard lock(mutex_);
  return renames_;
}

std::vector<CallbackRequest> FakeProvider::dehydrates() {
  std::lock_guard lock(mutex_);
  return dehydrates_;
}

std::vector<std::vector<fs::path>> FakeProvider::state_batches() {
  std::lock_guard lock(mutex_);
  return state_batches_;
}

Bytes FakeProvider::content_of(const Bytes& identity) {
  std::lock_guard lock(mutex_);
  auto it = contents_.find(std::string(identity.begin(), identity.end()));
  // An unknown identity gives an empty content, for which the serving loops transfer nothing.
  return it == contents_.end() ? Bytes() : it->second;
}

// Serves from offset 0 whatever range was requested. `at` counts the bytes that have come in,
// `offset` those passed on. With pieces of 1.5 blocks and a content of 3.25, it passes 1 block,
// then 2, then the tail of 0.25.
void FakeProvider::serve_in_pieces(const FetchDataRequest& request, const Ticket& ticket) {
  Bytes content = content_of(request.identity);
  std::uint64_t offset = 0;
  // Read once, so that a change by the test cannot alter the step midway. It must be above zero
  // for the loop to advance.
  const std::size_t piece = piece_size;
  for (std::size_t at = 0; at < content.size(); at += piece) {
    std::size_t end = std::min(content.size(), at + piece);
    std::uint64_t ready = end - offset;
    ready -= ready % kTransferBlock;
    if (ready > 0) {
      // A refused transfer ends the fetch; nothing more is sent on this ticket.
      if (!ticket.transfer_data(offset, ByteView(content.data() + offset, ready))) return;
      offset += ready;
      (void)ticket.report_progress(content.size(), offset);
    }
  }
  // Also the only transfer for a content smaller than one block.
  if (offset < content.size()) {
    (void)ticket.transfer_data(offset, ByteView(content.data() + offset, content.size() - offset));
  }
}

// Pieces go out as cut, without regrouping into blocks, hence the multiple of 4,096 asked of
// piece_size. A content of 10,000 bytes in pieces of 4,096 goes as 4,096, 4,096 and 1,808.
void FakeProvider::serve_stepped(const FetchDataRequest& request, const Ticket& ticket) {
  const Bytes content = content_of(request.identity);
  const std::size_t piece = piece_size;
  for (std::size_t at = 0; at < content.size(); at += piece) {
    {
      std::unique_lock lock(mutex_);
      // Each piece has its own wait. When it runs out, the fetch returns without an answer.
      if (!changed_.wait_for(lock, kPatience,
                             [this] { return refuse_next_piece_ || pieces_allowed_ > 0; })) {
        return;
      }
      // A refusal goes before any allowance left, is used up once and ends the fetch; the unused
      // allowances stay for the next one.
      if (refuse_next_piece_) {
        refuse_next_piece_ = false;
        lock.unlock();
        (void)ticket.transfer_failure(Status::NetworkUnavailable);
        return;
      }
      --pieces_allowed_;
    }
    const std::size_t length = std::min(piece, content.size() - at);
    const bool sent = ticket.transfer_data(at, ByteView(content.data() + at, length)).has_value();
    if (sent) (void)ticket.report_progress(content.size(), at + length);
    if (!sent) return;
    std::lock_guard lock(mutex_);
    // Counted only after the transfer has succeeded and progress was reported, which is what
    // wait_for_pieces relies on.
    ++pieces_sent_;
    changed_.notify_all();
  }
}

SyncRootRegistration test_registration(const std::string& account, const fs::path& root) {
  SyncRootRegistration r;
  // The middle part is "S-1-22-1-1000" for uid 1000, so the same account gets a different identity
  // for each user.
  r.id = "Velto-Drive!" + user_security_id() + "!" + account;
  r.path = root;
  r.display_name = "Velto-Drive";
  r.icon = "/opt/velto/velto-drive,0";
  r.version = "0.2.1";
  r.recycle_bin_uri = "https://app.velto-drive.example";
  return r;
}

std::string fuse_unavailable_reason() {
  // Opening for reading and writing checks the permission as well as the presence of the device.
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return "/dev/fuse inaccessible (" + std::string(std::strerror(errno)) + ")";
  ::close(fd);
  if (run_program("command -v fusermount3").status != 0) return "fusermount3 introuvable";
  return {};
}

// Changes the environment of the whole process, which programs started later inherit. It must come
// before registration, whose record goes into this folder.
void use_data_folder(const fs::path& folder) { ::setenv("XDG_DATA_HOME", folder.c_str(), 1); }

// MNT_DETACH takes the mount out of the tree even while files in it are open. The result is
// ignored, since usually nothing is mounted any more.
void detach_mount(const fs::path& root) { ::umount2(root.c_str(), MNT_DETACH); }

std::string command_line_of(const fs::path& process) {
  // Read with read(2): a stream's read of a process that ended meanwhile throws (ESRCH).
  UniqueFd file(::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// The zero bytes on both sides of the wanted text make it match whole arguments: a guard of
// "/a/root2" is not taken for one of "/a/root".
std::vector<pid_t> guards_of(const fs::path& root) {
  // As the connection gives them: the program, then "--root" and the root.
  const std::string wanted = std::string(1, '\0') + "--root" + '\0' + root.native() + '\0';
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().native();
    // Only the entries of processes have names made of digits alone; this also lets stol read the
    // name below.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = command_line_of(entry.path());
    const std::string program = text.substr(0, text.find('\0'));
    if (fs::path(program).filename() == kGuardProgramName &&
        text.find(wanted) != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

bool wait_for_guards_to_end(const fs::path& root, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!guards_of(root).empty()) {
    // Checked after a look at the guards, so even a patience of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The order matters: the data folder is set before the registration writes there, registration
// creates the missing root, and the descriptor is taken before connecting, after which the path
// leads to the mount.
void MountedRoot::SetUp() {
  if (auto reason = fuse_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
  }
  use_data_folder(data_folder());
  root_ = scratch_.path() / "root";
  ASSERT_TRUE(register_sync_root(registration()));
  under_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(under_) << root_;
  connect();
}

// Runs after a skipped or failed SetUp too, when connection_ may be null. The connection is
// released first; the detach only catches what is left.
void MountedRoot::TearDown() {
  connection_.reset();
  detach_mount(root_);
}

ConnectOptions MountedRoot::options() const {
  ConnectOptions o;
  // Shorter than kPatience, so a stalled fetch can time out in the layer before a test's own wait
  // gives up.
  o.no_progress_timeout = std::chrono::seconds(10);
  return o;
}

void MountedRoot::connect() {
  auto connection = connect_sync_root(root_, provider_, options());
  ASSERT_TRUE(connection) << connection.error().chain_text();
  connection_ = std::move(*connection);
}

fs::path MountedRoot::backing(const fs::path& rel) const {
  // The link leads to the folder held by the descriptor, not through the mounted path. It works
  // only in this process and while under_ is open; `rel` must be relative, as an absolute path
  // would replace the prefix.
  return fs::path(fmt::format("/proc/self/fd/{}", under_.get())) / rel;
}

fs::path MountedRoot::cloud_file(const std::string& name, const Bytes& content,
                                 const std::string& identity) {
  const std::string id = identity.empty() ? "id-" + name : identity;
  // Served before the placeholder exists, so no fetch can find the identity without its content.
  provider_->serve(id, content);
  auto made = create_placeholder(root_, name, as_bytes(id), false, content.size(), 1'700'000'000);
  EXPECT_TRUE(made) << made.error().chain_text();
  return root_ / name;
}

std::optional<pid_t> start_traced_self(const std::string& filter,
                                       const std::vector<std::string>& environment,
                                       const fs::path& output) {
  const std::string self = fs::read_symlink("/proc/self/exe");
  const pid_t child = ::fork();
  if (child == 0) {
    const int log = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
    }
    // putenv keeps the pointer, not a copy; the strings live in the child's memory until exec,
    // which copies the environment.
    for (const auto& entry : environment) ::putenv(const_cast<char*>(entry.c_str()));
    // Makes the parent the tracer, so the exec below stops the child with SIGTRAP.
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(126);
    const std::string option = "--gtest_filter=" + filter;
    ::execl(self.c_str(), self.c_str(), option.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (child < 0) return std::nullopt;
  int status = 0;
  // Expects that stop at exec. A child that exited instead, with 126 (no tracing) or 127 (no
  // exec), gives none.
  if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return std::nullopt;
  // TRACESYSGOOD marks system call stops apart from ordinary SIGTRAPs, TRACECLONE attaches new
  // threads, and EXITKILL ends the child with its tracer.
  if (::ptrace(PTRACE_SETOPTIONS, child, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL) != 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return std::nullopt;
  }
  ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
  // The child is running again: the caller must wait for its next stop, and from this same thread,
  // since ptrace ties a traced process to one tracer thread.
  return child;
}

}  // namespace velto::cloudfiles::testing
