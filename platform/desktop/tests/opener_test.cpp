// The opener against GIO's real handler lookup: a recorder program is made the default handler
// of folders and of the four schemes in the private session's XDG folders.
#include "platform/desktop/opener.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drive-core/base/testing/other_user.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "launch_recorder.h"

namespace velto::desktop {
namespace {

namespace fs = std::filesystem;

class Opener : public ::testing::Test {
 protected:
  // Installed once per process: GIO reads the XDG folders once.
  static void SetUpTestSuite() {
    const char* data_home = getenv("XDG_DATA_HOME");
    const char* config_home = getenv("XDG_CONFIG_HOME");
    if (data_home == nullptr || config_home == nullptr) return;
    // Only the handlers installed here: no system handler can be started by mistake.
    static velto::testing::ScratchFolder system_folders;
    setenv("XDG_DATA_DIRS", system_folders.file("data").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", system_folders.file("config").c_str(), 1);

    records_ = system_folders.file("records");
    const fs::path applications = fs::path(data_home) / "applications";
    fs::create_directories(applications);
    const fs::path program = system_folders.file("recorder");
    testing::write_launch_recorder(program, *records_);
    const std::vector<std::string> types = {"inode/directory", "x-scheme-handler/https",
                                            "x-scheme-handler/http", "x-scheme-handler/mailto",
                                            "x-scheme-handler/tel"};
    std::ofstream entry(applications / "velto-recorder.desktop");
    entry << "[Desktop Entry]\nType=Application\nName=Recorder\nNoDisplay=true\n"
          << "Exec=" << program.string() << " %u\nMimeType=";
    for (const auto& type : types) entry << type << ";";
    entry << "\n";
    fs::create_directories(config_home);
    std::ofstream defaults(fs::path(config_home) / "mimeapps.list");
    defaults << "[Default Applications]\n";
    for (const auto& type : types) defaults << type << "=velto-recorder.desktop\n";
  }

  void SetUp() override {
    // Outside a private session the user's own handlers would open.
    if (!records_) GTEST_SKIP() << "needs the private session of velto_session_test";
  }

  static std::optional<std::vector<std::string>> next_launch() {
    return testing::next_launch(*records_);
  }

  static inline std::optional<fs::path> records_;
};

TEST_F(Opener, OpensAFolderAsAFileAddress) {
  velto::testing::ScratchFolder scratch;
  const fs::path folder = scratch.file("Velto-Drive à moi");
  fs::create_directory(folder);
  ASSERT_TRUE(open_path(folder));
  auto launch = next_launch();
  ASSERT_TRUE(launch);
  ASSERT_EQ(launch->size(), 2u);
  // GIO hands a handler of a local file:// address its path.
  EXPECT_EQ((*launch)[1], folder.string());
}

TEST_F(Opener, AMissingPathFailsAtOnceWithGiosText) {
  velto::testing::ScratchFolder scratch;
  const fs::path missing = scratch.file("absent");
  auto opened = open_path(missing);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().chain_text(), "Error when getting information for file “" +
                                             missing.string() + "”: No such file or directory");
  // A path that reads like an address is a path all the same.
  opened = open_path("https://exemple.fr");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().chain_text(), "Error when getting information for file “" +
                                             (fs::current_path() / "https:/exemple.fr").string() +
                                             "”: No such file or directory");
}

TEST_F(Opener, TheWindowsAddressesOpenOnlyWithinTheScope) {
  const std::vector<std::string> allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  const std::vector<std::string> no_deny;
  struct Case {
    std::string url;
    std::optional<std::string> with;
    bool admitted;
  };
  const Case cases[] = {
      {"https://app.velto-drive.example/inscription", std::nullopt, true},
      {"http://exemple.fr/page?x=1", std::nullopt, true},
      {"mailto:aide@exemple.fr", std::nullopt, true},
      {"tel:+33123456789", std::nullopt, true},
      {"file:///etc/passwd", std::nullopt, false},
      {"ftp://exemple.fr/fichier", std::nullopt, false},
      {"data:text/html,<script>alert(1)</script>", std::nullopt, false},
      {"HTTPS://exemple.fr", std::nullopt, false},
      {"https://exemple.fr", "firefox", false},  // no program of the page's choosing
  };
  for (const Case& c : cases) {
    auto opened = open_url_in_scope(c.url, c.with, allow, no_deny);
    if (c.admitted) {
      ASSERT_TRUE(opened) << c.url << ": " << opened.error().chain_text();
      auto launch = next_launch();
      ASSERT_TRUE(launch) << c.url;
      EXPECT_EQ(launch->back(), c.url);
    } else {
      ASSERT_FALSE(opened) << c.url;
      EXPECT_EQ(opened.error().chain_text(), "Adresse non autorisée : " + c.url);
    }
  }
}

TEST_F(Opener, TextThatIsNotOneUriIsRefusedBeforeAnyPattern) {
  using namespace std::string_literals;
  // "*" matches every text: only the check of the whole address can refuse.
  const std::vector<std::string> allow = {"*"};
  const std::vector<std::string> no_deny;
  const std::string refused[] = {
      "https://a\nb",
      "https://exemple.fr/\r\nSet-Cookie: x",
      "https://exemple.fr/a\0b"s,  // a NUL would cut the C string short
      "https://exemple.fr/\x7f",
      "https://exemple.fr/\t",
      "https://exemple.fr/a b",
      " https://exemple.fr",
      "https://exemple.fr/café",
      "https://exemple.fr/<script>",
      "https://exemple.fr/a\"b",
      "https://exemple.fr/a\\b",
      "https://exemple.fr/%zz",
      "https://exemple.fr/%4",
      "https://exemple.fr:99999/",
      "exemple.fr/page",
      "//exemple.fr/page",
      "",
  };
  for (const std::string& url : refused) {
    auto checked = url_in_scope(url, std::nullopt, allow, no_deny);
    ASSERT_FALSE(checked) << url;
    EXPECT_EQ(checked.error().chain_text(), "Adresse non autorisée : " + url);
  }
  for (const char* url : {"https://exemple.fr/connexion?inscription",
                          "https://exemple.fr/caf%C3%A9", "http://[::1]:8080/a/b?c=d&e=f#g",
                          "mailto:aide@exemple.fr?subject=Aide", "tel:+33-1-23-45-67-89"}) {
    EXPECT_TRUE(url_in_scope(url, std::nullopt, allow, no_deny)) << url;
  }
}

TEST_F(Opener, ADenyPatternWinsOverAnAllowPattern) {
  const std::vector<std::string> allow = {"https://*"};
  const std::vector<std::string> deny = {"https://interdit.example/*"};
  auto opened = open_url_in_scope("https://interdit.example/x", std::nullopt, allow, deny);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().chain_text(), "Adresse non autorisée : https://interdit.example/x");
  ASSERT_TRUE(open_url_in_scope("https://permis.example/x", std::nullopt, allow, deny));
  auto launch = next_launch();
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->back(), "https://permis.example/x");
}

// A hand-off address holds a secret: the browser gets only a page of the program's own, which
// no other user can read, and which goes once the browser had time to read it.
TEST_F(Opener, AnAddressWithASecretReachesTheBrowserOnlyThroughAPrivatePage) {
  const std::string secret = "c2VjcmV0LW9mLXRoZS1oYW5kLW9mZi0xMjM0NTY3ODk";
  const std::string url =
      "https://app.velto-drive.example/connexion?a=1&b=2#handoff=0b0e6a9e-8f0c-4c3b-9a52-"
      "0a0e6c1f2d3e." +
      secret;
  ASSERT_TRUE(open_url_through_page(url, std::chrono::hours(1)));
  auto launch = next_launch();
  ASSERT_TRUE(launch);
  // The handler's arguments are what /proc/{pid}/cmdline shows every local user.
  for (const std::string& argument : *launch) EXPECT_EQ(argument.find(secret), std::string::npos);
  std::string given = launch->back();
  if (given.starts_with("file://")) given = given.substr(7);
  const fs::path page(given);
  const fs::path folder = fs::path(getenv("XDG_RUNTIME_DIR")) / "velto-drive";
  EXPECT_EQ(page.parent_path(), folder);
  EXPECT_TRUE(page.filename().string().starts_with("page-")) << page;
  struct stat info {};
  ASSERT_EQ(lstat(page.c_str(), &info), 0) << page;
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  std::ifstream in(page);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(content.find("location.replace(\"" + url + "\")"), std::string::npos) << content;
  EXPECT_NE(content.find("content=\"0;url=https://app.velto-drive.example/connexion?a=1&amp;b=2#"),
            std::string::npos)
      << content;

  if (auto other = velto::testing::OtherUser::create()) {
    // Even with the session's folders above opened to everyone (the runtime folder and the
    // scratch folder that holds it), the folder and the page stay closed.
    chmod(folder.parent_path().c_str(), 0755);
    chmod(folder.parent_path().parent_path().c_str(), 0755);
    EXPECT_EQ(other->run([&] { return ::open(page.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0);
    EXPECT_EQ(other->run([&] { return ::opendir(folder.c_str()) == nullptr ? 0 : 1; }), 0);
  }

  // A page whose program ended before removing it goes with the next hand-off, then that one's
  // own page goes after its time.
  timespec old[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, page.c_str(), old, 0), 0);
  ASSERT_TRUE(open_url_through_page(url, std::chrono::milliseconds(0)));
  auto second = next_launch();
  ASSERT_TRUE(second);
  EXPECT_FALSE(fs::exists(page));
  std::string second_given = second->back();
  if (second_given.starts_with("file://")) second_given = second_given.substr(7);
  bool removed = false;
  for (int wait = 0; wait < 2000 && !removed; ++wait) {
    removed = !fs::exists(second_given);
    if (!removed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(removed) << second_given;

  auto refused = open_url_through_page("https://exemple.fr/a b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain_text(), "Adresse non autorisée");
}

}  // namespace
}  // namespace velto::desktop
