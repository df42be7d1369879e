// The program: seeds its accounts, prints the master's address, serves the client, and stops
// with exit status 0 on SIGINT or SIGTERM.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "drive-core/api/endpoints.h"
#include "drive-core/api/plain_loopback.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/api/typed_requests.h"
#include "drive-core/api/wire_records.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/key_bundle.h"

extern char** environ;

namespace velto::devservice {
namespace {

// The program's process with its standard output on a pipe.
class Program {
 public:
  explicit Program(std::vector<std::string> args) {
    int fds[2];
    // Both ends close on exec, so the child keeps only the duplicate that adddup2 places on its
    // standard output.
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The program's path becomes argv[0]. It has to go in before the pointers are collected below,
    // because inserting moves the strings.
    args.insert(args.begin(), VELTO_DEVSERVICE_PROGRAM);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The child now holds the only write end, so read() reports end of file when it exits. With
    // this copy left open, line() would sit out its whole timeout after a crash.
    close(fds[1]);
    out_ = fds[0];
  }
  // Covers a test that ended before stop(), for instance on a failed ASSERT. The check on pid_
  // matters because kill() with -1 would signal every process the user may signal.
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }

  // The next line of output; empty when none comes within 30 s.
  std::string line() {
    while (buffer_.find('\n') == std::string::npos) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 30'000) <= 0) return {};
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // End of file and read errors also give an empty line, and an unfinished last line stays in
      // buffer_.
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
    const auto end = buffer_.find('\n');
    std::string out = buffer_.substr(0, end);
    // Only the returned line and its newline go. Text read beyond them waits for the next call.
    buffer_.erase(0, end + 1);
    return out;
  }

  // Sends `signal` and waits for the exit status (-1 for an exit by signal).
  int stop(int signal) {
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    // The process has been reaped and its number may be reused, so the destructor must not signal
    // it.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buffer_;
};

TEST(Program, SeedsServesAndStopsOnSignals) {
  // Each signal gets a program of its own, since the first one ends the process.
  for (int signal : {SIGTERM, SIGINT}) {
    Program program({"--seed", "alice:secret:avec deux-points", "--instances", "1"});
    const std::string first = program.line();
    ASSERT_TRUE(first.starts_with("maître : http://127.0.0.1:")) << first;
    // Searching for the address avoids counting the prefix in bytes, where î takes two in UTF-8.
    // The assertion above guarantees that it is found.
    const std::string master = first.substr(first.find("http"));

    api::allow_plain_loopback(true);  // the program's addresses are plain http on loopback
    auto client = api::discover_servers(master);
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ((*client)->servers().size(), 1u);
    // The seeded account unlocks with its password, the part after the first colon.
    auto prelogin = api::request_json<api::Prelogin>(
        **client, api::Method::Post, api::endpoints::kPrelogin,
        api::RequestBody::json({{"username", "alice"}}), api::Auth::None);
    ASSERT_TRUE(prelogin) << prelogin.error().display();
    const auto& kdf = prelogin->kdf_params;
    auto bundle = crypto::unlock_bundle_task(
        "secret:avec deux-points", crypto::b64_decode(prelogin->salt).value(),
        {kdf.alg, kdf.v, kdf.m, kdf.t, kdf.p}, crypto::b64_decode(prelogin->bundle_enc).value());
    EXPECT_TRUE(bundle) << bundle.error().chain_text();

    client->reset();  // its kept-alive connection would hold the stop back
    EXPECT_EQ(program.stop(signal), 0) << strsignal(signal);
  }
}

// Each list is wrong in one way: a seed without a colon, a seed with an empty name, a port that is
// not a number, zero instances, an unknown option, and an option without its value. All must end
// in exit status 2.
TEST(Program, RefusesBadArguments) {
  for (std::vector<std::string> args : {std::vector<std::string>{"--seed", "sans-mot-de-passe"},
                                        {"--seed", ":x"},
                                        {"--port", "huit"},
                                        {"--instances", "0"},
                                        {"--inconnue", "1"},
                                        {"--data"}}) {
    const std::string joined = fmt::format("{}", fmt::join(args, " "));
    // Spawned directly and not through Program, because only the exit status counts here and no
    // signal is sent.
    std::vector<std::string> argv = {VELTO_DEVSERVICE_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The program's error output is discarded to keep it out of the test log.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    waitpid(pid, &status, 0);
    // WIFEXITED comes first because WEXITSTATUS means nothing for a process ended by a signal, so
    // a crash cannot pass as a refusal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << joined;
  }
}

}  // namespace
}  // namespace velto::devservice
