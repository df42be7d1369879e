// A second local user for tests of what another user of the machine can see or take: made with
// useradd under a name of this process's own, removed with userdel when the object goes.
// Needs root; `create` gives none otherwise (the test skips).
//
//   auto other = OtherUser::create();
//   if (!other) GTEST_SKIP() << "needs root and useradd";
//   EXPECT_NE(other->run([&] { return ::open(path, O_RDONLY) < 0 ? 0 : 1; }), 1);
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace velto::testing {

class OtherUser {
 public:
  static std::optional<OtherUser> create() {
    if (::geteuid() != 0 || ::access("/usr/sbin/useradd", X_OK) != 0) return std::nullopt;
    const std::string name = "velto-t" + std::to_string(::getpid());
    // Another process may hold the password file's lock for a moment.
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string command =
          "/usr/sbin/useradd --system --no-create-home --shell /bin/false " + name +
          " >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const passwd* entry = ::getpwnam(name.c_str());
    if (entry == nullptr) return std::nullopt;
    return OtherUser(name, entry->pw_uid, entry->pw_gid);
  }

  OtherUser(OtherUser&& other) noexcept
      : name_(std::move(other.name_)), uid_(other.uid_), gid_(other.gid_) {
    other.name_.clear();
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;
  ~OtherUser() {
    if (name_.empty()) return;
    for (int attempt = 0; attempt < 20; ++attempt) {
      const std::string command = "/usr/sbin/userdel " + name_ + " >/dev/null 2>&1";
      if (std::system(command.c_str()) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  [[nodiscard]] uid_t uid() const { return uid_; }
  [[nodiscard]] gid_t gid() const { return gid_; }

  // Runs `action` in a child process that has become this user (no supplementary groups);
  // its result is the child's exit status, 255 when the child could not become the user.
  int run(const std::function<int()>& action) const {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid_, gid_, gid_) != 0 ||
          ::setresuid(uid_, uid_, uid_) != 0) {
        ::_exit(255);
      }
      ::_exit(action() & 0xff);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  OtherUser(std::string name, uid_t uid, gid_t gid)
      : name_(std::move(name)), uid_(uid), gid_(gid) {}

  std::string name_;
  uid_t uid_;
  gid_t gid_;
};

}  // namespace velto::testing
