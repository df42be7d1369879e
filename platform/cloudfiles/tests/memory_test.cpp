// The daemon's memory after a load: what the layer allocates for requests is given back, and
// the allocator does not keep it once the requests have stopped.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "drive-core/base/unique_fd.h"
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator interface (sanitizer/allocator_interface.h, not installed with g++).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velto::cloudfiles::testing {
namespace {

constexpr int kThreads = 16;
constexpr int kFilesPerThread = 128;
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's build counts allocated bytes, which smaller files show as well, and slowly.
constexpr std::size_t kFileSize = 64 * 1024;
#else
// Requests of 256 KiB: the buffers of the request threads are what the allocator kept.
constexpr std::size_t kFileSize = 256 * 1024;
#endif

// Run by TheDaemonsMemoryComesBackAfterALoad in a process of its own, so that its allocations
// are not counted: threads that each create, write, rename, read and remove files in the
// folder named by VELTO_CF_LOAD_ROOT.
TEST(MemoryLoad, Helper) {
  const char* root = std::getenv("VELTO_CF_LOAD_ROOT");
  if (root == nullptr) GTEST_SKIP() << "Seulement lancé par TheDaemonsMemoryComesBackAfterALoad";
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([root, t] {
      std::vector<char> data(kFileSize, static_cast<char>('a' + t));
      std::vector<char> back(kFileSize);
      for (int i = 0; i < kFilesPerThread; ++i) {
        const std::string name = fmt::format("{}/charge-{}-{}", root, t, i);
        const std::string renamed = name + ".fait";
        UniqueFd fd(::open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
        ASSERT_TRUE(fd) << name;
        ASSERT_EQ(::write(fd.get(), data.data(), kFileSize), static_cast<ssize_t>(kFileSize));
        fd.reset();
        ASSERT_EQ(::rename(name.c_str(), renamed.c_str()), 0);
        fd.reset(::open(renamed.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_EQ(::read(fd.get(), back.data(), back.size()), static_cast<ssize_t>(kFileSize));
        fd.reset();
        ASSERT_EQ(::unlink(renamed.c_str()), 0);
      }
    });
  }
}

// What the measure counts: under the address sanitizer, whose allocator keeps freed memory in
// quarantine, the bytes allocated and not freed; otherwise the resident memory.
#if defined(__SANITIZE_ADDRESS__)
std::uint64_t measured_bytes() { return __sanitizer_get_current_allocated_bytes(); }
#else
std::uint64_t measured_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
#endif

TEST_F(MountedRoot, TheDaemonsMemoryComesBackAfterALoad) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kBound = 8 * kMiB;
  // A first, small round: what any use of the mount allocates once (the kernel's first
  // requests, thread stacks of the first request threads) is not what this test is after.
  const auto load = [&] {
    ::setenv("VELTO_CF_LOAD_ROOT", root_.c_str(), 1);
    auto helper = run_program("exec " + quoted(fs::read_symlink("/proc/self/exe")) +
                              " --gtest_filter=MemoryLoad.Helper");
    ::unsetenv("VELTO_CF_LOAD_ROOT");
    return helper;
  };
  write_file(root_ / "premier.txt", "x");
  const std::uint64_t before = measured_bytes();
  std::uint64_t peak = before;
  std::atomic<bool> loading{true};
  std::jthread sampler([&] {
    while (loading) {
      peak = std::max(peak, measured_bytes());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto helper = load();
  loading = false;
  sampler.join();
  ASSERT_EQ(helper.status, 0) << helper.output;
  // Back within the bound once the request loop has fallen idle.
  std::uint64_t after = measured_bytes();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (after > before + kBound && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    after = measured_bytes();
  }
  std::cerr << fmt::format("mémoire : {:.1f} Mo avant, {:.1f} Mo au plus, {:.1f} Mo après\n",
                           before / double(kMiB), peak / double(kMiB), after / double(kMiB));
  EXPECT_LE(after, before + kBound);
}

}  // namespace
}  // namespace velto::cloudfiles::testing
