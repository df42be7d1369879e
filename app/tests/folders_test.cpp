// The program's folders on the XDG base folders, with and without a profile, and the user
// names that cannot become file names.
#include "app/folders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/testing/scratch_environment.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using testing::ScratchEnvironment;

TEST(Folders, ProfileNamesOnlyLettersDigitsAndHyphens) {
  struct Case {
    std::optional<std::string> variable;
    std::optional<std::string> profile;
  };
  // A value with one bad character is refused whole, not cut: "work_2" gives no profile rather
  // than "work". Case is kept, so "Work-2" gives the folder "Velto-Drive-Work-2". An empty value
  // counts as unset.
  const Case cases[] = {
      {"Work-2", "Work-2"},     {"work", "work"},      {"-", "-"},
      {"work_2", std::nullopt}, {"x.y", std::nullopt}, {"é", std::nullopt},
      {"a b", std::nullopt},    {"", std::nullopt},    {std::nullopt, std::nullopt},
  };
  ScratchEnvironment environment;
  for (const Case& c : cases) {
    environment.set("DRIVEVELTO_PROFILE", c.variable);
    EXPECT_EQ(profile_name(), c.profile) << c.variable.value_or("<unset>");
    EXPECT_EQ(app_folder_name(), c.profile ? "Velto-Drive-" + *c.profile : "Velto-Drive");
  }
}

// The home folder that the password database records for the real user id, whatever HOME says. The
// entry points to storage that later calls may overwrite, so the path is copied out at once;
// without an entry the path is empty.
fs::path password_database_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry ? fs::path(entry->pw_dir) : fs::path();
}

TEST(Folders, EveryPlaceOnTheBaseFoldersWithAndWithoutProfile) {
  ScratchEnvironment environment;
  const fs::path home = environment.home();
  const fs::path config = environment.config();
  const fs::path data = environment.data();
  const fs::path account_home = password_database_home();
  struct Case {
    std::string what;
    // nullopt unsets the variable, while "" sets it to an empty value; the rows need both.
    std::optional<std::string> profile, config_home, data_home, home;
    fs::path config_path, state_db, default_root;
    std::optional<fs::path> webview;
  };
  // A base folder counts only when absolute: "./data" or "" gives the same ".local/share" under
  // the home as an unset variable. HOME must be absolute too, or the password database's folder
  // replaces it. Each variable is judged on its own: in "no home" the configuration falls back
  // while the data still follows XDG_DATA_HOME. A profile leaves the default root alone, and
  // without one there is no webview folder.
  const Case cases[] = {
      {"plain", std::nullopt, config.string(), data.string(), home.string(),
       config / "Velto-Drive/config.json", data / "Velto-Drive/demo.db", home / "Velto-Drive",
       std::nullopt},
      {"profile", "work", config.string(), data.string(), home.string(),
       config / "Velto-Drive-work/config.json", data / "Velto-Drive-work/demo.db",
       home / "Velto-Drive", data / "Velto-Drive-work/webview"},
      {"base folders unset", "work", std::nullopt, std::nullopt, home.string(),
       home / ".config/Velto-Drive-work/config.json",
       home / ".local/share/Velto-Drive-work/demo.db", home / "Velto-Drive",
       home / ".local/share/Velto-Drive-work/webview"},
      {"base folders relative", std::nullopt, "config", "./data", home.string(),
       home / ".config/Velto-Drive/config.json", home / ".local/share/Velto-Drive/demo.db",
       home / "Velto-Drive", std::nullopt},
      {"base folders empty", std::nullopt, "", "", home.string(),
       home / ".config/Velto-Drive/config.json", home / ".local/share/Velto-Drive/demo.db",
       home / "Velto-Drive", std::nullopt},
      {"no home", std::nullopt, std::nullopt, data.string(), std::nullopt,
       account_home / ".config/Velto-Drive/config.json", data / "Velto-Drive/demo.db",
       account_home / "Velto-Drive", std::nullopt},
      {"relative home", std::nullopt, config.string(), std::nullopt, "home",
       config / "Velto-Drive/config.json", account_home / ".local/share/Velto-Drive/demo.db",
       account_home / "Velto-Drive", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    environment.set("DRIVEVELTO_PROFILE", c.profile);
    environment.set("XDG_CONFIG_HOME", c.config_home);
    environment.set("XDG_DATA_HOME", c.data_home);
    environment.set("HOME", c.home);
    EXPECT_EQ(config_path(), c.config_path);
    // The key file lies beside config.json, so the expected path is derived from that row's
    // configuration path.
    EXPECT_EQ(key_file_path("demo").value(), c.config_path.parent_path() / "demo.key");
    EXPECT_EQ(state_db_path("demo").value(), c.state_db);
    EXPECT_EQ(default_root(), c.default_root);
    EXPECT_EQ(webview_data_folder(), c.webview);
  }
  // Nothing was created on the way.
  EXPECT_TRUE(fs::is_empty(config));
  EXPECT_TRUE(fs::is_empty(data));
  EXPECT_TRUE(fs::is_empty(home));
}

TEST(Folders, UserNamesThatCannotBeFileNamesAreRefused) {
  ScratchEnvironment environment;
  // The length is given for the last name because a plain literal would end at the zero byte and
  // test "de" instead.
  for (std::string_view user : {std::string_view(""), std::string_view("."), std::string_view(".."),
                                std::string_view("../demo"), std::string_view("a/b"),
                                std::string_view("/"), std::string_view("de\0mo", 5)}) {
    const std::string expected =
        "Nom d'utilisateur inutilisable comme nom de fichier : « " + std::string(user) + " »";
    for (const auto& path : {key_file_path(user), state_db_path(user)}) {
      ASSERT_FALSE(path) << user;
      EXPECT_EQ(path.error().message(), expected);
    }
  }
  // Dots, blanks and other characters are the user's own.
  for (std::string_view user : {"...", ".demo", "dé mo", "demo\\x"}) {
    // Only the exact names "." and ".." are special: "..." is accepted and becomes "....db". A
    // backslash is no separator here.
    EXPECT_EQ(state_db_path(user).value().filename(), std::string(user) + ".db");
    EXPECT_EQ(key_file_path(user).value().parent_path(), config_path().parent_path());
  }
}

// Masks off the file type and keeps the permission, set-id and sticky bits. Uses EXPECT because
// ASSERT cannot be used in a function returning a value; a failed stat then gives 0 from the
// zeroed struct.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(Folders, PrivateFoldersAreMadeWithTheirMissingAncestors) {
  ScratchEnvironment environment;
  const fs::path existing = environment.root() / "existing";
  fs::create_directory(existing);
  // Set explicitly because create_directory is subject to the umask: under 077 the folder would
  // start at 0700, not 0755.
  fs::permissions(existing, fs::perms(0755));
  const fs::path deep = existing / "a" / "b" / "c";
  ASSERT_TRUE(create_private_folder(deep));
  EXPECT_EQ(mode_of(existing), 0755u);  // left as it was
  for (const fs::path& made : {existing / "a", existing / "a" / "b", deep}) {
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }
  EXPECT_TRUE(create_private_folder(deep));  // already there

  std::ofstream(environment.root() / "file") << "x";
  // The first path is itself a file, the second has one as its parent; both must give the same
  // error.
  for (const fs::path& blocked : {environment.root() / "file", environment.root() / "file" / "a"}) {
    auto made = create_private_folder(blocked);
    ASSERT_FALSE(made) << blocked;
    EXPECT_EQ(made.error().message(), "Not a directory");
  }
}

}  // namespace
}  // namespace velto::app
