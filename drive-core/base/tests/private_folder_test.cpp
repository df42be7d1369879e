/*
 * Checks where the user's runtime and cache folders are looked for, and what private_folder()
 * makes, narrows or refuses. The tests work on real folders in a scratch area, with environment
 * variables set for a scope and put back afterwards. The last one needs root, since it has a
 * second local user create a folder first.
 */
#include "drive-core/base/private_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "drive-core/base/testing/other_user.h"
#include "drive-core/base/testing/scoped_variable.h"
#include "drive-core/base/testing/scratch_folder.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

using testing::ScopedVariable;

// lstat looks at a link itself rather than its target. The mask keeps the permission bits with
// setuid, setgid and sticky, and drops the file type. If lstat fails, the test is marked failed
// and the zeroed struct gives mode 0.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(PrivateFolder, RuntimeFolderOnlyWhenItIsTheUsersAlone) {
  testing::ScratchFolder scratch;
  const fs::path runtime = scratch.file("run");
  const fs::path cache = scratch.file("cache");
  fs::create_directory(runtime);
  // Gives the fallback a known place, so each refused runtime folder must lead to exactly this
  // path.
  const ScopedVariable cache_variable("XDG_CACHE_HOME", cache.string());
  struct Case {
    std::optional<std::string> value;
    mode_t mode;
    fs::path expected;
  };
  // The sticky bit in 01777 does not help: it limits deleting and renaming, but others can still
  // create names there. An unset, relative or absent folder leads to the cache without an error.
  const Case cases[] = {
      {runtime.string(), 0700, runtime},
      {runtime.string(), 0755, runtime},  // readable is fine: nothing can be placed in it
      {runtime.string(), 0777, cache},    // anyone could place or replace a name
      {runtime.string(), 01777, cache},
      {std::nullopt, 0700, cache},
      {"relative/run", 0700, cache},
      {scratch.file("absent").string(), 0700, cache},
  };
  for (const Case& c : cases) {
    ::chmod(runtime.c_str(), c.mode);
    // Lives for one round of the loop, so the old value is back before the next case; a case
    // without a value removes the variable.
    const ScopedVariable runtime_variable("XDG_RUNTIME_DIR", c.value);
    auto folder = user_runtime_folder();
    ASSERT_TRUE(folder) << folder.error().chain_text();
    EXPECT_EQ(*folder, c.expected) << c.value.value_or("(unset)") << " " << std::oct << c.mode;
  }
}

TEST(PrivateFolder, CacheFolderFromTheVariableElseTheHomeFolder) {
  {
    const ScopedVariable cache("XDG_CACHE_HOME", "/somewhere/cache");
    EXPECT_EQ(user_cache_folder().value(), fs::path("/somewhere/cache"));
  }
  // A relative path counts as unset, so the folder comes from HOME.
  const ScopedVariable cache("XDG_CACHE_HOME", "not/absolute");
  const ScopedVariable home("HOME", "/home/someone");
  EXPECT_EQ(user_cache_folder().value(), fs::path("/home/someone/.cache"));
}

TEST(PrivateFolder, MakesEveryMissingFolderPrivateAndRestrictsAWiderOne) {
  testing::ScratchFolder scratch;
  // With no umask, modes come out as requested, so the 0700 found below must be the function's own
  // doing and not the environment's.
  const auto old_mask = ::umask(0);  // whatever the process's umask
  auto made = private_folder(scratch.file("cache"), "Velto-Drive/uploads");
  ::umask(old_mask);
  ASSERT_TRUE(made) << made.error().chain_text();
  EXPECT_EQ(*made, scratch.file("cache") / "Velto-Drive" / "uploads");
  // The base folder did not exist either, so it is checked along with the two levels below it.
  for (const fs::path& folder :
       {scratch.file("cache"), scratch.file("cache") / "Velto-Drive", *made}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  ::chmod(made->c_str(), 0777);
  // The folder now exists with mode 0777; a second call has to accept it and narrow it back to
  // 0700.
  ASSERT_TRUE(private_folder(scratch.file("cache"), "Velto-Drive/uploads"));
  EXPECT_EQ(mode_of(*made), 0700u);
}

TEST(PrivateFolder, RefusesALinkOrAFileInItsPlace) {
  testing::ScratchFolder scratch;
  fs::create_directory(scratch.file("elsewhere"));
  // The link points to a real folder, so following it would succeed; the refusal shows that the
  // link itself is examined.
  fs::create_directory_symlink(scratch.file("elsewhere"), scratch.file("link"));
  {
    std::FILE* file = std::fopen(scratch.file("file").c_str(), "w");
    std::fclose(file);
  }
  auto linked = private_folder(scratch.path(), "link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(),
            "dossier " + scratch.file("link").string() + " refusé : c'est un lien symbolique");
  auto file = private_folder(scratch.path(), "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            "dossier " + scratch.file("file").string() + " refusé : ce n'est pas un dossier");
}

// Another user who makes the folder first, where it could (a folder anyone may write), does
// not get it used.
TEST(PrivateFolder, RefusesAFolderAnotherUserMadeFirst) {
  auto other = testing::OtherUser::create();
  if (!other) GTEST_SKIP() << "needs root and useradd to make a second user";
  testing::ScratchFolder scratch;
  const fs::path shared = scratch.file("shared");
  // The second user must be able to reach this folder and write in it: it is opened to everyone,
  // and the scratch folder around it, which mkdtemp makes 0700, is opened for passage.
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  ::chmod(scratch.path().c_str(), 0755);
  const fs::path taken = shared / "velto-drive";
  // The child exits with 0 only if its mkdir worked, which makes sure the folder really belongs to
  // the other user before private_folder() meets it.
  ASSERT_EQ(other->run([&] { return ::mkdir(taken.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  auto refused = private_folder(shared, "velto-drive");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "dossier " + taken.string() + " refusé : il appartient à un autre utilisateur");
}

}  // namespace
}  // namespace velto
