/*
 * Runs sync clients as separate processes against a service started for the test, and checks that
 * their folders and the server end up with the same tree. A Runner spawns one client, writes
 * commands to its standard input, and has a thread gather its output into a line list guarded by a
 * mutex. Waits start at an index into that list, so a caller notes the line count before it
 * triggers something. RemoteSide changes and reads the server directly, resolving paths from a
 * fresh listing. EndToEnd starts the service, then the remote side, then the first client, and
 * takes convergence as reached once the same agreement is seen twice in a row.
 */
#include "e2e_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "drive-core/api/api_client.h"
#include "drive-core/drive/download.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/remote_tree.h"
#include "drive-core/drive/session.h"
#include "drive-core/drive/upload.h"
#include "drive-core/sqlite/connection.h"
#include "drive-fs/upload_snapshot.h"

extern char** environ;

namespace velto::sync::e2e {

namespace {

using namespace std::chrono_literals;
using cloudfiles::testing::quoted;
using cloudfiles::testing::run_program;

// Lines kept for a failure message are cut to this length.
constexpr std::size_t kShownLine = 300;

// The blanks at both ends count: a name already shortened to " (conflit)" no longer holds this
// mark, so shortening it again changes nothing.
constexpr std::string_view kConflictMark = " (conflit ";

// True while something is mounted exactly at `path`.
bool is_mounted(const fs::path& path) {
  // The fifth field of a mountinfo line is the mount point. If the file cannot be opened no line
  // is read, and the answer is false.
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, point;
    fields >> id >> parent >> device >> root >> point;
    std::string decoded;  // blanks, tabs, line feeds and backslashes come as octal escapes
    for (std::size_t i = 0; i < point.size(); ++i) {
      // A blank is written as \040: the three digits, read in base 8, give 32. The bound makes
      // sure three characters follow the backslash; the loop's own increment then steps over the
      // last of them.
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    // The texts are compared as they stand, so a trailing slash or a symbolic link in `path`
    // prevents a match.
    if (decoded == path.native()) return true;
  }
  return false;
}

// The limit counts bytes: a text of exactly 300 is returned whole, one of 301 is cut and marked
// with an ellipsis.
std::string shown(std::string_view text) {
  if (text.size() <= kShownLine) return std::string(text);
  return std::string(text.substr(0, kShownLine)) + "…";
}

// An empty parent stands for the root, so a path never gets a leading slash from it. Local and
// remote trees both use this relative form, which lets their keys be compared.
std::string join(std::string_view parent, std::string_view name) {
  return parent.empty() ? std::string(name) : std::string(parent) + "/" + std::string(name);
}

// Shortens the conflict details in every component, folders included: "a (conflit x)/b" becomes "a
// (conflit)/b".
std::string normal_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  // With `<=` the last component is handled too: its `end` is the path's size, and `start` then
  // moves one past it, which ends the loop.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out = join(out, without_conflict_details(path.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

// Adds `path` to `tree`; fails when the name is taken already.
Result<void> add_entry(Tree& tree, std::string path, std::string value,
                       ConflictNames names = ConflictNames::Shortened) {
  // Shortened names can bring two different files to one key, as with two conflict copies of the
  // same file. That is reported as an error and neither is dropped silently; a scenario that
  // expects several copies has to ask for Kept.
  std::string key = names == ConflictNames::Kept ? std::move(path) : normal_path(path);
  if (!tree.emplace(key, std::move(value)).second) {
    return std::unexpected(Error("deux éléments pour " + key));
  }
  return {};
}

std::string read_whole(const fs::path& path, bool& ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  // Inserting an empty buffer sets the fail bit on `bytes`, not on `in`, so an empty file still
  // counts as read. A file that could not be opened has the fail bit on `in` and neither good()
  // nor eof(), so `ok` becomes false.
  bytes << in.rdbuf();
  ok = !in.bad() && (in.good() || in.eof());
  return bytes.str();
}

// The lines' differences, for a failure message.
std::string difference(const Tree& local, const Tree& remote) {
  std::ostringstream out;
  // The first pass reports paths that are missing on the server or differ there; the second adds
  // only those unknown locally, so no path is listed twice.
  for (const auto& [path, value] : local) {
    auto other = remote.find(path);
    if (other == remote.end()) {
      out << "\n  ici seulement : " << path << " = " << shown(value);
    } else if (other->second != value) {
      out << "\n  différent : " << path << " = " << shown(value) << " ici, " << shown(other->second)
          << " sur le serveur";
    }
  }
  for (const auto& [path, value] : remote) {
    if (!local.contains(path)) out << "\n  serveur seulement : " << path << " = " << shown(value);
  }
  return out.str();
}

}  // namespace

// Drops what stands between the mark and the next closing parenthesis: "notes (conflit abc).txt"
// becomes "notes (conflit).txt". Only the first mark is treated, and a name without a mark, or
// without a parenthesis after it, comes back unchanged.
std::string without_conflict_details(std::string_view name) {
  const std::size_t mark = name.find(kConflictMark);
  if (mark == std::string_view::npos) return std::string(name);
  const std::size_t close = name.find(')', mark);
  if (close == std::string_view::npos) return std::string(name);
  return std::string(name.substr(0, mark)) + " (conflit)" + std::string(name.substr(close + 1));
}

Result<Tree> local_tree(const fs::path& root) { return local_tree(root, ConflictNames::Shortened); }

// Maps each path under `root` to kFolder, to the file's whole content, or to a marker in angle
// brackets. An unreadable file becomes a marker and the walk goes on, so the comparison with the
// server fails on that path and shows why.
Result<Tree> local_tree(const fs::path& root, ConflictNames names) {
  Tree tree;
  std::error_code error;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, error);
  // A failed increment also ends the loop, so `error` is looked at again afterwards; without that,
  // a walk cut short would pass for a complete tree.
  for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const fs::path& path = it->path();
    const std::string relative = path.lexically_relative(root).generic_string();
    // The link itself is examined, not its target, so a symbolic link takes the last branch below
    // even when it points to a regular file.
    const auto status = it->symlink_status(error);
    if (error) break;
    std::string value;
    if (fs::is_directory(status)) {
      value = kFolder;
    } else if (fs::is_regular_file(status)) {
      // The size announced by the file system is compared with the bytes really read. An announced
      // 10 with 4 bytes read gives "<taille 10, 4 lus>".
      const std::uintmax_t size = fs::file_size(path, error);
      if (error) break;
      bool ok = false;
      value = read_whole(path, ok);
      if (!ok) {
        value = "<illisible>";
      } else if (value.size() != size) {
        value = "<taille " + std::to_string(size) + ", " + std::to_string(value.size()) + " lus>";
      }
    } else {
      value = "<ni fichier ni dossier>";
    }
    VELTO_TRY(add_entry(tree, relative, std::move(value), names));
  }
  if (error)
    return std::unexpected(Error("Parcours de " + root.native() + " : " + error.message()));
  return tree;
}

// `ready` is called at least once, even with a zero timeout, and may have side effects, as
// Runner::running() does. The timeout is checked only between calls, so a slow `ready` can make
// the wait longer.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// --- Runner ---

Runner::Runner(std::string name, std::string server, ClientFolders folders)
    : name_(std::move(name)),
      server_(std::move(server)),
      folders_(std::move(folders)),
      root_(folders_.root) {}

// Asks for a normal end first and kills only if that takes too long. The reader must be joined in
// either case: destroying a std::thread that is still joinable terminates the whole test program.
Runner::~Runner() {
  if (pid_ > 0 && running()) {
    ::kill(pid_, SIGTERM);
    if (!wait_until([&] { return !running(); })) kill9();
  }
  finish_reader();
  cloudfiles::testing::detach_mount(root_);
}

::testing::AssertionResult Runner::start() {
  if (running()) return ::testing::AssertionFailure() << name_ << " tourne déjà";
  // Assigning a new thread to a `reader_` that is still joinable would terminate the program, so
  // the last run's reader is joined first.
  finish_reader();
  int fds[2];
  // Close-on-exec keeps these descriptors out of every spawned program. The client receives only
  // the copies made by dup2 below, which do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe2";
  int input[2];
  if (::pipe2(input, O_CLOEXEC) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return ::testing::AssertionFailure() << "pipe2";
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output and input are redirected; what the client writes to standard error goes
  // where the test's own goes and does not appear in the transcript.
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);

  const std::vector<std::string> args = {VELTO_SYNC_RUNNER,
                                         "--server",
                                         server_,
                                         "--user",
                                         std::string(kUser),
                                         "--password",
                                         std::string(kPassword),
                                         "--root",
                                         folders_.root.native(),
                                         "--db",
                                         folders_.db.native(),
                                         "--temp",
                                         folders_.temp.native(),
                                         "--quiet-ms",
                                         "200",
                                         "--poll-ms",
                                         "1000"};
  // The two variables are set here and their inherited values skipped in the loop below, so the
  // client sees exactly one of each and keeps its data apart from the user's and from other
  // clients'.
  std::vector<std::string> env = {"XDG_DATA_HOME=" + folders_.data.native(),
                                  "TMPDIR=" + folders_.temp.native()};
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    if (!entry.starts_with("XDG_DATA_HOME=") && !entry.starts_with("TMPDIR=")) {
      env.emplace_back(entry);
    }
  }
  // These arrays point into the strings of `args` and `env`, which must stay alive and unchanged
  // until the spawn. Both arrays have to end with a null pointer.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // posix_spawn does not search PATH, so the first argument must be a path to the program. It
  // returns the error number itself and is not checked through errno.
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The parent gives up its copies of the client's ends whether or not the spawn worked. A write
  // end kept open here would stop the reader from seeing the end of the output when the client
  // closes its own.
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  ::close(input[0]);
  if (commands_ >= 0) ::close(commands_);
  commands_ = input[1];
  if (spawned != 0) {
    ::close(fds[0]);
    // After a failed spawn the content of `pid_` is not to be relied on. A negative value makes
    // running() false, and the `pid_ > 0` checks keep it away from kill(), where -1 would address
    // every process the user may signal.
    pid_ = -1;
    return ::testing::AssertionFailure() << "posix_spawn " << argv[0] << " : " << spawned;
  }
  // Must be reset before the reader starts: read_output() takes a set flag as leave to quit as
  // soon as the pipe is empty.
  reaped_ = false;
  std::size_t from = 0;
  {
    // Lines of earlier runs stay in the list, so the search starts after them; otherwise an old
    // "prêt" would count for this run. A stale `output_closed_` would make the waits return at
    // once.
    std::lock_guard lock(mutex_);
    output_closed_ = false;
    from = lines_.size();
  }
  reader_ = std::thread(&Runner::read_output, this, fds[0]);

  // A runner that dies before saying anything (a sanitizer's report) is noticed too.
  std::optional<std::size_t> at;
  wait_until([&] {
    // The wait is cut into slices of 100 ms so that running() is asked in between.
    at = wait_for_line(
        [](std::string_view line) { return line == "prêt" || line.starts_with("échec"); }, from,
        100ms);
    return at || !running();
  });
  // A line starting with "échec" ends the wait too, hence the check of the text. A client that is
  // merely slow is left running here and is ended by the destructor.
  if (!at || lines()[*at] != "prêt") {
    return ::testing::AssertionFailure() << name_ << " n'a pas démarré :\n" << transcript();
  }
  // The client reports the root it uses, which then replaces the requested one for every later
  // access. Lines of all runs are scanned, and the last report wins.
  for (const auto& line : lines()) {
    if (line.starts_with("racine ")) root_ = line.substr(7);
  }
  return ::testing::AssertionSuccess();
}

void Runner::kill9() {
  if (pid_ <= 0 || !running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  // waitpid is called directly, so that reap(), which joins the reader and waits for the unmount,
  // runs only once the process has really ended.
  const bool ended = wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, 3s);
  if (!ended) {
    // A client killed in the middle of a request to its own mount (or while it holds a file
    // open for writing through it, whose close asks for a flush) cannot finish its exit: the
    // kernel waits for an answer from the mount's server, the dead client itself. Aborting the
    // mount's connection, as an administrator's forced unmount does, lets it end.
    ++forced_unmounts_;
    std::cout << "[   NOTE   ] " << name_
              << " tué ne finit pas de sortir (un fichier ouvert à travers son propre montage) : "
                 "démontage forcé\n";
    ::umount2(root_.c_str(), MNT_FORCE);
    // No time limit here: the process was already sent SIGKILL, and the forced unmount has removed
    // what held it back. Only an interrupted call is repeated.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  reap(status);
  // The folder as the user finds it after the kill: once the client's guard made its cloud-only
  // files links.
  if (!cloudfiles::testing::wait_for_guards_to_end(root_)) {
    ADD_FAILURE() << name_ << " : le gardien tourne encore après la mort du client";
  }
}

::testing::AssertionResult Runner::stop() {
  if (pid_ <= 0 || !running()) return ::testing::AssertionFailure() << name_ << " ne tourne pas";
  ::kill(pid_, SIGTERM);
  int status = -1;
  // Collects the process itself because running() throws the exit status away, and that status is
  // judged below. Once reaped, the process can't be waited for again, hence the first test.
  const bool ended = wait_until([&] {
    if (reaped_) return true;
    int s = 0;
    if (::waitpid(pid_, &s, WNOHANG) != pid_) return false;
    status = s;
    reap(s);
    return true;
  });
  if (!ended) {
    kill9();
    return ::testing::AssertionFailure() << name_ << " ne s'est pas arrêté :\n" << transcript();
  }
  // The client has to handle SIGTERM and exit with 0; being ended by the signal itself counts as a
  // failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure()
           << name_ << " s'est arrêté avec le statut " << status << " :\n"
           << transcript();
  }
  // A clean stop ends the guard before the client ends.
  if (const auto guards = cloudfiles::testing::guards_of(root_); !guards.empty()) {
    return ::testing::AssertionFailure() << name_ << " arrêté laisse son gardien " << guards[0];
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult Runner::command(std::string_view line) {
  if (!running() || commands_ < 0)
    return ::testing::AssertionFailure() << name_ << " ne tourne pas";
  // Noted before the command is sent, so a fast answer is not missed and the answer to an earlier
  // identical command is not taken for this one.
  const std::size_t from = line_count();
  const std::string text = std::string(line) + "\n";
  // A process that died meanwhile must not end the test with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  // A pipe may take only part of the text, so writing goes on from where it stopped.
  std::size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n = ::write(commands_, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return ::testing::AssertionFailure() << name_ << " : commande non transmise";
    sent += static_cast<std::size_t>(n);
  }
  // The client repeats the command in its answer, and the whole line must match. `line` must
  // therefore hold no line feed: output is split at line feeds, so no answer could match it.
  const std::string done = "fait " + std::string(line);
  const std::string refused = "refusé " + std::string(line);
  auto at =
      wait_for_line([&](std::string_view said) { return said == done || said == refused; }, from);
  if (!at) return ::testing::AssertionFailure() << name_ << " n'a pas répondu à " << line;
  if (lines()[*at] != done) return ::testing::AssertionFailure() << name_ << " : " << lines()[*at];
  return ::testing::AssertionSuccess();
}

// More than a query: when the process has ended, this collects it and calls reap(), which joins
// the reader and may wait several seconds for the unmount. Later calls answer from `reaped_`
// without asking the kernel.
bool Runner::running() {
  if (pid_ <= 0 || reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    reap(status);
    return false;
  }
  return true;
}

void Runner::reap(int) {
  // Set before the reader is joined, since it is what lets read_output() leave while another
  // process still holds the pipe's write end; in the other order the join could hang.
  reaped_ = true;
  if (commands_ >= 0) {
    ::close(commands_);
    commands_ = -1;
  }
  finish_reader();
  // The layer's helper unmounts the root once the process is gone; a new run must not mount
  // the root before that, or the helper would take the new mount away.
  if (!wait_until([&] { return !is_mounted(root_); }, 5s)) {
    cloudfiles::testing::detach_mount(root_);
  }
}

// Can be called again at no cost. While the client still runs and keeps its output open, the join
// would block.
void Runner::finish_reader() {
  if (reader_.joinable()) reader_.join();
}

// Body of the reader thread. It owns `fd` and closes it, splits the bytes into lines, and wakes
// the waiters.
void Runner::read_output(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    // The layer's unmount helper may hold the write end after the runner is gone: once the
    // runner was reaped, what is left is read and the pipe left.
    pollfd entry{.fd = fd, .events = POLLIN, .revents = 0};
    // While the client lives, the poll wakes every 50 ms to look at `reaped_`. Afterwards it
    // doesn't wait: it takes what is already in the pipe and leaves once nothing is ready.
    const int ready = ::poll(&entry, 1, reaped_ ? 0 : 50);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      if (reaped_) break;
      continue;
    }
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t end = 0;
    std::vector<std::string> complete;
    // A read may end in the middle of a line: from "ab\ncd", "ab" is passed on and "cd" waits in
    // `pending` for the next bytes.
    while ((end = pending.find('\n')) != std::string::npos) {
      complete.push_back(pending.substr(0, end));
      pending.erase(0, end + 1);
    }
    if (!complete.empty()) {
      std::lock_guard lock(mutex_);
      for (auto& line : complete) lines_.push_back(std::move(line));
      grown_.notify_all();
    }
  }
  ::close(fd);
  // A last line without a line feed is kept. It is added under the same lock as the closed flag,
  // so a waiter that sees the output closed has also seen that line.
  std::lock_guard lock(mutex_);
  if (!pending.empty()) lines_.push_back(pending);
  output_closed_ = true;
  grown_.notify_all();
}

// Returns a copy, so the caller can use it while the reader adds more. Lines are only appended, so
// an index found by wait_for_line() stays valid in a later copy.
std::vector<std::string> Runner::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t Runner::line_count() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

// Returns the line's index in the whole list, or nothing on timeout or once the output has closed
// without a match. A line already there is found without waiting. `match` runs with the mutex
// held, so it must not call lines() or another method that locks it.
std::optional<std::size_t> Runner::wait_for_line(const std::function<bool(std::string_view)>& match,
                                                 std::size_t from,
                                                 std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> found;
  grown_.wait_for(lock, timeout, [&] {
    for (std::size_t i = from; i < lines_.size(); ++i) {
      if (match(lines_[i])) {
        found = i;
        return true;
      }
    }
    // Lines already examined are skipped at the next wake-up, so `match` sees each line at most
    // once.
    from = std::max(from, lines_.size());
    return output_closed_;
  });
  return found;
}

std::optional<std::size_t> Runner::wait_for_line(std::string_view prefix, std::size_t from,
                                                 std::chrono::milliseconds timeout) {
  return wait_for_line([prefix](std::string_view line) { return line.starts_with(prefix); }, from,
                       timeout);
}

// The last status from `from` on decides: a different status after "statut UpToDate" turns the
// answer back to false, and no status at all gives false.
bool Runner::up_to_date_since(std::size_t from) const {
  std::lock_guard lock(mutex_);
  bool seen = false;
  for (std::size_t i = from; i < lines_.size(); ++i) {
    if (!lines_[i].starts_with("statut ")) continue;
    seen = lines_[i] == "statut UpToDate";
  }
  return seen;
}

// Reads the client's own database, read-only, waiting up to two seconds for a lock. An absent
// database or a failed read gives no value, which is not the same as zero: disagreement() accepts
// only a real zero.
std::optional<long> Runner::pending_deletions() const {
  if (!fs::exists(folders_.db)) return std::nullopt;
  auto connection = sqlite::Connection::open(
      folders_.db, {.flags = SQLITE_OPEN_READONLY, .busy_timeout = std::chrono::seconds(2)});
  if (!connection) return std::nullopt;
  auto statement = connection->prepare("SELECT count(*) FROM pending");
  if (!statement) return std::nullopt;
  auto stepped = statement->step();
  if (!stepped || !*stepped) return std::nullopt;
  auto count = statement->row().integer(0);
  if (!count) return std::nullopt;
  return static_cast<long>(*count);
}

// Counts the snapshot files found at any depth under the client's temporary folder. disagreement()
// expects none to be left once the client is up to date.
std::size_t Runner::upload_copies() const {
  std::size_t copies = 0;
  std::error_code error;
  for (fs::recursive_directory_iterator it(folders_.temp, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().native().starts_with(kSnapshotPrefix)) ++copies;
  }
  return copies;
}

// `last` counts runs of equal lines, not lines, so a long idle period doesn't push the useful
// lines out.
std::string Runner::transcript(std::size_t last) const {
  std::lock_guard lock(mutex_);
  // Runs of one repeated line (a status at every poll) are shown once, with their count.
  struct Run {
    std::size_t first;
    std::size_t count;
  };
  std::vector<Run> runs;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    if (!runs.empty() && lines_[runs.back().first] == lines_[i]) {
      ++runs.back().count;
    } else {
      runs.push_back({i, 1});
    }
  }
  std::ostringstream out;
  // With 12 runs and `last` 5 the output starts at run 7. The comparison comes first because the
  // unsigned subtraction would wrap if there were fewer runs than `last`. The number printed is
  // the index of the run's first line.
  for (std::size_t r = runs.size() > last ? runs.size() - last : 0; r < runs.size(); ++r) {
    out << "  [" << name_ << " " << runs[r].first << "] " << shown(lines_[runs[r].first]);
    if (runs[r].count > 1) out << " (×" << runs[r].count << ")";
    out << "\n";
  }
  return out.str();
}

// --- RemoteSide ---

namespace {

// One listing of the server, indexed both ways. The root appears in `folder_paths` with an empty
// path but has no entry in `items`.
struct Listed {
  std::map<std::string, RemoteSide::Item> items;  // by path
  drive::RemoteTree tree;
  std::map<std::string, std::string> folder_paths;  // id → path
};

Result<Listed> list_remote(const drive::Drive& drive) {
  Listed listed;
  listed.tree = VELTO_TRY(drive::list_tree(drive));
  for (const auto& folder : listed.tree.folders) {
    if (!folder.parent_id) {
      listed.folder_paths[folder.id] = "";
      continue;
    }
    // The parent's path must already be known, so parents have to come before their children in
    // the list: operator[] gives an empty path for an id not yet seen, which would place the
    // folder at the root.
    const std::string path = join(listed.folder_paths[*folder.parent_id], folder.name);
    listed.folder_paths[folder.id] = path;
    listed.items[path] = {folder.id, true, *folder.parent_id};
  }
  for (const auto& file : listed.tree.files) {
    listed.items[join(listed.folder_paths[file.folder_id], file.name)] = {file.id, false,
                                                                          file.folder_id};
  }
  return listed;
}

// "a/b/c" gives "a/b" and "c"; "c" alone gives an empty parent, which folder_id_of() turns into
// the root's id.
std::pair<std::string, std::string> split(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

// The empty path is answered from the drive, as the listing has no item for the root. A missing
// folder, or a file at that path, records a test failure and gives an empty id; the caller goes
// on.
std::string folder_id_of(const drive::Drive& drive, const Listed& listed, std::string_view path) {
  if (path.empty()) return drive.root_folder_id();
  auto found = listed.items.find(std::string(path));
  if (found == listed.items.end() || !found->second.folder) {
    ADD_FAILURE() << "dossier distant introuvable : " << path;
    return "";
  }
  return found->second.id;
}

}  // namespace

// Three outcomes to tell apart: an error when the listing fails, an empty optional when nothing
// has this path, and the item. The root is given an empty parent id.
Result<std::optional<RemoteSide::Item>> RemoteSide::find(std::string_view path) const {
  if (path.empty()) return Item{drive_->root_folder_id(), true, ""};
  Listed listed = VELTO_TRY(list_remote(*drive_));
  auto found = listed.items.find(std::string(path));
  if (found == listed.items.end()) return std::nullopt;
  return found->second;
}

std::string RemoteSide::mkdir(std::string_view path) {
  auto listed = list_remote(*drive_);
  if (!listed) {
    ADD_FAILURE() << listed.error().chain_text();
    return "";
  }
  auto [parent, name] = split(path);
  auto id = drive::create_folder(*drive_, folder_id_of(*drive_, *listed, parent), name);
  // The message is built only when the expectation fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(id) << path << " : " << id.error().chain_text();
  return id.value_or("");
}

// Creates the file, or replaces the one already at `path` by passing its id along. The parent
// folder must exist.
std::string RemoteSide::write(std::string_view path, std::string_view content) {
  auto listed = list_remote(*drive_);
  if (!listed) {
    ADD_FAILURE() << listed.error().chain_text();
    return "";
  }
  auto [parent, name] = split(path);
  std::optional<std::string> replaces;
  if (auto found = listed->items.find(std::string(path)); found != listed->items.end()) {
    replaces = found->second.id;
  }
  velto::testing::ScratchFolder scratch;
  const fs::path source = scratch.file("contenu");
  // The stream is a temporary, destroyed at the end of this statement; the content is thus flushed
  // and the file closed before send_file() reads it.
  std::ofstream(source, std::ios::binary) << content;
  auto id = drive::send_file(*drive_, {.parent_id = folder_id_of(*drive_, *listed, parent),
                                       .name = name,
                                       .path = source,
                                       .mime = "application/octet-stream",
                                       .replaces = replaces});
  EXPECT_TRUE(id) << path << " : " << id.error().chain_text();
  return id.value_or("");
}

void RemoteSide::rename(std::string_view path, std::string_view new_name) {
  auto item = find(path);
  // Both levels are checked: the listing worked, and the item exists. A failed ASSERT returns from
  // this method only; the scenario itself continues.
  ASSERT_TRUE(item && *item) << "introuvable : " << path;
  auto renamed = (*item)->folder
                     ? drive::rename_folder(*drive_, (*item)->id, (*item)->parent_id, new_name)
                     : drive::rename_file(*drive_, (*item)->id, (*item)->parent_id, new_name);
  EXPECT_TRUE(renamed) << path << " : " << renamed.error().chain_text();
}

void RemoteSide::move(std::string_view path, std::string_view new_parent) {
  // One listing serves to find both the item and its new parent. The item keeps its name, and an
  // empty `new_parent` means the root.
  auto listed = list_remote(*drive_);
  ASSERT_TRUE(listed) << listed.error().chain_text();
  auto found = listed->items.find(std::string(path));
  ASSERT_NE(found, listed->items.end()) << "introuvable : " << path;
  const std::string parent = folder_id_of(*drive_, *listed, new_parent);
  const std::string name = split(path).second;
  auto moved = found->second.folder ? drive::move_folder(*drive_, found->second.id, parent, name)
                                    : drive::move_file(*drive_, found->second.id, parent, name);
  EXPECT_TRUE(moved) << path << " : " << moved.error().chain_text();
}

void RemoteSide::remove(std::string_view path) {
  auto item = find(path);
  ASSERT_TRUE(item && *item) << "introuvable : " << path;
  auto removed = drive::delete_remote_item(*drive_, (*item)->folder, (*item)->id);
  EXPECT_TRUE(removed) << path << " : " << removed.error().chain_text();
}

// Builds the server's tree in the same form as local_tree(), so the two can be compared directly.
// Every file is downloaded in full and held in memory at each call.
Result<Tree> RemoteSide::tree(ConflictNames names) const {
  Listed listed = VELTO_TRY(list_remote(*drive_));
  // Items that could not be read would be absent from the tree, and a client lacking them too
  // would seem to agree; an error is returned instead.
  if (!listed.tree.unreadable_ids.empty()) {
    return std::unexpected(Error("éléments distants illisibles : " +
                                 std::to_string(listed.tree.unreadable_ids.size())));
  }
  Tree tree;
  for (const auto& [path, item] : listed.items) {
    if (item.folder) VELTO_TRY(add_entry(tree, path, std::string(kFolder), names));
  }
  // `items` keeps one entry per path, so two files of the same folder and name would hide each
  // other there. They are looked for in the raw list, by full names, before any shortening.
  std::set<std::string> seen;
  for (const auto& file : listed.tree.files) {
    const std::string path = join(listed.folder_paths[file.folder_id], file.name);
    if (!seen.insert(path).second) return std::unexpected(Error("deux fichiers distants " + path));
    std::string content;
    auto meta = drive::download_file(*drive_, file.id,
                                     [&](ByteView piece) { content.append(as_text(piece)); });
    if (!meta) return std::unexpected(meta.error().context("Téléchargement de " + path));
    if (content.size() != file.size) {
      content =
          "<taille " + std::to_string(file.size) + ", " + std::to_string(content.size()) + " lus>";
    }
    VELTO_TRY(add_entry(tree, path, std::move(content), names));
  }
  return tree;
}

// --- EndToEnd ---

void EndToEnd::SetUp() {
  if (auto reason = cloudfiles::testing::fuse_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
  }
  auto started =
      devservice::DevService::start({.instances = api_instances(),
                                     .seeds = {{std::string(kUser), std::string(kPassword)}},
                                     .store = store_settings()});
  ASSERT_TRUE(started) << started.error().chain_text();
  service_ = std::move(*started);

  // The remote side uses the second instance while client A uses the first, so faults set on A's
  // instance do not hinder the checks. The service must offer at least two, or at() throws.
  auto client = api::build_http_client({service_->instance_urls().at(1)});
  auto bundle = drive::unlock_account(*client, kUser, kPassword);
  ASSERT_TRUE(bundle) << bundle.error().chain_text();
  auto drive = drive::open_drive(client, std::string(kUser), std::move(*bundle));
  ASSERT_TRUE(drive) << drive.error().chain_text();
  b_ = std::make_unique<RemoteSide>(std::move(*drive));

  add_client("A", 0);
}

void EndToEnd::TearDown() {
  // VELTO_E2E_TRANSCRIPT=1 shows what the clients said, when a scenario passes too.
  if (std::getenv("VELTO_E2E_TRANSCRIPT")) {
    for (auto& client : clients_) std::cout << client->transcript(100'000);
  }
  clients_.clear();  // each stops its process and detaches its root
  b_.reset();
  // gtest runs TearDown even when SetUp skipped the test or failed early, so there may be no
  // service. It is stopped last, after the clients and the remote side that talk to it.
  if (service_) service_->stop();
}

// Prepares a client with its own folders but does not start it. The returned reference stays valid
// when more clients are added, because the list holds pointers and not the runners themselves.
Runner& EndToEnd::add_client(std::string name, std::size_t instance) {
  const fs::path home = scratch_.path() / name;
  ClientFolders folders{.data = home / "data",
                        .root = home / "Velto-Drive",
                        .db = home / "state.db",
                        .temp = home / "tmp"};
  fs::create_directories(folders.data);
  fs::create_directories(folders.temp);
  clients_.push_back(std::make_unique<Runner>(
      std::move(name), service_->instance_urls().at(instance), std::move(folders)));
  return *clients_.back();
}

ProgramResult EndToEnd::local(Runner& client, const std::string& script, bool may_fail) {
  // The script works in the client's folder as a user would; `&&` keeps its first command from
  // running elsewhere if that folder cannot be entered.
  auto result = run_program("cd " + quoted(client.root()) + " && " + script);
  if (!may_fail) {
    EXPECT_EQ(result.status, 0) << script << "\n" << result.output;
  }
  return result;
}

void EndToEnd::cut_off(std::size_t instance, devservice::Fault fault,
                       std::optional<std::size_t> times, const std::vector<Route>& spared) {
  // A rule without a status lets the route answer; the first rule that matches applies.
  for (const auto& route : spared) {
    service_->faults().add({.method = route.method,
                            .path = route.path,
                            .instance = instance,
                            .times = std::nullopt,
                            .fault = {}});
  }
  // Each method gets a rule of its own, and `times` is given to each rule separately, not shared
  // among the five.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    service_->faults().add({.method = method,
                            .path = "/{chemin*}",
                            .instance = instance,
                            .times = times,
                            .fault = fault});
  }
}

::testing::AssertionResult EndToEnd::start_in_sync(Runner& client) {
  // Taken before the start, so an "UpToDate" from an earlier run does not count.
  const std::size_t from = client.line_count();
  if (auto started = client.start(); !started) return started;
  if (!client.wait_for_line("statut UpToDate", from, kConvergence)) {
    return ::testing::AssertionFailure() << client.name() << " ne s'est pas mis à jour :\n"
                                         << client.transcript();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult EndToEnd::converged(Tree* agreed, std::chrono::milliseconds timeout) {
  std::vector<Runner*> all;
  for (auto& client : clients_) all.push_back(client.get());
  return converged(all, agreed, timeout);
}

::testing::AssertionResult EndToEnd::converged(const std::vector<Runner*>& clients, Tree* agreed,
                                               std::chrono::milliseconds timeout) {
  std::vector<std::size_t> marks;
  // Only statuses reported after this point count: an older one may predate the changes the
  // scenario has just made.
  for (Runner* client : clients) marks.push_back(client->line_count());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::optional<Tree> first;  // the agreement seen once, to be seen again after another poll
  std::string why;
  std::vector<std::string> reasons;  // each different one, in the order seen
  while (std::chrono::steady_clock::now() < deadline) {
    Tree tree;
    why = disagreement(clients, marks, tree);
    if (!why.empty() && std::find(reasons.begin(), reasons.end(), why) == reasons.end()) {
      reasons.push_back(why);
    }
    if (why.empty()) {
      // A single agreement may be a passing state, with a change still on its way. The same tree
      // must be found again after newer statuses; a different tree becomes the new first one.
      if (first && *first == tree) {
        if (agreed) *agreed = std::move(tree);
        return ::testing::AssertionSuccess();
      }
      // Once more, after a status every client reports later.
      first = std::move(tree);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        marks[i] = clients[i]->line_count();
        // The time left shrinks with each client and is held at zero once the deadline has passed.
        // The wait's result is not needed: a client without a new status is reported by the next
        // disagreement().
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        clients[i]->wait_for_line("statut UpToDate", marks[i], std::max(left, 0ms));
      }
      continue;
    } else {
      // Any disagreement discards the first sighting, so the two agreements must follow each other
      // directly.
      first.reset();
    }
    std::this_thread::sleep_for(100ms);
  }
  auto failure = ::testing::AssertionFailure() << "pas d'accord :\n";
  // Only the latest eight reasons are printed: with 11 collected, the loop starts at index 3.
  const std::size_t shown_reasons = std::min<std::size_t>(reasons.size(), 8);
  for (std::size_t i = reasons.size() - shown_reasons; i < reasons.size(); ++i) {
    failure << "- " << reasons[i] << "\n";
  }
  for (Runner* client : clients) failure << client->transcript();
  return failure;
}

// Returns the first reason found, or an empty text for agreement; `agreed` is set only in that
// case. Checks on the clients' own state come first, so the server's files are downloaded only
// when every client claims to be finished.
std::string EndToEnd::disagreement(const std::vector<Runner*>& clients,
                                   const std::vector<std::size_t>& marks, Tree& agreed) {
  for (std::size_t i = 0; i < clients.size(); ++i) {
    Runner& client = *clients[i];
    if (!client.running()) return client.name() + " ne tourne plus";
    if (!client.up_to_date_since(marks[i])) return client.name() + " n'est pas à jour";
    auto pending = client.pending_deletions();
    // An empty optional also differs from 0, so a database that cannot be read counts as a
    // disagreement.
    if (pending != 0) {
      return client.name() + " : suppressions en attente " +
             (pending ? std::to_string(*pending) : "illisibles");
    }
    if (auto copies = client.upload_copies(); copies != 0) {
      return client.name() + " : " + std::to_string(copies) + " copies d'envoi restées";
    }
  }
  auto remote = b_->tree(conflict_names());
  if (!remote) return "serveur : " + remote.error().chain_text();
  // Each client is compared with the one server tree, so when all match it they match each other
  // as well.
  for (Runner* client : clients) {
    auto local = local_tree(client->root(), conflict_names());
    if (!local) return client->name() + " : " + local.error().chain_text();
    if (*local != *remote)
      return client->name() + " diffère du serveur :" + difference(*local, *remote);
  }
  agreed = std::move(*remote);
  return {};
}

}  // namespace velto::sync::e2e
