// Two established file-system test tools over a connected root: fio, verifying every byte it
// wrote or read (plain files written through the mount, and placeholders, cloud-only or
// downloaded), and stress-ng's file-system stressors with their own verification.
//
// Stressors left out, because the root refuses what they exercise by design (see the README):
//   link, hardlink   hard links: "Operation not permitted"
//   fiemap           the map of a file's extents (FS_IOC_FIEMAP): "Operation not supported"
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/cloudfiles/testing/cloudfiles_fixture.h"

namespace velto::cloudfiles::testing {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

bool installed(const std::string& tool) {
  return run_program("command -v " + tool + " >/dev/null").status == 0;
}

// Lines of `output` that report a fault.
std::vector<std::string> fault_lines(const std::string& output,
                                     const std::vector<std::string_view>& markers) {
  std::vector<std::string> faults;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    for (auto marker : markers) {
      if (line.find(marker) != std::string::npos) {
        faults.push_back(line);
        break;
      }
    }
    start = end + 1;
  }
  return faults;
}

class PeerTools : public MountedRoot {
 protected:
  // A fio run of `options` (the job, without its file), for a job named `name`; any failure
  // or verification error fails the test. fio keeps no verification state in the folder it
  // runs in.
  void fio(const std::string& name, const std::string& options) {
    SCOPED_TRACE(name);
    const auto run =
        run_program("fio --name=" + name + " --output-format=terse --terse-version=3 " +
                    "--verify=crc32c --verify_fatal=1 --verify_state_save=0 " + options + " 2>&1");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(fault_lines(run.output, {"verify", "fio: ", "error"}), std::vector<std::string>{})
        << run.output;
  }
};

TEST_F(PeerTools, FioFindsEveryByteItWroteOrRead) {
  if (!installed("fio")) GTEST_SKIP() << "fio n'est pas installé (scripts/setup-debian.sh)";
  const fs::path plain = scratch_.path() / "ordinaire";
  fs::create_directories(plain);
  const std::string size = "--size=" + std::to_string(16 * kMiB);
  const auto in_root = [&](const std::string& file) {
    return " --filename=" + quoted(root_ / file) + " ";
  };

  // Plain files written through the mount, read back and verified.
  fio("psync", in_root("psync.bin") + size + " --ioengine=psync --rw=randwrite --bs=4k");
  fio("mmap", in_root("mmap.bin") + size + " --ioengine=mmap --rw=write --bs=64k");
  fio("libaio-direct", in_root("direct.bin") + size +
                           " --ioengine=libaio --direct=1 --iodepth=8 --rw=randwrite --bs=16k");
  fio("fsync", in_root("fsync.bin") + size + " --ioengine=psync --rw=write --bs=8k --fsync=4");

  // A file fio wrote elsewhere becomes a cloud-only placeholder: fio verifies it as it is
  // downloaded on its first read, then overwrites the downloaded placeholder and verifies that.
  const std::string job = " --ioengine=psync --rw=write --bs=32k " + size;
  fio("source", " --filename=" + quoted(plain / "source.bin") + job);
  provider_->serve("id-fio", read_file(plain / "source.bin"));
  ASSERT_TRUE(create_placeholder(root_, "nuage.bin", as_bytes("id-fio"), false, 16 * kMiB, 1));
  fio("source", in_root("nuage.bin") + job + " --verify_only");
  EXPECT_EQ(provider_->fetch_count(), 1u);
  auto info = placeholder_info(root_ / "nuage.bin");
  ASSERT_TRUE(info && *info);
  EXPECT_TRUE((*info)->hydrated);
  fio("hydrated", in_root("nuage.bin") + size + " --ioengine=psync --rw=randwrite --bs=4k");
}

TEST_F(PeerTools, StressNgFileSystemStressorsPassWithVerification) {
  if (!installed("stress-ng")) {
    GTEST_SKIP() << "stress-ng n'est pas installé (scripts/setup-debian.sh)";
  }
  const fs::path work = root_ / "stress";
  fs::create_directories(work);
  const char* stressors[] = {"hdd",       "dir",       "dentry", "rename",  "mmap",
                             "fallocate", "readahead", "xattr",  "lockf",   "flock",
                             "seek",      "sync-file", "utime",  "symlink", "filename",
                             "io",        "copy-file", "fcntl",  "getdent"};
  std::string command = "cd " + quoted(work) + " && stress-ng --temp-path " + quoted(work) +
                        " --verify --timeout 4s --metrics-brief --mmap-file --mmap-bytes 32M" +
                        " --hdd-bytes 32M --fallocate-bytes 32M --readahead-bytes 8M" +
                        " --seek-size 32M --sync-file-bytes 32M --copy-file-bytes 128M";
  // Files of 32 MB (8 MB for readahead, which writes its file before the clock starts; 128 MB
  // is copy-file's least): a few cycles of each in the time. The shared-map cycle of larger
  // files is measured in the benchmark (BM_MmapCycleMount).
  for (const char* stressor : stressors) command += std::string(" --") + stressor + " 1";
  const auto run = run_program(command + " 2>&1");
  EXPECT_EQ(run.status, 0) << run.output;
  // A stressor that fails, or cannot run here, makes the status other than 0; "fail:" lines
  // name what it found.
  EXPECT_EQ(fault_lines(run.output, {"fail:", "error"}), std::vector<std::string>{}) << run.output;
  EXPECT_NE(run.output.find("successful run completed"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace velto::cloudfiles::testing
