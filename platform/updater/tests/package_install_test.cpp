/*
 * Tests install_package on a scratch install that starts with 0.2.1 as `current`. Each test
 * installs through the fixture and compares the returned InstalledVersion, or the error, with what
 * is then on disk: programs, modes, the link and the version folders. The cases run from a plain
 * switch and a repeat to leftovers, refused versions and several installs at once.
 */
#include "platform/updater/package_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/updater/testing/package_signer.h"
#include "platform/updater/testing/scratch_install.h"

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScratchInstall;
using Names = std::vector<std::string>;

// Looks at the path itself, not at what a link points to. If lstat fails, the test is marked
// failed and a zeroed struct comes back.
struct stat stat_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info;
}

class Install : public ::testing::Test {
 protected:
  // install_package takes no signature, since Updater::download_and_install checks it beforehand;
  // any text can therefore stand for a program here.
  Result<InstalledVersion> install(std::string_view version, std::string_view bytes) {
    return install_package(scratch_.layout(), version, as_bytes(bytes));
  }

  ScratchInstall scratch_{"0.2.1", "programme 0.2.1"};
};

TEST_F(Install, SwitchesCurrentAndKeepsTheVersionItReplaced) {
  auto first = install("0.2.2", "programme 0.2.2");
  ASSERT_TRUE(first) << first.error().chain_text();
  EXPECT_EQ(first->version, "0.2.2");
  EXPECT_EQ(first->program, scratch_.layout().program_of("0.2.2"));
  EXPECT_EQ(first->replaced, "0.2.1");
  EXPECT_TRUE(first->written);
  EXPECT_EQ(scratch_.current_version(), "0.2.2");
  // Read through the stable path, so this also shows that the `current` link leads to the new
  // program.
  EXPECT_EQ(read_file(scratch_.layout().stable_program()), "programme 0.2.2");
  EXPECT_EQ(stat_of(first->program).st_mode & 07777, 0755u);
  EXPECT_EQ(stat_of(scratch_.layout().version_folder("0.2.2")).st_mode & 07777, 0755u);
  EXPECT_EQ(scratch_.program_bytes("0.2.1"), "programme 0.2.1");
  EXPECT_EQ(scratch_.versions(), (Names{"0.2.1", "0.2.2"}));

  auto second = install("0.2.3", "programme 0.2.3");
  ASSERT_TRUE(second) << second.error().chain_text();
  // `replaced` is the version `current` named just before this call, 0.2.2, and no longer the
  // 0.2.1 the fixture began with.
  EXPECT_EQ(second->replaced, "0.2.2");
  EXPECT_EQ(scratch_.current_version(), "0.2.3");
  EXPECT_EQ(scratch_.versions(), (Names{"0.2.2", "0.2.3"}));  // 0.2.1 is older than the kept one
  EXPECT_EQ(read_file(scratch_.layout().stable_program()), "programme 0.2.3");
}

TEST_F(Install, TheSameBytesAreNotWrittenAgain) {
  ASSERT_TRUE(install("0.2.2", "programme 0.2.2"));
  // Writing a new file and renaming it over the old one would change the inode, so an equal number
  // afterwards shows the program was left alone even though its bytes would match either way.
  const auto inode = stat_of(scratch_.layout().program_of("0.2.2")).st_ino;
  auto again = install("0.2.2", "programme 0.2.2");
  ASSERT_TRUE(again) << again.error().chain_text();
  EXPECT_FALSE(again->written);
  // `current` named 0.2.2 already, so this install replaced no version.
  EXPECT_EQ(again->replaced, std::nullopt);
  EXPECT_EQ(stat_of(scratch_.layout().program_of("0.2.2")).st_ino, inode);
  // The version the first install kept is still there.
  EXPECT_EQ(scratch_.versions(), (Names{"0.2.1", "0.2.2"}));
  EXPECT_EQ(scratch_.current_version(), "0.2.2");
}

TEST_F(Install, AVersionFolderWithOtherBytesGetsTheNewProgramInOneRename) {
  // Left, say, by an install of another package of the same version that was never made current.
  fs::create_directories(scratch_.layout().version_folder("0.2.2"));
  // At this point `current` still names 0.2.1, and the 0.2.2 folder holds bytes that differ from
  // the package.
  testing::write_file(scratch_.layout().program_of("0.2.2"), "autre programme");
  auto installed = install("0.2.2", "programme 0.2.2");
  ASSERT_TRUE(installed) << installed.error().chain_text();
  EXPECT_TRUE(installed->written);
  EXPECT_EQ(scratch_.program_bytes("0.2.2"), "programme 0.2.2");
  EXPECT_EQ(stat_of(scratch_.layout().program_of("0.2.2")).st_mode & 07777, 0755u);
  EXPECT_EQ(scratch_.current_version(), "0.2.2");
  EXPECT_EQ(scratch_.versions(), (Names{"0.2.1", "0.2.2"}));

  // The same for the version `current` names already: it never names a missing program.
  auto replaced = install("0.2.2", "programme 0.2.2 bis");
  ASSERT_TRUE(replaced) << replaced.error().chain_text();
  EXPECT_EQ(read_file(scratch_.layout().stable_program()), "programme 0.2.2 bis");
}

TEST_F(Install, WhatAKilledInstallLeftIsRemovedAndNothingElse) {
  const fs::path versions = scratch_.layout().root() / "versions";
  fs::create_directories(versions / ".staging-Ab12Cd");
  testing::write_file(versions / ".staging-Ab12Cd/velto-drive", "moitié");
  // A leftover temporary link, whose target is the 0.2.0 folder made on the next line.
  fs::create_symlink("versions/0.2.0", scratch_.layout().root() / ".current-4242");
  fs::create_directories(versions / "0.2.0");  // older than the version replaced
  fs::create_directories(versions / "notes");  // not a version: not ours to remove
  testing::write_file(scratch_.layout().root() / "README", "à garder");

  ASSERT_TRUE(install("0.2.2", "programme 0.2.2"));
  // The staging folder and 0.2.0 are gone, 0.2.1 stays as the version just replaced, and notes
  // stays because its name is not a version.
  EXPECT_EQ(scratch_.versions(), (Names{"0.2.1", "0.2.2", "notes"}));
  // symlink_status examines the link itself. Plain fs::exists would follow it to versions/0.2.0,
  // which this install removes, and would report false even if the link were still there.
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_.layout().root() / ".current-4242")));
  EXPECT_EQ(read_file(scratch_.layout().root() / "README"), "à garder");
}

TEST_F(Install, FailuresLeaveCurrentAsItWas) {
  // A file takes the place of the version folder. versions() lists names of any kind, which is why
  // 0.2.3 appears in the expected list below.
  testing::write_file(scratch_.layout().version_folder("0.2.3"), "un fichier, pas un dossier");
  struct Case {
    std::string version;
    std::string error;
  };
  // The first two names must fail as versions before they serve as paths: "../../evil" would lead
  // out of versions/, and ".staging-x" looks like a staging folder.
  const Case cases[] = {
      {"../../evil",
       "Installation de la version ../../evil impossible: version illisible : « "
       "../../evil »"},
      {".staging-x",
       "Installation de la version .staging-x impossible: version illisible : « "
       ".staging-x »"},
      {"0.2.3", "Installation de la version 0.2.3 impossible: " +
                    scratch_.layout().version_folder("0.2.3").string() + " n'est pas un dossier"},
  };
  for (const Case& c : cases) {
    auto installed = install(c.version, "programme");
    ASSERT_FALSE(installed) << c.version;
    EXPECT_EQ(installed.error().chain_text(), c.error);
    EXPECT_EQ(scratch_.current_version(), "0.2.1");
    // The same two names after each case, so a failed install leaves no staging folder either.
    EXPECT_EQ(scratch_.versions(), (Names{"0.2.1", "0.2.3"}));
  }
}

TEST_F(Install, InstallsAtOnceTakeTurns) {
  // Large enough that the writes of unguarded installs would overlap.
  const std::string bytes(8u << 20, 'z');
  constexpr int kInstalls = 6;
  // Holds the threads until all six have arrived, so that the installs start together.
  std::barrier start(kInstalls);
  // Sized before the threads start: each one assigns only its own element, so no lock is needed,
  // and a thread that never ran would show up as a failure.
  std::vector<Result<InstalledVersion>> outcomes(kInstalls, fail("pas lancé"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstalls; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      outcomes[i] = install("0.2.2", bytes);
    });
  }
  // All threads must have ended before the outcomes are read.
  for (auto& thread : threads) thread.join();
  int written = 0;
  int switched = 0;
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome) << outcome.error().chain_text();
    written += outcome->written ? 1 : 0;
    switched += outcome->replaced ? 1 : 0;
  }
  // One install writes the program and switches `current` from 0.2.1. The other five then find the
  // same bytes in place and 0.2.2 current, so they report written as false and replaced as none,
  // which leaves both sums at 1.
  EXPECT_EQ(written, 1);
  EXPECT_EQ(switched, 1);
  EXPECT_EQ(scratch_.current_version(), "0.2.2");
  EXPECT_EQ(scratch_.program_bytes("0.2.2"), bytes);
  EXPECT_EQ(scratch_.versions(), (Names{"0.2.1", "0.2.2"}));
}

}  // namespace
}  // namespace velto::updater
