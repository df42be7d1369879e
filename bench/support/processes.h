// Child processes of a benchmark and what they use: CPU time, resident size, and the heap of this
// process.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velto::bench {

// CPU seconds (user and system) of this process so far.
double self_cpu();
// CPU seconds of another process, from /proc; 0 when it cannot be read.
double process_cpu(pid_t pid);

// Resident size of a process (this one by default), sampled every few milliseconds while it
// lives, and for this process the bytes its allocations hold (the resident size also counts
// freed memory the allocator keeps from earlier benchmarks). A child's own peak from wait4 is no
// use: after posix_spawn it counts the parent's pages too.
class RssSampler {
 public:
  explicit RssSampler(std::string statm = "/proc/self/statm");
  double peak_mib();
  double peak_heap_mib();

 private:
  void stop();
  void sample();
  [[nodiscard]] std::uint64_t current() const;

  std::string statm_;
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<std::uint64_t> peak_heap_{0};
  std::jthread thread_;
};

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output, when captured
};

// Starts `args` (a full path first). Standard output goes to a pipe (`capture`) or to /dev/null.
Child spawn(const std::vector<std::string>& args, bool capture);

// Runs a program to its end; its CPU seconds and peak resident size (MiB), or none when it failed.
std::optional<std::pair<double, double>> run(const std::vector<std::string>& args);

// One line of `fd`, without its line feed.
std::string read_line(int fd);

}  // namespace velto::bench
