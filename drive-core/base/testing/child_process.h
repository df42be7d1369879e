// A program started by a test, with its output on pipes, waited for with deadlines.
//
//   ChildProcess first({probe, "hold"}, {.environment = {{"XDG_RUNTIME_DIR", dir}}});
//   ASSERT_EQ(first.read_line(), "premier");
//   auto second = ChildProcess::run({probe, "x"}, {...});
//   EXPECT_EQ(second.status, 0) << second.error;
//
// A child still running when the object goes is killed and reaped.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace velto::testing {

class ChildProcess {
 public:
  struct Options {
    // Variables set (a value) or removed (none) in the child's copy of this environment; of
    // two settings of one name, the later holds.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::optional<std::filesystem::path> working_folder;
  };

  // Everything a child wrote, and how it ended: its exit status, or 128 + the signal that
  // ended it, or -1 when it did not end before the deadline (it is killed then).
  struct Outcome {
    int status = -1;
    std::string output;
    std::string error;
  };

  // Starts `argv` (argv[0] a path) with standard output on a pipe and standard error shared
  // with the test. `started()` says whether it could be started.
  explicit ChildProcess(std::vector<std::string> argv, const Options& options = {}) {
    start(std::move(argv), options, ErrorOutput::kShared);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {output_, error_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Runs `argv` to its end, gathering both of its outputs.
  static Outcome run(std::vector<std::string> argv, const Options& options = {},
                     std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    ChildProcess child;
    child.start(std::move(argv), options, ErrorOutput::kCaptured);
    Outcome outcome;
    if (!child.started()) return outcome;
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (child.output_ >= 0 || child.error_ >= 0) {
      pollfd fds[2] = {{child.output_, POLLIN, 0}, {child.error_, POLLIN, 0}};
      if (::poll(fds, 2, remaining_ms(end)) <= 0) break;
      child.drain(fds[0], child.output_, outcome.output);
      child.drain(fds[1], child.error_, outcome.error);
    }
    if (auto status = child.wait(std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now()))) {
      outcome.status = *status;
    }
    return outcome;
  }

  [[nodiscard]] bool started() const { return pid_ > 0 || status_.has_value(); }
  [[nodiscard]] pid_t pid() const { return pid_; }

  // The next line of standard output without its line break; none at the end of the output or
  // when no whole line comes before the deadline.
  std::optional<std::string> read_line(
      std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (buffer_.find('\n') == std::string::npos && output_ >= 0) {
      pollfd fd{output_, POLLIN, 0};
      if (::poll(&fd, 1, remaining_ms(end)) <= 0) return std::nullopt;
      drain(fd, output_, buffer_);
    }
    const auto line_end = buffer_.find('\n');
    if (line_end == std::string::npos) return std::nullopt;
    std::string line = buffer_.substr(0, line_end);
    buffer_.erase(0, line_end + 1);
    return line;
  }

  // Waits for the child's end: its exit status, or 128 + the signal that ended it; none when it
  // still runs at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    if (status_ || pid_ <= 0) return status_;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd >= 0) {
      pollfd fd{pidfd, POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::max<long>(deadline.count(), 0)));
      ::close(pidfd);
      if (ready <= 0) return std::nullopt;
    }
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

  // Sends `signal` to the child.
  void kill(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }

 private:
  enum class ErrorOutput { kShared, kCaptured };

  ChildProcess() = default;

  static int remaining_ms(std::chrono::steady_clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long>(left.count(), 0));
  }

  // Appends what `fd` has to `into`; closes it at its end.
  static void drain(const pollfd& ready, int& fd, std::string& into) {
    if (fd < 0 || (ready.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      into.append(chunk, static_cast<std::size_t>(n));
    } else {
      ::close(fd);
      fd = -1;
    }
  }

  void start(std::vector<std::string> argv, const Options& options, ErrorOutput error_output) {
    const bool capture_error = error_output == ErrorOutput::kCaptured;
    // The last setting of a name decides.
    std::map<std::string, std::optional<std::string>, std::less<>> settings;
    for (const auto& [key, value] : options.environment) settings[key] = value;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (!settings.contains(text.substr(0, text.find('=')))) environment.emplace_back(text);
    }
    for (const auto& [key, value] : settings) {
      if (value) environment.push_back(key + "=" + *value);
    }

    int out[2] = {-1, -1};
    int err[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (capture_error && ::pipe2(err, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (capture_error) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    if (options.working_folder) {
      posix_spawn_file_actions_addchdir_np(&actions, options.working_folder->c_str());
    }
    std::vector<char*> raw_argv;
    for (auto& arg : argv) raw_argv.push_back(arg.data());
    raw_argv.push_back(nullptr);
    std::vector<char*> raw_environment;
    for (auto& entry : environment) raw_environment.push_back(entry.data());
    raw_environment.push_back(nullptr);
    if (::posix_spawn(&pid_, raw_argv[0], &actions, nullptr, raw_argv.data(),
                      raw_environment.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    output_ = out[0];
    if (capture_error) {
      ::close(err[1]);
      error_ = err[0];
    }
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  int output_ = -1;
  int error_ = -1;
  std::string buffer_;
};

}  // namespace velto::testing
