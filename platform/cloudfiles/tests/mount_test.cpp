// The mount as other programs see it: hydration on read, refusals, removals and renames asked
// of the provider first, users' attributes, and what happens around connecting.
#include <dirent.h>
#include <fmt/format.h>
#include <linux/falloc.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
#include <thread>

#include "drive-core/base/unique_fd.h"
#include "entry_state.h"
#include "mount_point.h"
#include "platform/cloudfiles/cloud_only_record.h"
#include "platform/cloudfiles/guard_program.h"
#include "platform/cloudfiles/state_attribute.h"
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"
#include "registry_files.h"
#include "small_file_system.h"

namespace velto::cloudfiles::testing {
namespace {

using Mount = MountedRoot;

std::optional<PlaceholderInfo> info_of(const fs::path& path) {
  auto info = placeholder_info(path);
  EXPECT_TRUE(info) << info.error().chain_text();
  return info ? *info : std::nullopt;
}

bool is_hydrated(const fs::path& path) {
  auto info = info_of(path);
  return info && info->hydrated;
}

// Every entry below `folder` with its kind and size, for telling that nothing was made there.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const auto status = entry.symlink_status();
    entries.push_back(fmt::format("{} {} {}", entry.path().native(),
                                  static_cast<int>(status.type()),
                                  status.type() == fs::file_type::regular ? entry.file_size() : 0));
  }
  std::ranges::sort(entries);
  return entries;
}

TEST_F(Mount, OtherProgramsReadCloudFilesWhole) {
  const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 8 * 1024 * 1024 + 1};
  unsigned seed = 1;
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    const Bytes content = pattern_bytes(size, seed++);
    const fs::path file = cloud_file("fichier-" + std::to_string(size), content);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), size);  // the real size, before any fetch
    EXPECT_EQ(st.st_blocks, 0);
    const fs::path copy = scratch_.path() / ("copie-" + std::to_string(size));
    auto cat = run_program("cat " + quoted(file) + " > " + quoted(copy));
    ASSERT_EQ(cat.status, 0) << cat.output;
    EXPECT_TRUE(same_bytes(read_file(copy), content));
    if (size == 0) continue;  // nothing to read: the kernel does not even ask
    auto info = info_of(file);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->hydrated);
    EXPECT_TRUE(info->in_sync);
  }
  EXPECT_EQ(provider_->fetch_count(), std::size(sizes) - 1);
  // Served from the store from now on.
  auto again = run_program("cat " + quoted(root_ / "fichier-4097") + " > /dev/null");
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(provider_->fetch_count(), std::size(sizes) - 1);
}

// True once the thread `tid` of this process waits in futex(2), as a thread waiting for a fetch
// does.
bool wait_until_thread_waits(pid_t tid) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream syscall_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string number;
    if (syscall_file >> number && number == std::to_string(SYS_futex)) return true;
    std::this_thread::yield();
  }
  return false;
}

TEST_F(Mount, ReadersWaitForTheWholeTransferAndShareOneFetch) {
  const Bytes content = pattern_bytes(3 * 4096 + 100, 7);
  const fs::path file = cloud_file("partage.bin", content);
  provider_->fetch_mode = FakeProvider::FetchMode::Hold;
  std::vector<std::unique_ptr<BackgroundProgram>> readers;
  for (int i = 0; i < 2; ++i) {
    const fs::path copy = scratch_.path() / ("copie-" + std::to_string(i));
    readers.push_back(
        std::make_unique<BackgroundProgram>("exec cat " + quoted(file) + " > " + quoted(copy)));
  }
  for (auto& reader : readers) ASSERT_TRUE(reader->wait_until_blocked_in_read());
  ASSERT_TRUE(provider_->wait_for([&] { return !provider_->fetches_unlocked().empty(); }));
  // The program's own hydration joins the fetch that the readers wait for.
  std::atomic<pid_t> hydrating{0};
  std::jthread hydration([&] {
    hydrating = static_cast<pid_t>(::gettid());
    EXPECT_TRUE(hydrate_placeholder(file));
  });
  while (hydrating == 0) std::this_thread::yield();
  ASSERT_TRUE(wait_until_thread_waits(hydrating));
  for (auto& reader : readers) EXPECT_TRUE(reader->running());
  EXPECT_EQ(provider_->fetch_count(), 1u);
  provider_->release_fetches();
  hydration.join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(readers[i]->wait(), 0);
    EXPECT_TRUE(same_bytes(read_file(scratch_.path() / ("copie-" + std::to_string(i))), content));
  }
  EXPECT_EQ(provider_->fetch_count(), 1u);
  auto fetch = provider_->fetches().at(0);
  EXPECT_EQ(fetch.request.path, file);
  EXPECT_EQ(fetch.request.file_size, content.size());
  EXPECT_EQ(std::string(fetch.request.identity.begin(), fetch.request.identity.end()),
            "id-partage.bin");
  EXPECT_NE(fetch.request.process_id, ::getpid());
}

// Fetches whose pieces the test lets go one by one; the time between two is the test's own.
class SteppedMount : public MountedRoot {
 protected:
  static constexpr std::size_t kPiece = 4 << 20;

  void SetUp() override {
    MountedRoot::SetUp();
    provider_->fetch_mode = FakeProvider::FetchMode::Stepped;
    provider_->piece_size = kPiece;
  }
  ConnectOptions options() const override {
    ConnectOptions o;
    o.no_progress_timeout = std::chrono::seconds(60);
    return o;
  }
};

std::string state_of(const fs::path& path) {
  std::array<char, 64> value{};
  const ssize_t n = ::getxattr(path.c_str(), "user.cloudfiles.state", value.data(), value.size());
  return n < 0 ? std::strerror(errno) : std::string(value.data(), static_cast<std::size_t>(n));
}

Bytes part_of(const Bytes& content, std::size_t offset, std::size_t length) {
  return Bytes(content.begin() + static_cast<std::ptrdiff_t>(offset),
               content.begin() + static_cast<std::ptrdiff_t>(offset + length));
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// `dd` of the 4 KiB block `block` of `file` into `copy`, its errors into `copy`.err.
std::string block_reader(const fs::path& file, std::size_t block, const fs::path& copy) {
  return fmt::format("exec dd if={} of={} bs=4096 skip={} count=1 status=none 2>{}", quoted(file),
                     quoted(copy), block, quoted(fs::path(copy.native() + ".err")));
}

TEST_F(SteppedMount, ReadsAreAnsweredAsSoonAsTheirRangeHasArrived) {
  constexpr std::size_t kPieces = 16;
  const Bytes content = pattern_bytes(kPieces * kPiece, 21);
  const fs::path file = cloud_file("video.bin", content);
  const fs::path source = scratch_.path() / "source.bin";
  write_bytes(source, content);
  const fs::path tail_copy = scratch_.path() / "fin";
  BackgroundProgram tail(block_reader(file, content.size() / 4096 - 1, tail_copy));
  BackgroundProgram compare("exec cmp " + quoted(file) + " " + quoted(source));
  ASSERT_TRUE(tail.wait_until_blocked_in_read());
  ASSERT_TRUE(compare.wait_until_blocked_in_read());
  EXPECT_EQ(state_of(file), "dehydrated in-sync");

  // The first 4 KiB, while the fetch is held after its first piece.
  provider_->allow_pieces(1);
  ASSERT_TRUE(provider_->wait_for_pieces(1));
  const fs::path head_copy = scratch_.path() / "debut";
  auto head = run_program("head -c 4096 " + quoted(file) + " > " + quoted(head_copy));
  ASSERT_EQ(head.status, 0) << head.output;
  EXPECT_TRUE(same_bytes(read_file(head_copy), part_of(content, 0, 4096)));
  EXPECT_EQ(provider_->pieces_sent(), 1u);

  // The last 4 KiB wait for the last piece; until then the file is not hydrated.
  for (std::size_t sent = 1; sent < kPieces; ++sent) {
    SCOPED_TRACE(sent);
    EXPECT_TRUE(tail.running());
    EXPECT_EQ(state_of(file), "dehydrated in-sync");
    provider_->allow_pieces(1);
    ASSERT_TRUE(provider_->wait_for_pieces(sent + 1));
  }
  EXPECT_EQ(tail.wait(), 0);
  EXPECT_TRUE(same_bytes(read_file(tail_copy), part_of(content, content.size() - 4096, 4096)));
  EXPECT_EQ(compare.wait(), 0);
  EXPECT_EQ(state_of(file), "hydrated in-sync");
  EXPECT_EQ(provider_->fetch_count(), 1u);
}

// Whether the kernel keeps the first page of `file` in its cache (the file is mapped, not read).
bool first_page_cached(const fs::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return false;
  unsigned char page = 0;
  const bool cached = ::mincore(map, 4096, &page) == 0 && (page & 1) != 0;
  ::munmap(map, 4096);
  return cached;
}

TEST_F(SteppedMount, AFailureAfterTheFirstPieceFailsOnlyWhatHadNotArrived) {
  const Bytes content = pattern_bytes(4 * kPiece, 22);
  const fs::path file = cloud_file("coupure.bin", content);
  const fs::path second_copy = scratch_.path() / "second";
  BackgroundProgram second(block_reader(file, kPiece / 4096 + 1, second_copy));
  ASSERT_TRUE(second.wait_until_blocked_in_read());
  // A program's write waits for the whole file.
  BackgroundProgram writer(fmt::format(
      "exec dd if=/dev/zero of={} bs=1 count=1 seek={} conv=notrunc status=none 2>/dev/null",
      quoted(file), 3 * kPiece + 100));
  ASSERT_TRUE(writer.wait_until_blocked_in(SYS_write));

  provider_->allow_pieces(1);
  ASSERT_TRUE(provider_->wait_for_pieces(1));
  const fs::path first_copy = scratch_.path() / "premier";
  auto first = run_program("head -c 4096 " + quoted(file) + " > " + quoted(first_copy));
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(same_bytes(read_file(first_copy), part_of(content, 0, 4096)));
  EXPECT_TRUE(first_page_cached(file));

  provider_->refuse_next_piece();
  EXPECT_NE(second.wait(), 0);
  const auto error = read_file(second_copy.native() + ".err");
  EXPECT_NE(std::string(error.begin(), error.end()).find("Input/output error"), std::string::npos);
  EXPECT_NE(writer.wait(), 0);
  EXPECT_FALSE(is_hydrated(file));
  struct stat st {};
  ASSERT_EQ(::stat(backing("coupure.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, 0);
  // What was given stays given; the kernel lets go of its pages, as the store did.
  EXPECT_TRUE(same_bytes(read_file(first_copy), part_of(content, 0, 4096)));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (first_page_cached(file) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(first_page_cached(file));

  // A new open fetches afresh.
  provider_->fetch_mode = FakeProvider::FetchMode::Serve;
  const fs::path copy = scratch_.path() / "copie";
  auto cat = run_program("cat " + quoted(file) + " > " + quoted(copy));
  ASSERT_EQ(cat.status, 0) << cat.output;
  EXPECT_TRUE(same_bytes(read_file(copy), content));
  EXPECT_EQ(provider_->fetch_count(), 2u);
}

TEST_F(SteppedMount, ReadersShareOneFetchAndEachIsAnsweredWhenItsRangeArrives) {
  constexpr std::size_t kReaders = 20;
  provider_->piece_size = 1 << 20;
  const std::size_t piece = provider_->piece_size;
  const Bytes content = pattern_bytes(kReaders * piece, 23);
  const fs::path file = cloud_file("partage.bin", content);
  // Reader i reads a block inside piece i; the last starts first (and starts the fetch).
  const auto block_of = [&](std::size_t i) { return (i * piece + 8192) / 4096; };
  const auto copy_of = [&](std::size_t i) {
    return scratch_.path() / ("copie-" + std::to_string(i));
  };
  std::vector<std::unique_ptr<BackgroundProgram>> readers(kReaders);
  for (std::size_t i = kReaders; i-- > 0;) {
    readers[i] = std::make_unique<BackgroundProgram>(block_reader(file, block_of(i), copy_of(i)));
  }
  for (auto& reader : readers) ASSERT_TRUE(reader->wait_until_blocked_in_read());
  for (std::size_t arrived = 0; arrived < kReaders; ++arrived) {
    SCOPED_TRACE(arrived);
    provider_->allow_pieces(1);
    ASSERT_TRUE(provider_->wait_for_pieces(arrived + 1));
    EXPECT_EQ(readers[arrived]->wait(), 0);
    EXPECT_TRUE(
        same_bytes(read_file(copy_of(arrived)), part_of(content, block_of(arrived) * 4096, 4096)));
    for (std::size_t later = arrived + 1; later < kReaders; ++later) {
      EXPECT_TRUE(readers[later]->running()) << later;
    }
  }
  EXPECT_EQ(provider_->fetch_count(), 1u);
}

// Run by AReadOnlyMapReadsBothEndsAsTheyArrive in a process of its own: maps the file
// VELTO_CF_MAPPED read-only and copies its first 4 KiB, then its last, into files of the folder
// VELTO_CF_MAPPED_OUT ("debut", then "fin"), each put in place whole.
TEST(MappedReader, Helper) {
  const char* path = std::getenv("VELTO_CF_MAPPED");
  const char* out = std::getenv("VELTO_CF_MAPPED_OUT");
  if (path == nullptr || out == nullptr) {
    GTEST_SKIP() << "Seulement lancé par AReadOnlyMapReadsBothEndsAsTheyArrive";
  }
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  struct stat st {};
  ASSERT_EQ(::fstat(fd.get(), &st), 0);
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  ASSERT_NE(map, MAP_FAILED);
  const auto* bytes = static_cast<const std::uint8_t*>(map);
  for (auto [name, offset] : {std::pair{"debut", std::size_t{0}}, std::pair{"fin", size - 4096}}) {
    const fs::path target = fs::path(out) / name;
    write_bytes(target.native() + ".tmp", Bytes(bytes + offset, bytes + offset + 4096));
    fs::rename(target.native() + ".tmp", target);
  }
  ::munmap(map, size);
}

TEST_F(SteppedMount, AReadOnlyMapReadsBothEndsAsTheyArrive) {
  const Bytes content = pattern_bytes(2 * kPiece, 24);
  const fs::path file = cloud_file("carte.bin", content);
  const fs::path out = scratch_.path() / "lu";
  fs::create_directories(out);
  BackgroundProgram mapped(fmt::format(
      "VELTO_CF_MAPPED={} VELTO_CF_MAPPED_OUT={} exec {} --gtest_filter=MappedReader.Helper "
      ">/dev/null 2>&1",
      quoted(file), quoted(out), quoted(fs::read_symlink("/proc/self/exe"))));
  ASSERT_TRUE(provider_->wait_for([&] { return !provider_->fetches_unlocked().empty(); }));
  EXPECT_FALSE(fs::exists(out / "debut"));

  provider_->allow_pieces(1);
  ASSERT_TRUE(provider_->wait_for_pieces(1));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!fs::exists(out / "debut") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(fs::exists(out / "debut"));
  EXPECT_FALSE(fs::exists(out / "fin"));
  EXPECT_TRUE(mapped.running());

  provider_->allow_pieces(1);
  ASSERT_TRUE(provider_->wait_for_pieces(2));
  EXPECT_EQ(mapped.wait(), 0);
  EXPECT_TRUE(same_bytes(read_file(out / "debut"), part_of(content, 0, 4096)));
  EXPECT_TRUE(same_bytes(read_file(out / "fin"), part_of(content, content.size() - 4096, 4096)));
  EXPECT_TRUE(is_hydrated(file));
}

TEST_F(Mount, FailedFetchFailsTheReadAndLeavesTheFileDehydrated) {
  const FakeProvider::FetchMode failing[] = {FakeProvider::FetchMode::FailMidway,
                                             FakeProvider::FetchMode::Refuse};
  int n = 0;
  for (auto mode : failing) {
    SCOPED_TRACE(static_cast<int>(mode));
    const Bytes content = pattern_bytes(20000, 11);
    const fs::path file = cloud_file("echec-" + std::to_string(n++), content);
    provider_->fetch_mode = mode;
    auto cat = run_program("cat " + quoted(file) + " > /dev/null");
    EXPECT_NE(cat.status, 0);
    EXPECT_NE(cat.output.find("Input/output error"), std::string::npos) << cat.output;
    EXPECT_FALSE(is_hydrated(file));
    // The next read fetches again.
    provider_->fetch_mode = FakeProvider::FetchMode::Serve;
    const fs::path copy = scratch_.path() / "copie";
    ASSERT_EQ(run_program("cat " + quoted(file) + " > " + quoted(copy)).status, 0);
    EXPECT_TRUE(same_bytes(read_file(copy), content));
  }
}

TEST_F(Mount, AFailedFetchIsAskedOnceForEveryReadOfTheFilesOpenedBeforeIt) {
  const fs::path file = cloud_file("refuse.bin", pattern_bytes(300000, 2));
  provider_->fetch_mode = FakeProvider::FetchMode::Refuse;
  // The kernel tries a failed read-ahead again as a plain read: it fails at once.
  EXPECT_NE(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  EXPECT_EQ(provider_->fetch_count(), 1u);
  // A later open asks again.
  EXPECT_NE(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  EXPECT_EQ(provider_->fetch_count(), 2u);

  // Readers that opened before the failure share its fetch, and none asks again.
  provider_->fetch_mode = FakeProvider::FetchMode::HoldThenRefuse;
  const fs::path other = cloud_file("refuse-a-tous.bin", pattern_bytes(300000, 3));
  std::vector<std::unique_ptr<BackgroundProgram>> readers;
  for (int i = 0; i < 20; ++i) {
    readers.push_back(std::make_unique<BackgroundProgram>("exec cat " + quoted(other)));
  }
  for (auto& reader : readers) ASSERT_TRUE(reader->wait_until_blocked_in_read());
  EXPECT_EQ(provider_->fetch_count(), 3u);
  provider_->release_fetches();
  for (auto& reader : readers) EXPECT_NE(reader->wait(), 0);
  EXPECT_EQ(provider_->fetch_count(), 3u);

  // The program's own hydration asks again.
  provider_->fetch_mode = FakeProvider::FetchMode::Serve;
  EXPECT_TRUE(hydrate_placeholder(other));
  EXPECT_EQ(provider_->fetch_count(), 4u);
}

class QuickTimeoutMount : public MountedRoot {
 protected:
  ConnectOptions options() const override {
    ConnectOptions o;
    o.no_progress_timeout = std::chrono::milliseconds(300);
    return o;
  }
};

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(QuickTimeoutMount, FailedFetchesLeaveNoBlockBehind) {
  const std::pair<const char*, FakeProvider::FetchMode> cases[] = {
      {"refus", FakeProvider::FetchMode::FailMidway},
      {"silence", FakeProvider::FetchMode::StallMidway},
  };
  for (const auto& [name, mode] : cases) {
    SCOPED_TRACE(name);
    const Bytes content = pattern_bytes(2 * 1024 * 1024, 5);
    const fs::path file = cloud_file(std::string("partiel-") + name, content);
    provider_->fetch_mode = mode;
    EXPECT_NE(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
    EXPECT_FALSE(is_hydrated(file));
    const struct stat st = stat_of(backing(file.filename()));
    EXPECT_EQ(st.st_blocks, 0);
    EXPECT_EQ(static_cast<std::size_t>(st.st_size), content.size());
  }
}

// A time-out long enough for a loaded machine to serve the bytes within it.
class SecondTimeoutMount : public MountedRoot {
 protected:
  static constexpr auto kTimeout = std::chrono::seconds(1);
  ConnectOptions options() const override {
    ConnectOptions o;
    o.no_progress_timeout = kTimeout;
    return o;
  }
};

TEST_F(SecondTimeoutMount, FetchIsCompleteOnceEveryByteIsThereHoweverLongTheCallbackTakes) {
  const Bytes content = pattern_bytes(100000, 8);
  const fs::path file = cloud_file("lent.bin", content);
  provider_->fetch_mode = FakeProvider::FetchMode::ServeThenHold;
  const fs::path copy = scratch_.path() / "copie";
  auto cat = run_program("cat " + quoted(file) + " > " + quoted(copy));
  EXPECT_EQ(cat.status, 0) << cat.output;
  EXPECT_TRUE(same_bytes(read_file(copy), content));
  EXPECT_TRUE(is_hydrated(file));
  // The callback still holds well past the time-out: the fetch stays complete.
  std::this_thread::sleep_for(kTimeout * 3 / 2);
  EXPECT_TRUE(is_hydrated(file));
  EXPECT_EQ(run_program("cat " + quoted(file) + " > " + quoted(copy)).status, 0);
  EXPECT_TRUE(same_bytes(read_file(copy), content));
  provider_->release_fetches();
}

TEST_F(QuickTimeoutMount, SilentProviderFailsRequestsAfterTheTimeout) {
  const fs::path file = cloud_file("muet.txt", pattern_bytes(5000, 3));
  provider_->fetch_mode = FakeProvider::FetchMode::Silent;
  provider_->acknowledges = false;
  EXPECT_NE(run_program("rm " + quoted(file)).status, 0);
  EXPECT_NE(run_program("mv " + quoted(file) + " " + quoted(root_ / "autre")).status, 0);
  EXPECT_TRUE(fs::exists(file));
  auto cat = run_program("cat " + quoted(file));
  EXPECT_NE(cat.status, 0);
  EXPECT_NE(cat.output.find("Input/output error"), std::string::npos) << cat.output;
  auto hydrated = hydrate_placeholder(file);
  ASSERT_FALSE(hydrated);
  EXPECT_NE(hydrated.error().message().find("aucune réponse du fournisseur depuis 300 ms"),
            std::string::npos)
      << hydrated.error().message();
}

TEST_F(Mount, ThisProcessCannotReadDehydratedData) {
  const fs::path file = cloud_file("interdit.txt", pattern_bytes(100, 5));
  UniqueFd fd(::open(file.c_str(), O_RDWR));
  ASSERT_GE(fd.get(), 0);
  char byte;
  EXPECT_EQ(::read(fd.get(), &byte, 1), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(::pwrite(fd.get(), "x", 1, 0), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(provider_->fetch_count(), 0u);
  EXPECT_FALSE(is_hydrated(file));
  // The program fetches explicitly; then it reads like anybody.
  ASSERT_TRUE(hydrate_placeholder(file));
  EXPECT_EQ(::pread(fd.get(), &byte, 1, 0), 1);
}

class SelfHydratingMount : public MountedRoot {
 protected:
  ConnectOptions options() const override {
    ConnectOptions o = MountedRoot::options();
    o.block_self_implicit_hydration = false;
    return o;
  }
};

TEST_F(SelfHydratingMount, AFailureIsForgottenOnceTheFileChanges) {
  const fs::path file = cloud_file("change.txt", to_bytes("première"), "v1");
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  provider_->fetch_mode = FakeProvider::FetchMode::Refuse;
  char buffer[64];
  EXPECT_EQ(::pread(fd.get(), buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(::pread(fd.get(), buffer, sizeof buffer, 0), -1);
  EXPECT_EQ(provider_->fetch_count(), 1u);

  // New content: the file open since asks for it.
  provider_->fetch_mode = FakeProvider::FetchMode::Serve;
  provider_->serve("v2", to_bytes("seconde"));
  ASSERT_TRUE(update_placeholder(file, as_bytes("v2"), 7, 1'700'000'000));
  // (The length the kernel gives may still be the old one while it refreshes its attributes.)
  const ssize_t n = ::pread(fd.get(), buffer, sizeof buffer, 0);
  ASSERT_GE(n, 7) << std::strerror(errno);
  EXPECT_EQ(std::string(buffer, 7), "seconde");
  EXPECT_EQ(provider_->fetch_count(), 2u);
}

TEST_F(SelfHydratingMount, ThisProcessReadsFetchWhenAllowed) {
  const Bytes content = pattern_bytes(5000, 5);
  const fs::path file = cloud_file("permis.txt", content);
  EXPECT_TRUE(same_bytes(read_file(file), content));
  EXPECT_EQ(provider_->fetch_count(), 1u);
  EXPECT_EQ(provider_->fetches()[0].request.process_id, ::getpid());
}

// Run by WaitingPrograms.HoldUpNothingElse in a process of its own: reads one byte of each of
// the files named on its standard input (or changes them), each in a thread of its own, all at
// once.
TEST(ManyReaders, Helper) {
  if (std::getenv("VELTO_CF_READERS") == nullptr) {
    GTEST_SKIP() << "Seulement lancé par WaitingPrograms.HoldUpNothingElse";
  }
  std::vector<std::string> paths;
  for (std::string line; std::getline(std::cin, line);) paths.push_back(line);
  // "écrire": the files are written to (one byte) and cut (to 5 bytes), one of each by turns.
  const bool change = std::string_view(std::getenv("VELTO_CF_READERS")) == "écrire";
  std::vector<std::jthread> readers;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    readers.emplace_back([path = paths[i], change, cut = i % 2 == 1] {
      if (change && cut) {
        (void)::truncate(path.c_str(), 5);
        return;
      }
      UniqueFd fd(::open(path.c_str(), (change ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
      char byte = 'x';
      if (fd && change) (void)::pwrite(fd.get(), &byte, 1, 0);
      if (fd && !change) (void)::read(fd.get(), &byte, 1);
    });
  }
}

// A provider that takes its time: a fetch never times out during the test.
class PatientMount : public MountedRoot {
 protected:
  ConnectOptions options() const override {
    ConnectOptions o;
    o.no_progress_timeout = std::chrono::minutes(10);
    return o;
  }
};

class WaitingPrograms : public PatientMount, public ::testing::WithParamInterface<const char*> {};

// Reads, and writes and truncations (which wait for the whole file), of cloud-only files whose
// fetches do not come.
TEST_P(WaitingPrograms, HoldUpNothingElse) {
  constexpr std::size_t kReaders = 1000;
  // Each waiting reader holds a descriptor here and in the readers' process, and each fetch one.
  struct rlimit limit {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4 * kReaders) {
    GTEST_SKIP() << "Limite de descripteurs trop basse ici (" << limit.rlim_max << ")";
  }
  std::string list;
  for (std::size_t i = 0; i < kReaders; ++i) {
    list += cloud_file("attente-" + std::to_string(i), Bytes(10, 1)).native() + "\n";
  }
  write_file(scratch_.path() / "liste", list);
  write_file(root_ / "ici.txt", "déjà là");
  provider_->fetch_mode = FakeProvider::FetchMode::Silent;

  // The readers are another process: whatever this mount does, ending it ends their reads.
  ::setenv("VELTO_CF_READERS", GetParam(), 1);
  BackgroundProgram readers("exec " + quoted(fs::read_symlink("/proc/self/exe")) +
                            " --gtest_filter=ManyReaders.Helper < " +
                            quoted(scratch_.path() / "liste") + " > /dev/null 2>&1");
  ::unsetenv("VELTO_CF_READERS");
  std::future<bool> others;
  const struct Disconnect {
    std::unique_ptr<SyncConnection>& connection;
    ~Disconnect() { connection.reset(); }  // before anything waits on the mount
  } disconnect{connection_};

  ASSERT_TRUE(provider_->wait_for([&] { return provider_->fetches_unlocked().size() == kReaders; },
                                  std::chrono::minutes(2)))
      << provider_->fetch_count() << " lectures parvenues au fournisseur";
  // Every reader waits; names, attributes, listings and hydrated content are served meanwhile.
  others = std::async(std::launch::async, [&] {
    struct stat st {};
    return ::stat((root_ / "ici.txt").c_str(), &st) == 0 && ::lstat(root_.c_str(), &st) == 0 &&
           read_file(root_ / "ici.txt") == to_bytes("déjà là") &&
           static_cast<std::size_t>(std::distance(fs::directory_iterator(root_),
                                                  fs::directory_iterator())) == kReaders + 1;
  });
  ASSERT_EQ(others.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(others.get());
  EXPECT_TRUE(readers.running());
  EXPECT_EQ(provider_->fetch_count(), kReaders);

  // Once the connection ends, every read is answered (it fails) and the readers finish.
  connection_.reset();
  EXPECT_EQ(readers.wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(ReadsWritesAndCuts, WaitingPrograms, ::testing::Values("lire", "écrire"),
                         [](const auto& info) {
                           return std::string(info.param[0] == 'l' ? "Reads" : "Changes");
                         });

TEST_F(Mount, ChangesByOtherProgramsClearInSync) {
  const char* changes[] = {
      "echo plus >> {}",
      "truncate -s 10 {}",
      "chmod 600 {}",
      "touch -d @1000000000 {}",
      "setfattr -n user.note -v oui {}",
  };
  const fs::path file = cloud_file("suivi.txt", pattern_bytes(5000, 9));
  ASSERT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  for (std::string change : changes) {
    change.replace(change.find("{}"), 2, quoted(file));
    SCOPED_TRACE(change);
    ASSERT_TRUE(mark_in_sync(file, as_bytes("id-suivi.txt")));
    ASSERT_TRUE(info_of(file)->in_sync);
    auto result = run_program(change);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(info_of(file)->in_sync);
  }
}

TEST_F(Mount, AttributesOfACloudOnlyFileLeaveItInSync) {
  const char* changes[] = {
      "setfattr -n user.note -v oui {}",
      "setfattr -n trusted.note -v oui {}",
      "setfattr -n security.note -v oui {}",
      "setfattr -x user.note {}",
  };
  const fs::path file = cloud_file("nuage.txt", pattern_bytes(5000, 9));
  for (std::string change : changes) {
    change.replace(change.find("{}"), 2, quoted(file));
    SCOPED_TRACE(change);
    auto result = run_program(change);
    ASSERT_EQ(result.status, 0) << result.output;
    auto info = info_of(file);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->in_sync);  // nothing of the content changed: nothing to upload
    EXPECT_FALSE(info->hydrated);
  }
  EXPECT_EQ(provider_->fetch_count(), 0u);
}

TEST_F(Mount, WritingACloudFileFetchesItFirstUnlessItIsEmptied) {
  const Bytes content = pattern_bytes(6000, 13);
  const fs::path appended = cloud_file("ajout.txt", content);
  ASSERT_EQ(run_program("printf fin >> " + quoted(appended)).status, 0);
  Bytes expected = content;
  for (char c : std::string("fin")) expected.push_back(static_cast<std::uint8_t>(c));
  EXPECT_TRUE(same_bytes(read_file(appended), expected));
  EXPECT_EQ(provider_->fetch_count(), 1u);

  const fs::path emptied = cloud_file("vide.txt", content);
  ASSERT_EQ(run_program("printf neuf > " + quoted(emptied)).status, 0);
  EXPECT_TRUE(same_bytes(read_file(emptied), to_bytes("neuf")));
  EXPECT_EQ(provider_->fetch_count(), 1u);  // no fetch for content that is thrown away
  auto info = info_of(emptied);
  EXPECT_TRUE(info->hydrated);
  EXPECT_FALSE(info->in_sync);
}

TEST_F(Mount, RemovalsOfPlaceholdersAskTheProviderFirst) {
  const fs::path file = cloud_file("a-supprimer.txt", pattern_bytes(10, 1));
  ASSERT_TRUE(create_placeholder(root_, "Dossier", as_bytes("id-dossier"), true, 0, 1));
  write_file(root_ / "simple.txt", "local");

  provider_->delete_answer = Status::NetworkUnavailable;
  auto refused = run_program("rm " + quoted(file));
  EXPECT_NE(refused.status, 0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(info_of(file));
  auto refused_folder = run_program("rmdir " + quoted(root_ / "Dossier"));
  EXPECT_NE(refused_folder.status, 0);
  EXPECT_TRUE(fs::is_directory(root_ / "Dossier"));

  provider_->delete_answer = Status::Success;
  ASSERT_EQ(run_program("rm " + quoted(file)).status, 0);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_EQ(run_program("rmdir " + quoted(root_ / "Dossier")).status, 0);
  ASSERT_EQ(run_program("rm " + quoted(root_ / "simple.txt")).status, 0);

  auto deletes = provider_->deletes();
  ASSERT_EQ(deletes.size(), 4u);  // two refused, two accepted; none for the plain file
  EXPECT_EQ(deletes[2].path, file);
  EXPECT_EQ(std::string(deletes[2].identity.begin(), deletes[2].identity.end()),
            "id-a-supprimer.txt");
  EXPECT_FALSE(deletes[2].is_directory);
  EXPECT_EQ(deletes[3].path, root_ / "Dossier");
  EXPECT_TRUE(deletes[3].is_directory);
}

TEST_F(Mount, ThisProcessRemovalsAndRenamesAskToo) {
  const fs::path file = cloud_file("du-programme.txt", pattern_bytes(10, 1));
  fs::rename(file, root_ / "renomme.txt");
  fs::remove(root_ / "renomme.txt");
  ASSERT_EQ(provider_->renames().size(), 1u);
  EXPECT_EQ(provider_->renames()[0].process_id, ::getpid());
  ASSERT_EQ(provider_->deletes().size(), 1u);
  EXPECT_EQ(provider_->deletes()[0].path, root_ / "renomme.txt");
}

TEST_F(Mount, NonEmptyPlaceholderFolderIsNotOfferedForRemoval) {
  ASSERT_TRUE(create_placeholder(root_, "Plein", as_bytes("id-plein"), true, 0, 1));
  write_file(root_ / "Plein" / "dedans.txt", "x");
  EXPECT_NE(run_program("rmdir " + quoted(root_ / "Plein")).status, 0);
  EXPECT_TRUE(provider_->deletes().empty());
}

TEST_F(Mount, RenamesOfPlaceholdersAskTheProviderFirst) {
  const fs::path file = cloud_file("avant.txt", pattern_bytes(10, 2));
  const fs::path renamed = root_ / "apres.txt";
  provider_->rename_answer = Status::NetworkUnavailable;
  EXPECT_NE(run_program("mv " + quoted(file) + " " + quoted(renamed)).status, 0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_FALSE(fs::exists(renamed));

  provider_->rename_answer = Status::Success;
  ASSERT_EQ(run_program("mv " + quoted(file) + " " + quoted(renamed)).status, 0);
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(info_of(renamed));
  auto renames = provider_->renames();
  ASSERT_EQ(renames.size(), 2u);
  EXPECT_EQ(renames[1].path, file);
  EXPECT_EQ(renames[1].target, renamed);
  EXPECT_FALSE(renames[1].is_directory);
  // Still served under its new name.
  const fs::path copy = scratch_.path() / "copie";
  ASSERT_EQ(run_program("cat " + quoted(renamed) + " > " + quoted(copy)).status, 0);
  EXPECT_TRUE(same_bytes(read_file(copy), pattern_bytes(10, 2)));
}

TEST_F(Mount, RenamingOntoAPlaceholderFolderRemovesItOnlyOnceTheMoveIsAccepted) {
  struct Case {
    const char* name;
    Status move;
    Status removal;
    bool done;
    std::size_t removals_asked;
  };
  const Case cases[] = {
      {"accepte", Status::Success, Status::Success, true, 1},
      // The provider never hears of a removal for a rename that does not happen...
      {"deplacement-refuse", Status::NetworkUnavailable, Status::Success, false, 0},
      // ...and a refused removal fails the rename, leaving both entries.
      {"suppression-refusee", Status::Success, Status::NetworkUnavailable, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    const fs::path kept = root_ / (name + "-garde");
    const fs::path replaced = root_ / (name + "-remplace");
    ASSERT_TRUE(create_placeholder(root_, kept.filename().native(),
                                   to_bytes("id-" + name + "-garde"), true, 0, 1));
    ASSERT_TRUE(create_placeholder(root_, replaced.filename().native(),
                                   to_bytes("id-" + name + "-remplace"), true, 0, 1));
    provider_->rename_answer = c.move;
    provider_->delete_answer = c.removal;
    const std::size_t removals = provider_->deletes().size();
    const std::size_t renames = provider_->renames().size();
    EXPECT_EQ(run_program("mv -T " + quoted(kept) + " " + quoted(replaced)).status == 0, c.done);
    EXPECT_EQ(provider_->renames().size(), renames + 1);
    ASSERT_EQ(provider_->deletes().size(), removals + c.removals_asked);
    if (c.removals_asked > 0) {
      EXPECT_EQ(provider_->deletes().back().path, replaced);
    }
    EXPECT_EQ(fs::exists(kept), !c.done);
    auto info = info_of(replaced);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identity, to_bytes("id-" + name + (c.done ? "-garde" : "-remplace")));
  }
}

// An editor's save through a temporary the provider knows: the file renamed onto a file
// placeholder becomes the next version of the item there. The provider is asked to remove the
// moved file's own item, never for a rename; its content is fetched first when it was not here.
TEST_F(Mount, RenamingAFilePlaceholderOntoAnotherReplacesItsContent) {
  struct Case {
    const char* name;
    bool hydrated;
    Status removal;
    int code;  // of the rename
  };
  const Case cases[] = {
      {"dans-le-cloud", false, Status::Success, 0},
      {"telecharge", true, Status::Success, 0},
      // A refused removal leaves both files as they were, and says why.
      {"refuse", true, Status::NetworkUnavailable, ENETDOWN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name(c.name);
    const Bytes moved_content = pattern_bytes(9000, 5);
    const fs::path moved = cloud_file(name + ".new", moved_content);
    const fs::path replaced = cloud_file(name, pattern_bytes(10, 6));
    if (c.hydrated) ASSERT_EQ(run_program("cat " + quoted(moved) + " > /dev/null").status, 0);
    ASSERT_EQ(run_program("setfattr -n user.cloudfiles.pin -v pinned " + quoted(replaced)).status,
              0);
    provider_->delete_answer = c.removal;
    const std::size_t removals = provider_->deletes().size();
    const std::size_t renames = provider_->renames().size();

    const int result = ::rename(moved.c_str(), replaced.c_str());
    EXPECT_EQ(result == 0 ? 0 : errno, c.code);
    EXPECT_EQ(provider_->renames().size(), renames);
    ASSERT_EQ(provider_->deletes().size(), removals + 1);
    EXPECT_EQ(provider_->deletes().back().path, moved);
    EXPECT_EQ(provider_->deletes().back().identity, to_bytes("id-" + name + ".new"));
    auto info = info_of(replaced);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identity, to_bytes("id-" + name));
    EXPECT_EQ(info->pin_state, PinState::Pinned);
    if (c.code == 0) {
      EXPECT_FALSE(fs::exists(moved));
      EXPECT_FALSE(info->in_sync);
      EXPECT_TRUE(is_hydrated(replaced));
      EXPECT_TRUE(same_bytes(read_file(replaced), moved_content));
    } else {
      EXPECT_TRUE(info->in_sync);
      EXPECT_EQ(info_of(moved)->identity, to_bytes("id-" + name + ".new"));
      EXPECT_TRUE(same_bytes(read_file(moved), moved_content));
      const fs::path copy = scratch_.path() / ("copie-" + name);
      ASSERT_EQ(run_program("cat " + quoted(replaced) + " > " + quoted(copy)).status, 0);
      EXPECT_TRUE(same_bytes(read_file(copy), pattern_bytes(10, 6)));
    }
  }
}

TEST_F(Mount, ExchangeAsksBothMovesBeforeDoingEither) {
  const fs::path a = cloud_file("echange-a", pattern_bytes(10, 1));
  const fs::path b = cloud_file("echange-b", pattern_bytes(10, 2));
  const auto exchange = [&] {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  };
  provider_->answer_renames_of(b, Status::NetworkUnavailable);
  EXPECT_EQ(exchange(), -1);
  EXPECT_EQ(errno, ENETDOWN);
  EXPECT_EQ(provider_->renames().size(), 2u);
  EXPECT_EQ(info_of(a)->identity, to_bytes("id-echange-a"));
  EXPECT_EQ(info_of(b)->identity, to_bytes("id-echange-b"));

  provider_->answer_renames_of(b, Status::Success);
  ASSERT_EQ(exchange(), 0) << std::strerror(errno);
  EXPECT_EQ(info_of(a)->identity, to_bytes("id-echange-b"));
  EXPECT_EQ(info_of(b)->identity, to_bytes("id-echange-a"));
  EXPECT_TRUE(provider_->deletes().empty());
}

TEST_F(Mount, AFileJustCreatedShowsTheTimesOfItsStore) {
  // Created empty by a shell, then written by another open: what stat says through the mount is
  // what the store holds, to the nanosecond, as the provider reads it.
  for (const std::string command : {": > {}", "printf x > {}", ": > {0} && : > {0}"}) {
    SCOPED_TRACE(command);
    const fs::path file = root_ / "nouveau.txt";
    fs::remove(file);
    ASSERT_EQ(run_program(fmt::format(fmt::runtime(command), quoted(file))).status, 0);
    struct stat seen {};
    ASSERT_EQ(::stat(file.c_str(), &seen), 0);
    auto stored = entry_attributes(file);
    ASSERT_TRUE(stored) << stored.error().chain_text();
    EXPECT_EQ(static_cast<std::uint64_t>(seen.st_size), stored->size);
    EXPECT_EQ(std::chrono::system_clock::time_point(
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::seconds(seen.st_mtim.tv_sec) +
                      std::chrono::nanoseconds(seen.st_mtim.tv_nsec))),
              stored->last_write);
  }
}

TEST_F(Mount, ASafeSaveOverAPlaceholderKeepsItsIdentityAndPinAndAsksNothing) {
  struct Case {
    std::string what;
    std::string temporary;  // the name the program writes first
    bool hydrated_before;
    PinState pin;
  };
  const Case cases[] = {
      {"éditeur, fichier ici", "rapport.txt.tmp", true, PinState::Pinned},
      {"GLib, fichier dans le nuage", ".goutputstream-AB12CD", false, PinState::Unspecified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = cloud_file("rapport.txt", pattern_bytes(100, 6), "id-rapport");
    ASSERT_TRUE(set_pin_state(file, c.pin));
    if (c.hydrated_before) {
      ASSERT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
    }
    const std::size_t fetches = provider_->fetch_count();
    const std::size_t deletes = provider_->deletes().size();
    const std::size_t renames = provider_->renames().size();
    // Another program writes the new content aside and renames it into place.
    const fs::path aside = root_ / c.temporary;
    ASSERT_EQ(run_program("printf 'nouveau contenu' > " + quoted(aside) + " && mv " +
                          quoted(aside) + " " + quoted(file))
                  .status,
              0);
    EXPECT_EQ(provider_->deletes().size(), deletes);
    EXPECT_EQ(provider_->renames().size(), renames);
    EXPECT_EQ(provider_->fetch_count(), fetches);
    auto info = info_of(file);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->identity, to_bytes("id-rapport"));
    EXPECT_EQ(info->pin_state, c.pin);
    EXPECT_TRUE(info->hydrated);
    EXPECT_FALSE(info->in_sync);
    EXPECT_EQ(read_file(file), to_bytes("nouveau contenu"));
    EXPECT_FALSE(fs::exists(aside));
    // Changed again like any file of its own: still the same item.
    ASSERT_EQ(run_program("printf ' encore' >> " + quoted(file)).status, 0);
    EXPECT_EQ(read_file(file), to_bytes("nouveau contenu encore"));
    ASSERT_TRUE(fs::remove(file));
    const auto asked = provider_->deletes();  // its removal is the provider's business again
    ASSERT_EQ(asked.size(), deletes + 1);
    EXPECT_EQ(asked.back().identity, to_bytes("id-rapport"));
  }

  // A plain file over a plain file: nothing to keep, nothing asked.
  write_file(root_ / "a.txt", "a");
  write_file(root_ / "b.txt", "b");
  ASSERT_EQ(run_program("mv " + quoted(root_ / "a.txt") + " " + quoted(root_ / "b.txt")).status, 0);
  EXPECT_FALSE(info_of(root_ / "b.txt"));
  EXPECT_EQ(provider_->deletes().size(), 2u);  // the two removals above
}

TEST_F(Mount, MovingOutOfTheRootRemovesAfterCopying) {
  const Bytes content = pattern_bytes(9000, 5);
  const fs::path file = cloud_file("sortie.txt", content);
  const fs::path outside = scratch_.path() / "dehors.txt";
  ASSERT_EQ(run_program("mv " + quoted(file) + " " + quoted(outside)).status, 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(same_bytes(read_file(outside), content));  // fetched to be copied
  ASSERT_EQ(provider_->deletes().size(), 1u);
  EXPECT_EQ(provider_->deletes()[0].path, file);
}

TEST_F(Mount, UsersPinThroughAnAttributeThatReachesTheStateWatcher) {
  const fs::path a = cloud_file("a.txt", pattern_bytes(10, 1));
  const fs::path b = cloud_file("b.txt", pattern_bytes(10, 2));
  const fs::path c = cloud_file("c.txt", pattern_bytes(10, 3));
  auto pin = run_program("for f in " + quoted(a) + " " + quoted(b) + " " + quoted(c) +
                         "; do setfattr -n user.cloudfiles.pin -v pinned \"$f\" || exit 1; done");
  ASSERT_EQ(pin.status, 0) << pin.output;
  ASSERT_TRUE(provider_->wait_for([&] {
    std::size_t paths = 0;
    for (const auto& batch : provider_->state_batches_unlocked()) paths += batch.size();
    return paths == 3;
  }));
  std::vector<fs::path> reported;
  for (const auto& batch : provider_->state_batches()) {
    reported.insert(reported.end(), batch.begin(), batch.end());
  }
  EXPECT_EQ(reported, (std::vector<fs::path>{a, b, c}));
  EXPECT_EQ(info_of(a)->pin_state, PinState::Pinned);
  EXPECT_EQ(provider_->fetch_count(), 0u);  // pinning alone fetches nothing

  auto read = run_program("getfattr --absolute-names --only-values -n user.cloudfiles.pin " +
                          quoted(a) + "; echo; getfattr --absolute-names --only-values -n " +
                          "user.cloudfiles.state " + quoted(a));
  EXPECT_EQ(read.output, "pinned\ndehydrated in-sync");
  auto listed = run_program("getfattr --absolute-names -d " + quoted(a));
  EXPECT_NE(listed.output.find("user.cloudfiles.pin=\"pinned\""), std::string::npos);
  EXPECT_NE(listed.output.find("user.cloudfiles.state="), std::string::npos);
  EXPECT_EQ(listed.output.find("user.cfs"), std::string::npos) << listed.output;

  const char* refused[] = {
      "setfattr -n user.cloudfiles.pin -v toujours {}",
      "setfattr -n user.cloudfiles.state -v hydrated {}",
      "setfattr -n user.cfs.state -v x {}",
      "setfattr -x user.cloudfiles.pin {}",
  };
  for (std::string command : refused) {
    command.replace(command.find("{}"), 2, quoted(a));
    EXPECT_NE(run_program(command).status, 0) << command;
  }
  EXPECT_EQ(info_of(a)->pin_state, PinState::Pinned);
}

TEST_F(Mount, UnpinningAHydratedFileFreesItOnceTheProviderAgrees) {
  const Bytes content = pattern_bytes(50000, 8);
  const fs::path file = cloud_file("liberer.bin", content);
  ASSERT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  ASSERT_TRUE(is_hydrated(file));

  provider_->dehydrate_answer = Status::InvalidRequest;
  ASSERT_EQ(run_program("setfattr -n user.cloudfiles.pin -v unpinned " + quoted(file)).status, 0);
  EXPECT_TRUE(is_hydrated(file));

  provider_->dehydrate_answer = Status::Success;
  ASSERT_EQ(run_program("setfattr -n user.cloudfiles.pin -v unpinned " + quoted(file)).status, 0);
  EXPECT_FALSE(is_hydrated(file));
  ASSERT_EQ(provider_->dehydrates().size(), 2u);
  EXPECT_EQ(provider_->dehydrates()[1].path, file);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), content.size());
  EXPECT_EQ(st.st_blocks, 0);
  // Freed content comes back on the next read.
  const fs::path copy = scratch_.path() / "copie";
  ASSERT_EQ(run_program("cat " + quoted(file) + " > " + quoted(copy)).status, 0);
  EXPECT_TRUE(same_bytes(read_file(copy), content));
}

TEST_F(Mount, FreeingACloudOnlyFileFreesWhatItStillHolds) {
  const char* ways[] = {"dehydrate_placeholder", "unpinned"};
  for (std::string way : ways) {
    SCOPED_TRACE(way);
    const fs::path file = cloud_file("reste-" + way, pattern_bytes(65536, 6));
    // What an interrupted fetch leaves: blocks in a file that is still dehydrated.
    {
      UniqueFd store_file(::open(backing(file.filename()).c_str(), O_WRONLY | O_CLOEXEC));
      ASSERT_EQ(::pwrite(store_file.get(), pattern_bytes(32768, 7).data(), 32768, 0), 32768);
    }
    ASSERT_GT(stat_of(backing(file.filename())).st_blocks, 0);
    if (way == "unpinned") {
      ASSERT_EQ(run_program("setfattr -n user.cloudfiles.pin -v unpinned " + quoted(file)).status,
                0);
    } else {
      ASSERT_TRUE(dehydrate_placeholder(file));
    }
    EXPECT_EQ(stat_of(backing(file.filename())).st_blocks, 0);
    EXPECT_EQ(stat_of(backing(file.filename())).st_size, 65536);
    EXPECT_FALSE(is_hydrated(file));
  }
  EXPECT_TRUE(provider_->dehydrates().empty());  // nothing the provider needs to agree to
  EXPECT_EQ(provider_->fetch_count(), 0u);
}

// A mount whose backing store lies on a small file system of its own.
class SmallStoreMount : public MountedRoot {
 protected:
  void SetUp() override {
    if (!small_.unavailable().empty()) GTEST_SKIP() << small_.unavailable();
    MountedRoot::SetUp();
  }
  fs::path data_folder() const override { return small_.path() / "data"; }

  SmallFileSystem small_{10 * 1024 * 1024};
};

TEST_F(SmallStoreMount, AFailedFetchLeavesRoomForTheNextOne) {
  const Bytes first = pattern_bytes(7 * 1024 * 1024, 1);
  const Bytes second = pattern_bytes(7 * 1024 * 1024, 2);
  const fs::path failing = cloud_file("premier.bin", first);
  const fs::path served = cloud_file("second.bin", second);
  provider_->fetch_mode = FakeProvider::FetchMode::FailMidway;
  EXPECT_NE(run_program("cat " + quoted(failing) + " > /dev/null").status, 0);
  provider_->fetch_mode = FakeProvider::FetchMode::Serve;
  const fs::path copy = scratch_.path() / "copie";
  auto cat = run_program("cat " + quoted(served) + " > " + quoted(copy));
  EXPECT_EQ(cat.status, 0) << cat.output;
  EXPECT_TRUE(same_bytes(read_file(copy), second));
}

// Folders 100 deep with names of 50 bytes: deeper than one system call can name (PATH_MAX),
// as a program makes them that changes into each new folder.
constexpr int kDeep = 100;

std::string deep_name(int level) { return std::string(46, 'p') + std::to_string(1000 + level); }

fs::path deep_path(const fs::path& top) {
  fs::path path = top;
  for (int level = 0; level < kDeep; ++level) path /= deep_name(level);
  return path;
}

// Goes down the deep folders from `top` through descriptors, making them with `make`; the
// deepest folder's descriptor, or the level and the errno of the first refusal.
struct Descent {
  UniqueFd fd;
  int level = -1;
  int error = 0;
};
Descent descend(const fs::path& top, bool make) {
  Descent descent;
  descent.fd.reset(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int level = 0; descent.fd && level < kDeep; ++level) {
    const std::string name = deep_name(level);
    if (make && ::mkdirat(descent.fd.get(), name.c_str(), 0755) != 0) {
      return {UniqueFd(), level, errno};
    }
    UniqueFd next(::openat(descent.fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!next) return {UniqueFd(), level, errno};
    descent.fd = std::move(next);
  }
  return descent;
}

std::vector<std::string> names_at(int folder) {
  std::vector<std::string> names;
  DIR* dir = ::fdopendir(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  while (dir != nullptr && (errno = 0, true)) {
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
      names.emplace_back(d->d_name);
    }
  }
  if (dir != nullptr) ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

Bytes read_at(int folder, const char* name) {
  UniqueFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  Bytes content(4096);
  const ssize_t n = fd ? ::read(fd.get(), content.data(), content.size()) : -1;
  content.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return content;
}

// A folder of many entries takes several listing answers, whose entries' attributes are looked
// up on several threads: each entry comes once, with its own attributes, and so does a listing
// read again from its start after part of it was read.
TEST_F(Mount, ALargeFolderListsEachEntryOnceWithItsOwnAttributes) {
  constexpr int kFiles = 700;
  const fs::path folder = root_ / "Grand";
  ASSERT_TRUE(fs::create_directory(folder));
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(folder / fmt::format("fichier-{:03}", i)) << std::string(i, 'x');
  }
  ASSERT_TRUE(fs::create_directory(folder / "sous-dossier"));

  const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  ASSERT_NE(listing, nullptr);
  DIR* dir = listing.get();
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) {
      ::rewinddir(dir);
      for (int i = 0; i < 100; ++i) ASSERT_NE(::readdir(dir), nullptr);
      ::rewinddir(dir);
    }
    std::map<std::string, struct stat> seen;
    while (const dirent* d = ::readdir(dir)) {
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      struct stat st {};
      ASSERT_EQ(::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW), 0) << d->d_name;
      EXPECT_EQ(st.st_ino, d->d_ino) << d->d_name;
      EXPECT_TRUE(seen.emplace(d->d_name, st).second) << d->d_name << " listed twice";
    }
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kFiles + 1)) << "pass " << pass;
    EXPECT_TRUE(S_ISDIR(seen.at("sous-dossier").st_mode));
    for (int i = 0; i < kFiles; ++i) {
      const struct stat& st = seen.at(fmt::format("fichier-{:03}", i));
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_size, i);
    }
  }
}

TEST_F(Mount, TreesDeeperThanAPathCanNameWorkAsInAPlainFolder) {
  fs::create_directory(scratch_.path() / "ordinaire");
  for (const fs::path& top : {scratch_.path() / "ordinaire", root_}) {
    SCOPED_TRACE(top);
    auto bottom = descend(top, true);
    ASSERT_TRUE(bottom.fd) << "niveau " << bottom.level << " : " << std::strerror(bottom.error);
    const int folder = bottom.fd.get();
    {
      UniqueFd file(::openat(folder, "fichier.txt", O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644));
      ASSERT_TRUE(file) << std::strerror(errno);
      ASSERT_EQ(::write(file.get(), "au fond", 7), 7);
      EXPECT_EQ(::fsetxattr(file.get(), "user.note", "oui", 3, 0), 0) << std::strerror(errno);
    }
    EXPECT_EQ(read_at(folder, "fichier.txt"), to_bytes("au fond"));
    struct stat st {};
    ASSERT_EQ(::fstatat(folder, "fichier.txt", &st, AT_SYMLINK_NOFOLLOW), 0);
    EXPECT_EQ(st.st_size, 7);
    EXPECT_EQ(::fchmodat(folder, "fichier.txt", 0600, 0), 0) << std::strerror(errno);
    EXPECT_EQ(::renameat(folder, "fichier.txt", folder, "renomme.txt"), 0) << std::strerror(errno);
    EXPECT_EQ(::symlinkat("renomme.txt", folder, "lien"), 0) << std::strerror(errno);
    char link[64] = {};
    EXPECT_EQ(::readlinkat(folder, "lien", link, sizeof link), 11);
    EXPECT_EQ(::mkdirat(folder, "dossier", 0755), 0) << std::strerror(errno);
    EXPECT_EQ(names_at(folder), (std::vector<std::string>{"dossier", "lien", "renomme.txt"}));
    EXPECT_EQ(::unlinkat(folder, "lien", 0), 0);
    EXPECT_EQ(::unlinkat(folder, "renomme.txt", 0), 0);
    EXPECT_EQ(::unlinkat(folder, "dossier", AT_REMOVEDIR), 0);
    EXPECT_EQ(names_at(folder), std::vector<std::string>{});
  }
}

// What a program sees through the descriptor of "ouvert.txt" in `folder`, opened before its
// name went `how`, and what the name then holds; one line to compare between folders.
std::string after_the_name_went(const fs::path& folder, std::string_view how) {
  const fs::path name = folder / "ouvert.txt";
  write_file(name, "ancien contenu");
  ::chmod(name.c_str(), 0644);
  UniqueFd fd(::open(name.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::string("open: ") + std::strerror(errno);
  if (how == "unlink") {
    ::unlink(name.c_str());
  } else if (how == "rename-over") {  // an atomic save by another program
    write_file(folder / "autre.txt", "nouveau");
    ::rename((folder / "autre.txt").c_str(), name.c_str());
  } else {  // removed, then a new file of that name
    ::unlink(name.c_str());
    write_file(name, "nouveau");
  }
  std::string seen;
  const auto call = [&](const char* what, auto rc) {
    seen += fmt::format("{}: {}; ", what, rc >= 0 ? "ok" : std::strerror(errno));
  };
  const auto describe = [&](const struct stat& st) {
    seen += fmt::format("liens {}, taille {}, mode {:o}; ", st.st_nlink, st.st_size,
                        st.st_mode & 07777);
  };
  struct stat st {};
  call("fstat", ::fstat(fd.get(), &st));
  describe(st);
  call("fchmod", ::fchmod(fd.get(), 0600));
  call("fchown", ::fchown(fd.get(), ::getuid(), ::getgid()));
  const struct timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  call("futimens", ::futimens(fd.get(), times));
  call("fstat", ::fstat(fd.get(), &st));
  seen += fmt::format("écrit {}; ", st.st_mtim.tv_sec);
  call("ftruncate", ::ftruncate(fd.get(), 6));
  call("fsync", ::fsync(fd.get()));
  call("fsetxattr", ::fsetxattr(fd.get(), "user.note", "oui", 3, 0));
  char value[8] = {};
  call("fgetxattr", ::fgetxattr(fd.get(), "user.note", value, sizeof value));
  seen += fmt::format("valeur {}; ", value);
  call("fremovexattr", ::fremovexattr(fd.get(), "user.note"));
  call("fstat", ::fstat(fd.get(), &st));
  describe(st);
  char content[32] = {};
  call("pread", ::pread(fd.get(), content, sizeof content - 1, 0));
  seen += fmt::format("contenu {}; nom: ", content);
  if (::lstat(name.c_str(), &st) != 0) {
    seen += std::strerror(errno);
  } else {
    seen += fmt::format(
        "liens {}, taille {}, contenu {}", st.st_nlink, st.st_size,
        std::string(reinterpret_cast<const char*>(read_file(name).data()), read_file(name).size()));
  }
  fd.reset();
  ::unlink(name.c_str());
  return seen;
}

TEST_F(Mount, AnOpenFileWhoseNameIsGoneAnswersAsInAPlainFolder) {
  const fs::path plain = scratch_.path() / "ordinaire";
  fs::create_directory(plain);
  for (std::string_view how : {"unlink", "rename-over", "replace"}) {
    SCOPED_TRACE(how);
    const std::string expected = after_the_name_went(plain, how);
    EXPECT_EQ(after_the_name_went(root_, how), expected);
    // Every call through the old descriptor works, and the file it holds has no name left.
    EXPECT_TRUE(expected.starts_with("fstat: ok; liens 0, taille 14, mode 644")) << expected;
    EXPECT_EQ(expected.substr(0, expected.find("nom: ")).find("No such file"), std::string::npos)
        << expected;
  }
}

TEST_F(Mount, DeepTreesAreImportedServedAndGivenBack) {
  connection_.reset();
  {
    auto bottom = descend(root_, true);
    ASSERT_TRUE(bottom.fd) << "niveau " << bottom.level << " : " << std::strerror(bottom.error);
    UniqueFd file(::openat(bottom.fd.get(), "profond.txt", O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_EQ(::write(file.get(), "au fond", 7), 7);
  }
  connect();
  auto bottom = descend(root_, false);
  ASSERT_TRUE(bottom.fd) << "niveau " << bottom.level << " : " << std::strerror(bottom.error);
  EXPECT_EQ(read_at(bottom.fd.get(), "profond.txt"), to_bytes("au fond"));

  // The layer's operations reach it as well.
  const fs::path deep = deep_path(root_);
  ASSERT_GT(deep.native().size(), std::size_t{PATH_MAX});
  auto plain = placeholder_info(deep / "profond.txt");
  ASSERT_TRUE(plain) << plain.error().chain_text();
  EXPECT_FALSE(*plain);
  ASSERT_TRUE(convert_to_placeholder(deep / "profond.txt", as_bytes("id-profond")));
  auto made = create_placeholder(deep, "nuage.txt", as_bytes("id-nuage"), false, 10, 1);
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_FALSE(is_hydrated(deep / "nuage.txt"));
  EXPECT_EQ(names_at(bottom.fd.get()), (std::vector<std::string>{"nuage.txt", "profond.txt"}));
  bottom.fd.reset();

  // Given back as a plain file; what was never here goes.
  ASSERT_TRUE(unregister_sync_root(registration().id));
  bottom = descend(root_, false);
  ASSERT_TRUE(bottom.fd) << "niveau " << bottom.level << " : " << std::strerror(bottom.error);
  EXPECT_EQ(names_at(bottom.fd.get()), std::vector<std::string>{"profond.txt"});
  UniqueFd file(::openat(bottom.fd.get(), "profond.txt", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(::fgetxattr(file.get(), "user.cfs", nullptr, 0), -1);
}

TEST_F(Mount, EntriesOfOtherKindsAreRefusedWithTheCodesTheReadmeLists) {
  write_file(root_ / "fichier.txt", "x");
  const auto error_of = [](int rc) { return rc < 0 ? errno : 0; };
  UniqueFd file(::open((root_ / "fichier.txt").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file);
  ASSERT_EQ(::ftruncate(file.get(), 3 * 4096), 0);
  // A map asking for no extent: the count of them only.
  struct fiemap extents {};
  extents.fm_length = FIEMAP_MAX_OFFSET;
  struct Case {
    const char* call;
    int code;
    int expected;
  };
  const Case cases[] = {
      {"mkfifo", error_of(::mkfifo((root_ / "tube").c_str(), 0644)), ENOSYS},
      {"mknod S_IFSOCK", error_of(::mknod((root_ / "prise").c_str(), S_IFSOCK | 0644, 0)), ENOSYS},
      {"open O_TMPFILE", error_of(::open(root_.c_str(), O_TMPFILE | O_RDWR, 0600)), EOPNOTSUPP},
      {"link", error_of(::link((root_ / "fichier.txt").c_str(), (root_ / "lien-dur").c_str())),
       EPERM},
      {"ioctl FS_IOC_FIEMAP", error_of(::ioctl(file.get(), FS_IOC_FIEMAP, &extents)), EOPNOTSUPP},
      {"fallocate FALLOC_FL_COLLAPSE_RANGE",
       error_of(::fallocate(file.get(), FALLOC_FL_COLLAPSE_RANGE, 0, 4096)), EOPNOTSUPP},
      {"fallocate FALLOC_FL_INSERT_RANGE",
       error_of(::fallocate(file.get(), FALLOC_FL_INSERT_RANGE, 0, 4096)), EOPNOTSUPP},
      // The names of the layer's own temporaries, which the next connect would remove.
      {"open O_CREAT .velto-copie-{16 hex}",
       error_of(::open((root_ / ".velto-copie-0123456789abcdef").c_str(),
                       O_CREAT | O_WRONLY | O_CLOEXEC, 0644)),
       EPERM},
      {"mkdir .velto-copie-{16 hex}",
       error_of(::mkdir((root_ / ".velto-copie-00000000deadbeef").c_str(), 0755)), EPERM},
      {"symlink .velto-copie-{16 hex}",
       error_of(::symlink("fichier.txt", (root_ / ".velto-copie-ffffffffffffffff").c_str())),
       EPERM},
      {"rename onto .velto-copie-{16 hex}",
       error_of(::rename((root_ / "fichier.txt").c_str(),
                         (root_ / ".velto-copie-0123456789abcdef").c_str())),
       EPERM},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(std::string(std::strerror(c.code)), std::strerror(c.expected)) << c.call;
  }
  UniqueFd folder(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(names_at(folder.get()), std::vector<std::string>{"fichier.txt"});
}

TEST_F(Mount, FilesOnThisComputerStayInTheFolderAndChangesMadeMeanwhileAreFound) {
  const fs::path cloud = cloud_file("rapport.txt", pattern_bytes(10, 6));
  const fs::path kept = cloud_file("garde.txt", pattern_bytes(5000, 1));
  const fs::path edited = cloud_file("modifie.txt", pattern_bytes(5000, 2));
  const fs::path retimed = cloud_file("meme-date.txt", pattern_bytes(5000, 3));
  for (const auto& file : {kept, edited, retimed}) {
    ASSERT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
    ASSERT_TRUE(is_hydrated(file));
  }
  const fs::path updated = cloud_file("nouvelle-version.txt", pattern_bytes(10, 8));
  ASSERT_TRUE(update_placeholder(updated, as_bytes("id-v2"), 20, 1'600'000'000));
  ASSERT_TRUE(create_placeholder(root_, "Photos", as_bytes("id-photos"), true, 0, 1));
  write_file(root_ / "brouillon.txt", "pas encore envoyé");
  connection_.reset();
  ASSERT_NE(run_program("mountpoint -q " + quoted(root_)).status, 0);

  // A cloud-only file is a link that leads nowhere: no file of zeros to take for its content.
  for (const auto& file : {cloud, updated}) {
    EXPECT_TRUE(fs::is_symlink(file)) << file;
    EXPECT_FALSE(fs::exists(file)) << file;
  }
  // Every file on this computer is in the folder, readable and writable by any program.
  EXPECT_TRUE(same_bytes(read_file(kept), pattern_bytes(5000, 1)));
  EXPECT_EQ(read_file(root_ / "brouillon.txt"), to_bytes("pas encore envoyé"));
  EXPECT_TRUE(fs::is_directory(root_ / "Photos"));
  // Changes of every kind while nothing is mounted.
  // Under the name of a cloud-only file: no program writes through its link, a program that
  // removes it first makes a file of its own there.
  EXPECT_NE(run_program("echo écrit > " + quoted(cloud)).status, 0);
  ASSERT_TRUE(fs::remove(cloud));
  write_file(cloud, "écrit hors connexion");
  ASSERT_EQ(run_program("echo ajout >> " + quoted(edited)).status, 0);
  // Same size and last-write time, other content: only the change time tells (once past the
  // short slack the layer allows its own last write).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(run_program("cp " + quoted(retimed) +
                        " /tmp/velto-meme-date && "
                        "printf 'XXXX' | dd of=" +
                        quoted(retimed) +
                        " conv=notrunc status=none && "
                        "touch -r /tmp/velto-meme-date " +
                        quoted(retimed) + " && rm /tmp/velto-meme-date")
                .status,
            0);
  fs::create_directories(root_ / "Photos" / "Vacances");
  write_file(root_ / "Photos" / "Vacances" / "plage.jpg", "jpeg");
  write_file(root_ / "notes.txt", "nouveau");
  ASSERT_EQ(::mkfifo((root_ / "tube").c_str(), 0600), 0);
  connect();

  // A plain file, for the provider to send; the item it took the place of is the provider's
  // to make again.
  EXPECT_EQ(read_file(cloud), to_bytes("écrit hors connexion"));
  EXPECT_FALSE(info_of(cloud));
  EXPECT_FALSE(fs::exists(root_ / "rapport (2).txt"));
  // The other cloud-only file is back, as it was (one whose time the layer changed).
  for (const auto& file : {updated}) {
    const auto info = info_of(file);
    ASSERT_TRUE(info) << file;
    EXPECT_FALSE(info->hydrated) << file;
    EXPECT_TRUE(info->in_sync) << file;
  }
  EXPECT_EQ(info_of(updated)->identity, to_bytes("id-v2"));
  EXPECT_EQ(fs::file_size(updated), 20u);
  EXPECT_FALSE(fs::exists(root_ / "nouvelle-version (2).txt"));
  const auto unchanged = info_of(kept);
  ASSERT_TRUE(unchanged);
  EXPECT_TRUE(unchanged->in_sync);
  for (const auto& file : {edited, retimed}) {
    const auto changed = info_of(file);
    ASSERT_TRUE(changed) << file;
    EXPECT_FALSE(changed->in_sync) << file;
  }
  EXPECT_TRUE(info_of(root_ / "Photos"));
  EXPECT_EQ(read_file(root_ / "notes.txt"), to_bytes("nouveau"));
  EXPECT_FALSE(info_of(root_ / "notes.txt"));
  EXPECT_EQ(read_file(root_ / "Photos" / "Vacances" / "plage.jpg"), to_bytes("jpeg"));
  struct stat st {};
  ASSERT_EQ(::lstat(backing("tube").c_str(), &st), 0);  // left in place, untouched
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(Mount, AfterACleanStopNoProgramOpensACloudOnlyFileAndTheNextConnectServesItAgain) {
  const fs::path plain = cloud_file("rapport.pdf", pattern_bytes(3000, 1));
  ASSERT_EQ(run_program("chmod 640 " + quoted(plain)).status, 0);
  ASSERT_TRUE(set_pin_state(plain, PinState::Unpinned));
  const auto before = info_of(plain);  // not in sync: its mode is to be sent
  ASSERT_TRUE(before);
  // An identity too long for a link's target goes to a side file, and comes back whole.
  const std::string long_id(3500, 'q');
  const fs::path large = cloud_file("grand.bin", pattern_bytes(70'000, 2), long_id);
  ASSERT_TRUE(create_placeholder(root_, "Dossier", as_bytes("id-dossier"), true, 0, 1));
  provider_->serve("id-dedans.txt", pattern_bytes(10, 3));
  ASSERT_TRUE(create_placeholder(root_ / "Dossier", "dedans.txt", as_bytes("id-dedans.txt"), false,
                                 10, 1'700'000'000));
  const fs::path nested = root_ / "Dossier" / "dedans.txt";
  // Links of the user's own, one of them into the layer's data folder.
  const auto folder = detail::registration_folder(registration().id).value().folder;
  ASSERT_EQ(::symlink("rapport.pdf", (root_ / "lien").c_str()), 0);
  const std::string lookalike = (folder / "stand-in").native() + "/v1.s.0.1.644.0/x";
  ASSERT_EQ(::symlink(lookalike.c_str(), (root_ / "sosie").c_str()), 0);
  connection_.reset();

  const auto data_before = tree_of(data_folder());
  for (const auto& file : {plain, large, nested}) {
    EXPECT_TRUE(fs::is_symlink(file)) << file;
    for (int flags : {O_RDONLY, O_WRONLY | O_CREAT, O_RDWR | O_CREAT | O_TRUNC}) {
      errno = 0;
      EXPECT_EQ(::open(file.c_str(), flags | O_CLOEXEC, 0644), -1) << file << " " << flags;
      EXPECT_EQ(errno, ENOTDIR) << file << " " << flags;
    }
    EXPECT_NE(run_program("cat " + quoted(file)).status, 0) << file;
  }
  EXPECT_EQ(tree_of(data_folder()), data_before);  // nothing made through a link
  EXPECT_EQ(fs::read_symlink(root_ / "lien"), "rapport.pdf");

  connect();
  const auto info = info_of(plain);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->hydrated);
  EXPECT_EQ(info->in_sync, before->in_sync);
  EXPECT_EQ(info->pin_state, PinState::Unpinned);
  EXPECT_EQ(info->identity, to_bytes("id-rapport.pdf"));
  struct stat st {};
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3000);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'700'000'000);
  EXPECT_EQ(st.st_blocks, 0);
  ASSERT_TRUE(info_of(large));
  EXPECT_EQ(info_of(large)->identity, to_bytes(long_id));
  for (const auto& [file, bytes] :
       {std::pair{plain, pattern_bytes(3000, 1)}, std::pair{large, pattern_bytes(70'000, 2)},
        std::pair{nested, pattern_bytes(10, 3)}}) {
    ASSERT_TRUE(hydrate_placeholder(file)) << file;
    EXPECT_TRUE(same_bytes(read_file(file), bytes)) << file;
  }
  EXPECT_EQ(fs::read_symlink(root_ / "lien"), "rapport.pdf");
  EXPECT_EQ(fs::read_symlink(root_ / "sosie"), lookalike);
  EXPECT_FALSE(info_of(root_ / "sosie"));

  // Signed out while stopped: the links the layer made go, the user's stay.
  const fs::path last = cloud_file("dernier.txt", pattern_bytes(10, 4));
  connection_.reset();
  ASSERT_TRUE(fs::is_symlink(last));
  ASSERT_TRUE(unregister_sync_root(registration().id));
  EXPECT_FALSE(fs::exists(fs::symlink_status(last)));
  EXPECT_TRUE(fs::is_symlink(root_ / "lien"));
  EXPECT_TRUE(fs::is_symlink(root_ / "sosie"));
  EXPECT_TRUE(same_bytes(read_file(large), pattern_bytes(70'000, 2)));
  EXPECT_TRUE(fs::is_directory(root_ / "Dossier"));
}

TEST_F(Mount, TheSideFileOfALinkRemovedWhileStoppedGoesAtTheNextConnect) {
  // Identities too long for a link's target: each link refers to a side file.
  const std::string kept_id(3500, 'k');
  const fs::path kept = cloud_file("reste.bin", pattern_bytes(10, 1), kept_id);
  cloud_file("parti.bin", pattern_bytes(10, 2), std::string(3500, 'p'));
  const fs::path identities =
      detail::registration_folder(registration().id).value().folder / "identities";
  const auto side_files = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(identities)) {
      names.push_back(entry.path().filename().native());
    }
    return names;
  };
  connection_.reset();
  ASSERT_EQ(side_files().size(), 2u);
  ASSERT_TRUE(fs::remove(root_ / "parti.bin"));
  connect();
  EXPECT_EQ(side_files().size(), 1u);
  ASSERT_TRUE(info_of(kept));
  EXPECT_EQ(info_of(kept)->identity, to_bytes(kept_id));
  ASSERT_TRUE(hydrate_placeholder(kept));
  EXPECT_TRUE(same_bytes(read_file(kept), pattern_bytes(10, 1)));
  connection_.reset();
  EXPECT_EQ(side_files().size(), 1u);  // the same one, referred to by the link again
  connect();
  EXPECT_EQ(side_files().size(), 1u);
}

TEST_F(Mount, CloudOnlyFilesComeBackWhereTheirFolderStillIs) {
  ASSERT_TRUE(create_placeholder(root_, "Dossier", as_bytes("id-dossier"), true, 0, 1));
  const fs::path kept = cloud_file("reste.txt", pattern_bytes(10, 1));
  provider_->serve("id-loin.txt", pattern_bytes(10, 2));
  ASSERT_TRUE(create_placeholder(root_ / "Dossier", "loin.txt", as_bytes("id-loin.txt"), false, 10,
                                 1'700'000'000));
  connection_.reset();
  EXPECT_TRUE(fs::is_symlink(root_ / "Dossier" / "loin.txt"));
  fs::remove_all(root_ / "Dossier");  // its folder removed meanwhile
  connect();
  EXPECT_TRUE(info_of(kept));
  EXPECT_FALSE(fs::exists(root_ / "Dossier"));  // the provider decides
  ASSERT_TRUE(hydrate_placeholder(kept));
  EXPECT_TRUE(same_bytes(read_file(kept), pattern_bytes(10, 1)));
}

// The end of a connection as an earlier version made it: each cloud-only file of `paths` taken
// out of the folder and kept in the record file of the registration's data folder.
// `backing` gives the path of an entry below the folder itself.
void stop_as_an_earlier_version(const fs::path& root,
                                const std::function<fs::path(const std::string&)>& backing,
                                std::unique_ptr<SyncConnection>& connection,
                                const std::vector<std::string>& paths, const fs::path& records) {
  std::vector<CloudOnlyRecord> entries;
  for (const auto& rel : paths) {
    const fs::path file = backing(rel);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << rel;
    std::string attribute(8192, '\0');
    const ssize_t n = ::lgetxattr(file.c_str(), "user.cfs", attribute.data(), attribute.size());
    ASSERT_GT(n, 0) << rel;
    attribute.resize(static_cast<std::size_t>(n));
    entries.push_back({rel, attribute, static_cast<std::uint64_t>(st.st_size),
                       static_cast<std::uint32_t>(st.st_mode & 07777), st.st_mtim, st.st_atim});
  }
  connection.reset();
  for (const auto& rel : paths) ASSERT_TRUE(fs::remove(root / rel)) << rel;
  std::ofstream(records, std::ios::binary) << format_cloud_only_records(entries);
}

TEST_F(Mount, CloudOnlyFilesAnEarlierVersionTookOutComeBackOnce) {
  ASSERT_TRUE(create_placeholder(root_, "Dossier", as_bytes("id-dossier"), true, 0, 1));
  const fs::path kept = cloud_file("reste.txt", pattern_bytes(10, 1));
  provider_->serve("id-loin.txt", pattern_bytes(10, 2));
  ASSERT_TRUE(create_placeholder(root_ / "Dossier", "loin.txt", as_bytes("id-loin.txt"), false, 10,
                                 1'700'000'000));
  const fs::path records =
      detail::registration_folder(registration().id).value().folder / "cloud-only";
  stop_as_an_earlier_version(
      root_, [this](const std::string& rel) { return backing(rel); }, connection_,
      {"reste.txt", "Dossier/loin.txt"}, records);
  ASSERT_TRUE(fs::exists(records));
  EXPECT_EQ(fs::directory_iterator(root_ / "Dossier"), fs::directory_iterator());
  fs::remove(root_ / "Dossier");  // its folder removed meanwhile
  connect();
  EXPECT_TRUE(info_of(kept));
  EXPECT_FALSE(fs::exists(root_ / "Dossier"));  // the provider decides
  EXPECT_FALSE(fs::exists(records));
  // Read once: the next stop makes links, and nothing is made twice.
  connection_.reset();
  EXPECT_TRUE(fs::is_symlink(kept));
  EXPECT_FALSE(fs::exists(records));
  connect();
  ASSERT_TRUE(hydrate_placeholder(kept));
  EXPECT_TRUE(same_bytes(read_file(kept), pattern_bytes(10, 1)));
  EXPECT_FALSE(fs::exists(root_ / "reste (2).txt"));

  // A record file that makes no sense is put aside; the connect goes on.
  ASSERT_TRUE(dehydrate_placeholder(kept));
  stop_as_an_earlier_version(
      root_, [this](const std::string& rel) { return backing(rel); }, connection_, {"reste.txt"},
      records);
  write_file(records, "VCO1\x05");
  connect();
  EXPECT_TRUE(fs::exists(records.native() + ".illisible"));
  EXPECT_FALSE(fs::exists(kept));  // its record was lost with the file
}

TEST_F(Mount, BlocksOfAFetchThatNeverEndedAreFreedAtConnect) {
  const fs::path file = cloud_file("coupe.bin", pattern_bytes(1 << 20, 4));
  // What a fetch killed half-way leaves: the fetch noted, blocks written, times changed, and no
  // end of the connection that took the placeholder out of the folder.
  {
    auto entry = detail::EntryRef::path(backing("coupe.bin").native());
    auto state = detail::read_state(entry);
    ASSERT_TRUE(state.placeholder);
    state.fetching = true;
    ASSERT_EQ(detail::write_state(entry, state), 0);
    UniqueFd raw(::open(backing("coupe.bin").c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(raw);
    const Bytes half = pattern_bytes(1 << 19, 4);
    ASSERT_EQ(::pwrite(raw.get(), half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
  }
  ASSERT_GT(stat_of(backing("coupe.bin")).st_blocks, 0);
  // Unmounted from outside: the next connection mounts anew, and the older one, abandoned,
  // takes nothing out of the folder.
  ASSERT_EQ(run_program("fusermount3 -u -z " + quoted(root_)).status, 0);
  connect();
  UniqueFd raw(::open(backing("coupe.bin").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(raw);
  EXPECT_LT(::lseek(raw.get(), 0, SEEK_DATA), 0);  // no data left
  const auto info = info_of(file);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->hydrated);
  EXPECT_TRUE(info->in_sync);
  provider_->serve("id-coupe.bin", pattern_bytes(1 << 20, 4));
  ASSERT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  EXPECT_EQ(provider_->fetch_count(), 1u);
  EXPECT_TRUE(same_bytes(read_file(backing("coupe.bin")), pattern_bytes(1 << 20, 4)));
}

TEST_F(Mount, ACloudOnlyFileRewrittenAfterAKilledConnectionStaysThatItemsChangedFile) {
  // Left in the folder by a connection that ended without taking them out (a kill -9), then
  // opened by programs while nothing served the folder.
  const fs::path rewritten = cloud_file("reecrit.txt", pattern_bytes(8192, 1));
  const fs::path emptied = cloud_file("vide.txt", pattern_bytes(8192, 2));
  const fs::path patched = cloud_file("retouche.bin", pattern_bytes(1 << 20, 3));
  const fs::path retimed = cloud_file("date.txt", pattern_bytes(8192, 4));
  // One whose fetch had begun when the connection was killed.
  const fs::path fetched = cloud_file("en-cours.txt", pattern_bytes(8192, 5));
  {
    auto entry = detail::EntryRef::path(backing("en-cours.txt").native());
    auto state = detail::read_state(entry);
    state.fetching = true;
    ASSERT_EQ(detail::write_state(entry, state), 0);
  }
  ASSERT_EQ(run_program("fusermount3 -u -z " + quoted(root_)).status, 0);
  write_file(rewritten, "réécrit par un programme");  // O_TRUNC: the whole file is its
  write_file(fetched, "réécrit après un téléchargement coupé");
  write_file(emptied, "");
  {
    UniqueFd raw(::open(patched.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(raw);
    const std::string_view part = "écrit au milieu";
    ASSERT_EQ(::pwrite(raw.get(), part.data(), part.size(), 1 << 19),
              static_cast<ssize_t>(part.size()));
  }
  ASSERT_EQ(run_program("touch -d @1500000000 " + quoted(retimed)).status, 0);
  connect();

  // Under its own name and identity, for the provider to send as a change of that item (its
  // conflict rule applies): never beside it as a second file of the same item.
  for (const auto& [file, content, identity] :
       {std::tuple{rewritten, std::string("réécrit par un programme"), "id-reecrit.txt"},
        std::tuple{emptied, std::string(), "id-vide.txt"},
        std::tuple{fetched, std::string("réécrit après un téléchargement coupé"),
                   "id-en-cours.txt"}}) {
    const auto info = info_of(file);
    ASSERT_TRUE(info) << file;
    EXPECT_TRUE(info->hydrated) << file;
    EXPECT_FALSE(info->in_sync) << file;
    EXPECT_EQ(info->identity, to_bytes(identity)) << file;
    EXPECT_EQ(read_file(backing(file.filename().native())), to_bytes(content)) << file;
  }
  EXPECT_FALSE(fs::exists(root_ / "reecrit (2).txt"));
  EXPECT_FALSE(fs::exists(root_ / "vide (2).txt"));
  EXPECT_FALSE(fs::exists(root_ / "en-cours (2).txt"));
  EXPECT_EQ(provider_->fetch_count(), 0u);
  // A write into part of it: the program's bytes are kept beside it, the rest of the item is
  // not taken for zeros.
  EXPECT_EQ(fs::file_size(root_ / "retouche (2).bin"), 1u << 20);
  EXPECT_FALSE(info_of(root_ / "retouche (2).bin"));
  EXPECT_FALSE(fs::exists(patched));  // the provider makes its placeholder again
  // New times alone: still the placeholder.
  const auto info = info_of(retimed);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->hydrated);
  EXPECT_FALSE(fs::exists(root_ / "date (2).txt"));
}

TEST_F(Mount, ASmallCloudOnlyFilePatchedAfterAKilledConnectionKeepsTheItemsBytes) {
  // Smaller than one block: any write fills that block, so the file holds no hole whether a
  // program wrote it anew or only patched part of it. Patched, the item's other bytes read as
  // zeros and must not become its content.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    bool stays_the_item;  // under its name as that item's new content, or kept beside it
  };
  const auto patch = [](const fs::path& file, int flags, off_t offset, std::string_view bytes) {
    UniqueFd raw(::open(file.c_str(), O_WRONLY | O_CLOEXEC | flags));
    ASSERT_TRUE(raw) << file;
    ASSERT_EQ(::pwrite(raw.get(), bytes.data(), bytes.size(), offset),
              static_cast<ssize_t>(bytes.size()));
  };
  const Case cases[] = {
      {"milieu.txt", [&](const fs::path& f) { patch(f, 0, 40, "retouché"); }, false},
      {"debut.txt", [&](const fs::path& f) { patch(f, 0, 0, "début"); }, false},
      {"ajout.txt", [&](const fs::path& f) { patch(f, O_APPEND, 0, "ajouté à la fin"); }, false},
      // Written anew with a zero byte: it may be a patch too, so it is kept beside, nothing lost.
      {"binaire.bin",
       [](const fs::path& f) {
         write_file(f, std::string("\x7f"
                                   "ELF\0\x01",
                                   6));
       },
       false},
      {"texte.txt", [](const fs::path& f) { write_file(f, "réécrit en entier"); }, true},
  };
  for (const auto& c : cases) cloud_file(c.name, pattern_bytes(100, 7));
  ASSERT_EQ(run_program("fusermount3 -u -z " + quoted(root_)).status, 0);
  std::map<std::string, Bytes> written;
  for (const auto& c : cases) {
    c.change(root_ / c.name);
    written[c.name] = read_file(root_ / c.name);
  }
  connect();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = root_ / c.name;
    const fs::path stem = fs::path(c.name).stem(), extension = fs::path(c.name).extension();
    const fs::path beside = root_ / (stem.native() + " (2)" + extension.native());
    if (c.stays_the_item) {
      const auto info = info_of(file);
      ASSERT_TRUE(info);
      EXPECT_TRUE(info->hydrated);
      EXPECT_FALSE(info->in_sync);
      EXPECT_EQ(read_file(backing(c.name)), written[c.name]);
      EXPECT_FALSE(fs::exists(beside));
      continue;
    }
    // The program's bytes as a plain file beside; the name is left to the provider, which
    // makes the item's placeholder again.
    EXPECT_EQ(read_file(beside), written[c.name]);
    EXPECT_FALSE(info_of(beside));
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(provider_->fetch_count(), 0u);
}

// A provider that names the copies the layer keeps beside cloud-only files at connect.
class CopyNamingMount : public MountedRoot {
 protected:
  ConnectOptions options() const override {
    ConnectOptions o = MountedRoot::options();
    o.kept_copy_name = [](std::string_view name) -> std::string {
      if (name == "ailleurs.txt") return "../ailleurs.txt";  // not a name of this folder
      return "copie de " + std::string(name);
    };
    return o;
  }
};

TEST_F(CopyNamingMount, WhatIsKeptBesideACloudOnlyFileTakesTheProvidersName) {
  const fs::path made_over = cloud_file("rapport.txt", pattern_bytes(10, 1));
  const fs::path taken = cloud_file("pris.txt", pattern_bytes(10, 2));
  const fs::path elsewhere = cloud_file("ailleurs.txt", pattern_bytes(10, 3));
  const fs::path patched = cloud_file("retouche.txt", pattern_bytes(100, 4));
  // An earlier version's clean stop took the cloud-only files out of the folder.
  stop_as_an_earlier_version(
      root_, [this](const std::string& rel) { return backing(rel); }, connection_,
      {"rapport.txt", "pris.txt", "ailleurs.txt"},
      detail::registration_folder(registration().id).value().folder / "cloud-only");
  write_file(made_over, "écrit hors connexion");
  write_file(taken, "pris hors connexion");
  write_file(root_ / "copie de pris.txt", "déjà là");
  write_file(elsewhere, "ailleurs hors connexion");
  connect();
  ASSERT_EQ(run_program("fusermount3 -u -z " + quoted(root_)).status, 0);  // a kill
  {
    UniqueFd raw(::open(patched.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(raw);
    ASSERT_EQ(::pwrite(raw.get(), "x", 1, 50), 1);
  }
  connect();

  for (const auto& [copy, content] :
       {std::pair{root_ / "copie de rapport.txt", std::string("écrit hors connexion")},
        std::pair{root_ / "copie de pris (2).txt", std::string("pris hors connexion")},
        std::pair{root_ / "copie de pris.txt", std::string("déjà là")},
        std::pair{root_ / "ailleurs (2).txt", std::string("ailleurs hors connexion")}}) {
    EXPECT_EQ(read_file(copy), to_bytes(content)) << copy;
    EXPECT_FALSE(info_of(copy)) << copy;
  }
  EXPECT_FALSE(fs::exists(scratch_.path() / "ailleurs.txt"));
  for (const auto& file : {made_over, taken, elsewhere}) {
    const auto info = info_of(file);
    ASSERT_TRUE(info) << file;
    EXPECT_FALSE(info->hydrated) << file;
  }
  EXPECT_EQ(fs::file_size(root_ / "copie de retouche.txt"), 100u);
  EXPECT_FALSE(fs::exists(patched));  // the provider makes its placeholder again
}

// What a killed server and its mount helper leave (an out-of-memory or cgroup kill): a FUSE
// mount at `root` that nobody answers, "Transport endpoint is not connected".
::testing::AssertionResult make_stale_mount(const fs::path& root) {
  UniqueFd device(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
  if (!device) return ::testing::AssertionFailure() << "/dev/fuse : " << std::strerror(errno);
  const std::string options =
      "fd=" + std::to_string(device.get()) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("velto-test", root.c_str(), "fuse.velto-test", 0, options.c_str()) != 0) {
    return ::testing::AssertionFailure() << "mount : " << std::strerror(errno);
  }
  device.reset();
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0 || errno != ENOTCONN) {
    return ::testing::AssertionFailure() << "le montage répond encore";
  }
  return ::testing::AssertionSuccess();
}

TEST(StaleMount, EveryEntryPointThatTouchesTheRootClearsIt) {
  if (auto reason = fuse_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "Monter un FUSE sans serveur demande d'être root";
  const auto provider = std::make_shared<FakeProvider>();
  struct Case {
    const char* name;
    std::function<Result<void>(const SyncRootRegistration&)> call;
  };
  const Case cases[] = {
      {"register_sync_root", [](const auto& r) { return register_sync_root(r); }},
      {"sync_root_info",
       [](const auto& r) -> Result<void> {
         auto info = VELTO_TRY(sync_root_info(r.id));
         if (!info) return fail("non enregistré");
         return {};
       }},
      {"connect_sync_root",
       [&](const auto& r) -> Result<void> {
         auto connection = VELTO_TRY(connect_sync_root(r.path, provider));
         // Start-up connects once registered: the folder works through the new mount.
         if (run_program("ls " + quoted(r.path)).status != 0) return fail("dossier illisible");
         return {};
       }},
      {"unregister_sync_root", [](const auto& r) { return unregister_sync_root(r.id); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    use_data_folder(scratch.path() / "data");
    const auto registration = test_registration("compte-test", scratch.path() / "racine");
    fs::create_directories(registration.path);
    if (std::string_view(c.name) != "register_sync_root") {
      ASSERT_TRUE(register_sync_root(registration));
    }
    ASSERT_TRUE(make_stale_mount(registration.path));
    auto result = c.call(registration);
    EXPECT_TRUE(result) << result.error().chain_text();
    struct stat st {};
    EXPECT_EQ(::stat(registration.path.c_str(), &st), 0) << std::strerror(errno);
    detach_mount(registration.path);
  }
}

// Run by KilledProgramLeavesNoMount in a process of its own, which it kills once mounted.
TEST_F(Mount, CrashHelper) {
  const char* marker = std::getenv("VELTO_CF_CRASH_MARKER");
  if (marker == nullptr) GTEST_SKIP() << "Seulement lancé par KilledProgramLeavesNoMount";
  write_file(root_ / "brouillon.txt", "pas encore envoyé");
  const fs::path kept = cloud_file("garde.txt", pattern_bytes(5000, 1));
  ASSERT_EQ(run_program("cat " + quoted(kept) + " > /dev/null").status, 0);
  write_file(marker, root_.native());
  ::raise(SIGKILL);
}

TEST(MountCrash, KilledProgramLeavesNoMount) {
  if (auto reason = fuse_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
  }
  ScratchFolder scratch;
  const fs::path marker = scratch.path() / "racine";
  auto helper =
      run_program("VELTO_CF_CRASH_MARKER=" + quoted(marker) + " " +
                  quoted(fs::read_symlink("/proc/self/exe")) + " --gtest_filter=Mount.CrashHelper");
  EXPECT_EQ(helper.status, 128 + SIGKILL) << helper.output;  // as the shell reports a kill
  const Bytes written = read_file(marker);
  const fs::path root(std::string(written.begin(), written.end()));
  ASSERT_FALSE(root.empty());
  // The mount helper notices the death and unmounts, soon after.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  bool mounted = true;
  while (mounted && std::chrono::steady_clock::now() < deadline) {
    mounted = run_program("mountpoint -q " + quoted(root)).status == 0;
    if (mounted) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(mounted);
  struct stat st {};
  EXPECT_EQ(::stat(root.c_str(), &st), 0);  // an ordinary folder again
  // What was on this computer is in the folder once the dead mount is gone.
  EXPECT_EQ(read_file(root / "brouillon.txt"), to_bytes("pas encore envoyé"));
  EXPECT_TRUE(same_bytes(read_file(root / "garde.txt"), pattern_bytes(5000, 1)));
  ::umount2(root.c_str(), MNT_DETACH);  // in case it was not
  std::error_code ec;
  fs::remove_all(root.parent_path(), ec);
}

// Run by AKillWhileContentIsFreedLeavesNoZerosTakenForContent in a process of its own, which
// that test kills once the content of a hydrated file is freed: by the call of the layer named
// in VELTO_CF_FREEING_WAY.
TEST_F(Mount, FreeingHelper) {
  const char* marker = std::getenv("VELTO_CF_FREEING_MARKER");
  const char* way = std::getenv("VELTO_CF_FREEING_WAY");
  if (marker == nullptr || way == nullptr) {
    GTEST_SKIP() << "Seulement lancé par AKillWhileContentIsFreedLeavesNoZerosTakenForContent";
  }
  const fs::path file = cloud_file("libre.txt", pattern_bytes(40000, 8));
  ASSERT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  write_file(marker, root_.native());
  const std::string_view asked(way);
  if (asked == "dehydrate_placeholder") {
    ASSERT_TRUE(dehydrate_placeholder(file));
  } else if (asked == "update_placeholder") {
    ASSERT_TRUE(update_placeholder(file, as_bytes("version-2"), 50000, 1'700'000'000));
  } else {
    ASSERT_EQ(run_program("setfattr -n user.cloudfiles.pin -v unpinned " + quoted(file)).status, 0);
  }
  std::this_thread::sleep_for(kPatience);  // killed before
}

#if defined(__x86_64__)
// Runs the test binary's `filter` in a child traced system call by system call, all its
// threads, and kills it as soon as one of them returned from punching holes into a file (the
// layer's freeing of content) once `marker` exists; the child's output goes to `output`.
// Whether it was killed there; empty when tracing is not possible here.
std::optional<bool> kill_after_hole_punch(const std::string& filter,
                                          const std::vector<std::string>& environment,
                                          const fs::path& marker, const fs::path& output) {
  const auto started = start_traced_self(filter, environment, output);
  if (!started) return std::nullopt;
  const pid_t child = *started;
  int status = 0;
  std::map<pid_t, bool> inside_call;
  bool killed = false;
  for (;;) {
    const pid_t thread = ::waitpid(-1, &status, __WALL);
    if (thread < 0) break;  // every thread is gone
    if (!WIFSTOPPED(status)) continue;
    const int signal = WSTOPSIG(status);
    int deliver = 0;
    if (signal == (SIGTRAP | 0x80)) {
      bool& inside = inside_call[thread];
      user_regs_struct regs{};
      if (inside && !killed && ::ptrace(PTRACE_GETREGS, thread, nullptr, &regs) == 0 &&
          regs.orig_rax == SYS_fallocate &&
          regs.rsi == (FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE) && regs.rax == 0 &&
          fs::exists(marker)) {
        ::kill(child, SIGKILL);
        killed = true;
      }
      inside = !inside;
    } else if (signal != SIGTRAP && signal != SIGSTOP) {
      deliver = signal;  // the process's own signals; clone events and new threads' stops not
    }
    ::ptrace(PTRACE_SYSCALL, thread, nullptr, reinterpret_cast<void*>(deliver));
  }
  return killed;
}

// Freeing a hydrated file's content (told by the provider, for a new version, or by the pin
// attribute) must never leave, when the program is killed in the middle, a file whose
// attribute says its content is here while its blocks are gone: the next start would take
// the zeros for a program's edit and send them as the file's new version.
TEST(MountCrash, AKillWhileContentIsFreedLeavesNoZerosTakenForContent) {
  if (auto reason = fuse_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
  }
  for (const char* way : {"dehydrate_placeholder", "update_placeholder", "unpinned"}) {
    SCOPED_TRACE(way);
    ScratchFolder scratch;
    const fs::path marker = scratch.path() / "racine";
    const auto killed = kill_after_hole_punch(
        "Mount.FreeingHelper",
        {"VELTO_CF_FREEING_MARKER=" + marker.native(), std::string("VELTO_CF_FREEING_WAY=") + way},
        marker, scratch.path() / "sortie");
    if (!killed) GTEST_SKIP() << "ptrace impossible ici";
    ASSERT_TRUE(*killed) << "le contenu n'a pas été libéré :\n"
                         << as_text(read_file(scratch.path() / "sortie"));
    const Bytes written = read_file(marker);
    const fs::path root(std::string(written.begin(), written.end()));
    ASSERT_FALSE(root.empty());
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (run_program("mountpoint -q " + quoted(root)).status == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::umount2(root.c_str(), MNT_DETACH);  // in case it was not
    const fs::path file = root / "libre.txt";
    Bytes raw(4096);
    const ssize_t got = ::lgetxattr(file.c_str(), "user.cfs", raw.data(), raw.size());
    ASSERT_GT(got, 0) << std::strerror(errno);
    raw.resize(static_cast<std::size_t>(got));
    const auto state = parse_state_attribute(raw);
    ASSERT_TRUE(state);
    ASSERT_TRUE(state->placeholder);
    EXPECT_FALSE(state->hydrated) << "un fichier sans contenu se dit présent";
    if (state->hydrated) {
      EXPECT_TRUE(same_bytes(read_file(file), pattern_bytes(40000, 8)));
    }
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }
}
#endif

// A connection with its guard, as the program makes it.
class GuardedMount : public MountedRoot {
 protected:
  ConnectOptions options() const override {
    ConnectOptions o = MountedRoot::options();
    o.guard_program = find_guard_program();
    return o;
  }
};

// The files of each kind GuardedMount.KilledHelper leaves, relative to the root.
struct LeftFile {
  const char* name;
  bool cloud_only;
  unsigned seed;
  std::size_t size;
};
constexpr LeftFile kLeftFiles[] = {
    {"nuage.txt", true, 1, 5000},           // only in the cloud
    {"Dossier/loin.bin", true, 2, 70'000},  // the same, in a folder
    {"garde.txt", false, 3, 6000},          // downloaded by a read
    {"épinglé.bin", false, 4, 9000},        // pinned, downloaded
    {"brouillon.txt", false, 5, 17},        // never sent
};

std::string identity_of(const LeftFile& file) { return std::string("id-") + file.name; }

// Run by AKilledProgramsGuardLeavesNoCloudOnlyFileReadable in a process of its own, which kills
// itself once mounted with its guard.
TEST_F(GuardedMount, KilledHelper) {
  const char* marker = std::getenv("VELTO_CF_GUARD_MARKER");
  if (marker == nullptr) GTEST_SKIP() << "Seulement lancé par AKilledProgramsGuardLeaves…";
  ASSERT_FALSE(find_guard_program().empty());
  ASSERT_EQ(guards_of(root_).size(), 1u);
  ASSERT_TRUE(create_placeholder(root_, "Dossier", as_bytes("id-dossier"), true, 0, 1));
  for (const auto& file : kLeftFiles) {
    const fs::path path = root_ / file.name;
    const Bytes content = pattern_bytes(file.size, file.seed);
    if (std::string_view(file.name) == "brouillon.txt") {
      write_file(path, std::string(content.begin(), content.end()));
      continue;
    }
    provider_->serve(identity_of(file), content);
    ASSERT_TRUE(create_placeholder(path.parent_path(), path.filename().native(),
                                   as_bytes(identity_of(file)), false, file.size, 1'700'000'000));
    if (file.cloud_only) continue;
    ASSERT_EQ(run_program("cat " + quoted(path) + " > /dev/null").status, 0);
    if (std::string_view(file.name) == "épinglé.bin") {
      ASSERT_TRUE(set_pin_state(path, PinState::Pinned));
    }
  }
  write_file(marker, root_.native());
  ::raise(SIGKILL);
}

TEST(MountCrash, AKilledProgramsGuardLeavesNoCloudOnlyFileReadable) {
  if (auto reason = fuse_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
  }
  if (find_guard_program().empty()) GTEST_SKIP() << kGuardProgramName << " introuvable";
  ScratchFolder scratch;
  const fs::path marker = scratch.path() / "racine";
  auto helper = run_program("VELTO_CF_GUARD_MARKER=" + quoted(marker) + " " +
                            quoted(fs::read_symlink("/proc/self/exe")) +
                            " --gtest_filter=GuardedMount.KilledHelper");
  ASSERT_EQ(helper.status, 128 + SIGKILL) << helper.output;
  const Bytes written = read_file(marker);
  const fs::path root(std::string(written.begin(), written.end()));
  ASSERT_FALSE(root.empty());
  const fs::path left = root.parent_path();  // the killed test's scratch folder
  const auto cleanup = [&] {
    ::umount2(root.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(left, ec);
  };
  // Once the dead mount is gone, the guard makes the links and ends.
  EXPECT_TRUE(wait_for_guards_to_end(root));
  EXPECT_EQ(detail::mount_point_state(root), detail::MountPointState::NotMounted);
  for (const auto& file : kLeftFiles) {
    SCOPED_TRACE(file.name);
    const fs::path path = root / file.name;
    if (file.cloud_only) {
      EXPECT_TRUE(fs::is_symlink(path));
      for (int flags : {O_RDONLY, O_WRONLY | O_CREAT}) {
        errno = 0;
        EXPECT_EQ(::open(path.c_str(), flags | O_CLOEXEC, 0644), -1) << flags;
        EXPECT_EQ(errno, ENOTDIR) << flags;
      }
      continue;
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_TRUE(same_bytes(read_file(path), pattern_bytes(file.size, file.seed)));
    UniqueFd writable(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    EXPECT_TRUE(writable) << std::strerror(errno);
  }
  // Changed while stopped, the file a program writes is what the next connect finds.
  write_file(root / "brouillon.txt", "modifié");

  // The next connect serves the cloud-only files again, with their size and bytes.
  use_data_folder(left / "data");
  const auto provider = std::make_shared<FakeProvider>();
  for (const auto& file : kLeftFiles) {
    provider->serve(identity_of(file), pattern_bytes(file.size, file.seed));
  }
  {
    auto connection = connect_sync_root(root, provider);
    ASSERT_TRUE(connection) << connection.error().chain_text();
    for (const auto& file : kLeftFiles) {
      SCOPED_TRACE(file.name);
      const fs::path path = root / file.name;
      const auto info = info_of(path);
      ASSERT_TRUE(info || std::string_view(file.name) == "brouillon.txt");
      if (!info) continue;
      EXPECT_EQ(info->hydrated, !file.cloud_only);
      EXPECT_EQ(fs::file_size(path), file.size);
      if (file.cloud_only) EXPECT_TRUE(hydrate_placeholder(path));
      EXPECT_TRUE(same_bytes(read_file(path), pattern_bytes(file.size, file.seed)));
    }
    EXPECT_EQ(info_of(root / "épinglé.bin")->pin_state, PinState::Pinned);
    EXPECT_EQ(read_file(root / "brouillon.txt"), to_bytes("modifié"));
  }
  cleanup();
}

TEST_F(GuardedMount, ACleanStopLeavesLinksAndNoGuard) {
  const fs::path cloud = cloud_file("nuage.txt", pattern_bytes(100, 1));
  const auto guards = guards_of(root_);
  ASSERT_EQ(guards.size(), 1u);
  const pid_t guard = guards.front();
  // In a session of its own, holding only the folder, its end of the connection's socket and
  // /dev/null: nothing of this process that could outlive it.
  EXPECT_EQ(::getsid(guard), guard);
  // Looked at once it waits for the client's word: the runtime's start-up may hold a file open
  // for a moment.
  std::map<int, std::string> descriptors;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  do {
    descriptors.clear();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", guard), ec)) {
      descriptors[std::stoi(entry.path().filename().native())] =
          fs::read_symlink(entry.path(), ec).native();
    }
    if (descriptors.size() == 5u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(descriptors.size(), 5u);
  for (int fd : {0, 1, 2}) EXPECT_EQ(descriptors[fd], "/dev/null") << fd;
  EXPECT_EQ(descriptors[3], root_.native());
  EXPECT_TRUE(descriptors[4].starts_with("socket:")) << descriptors[4];

  connection_.reset();
  EXPECT_TRUE(guards_of(root_).empty());  // told, ended and reaped before the stop returns
  EXPECT_TRUE(fs::is_symlink(cloud));
  connect();
  EXPECT_EQ(guards_of(root_).size(), 1u);
  ASSERT_TRUE(hydrate_placeholder(cloud));
  EXPECT_TRUE(same_bytes(read_file(cloud), pattern_bytes(100, 1)));
}

// Run by DeadMountIsFoundWhileItsAttributesAreCached in a process of its own: stays connected
// until it is killed.
TEST_F(Mount, DeadServerHelper) {
  const char* marker = std::getenv("VELTO_CF_DEAD_MARKER");
  if (marker == nullptr) GTEST_SKIP() << "Seulement lancé par DeadMountIsFound";
  write_file(marker, root_.native());
  std::this_thread::sleep_for(kPatience);
}

// The fusermount3 helpers that keep a mount of `root`, by process id.
std::vector<pid_t> mount_helpers_of(const fs::path& root) {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().native();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string text = command_line_of(entry.path());
    if (text.starts_with(std::string("fusermount3") + '\0') &&
        text.find(std::string(1, '\0') + root.native() + '\0') != std::string::npos) {
      found.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return found;
}

TEST(MountCrash, DeadMountIsFoundWhileItsAttributesAreCached) {
  if (auto reason = fuse_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
  }
  ScratchFolder scratch;
  const fs::path marker = scratch.path() / "racine";
  ::setenv("VELTO_CF_DEAD_MARKER", marker.c_str(), 1);
  BackgroundProgram server("exec " + quoted(fs::read_symlink("/proc/self/exe")) +
                           " --gtest_filter=Mount.DeadServerHelper > /dev/null 2>&1");
  ::unsetenv("VELTO_CF_DEAD_MARKER");
  // The marker exists a moment before the helper's root is written into it.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  Bytes written = read_file(marker);
  while (written.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    written = read_file(marker);
  }
  const fs::path root(std::string(written.begin(), written.end()));
  ASSERT_FALSE(root.empty());
  struct stat st {};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);  // the kernel keeps the root's attributes
  ASSERT_EQ(detail::mount_point_state(root), detail::MountPointState::Live);

  // The server and its helper killed together (an out-of-memory or cgroup kill): nobody
  // unmounts, and the attributes stay cached.
  const auto helpers = mount_helpers_of(root);
  ASSERT_FALSE(helpers.empty());
  for (pid_t helper : helpers) ::kill(helper, SIGKILL);
  server.kill();
  EXPECT_EQ(server.wait(), -1);
  EXPECT_EQ(::stat(root.c_str(), &st), 0) << "plus d'attributs en cache : le cas n'est pas testé";
  EXPECT_EQ(detail::mount_point_state(root), detail::MountPointState::Stale);
  EXPECT_TRUE(detail::clear_stale_mount(root));
  EXPECT_EQ(detail::mount_point_state(root), detail::MountPointState::NotMounted);
  ::umount2(root.c_str(), MNT_DETACH);  // in case it was not
  std::error_code ec;
  fs::remove_all(root.parent_path(), ec);
}

TEST_F(Mount, SecondConnectionTakesOverAndTheOldReleaseDoesNothing) {
  auto second_provider = std::make_shared<FakeProvider>();
  auto second = connect_sync_root(root_, second_provider, options());
  ASSERT_TRUE(second) << second.error().chain_text();
  const fs::path file = cloud_file("relais.txt", pattern_bytes(10, 1));
  second_provider->serve("id-relais.txt", pattern_bytes(10, 1));
  connection_.reset();  // the older connection goes: the mount stays
  ASSERT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  EXPECT_EQ(provider_->fetch_count(), 0u);
  EXPECT_EQ(second_provider->fetch_count(), 1u);
  (*second)->release();
  EXPECT_NE(run_program("mountpoint -q " + quoted(root_)).status, 0);
}

// Descriptors of this process (the mount's server) open on entries of `store`.
int descriptors_in(const fs::path& store) {
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fs::read_symlink(fd.path(), ec).native();
    if (!ec && target.starts_with(store.native() + "/")) ++count;
  }
  return count;
}

TEST_F(Mount, ReleasingWhileProgramsHoldEntriesOpenFreesWhatTheKernelNeverReleases) {
  write_file(root_ / "ouvert.txt", "x");
  write_file(root_ / "efface.txt", "y");
  fs::create_directory(root_ / "Dossier");
  const fs::path store = root_;  // the folder under the mount, as the server's descriptors name it
  UniqueFd file(::open((root_ / "ouvert.txt").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd removed(::open((root_ / "efface.txt").c_str(), O_RDONLY | O_CLOEXEC));
  DIR* folder = ::opendir((root_ / "Dossier").c_str());
  ASSERT_TRUE(file && removed && folder != nullptr);
  ASSERT_EQ(::unlink((root_ / "efface.txt").c_str()), 0);  // its node outlives its name
  // Three, and the files just written until their releases (which come late) are served.
  ASSERT_GE(descriptors_in(store), 3);

  // No release comes for these once the session has ended: the mount frees them itself (the
  // leak checker of the sanitizer build sees the handles and nodes that would stay).
  connection_.reset();
  EXPECT_EQ(descriptors_in(store), 0);
  ::closedir(folder);
}

// The mount helpers (fusermount3) that are children of this process.
int mount_helpers() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat_file(entry.path() / "stat");
    std::string pid, comm, state;
    pid_t parent = 0;
    if (stat_file >> pid >> comm >> state >> parent && parent == ::getpid() &&
        comm == "(fusermount3)") {
      ++count;
    }
  }
  return count;
}

int open_sockets() {
  int count = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(fd.path(), ec).native().starts_with("socket:")) ++count;
  }
  return count;
}

TEST_F(Mount, ReleasedConnectionsLeaveNoHelperProcessBehind) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    EXPECT_EQ(mount_helpers(), 1);  // the one that unmounts if this program dies
    const int sockets = open_sockets();
    connection_.reset();
    EXPECT_EQ(mount_helpers(), 0);
    EXPECT_EQ(open_sockets(), sockets - 1);
    EXPECT_NE(run_program("mountpoint -q " + quoted(root_)).status, 0);
    connect();
  }
}

TEST_F(Mount, FolderUnmountedFromOutsideIsMountedAgainByTheNextConnection) {
  ASSERT_EQ(run_program("fusermount3 -u -z " + quoted(root_)).status, 0);
  auto second = connect_sync_root(root_, provider_, options());
  ASSERT_TRUE(second) << second.error().chain_text();
  ASSERT_EQ(run_program("mountpoint -q " + quoted(root_)).status, 0);
  const fs::path file = cloud_file("remonte.txt", pattern_bytes(10, 1));
  EXPECT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  connection_.reset();  // the old mount's end leaves the new one alone
  EXPECT_EQ(run_program("mountpoint -q " + quoted(root_)).status, 0);
  EXPECT_EQ(run_program("cat " + quoted(file) + " > /dev/null").status, 0);
  EXPECT_EQ(provider_->fetch_count(), 1u);
  (*second)->release();
  EXPECT_NE(run_program("mountpoint -q " + quoted(root_)).status, 0);
}

TEST_F(Mount, RequestsAreRefusedOnceNobodyHoldsTheProvider) {
  const fs::path file = cloud_file("orphelin.txt", pattern_bytes(10, 1));
  provider_.reset();
  EXPECT_NE(run_program("cat " + quoted(file)).status, 0);
  EXPECT_NE(run_program("rm " + quoted(file)).status, 0);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(Mount, UnregisteringReleasesTheConnectionAndGivesBackLocalFiles) {
  const fs::path cloud_only = cloud_file("nuage.txt", pattern_bytes(10, 1));
  const fs::path local = cloud_file("local.txt", pattern_bytes(5000, 2));
  ASSERT_EQ(run_program("cat " + quoted(local) + " > /dev/null").status, 0);
  write_file(root_ / "brouillon.txt", "pas encore envoyé");
  ASSERT_TRUE(unregister_sync_root(registration().id));
  EXPECT_FALSE(fs::exists(cloud_only));
  EXPECT_TRUE(same_bytes(read_file(local), pattern_bytes(5000, 2)));
  EXPECT_EQ(read_file(root_ / "brouillon.txt"), to_bytes("pas encore envoyé"));
  EXPECT_EQ(::getxattr(local.c_str(), "user.cfs.state", nullptr, 0), -1);  // a plain file now
  auto info = sync_root_info(registration().id);
  ASSERT_TRUE(info);
  EXPECT_FALSE(*info);
}

}  // namespace
}  // namespace velto::cloudfiles::testing
