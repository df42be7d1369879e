/*
 * Starts programs and measures processes through posix_spawn, wait4, getrusage and /proc. A caller
 * either handles the Child from spawn itself, or uses run, which pairs wait4's CPU times with the
 * peak an RssSampler polls meanwhile. The sampler's thread fills atomic peaks, and reading one
 * ends the sampling.
 */
#include "bench/support/processes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>  // mallinfo2
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>

#include "drive-core/base/fatal.h"

extern char** environ;

namespace velto::bench {
namespace {

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

double self_cpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

double process_cpu(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string line;
  std::getline(in, line);
  // The name in parentheses may itself hold spaces or parentheses, so fields are counted from the
  // last one.
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : line.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields 14 and 15 of the line (utime, stime) are the 12th and 13th after the name.
  if (fields.size() < 13) return 0;
  // The fields are clock ticks: 250 user and 50 system at 100 a second give 3.0 s.
  return (std::stod(fields[11]) + std::stod(fields[12])) /
         static_cast<double>(sysconf(_SC_CLK_TCK));
}

// thread_ is the last member, so the path and both peaks exist before the first sample.
RssSampler::RssSampler(std::string statm)
    : statm_(std::move(statm)), thread_([this](std::stop_token stop) {
        while (!stop.stop_requested()) {
          sample();
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

double RssSampler::peak_mib() {
  stop();
  return static_cast<double>(peak_.load()) / 1048576.0;
}

double RssSampler::peak_heap_mib() {
  stop();
  return static_cast<double>(peak_heap_.load()) / 1048576.0;
}

// Both peak readers call this; the joinable test makes the second call harmless. The closing
// sample follows the join, so two threads never update a peak at once.
void RssSampler::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
  sample();
}

void RssSampler::sample() {
  peak_ = std::max(peak_.load(), current());
  if (statm_ == "/proc/self/statm") {
    struct mallinfo2 m = mallinfo2();
    peak_heap_ = std::max<std::uint64_t>(peak_heap_.load(), m.uordblks + m.hblkhd);
  }
}

// The second field of statm counts resident pages: 2,560 pages of 4,096 bytes are 10 MiB. A
// process already gone reads as 0, which leaves the peak as it was.
std::uint64_t RssSampler::current() const {
  std::ifstream in(statm_);
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

Child spawn(const std::vector<std::string>& args, bool capture) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int pipe_fds[2] = {-1, -1};
  if (capture) {
    check_invariant(::pipe(pipe_fds) == 0, "tube");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  Child child;
  int rc = posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  check_invariant(rc == 0, "lancement d'un processus");
  // The parent drops its copy of the write end; otherwise a reader would never see the end of the
  // output.
  if (capture) {
    ::close(pipe_fds[1]);
    child.out = pipe_fds[0];
  }
  return child;
}

std::optional<std::pair<double, double>> run(const std::vector<std::string>& args) {
  Child child = spawn(args, false);
  RssSampler rss(fmt::format("/proc/{}/statm", child.pid));
  int status = 0;
  rusage usage{};
  const bool ended = wait4(child.pid, &status, 0, &usage) >= 0;
  const double peak = rss.peak_mib();
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return std::pair{seconds(usage.ru_utime) + seconds(usage.ru_stime), peak};
}

// Reads byte by byte so that nothing after the line feed is taken from the descriptor.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

}  // namespace velto::bench
