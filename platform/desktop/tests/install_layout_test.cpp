#include "platform/desktop/install_layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "drive-core/base/testing/scratch_folder.h"

namespace velto::desktop {
namespace {

namespace fs = std::filesystem;

TEST(InstallLayout, StablePathGoesThroughCurrentOnlyInAPerUserInstall) {
  velto::testing::ScratchFolder scratch;
  const InstallLayout install(scratch.file("install"));
  fs::create_directories(install.version_folder("0.2.1"));
  fs::create_directories(install.version_folder("0.2.0"));
  std::ofstream(install.program_of("0.2.1")).put('x');
  fs::create_directory_symlink("versions/0.2.1", install.current_link());
  // Looks like an install, but `current` is a folder and not a link.
  const InstallLayout copied(scratch.file("copied"));
  fs::create_directories(copied.version_folder("0.2.1"));
  fs::create_directories(copied.current_link());

  struct Case {
    fs::path program;
    fs::path stable;
  };
  const Case cases[] = {
      {install.program_of("0.2.1"), install.root() / "current/velto-drive"},
      // An older version still running after an update starts the current one.
      {install.program_of("0.2.0"), install.root() / "current/velto-drive"},
      {copied.program_of("0.2.1"), copied.program_of("0.2.1")},
      {install.version_folder("0.2.1") / "autre-nom",
       install.version_folder("0.2.1") / "autre-nom"},
      {scratch.file("build/velto-drive"), scratch.file("build/velto-drive")},
  };
  for (const Case& c : cases) EXPECT_EQ(stable_program_path_for(c.program), c.stable) << c.program;
}

TEST(InstallLayout, ThisProgramIsNamedByItsFileNotByProcSelf) {
  // Written into an autostart entry, "/proc/self/exe" would name whichever program reads it.
  EXPECT_EQ(stable_program_path(), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace velto::desktop
