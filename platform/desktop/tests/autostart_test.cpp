/*
 * Follows an autostart entry from both ends: the file that enabling writes and disabling removes,
 * and the process GIO starts from that file. The launch tests put a recording script in the
 * program's place, let GIO launch the entry, then read back the path, arguments and profile the
 * script saw. Entry files are written in scratch folders, so the user's own autostart folder is
 * left alone. Two tests set XDG_CONFIG_HOME, which the whole process shares, so the tests must not
 * run at the same time in one process.
 */
#include "platform/desktop/autostart.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "drive-core/base/testing/child_process.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "launch_recorder.h"

namespace velto::desktop {
namespace {

namespace fs = std::filesystem;
using velto::testing::ChildProcess;
using velto::testing::ScratchFolder;

TEST(Autostart, EnableWritesAValidEntryAndDisableRemovesIt) {
  ScratchFolder scratch;
  const Autostart autostart(scratch.file("autostart/fr.drivevelto.client.desktop"),
                            "/opt/velto/current/velto-drive", {"--minimized"});
  // No entry file yet: this must be a successful result holding false, not an error.
  EXPECT_EQ(autostart.is_enabled().value(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled().value(), true);

  auto validation =
      ChildProcess::run({"/usr/bin/desktop-file-validate", autostart.entry_file().string()});
  EXPECT_EQ(validation.status, 0);
  // The validator can print warnings or hints and still exit with 0, so its output has to be empty
  // too.
  EXPECT_EQ(validation.output + validation.error, "");

  ASSERT_TRUE(autostart.enable());  // again: replaced, still one valid entry
  EXPECT_EQ(autostart.is_enabled().value(), true);
  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(fs::exists(autostart.entry_file()));
  EXPECT_EQ(autostart.is_enabled().value(), false);
  EXPECT_TRUE(autostart.disable());  // nothing to remove
}

TEST(Autostart, TheDesktopStartsTheProgramPathAsWrittenWhateverItHolds) {
  ScratchFolder scratch;
  // In an Exec line the double quote, backtick, dollar and backslash need escaping, and a lone %
  // starts a field code, so each must be escaped or doubled to come back unchanged.
  const fs::path folder = scratch.file(R"(Mes "programmes" à 100% $HOME \ `x` 'y')");
  fs::create_directories(folder);
  const fs::path program = folder / "velto-drive";
  // The records go beside the odd folder, not inside it: the recorder's script puts their path
  // between single quotes, which 'y' would end early.
  testing::write_launch_recorder(program, scratch.file("records"));
  const Autostart autostart(scratch.file("autostart/fr.drivevelto.client.desktop"), program,
                            {"--minimized"});
  ASSERT_TRUE(autostart.enable());

  // Started the way the session starts autostart entries: GIO's reader of desktop entries.
  std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> entry(
      g_desktop_app_info_new_from_filename(autostart.entry_file().c_str()), &g_object_unref);
  ASSERT_NE(entry, nullptr);
  // GIO sets this only when the launch fails, the one case in which the message below is read.
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(entry.get()), nullptr, nullptr, &error))
      << error->message;
  auto launch = testing::next_launch(scratch.file("records"));
  ASSERT_TRUE(launch);
  // One line per argument, so exactly two lines also prove that the spaces in the path did not
  // split it.
  EXPECT_EQ(*launch, (std::vector<std::string>{program.string(), "--minimized"}));
}

TEST(Autostart, AProfilesEntryIsItsOwnAndStartsTheProgramUnderThatProfile) {
  ScratchFolder scratch;
  const fs::path program = scratch.file("velto-drive");
  // Made first because the script only writes and moves files. It writes under a hidden name and
  // then renames, so next_launch, which takes only names starting with "launch-", cannot read half
  // a record.
  fs::create_directories(scratch.file("records"));
  // Records $0, the profile it was started under, then its arguments.
  std::ofstream(program) << "#!/bin/sh\n"
                         << "printf '%s\\n' \"$0\" \"profil=$DRIVEVELTO_PROFILE\" \"$@\" > '"
                         << scratch.file("records/.launch").string() << "'\n"
                         << "mv '" << scratch.file("records/.launch").string() << "' '"
                         << scratch.file("records/launch-1").string() << "'\n";
  fs::permissions(program, fs::perms::owner_all);
  const Autostart autostart(scratch.file("autostart/fr.drivevelto.client-dev.desktop"), program,
                            {"--minimized"}, "dev");
  ASSERT_TRUE(autostart.enable());
  auto validation =
      ChildProcess::run({"/usr/bin/desktop-file-validate", autostart.entry_file().string()});
  EXPECT_EQ(validation.status, 0) << validation.output << validation.error;

  std::unique_ptr<GDesktopAppInfo, decltype(&g_object_unref)> entry(
      g_desktop_app_info_new_from_filename(autostart.entry_file().c_str()), &g_object_unref);
  ASSERT_NE(entry, nullptr);
  GError* error = nullptr;
  ASSERT_TRUE(g_app_info_launch(G_APP_INFO(entry.get()), nullptr, nullptr, &error))
      << error->message;
  auto launch = testing::next_launch(scratch.file("records"));
  ASSERT_TRUE(launch);
  // The profile arrives through the environment: passed as an argument, it would add a line after
  // "profil=".
  EXPECT_EQ(*launch, (std::vector<std::string>{program.string(), "profil=dev", "--minimized"}));

  // The program's own entries: the profile's beside the plain one, each switched on its own.
  const char* saved = getenv("XDG_CONFIG_HOME");
  // Copied because setenv may invalidate the text getenv returned; afterwards `saved` is only
  // compared with null.
  const std::string kept = saved != nullptr ? saved : "";
  setenv("XDG_CONFIG_HOME", scratch.file("config").c_str(), 1);
  const Autostart plain = Autostart::for_this_program({"--minimized"});
  const Autostart dev = Autostart::for_this_program({"--minimized"}, "dev");
  EXPECT_EQ(dev.entry_file(), scratch.file("config/autostart/fr.drivevelto.client-dev.desktop"));
  EXPECT_EQ(plain.entry_file(), scratch.file("config/autostart/fr.drivevelto.client.desktop"));
  ASSERT_TRUE(plain.enable());
  ASSERT_TRUE(dev.enable());
  // If both shared one file, this would switch the plain entry off as well.
  ASSERT_TRUE(dev.disable());
  EXPECT_EQ(plain.is_enabled().value(), true);
  EXPECT_EQ(dev.is_enabled().value(), false);
  if (saved != nullptr) {
    setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(Autostart, EnabledMeansTheFileExistsAndIsNotHidden) {
  struct Case {
    std::string content;
    bool enabled;
  };
  // Only Hidden=true turns an existing file off; even text that is no desktop entry counts as
  // enabled.
  const Case cases[] = {
      {"[Desktop Entry]\nType=Application\nName=Velto-Drive\nExec=velto-drive\nHidden=true\n",
       false},
      {"[Desktop Entry]\nType=Application\nName=Velto-Drive\nExec=velto-drive\nHidden=false\n",
       true},
      {"[Desktop Entry]\nType=Application\nName=Velto-Drive\nExec=velto-drive\n", true},
      {"pas un fichier d'entrée\n", true},
  };
  for (const Case& c : cases) {
    ScratchFolder scratch;
    const Autostart autostart(scratch.file("entry.desktop"), "/usr/bin/velto-drive", {});
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // is_enabled reads it.
    std::ofstream(autostart.entry_file()) << c.content;
    EXPECT_EQ(autostart.is_enabled().value(), c.enabled) << c.content;
  }
}

TEST(Autostart, TheEntryLivesInTheUsersConfigFolder) {
  const std::string home = getenv("HOME");
  const std::string saved = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
  struct Case {
    const char* config_home;  // null: unset
    fs::path folder;
  };
  const Case cases[] = {
      {"/srv/config", "/srv/config"},
      {"relatif", fs::path(home) / ".config"},  // not absolute: ignored
      {"", fs::path(home) / ".config"},
      {nullptr, fs::path(home) / ".config"},
  };
  for (const Case& c : cases) {
    // setenv needs a real string, so null takes the other branch; "" stays a separate case, set
    // but empty.
    if (c.config_home != nullptr) {
      setenv("XDG_CONFIG_HOME", c.config_home, 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    // Built anew for each case, after the variable changed. With HOME=/home/a, "relatif" must give
    // /home/a/.config/autostart/fr.drivevelto.client.desktop.
    EXPECT_EQ(Autostart::for_this_program({"--minimized"}).entry_file(),
              c.folder / "autostart/fr.drivevelto.client.desktop");
  }
  setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace velto::desktop
