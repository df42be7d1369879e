#include "guard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cloud_only_records.h"
#include "entry_state.h"
#include "folder_lock.h"
#include "mount_point.h"
#include "platform/cloudfiles/guard_program.h"
#include "system_error.h"

extern char** environ;

namespace velto::cloudfiles::detail {
namespace {

constexpr int kFolderFd = 3;
constexpr int kClientFd = 4;
constexpr char kEndedWell = 'f';

// A dead mount the mount helper has not taken off after this long is cleared by the guard.
constexpr auto kStaleGrace = std::chrono::seconds(2);
constexpr auto kPoll = std::chrono::milliseconds(20);

}  // namespace

Result<Guard> Guard::spawn(const std::filesystem::path& program, int folder_fd,
                           const GuardPaths& paths) {
  // A socket rather than a pipe: the byte of a clean end is sent without SIGPIPE should the
  // guard be gone.
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    return fail(system_error("socketpair", errno));
  }
  Guard guard;
  guard.pipe_.reset(ends[0]);
  const UniqueFd theirs(ends[1]);
  // Above the numbers the guard gets them at, so that neither dup2 overwrites the other's
  // source.
  const UniqueFd folder(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 10));
  const UniqueFd client(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
  if (!folder || !client) return fail(system_error("fcntl", errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawn_file_actions_adddup2(&actions, folder.get(), kFolderFd);
  posix_spawn_file_actions_adddup2(&actions, client.get(), kClientFd);
  // Nothing else of the client's: a descriptor it leaked to children would outlive it here.
  posix_spawn_file_actions_addclosefrom_np(&actions, kClientFd + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A session of its own: a terminal's Ctrl+C or hang-up, sent to the client's process group,
  // does not reach it. No signal blocked or ignored from the client's threads.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attributes, &all);

  std::vector<std::string> args = {
      program.native(), std::string(kGuardArgument), "--root",       paths.root.native(),
      "--stand-in",     paths.stand_in.native(),     "--identities", paths.identities.native(),
      "--lock",         paths.lock.native()};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned =
      ::posix_spawn(&guard.pid_, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    guard.pid_ = -1;
    return fail(system_error(program.native(), spawned));
  }
  return guard;
}

Guard::Guard(Guard&& other) noexcept
    : pipe_(std::move(other.pipe_)), pid_(std::exchange(other.pid_, -1)) {}

Guard& Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    dismiss();
    pipe_ = std::move(other.pipe_);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

void Guard::dismiss() {
  if (pipe_) {
    while (::send(pipe_.get(), &kEndedWell, 1, MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
    pipe_.reset();
  }
  if (pid_ > 0) {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
}

namespace {

std::optional<GuardPaths> read_arguments(int argc, char** argv) {
  GuardPaths paths;
  if (argc != 10 || !started_as_guard(argc, argv)) return std::nullopt;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string_view key = argv[i];
    std::filesystem::path* field = key == "--root"         ? &paths.root
                                   : key == "--stand-in"   ? &paths.stand_in
                                   : key == "--identities" ? &paths.identities
                                   : key == "--lock"       ? &paths.lock
                                                           : nullptr;
    if (field == nullptr || !field->empty() || argv[i + 1][0] != '/') return std::nullopt;
    *field = argv[i + 1];
  }
  return paths;
}

// After the client's death: the links, once nothing serves the folder any more. 0 when they
// were made or a new connection serves the folder, 1 when the guard gave up.
int take_over_from_dead_client(const GuardPaths& paths) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + kGuardPatience;
  std::optional<Clock::time_point> stale_since;
  bool mount_was_dead = false;
  for (;;) {
    const auto now = Clock::now();
    const MountPointState state = mount_point_state(paths.root);
    if (state == MountPointState::NotMounted) {
      mount_was_dead = true;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      const FolderLock lock = FolderLock::take(paths.lock, std::max(left, kPoll));
      if (!lock.held()) return 1;
      // Under the lock no connect mounts: what is seen now holds while the links are made.
      switch (mount_point_state(paths.root)) {
        case MountPointState::NotMounted:
          take_out_cloud_only(kFolderFd, paths.stand_in, IdentityStore(paths.identities));
          return 0;
        case MountPointState::Live:
          return 0;  // a new connection took the folder up meanwhile
        case MountPointState::Stale:
          break;  // and died already: its mount goes first
      }
    } else if (state == MountPointState::Stale) {
      mount_was_dead = true;
      if (!stale_since) {
        stale_since = now;
      } else if (now - *stale_since >= kStaleGrace) {
        (void)clear_stale_mount(paths.root);
        stale_since.reset();
      }
    } else if (mount_was_dead) {
      return 0;  // a live mount after the dead one: a new connection serves the folder
    }
    // Live before anything else: the dying client's mount, for the moment its device stays
    // open.
    if (now >= deadline) return 1;
    std::this_thread::sleep_for(kPoll);
  }
}

}  // namespace

int run_guard(int argc, char** argv) {
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  // Nothing of the client's working folder is held, inside the folder perhaps.
  if (::chdir("/") != 0) return 2;
  const auto paths = read_arguments(argc, argv);
  if (!paths) return 2;
  char byte = 0;
  ssize_t n;
  while ((n = ::read(kClientFd, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n == 1 && byte == kEndedWell) return 0;
  // The client's end closed without a word: it died.
  ::close(kClientFd);
  return take_over_from_dead_client(*paths);
}

}  // namespace velto::cloudfiles::detail

namespace velto::cloudfiles {

std::filesystem::path find_guard_program() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const std::filesystem::path beside = self.parent_path() / kGuardProgramName;
    if (::access(beside.c_str(), X_OK) == 0) return beside;
  }
  const std::filesystem::path built = VELTO_CLOUDFILES_GUARD_BUILT;
  if (::access(built.c_str(), X_OK) == 0) return built;
  return {};
}

int guard_program_main(int argc, char** argv) { return detail::run_guard(argc, argv); }

}  // namespace velto::cloudfiles
