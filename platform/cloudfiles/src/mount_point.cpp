#include "mount_point.h"

#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>

#include "system_error.h"

extern char** environ;

namespace velto::cloudfiles::detail {
namespace {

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
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOTCONN) return MountPointState::Stale;
  return is_mount_point(path) ? MountPointState::Live : MountPointState::NotMounted;
}

Result<void> detach_mount(const std::filesystem::path& path) {
  if (::umount2(path.c_str(), MNT_DETACH) == 0) return {};
  if (errno != EPERM) return fail(system_error("Démontage", errno));
  const char* argv[] = {"fusermount3", "-u", "-q", "-z", "--", path.c_str(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ);
  if (rc != 0) return fail(system_error("fusermount3", rc));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return fail("Démontage : fusermount3 a échoué");
  }
  return {};
}

}  // namespace velto::cloudfiles::detail
