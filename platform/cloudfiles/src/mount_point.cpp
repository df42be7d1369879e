#include "mount_point.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "system_error.h"

extern char** environ;

namespace velto::cloudfiles::detail {
namespace {

// Waits for the child `pid` to end; its wait status.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Mount points in /proc/self/mountinfo escape blanks, tabs, new lines and backslashes as octal.
std::string unescape_mount_field(const std::string& field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits = field.substr(i + 1, 3);
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::stoi(digits, nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

bool is_mount_point(const std::filesystem::path& path) {
  std::ifstream mountinfo("/proc/self/mountinfo");
  std::string line;
  while (std::getline(mountinfo, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    if (fields >> id >> parent >> device >> root >> mount_point &&
        unescape_mount_field(mount_point) == path.native()) {
      return true;
    }
  }
  return false;
}

}  // namespace

MountPointState mount_point_state(const std::filesystem::path& path) {
  if (!is_mount_point(path)) {
    // A dead mount below a dead mount is not listed under its own path; the folder's own
    // answer says so.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOTCONN) return MountPointState::Stale;
    return MountPointState::NotMounted;
  }
  // The kernel answers stat from the root's cached attributes for as long as they are valid,
  // also once the server is gone: ask for fresh ones, which a dead mount cannot give.
  struct statx fresh {};
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_FORCE_SYNC, STATX_BASIC_STATS, &fresh) != 0 &&
      errno == ENOTCONN) {
    return MountPointState::Stale;
  }
  UniqueFd probe(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!probe && errno == ENOTCONN) return MountPointState::Stale;
  return MountPointState::Live;
}

Result<void> detach_mount(const std::filesystem::path& path) {
  if (::umount2(path.c_str(), MNT_DETACH) == 0) return {};
  if (errno != EPERM) return fail(system_error("Démontage", errno));
  const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", path.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) return fail(system_error("fusermount3", rc));
  const int status = wait_for(pid);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("Démontage : fusermount3 a échoué");
  }
  return {};
}

Result<void> clear_stale_mount(const std::filesystem::path& path) {
  if (mount_point_state(path) != MountPointState::Stale) return {};
  return detach_mount(path);
}

namespace {

// The descriptor fusermount3 sends over `socket` once it has mounted; invalid when it sends
// none (the mount failed).
UniqueFd receive_device(int socket) {
  char byte = 0;
  iovec data{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t n;
  while ((n = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
  }
  const cmsghdr* header = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr;
  if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
    return UniqueFd();
  }
  int fd = -1;
  std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
  return UniqueFd(fd);
}

}  // namespace

Result<HelperMount> HelperMount::mount(const std::filesystem::path& root,
                                       std::string_view options) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) {
    return fail(system_error("socketpair", errno));
  }
  HelperMount mounted;
  mounted.socket_.reset(sockets[0]);
  UniqueFd theirs(sockets[1]);

  // The helper finds its end of the socket through _FUSE_COMMFD; only it inherits that end.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string_view(*entry).rfind("_FUSE_COMMFD=", 0) != 0) environment.emplace_back(*entry);
  }
  environment.push_back(fmt::format("_FUSE_COMMFD={}", theirs.get()));
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string option_text(options);
  std::string root_text = root.native();
  char program[] = "fusermount3";
  char dash_o[] = "-o";
  char dashes[] = "--";
  char* argv[] = {program, dash_o, option_text.data(), dashes, root_text.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), theirs.get());  // clears close-on-exec
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int spawned =
      ::posix_spawnp(&mounted.helper_, program, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  theirs.reset();
  if (spawned != 0) {
    mounted.helper_ = -1;
    return fail(system_error("fusermount3", spawned));
  }
  mounted.device_ = receive_device(mounted.socket_.get());
  if (!mounted.device_) return fail("montage FUSE impossible");  // the helper ends at `end`
  return mounted;
}

HelperMount::HelperMount(HelperMount&& other) noexcept
    : device_(std::move(other.device_)),
      socket_(std::move(other.socket_)),
      helper_(std::exchange(other.helper_, -1)) {}

HelperMount& HelperMount::operator=(HelperMount&& other) noexcept {
  if (this != &other) {
    end();
    device_ = std::move(other.device_);
    socket_ = std::move(other.socket_);
    helper_ = std::exchange(other.helper_, -1);
  }
  return *this;
}

void HelperMount::end() {
  device_.reset();  // first: the helper unmounts only a dead mount
  socket_.reset();
  if (helper_ > 0) wait_for(std::exchange(helper_, -1));
}

}  // namespace velto::cloudfiles::detail
