// The guard between real processes: launches of a small probe program (see
// single_instance_probe.cpp) in a scratch runtime folder.
#include "platform/desktop/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "drive-core/base/testing/child_process.h"
#include "drive-core/base/testing/other_user.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/base/unique_fd.h"

namespace velto::desktop {
namespace {

namespace fs = std::filesystem;
using velto::testing::ChildProcess;
using velto::testing::ScratchFolder;

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() { fs::create_directory(runtime(), scratch_.path()); }

  fs::path runtime() const { return scratch_.file("run"); }
  fs::path folder() const { return runtime() / "velto-drive"; }

  ChildProcess::Options options(
      std::vector<std::pair<std::string, std::optional<std::string>>> extra = {}) const {
    ChildProcess::Options options;
    options.environment = {{"XDG_RUNTIME_DIR", runtime().string()},
                           {"XDG_ACTIVATION_TOKEN", std::nullopt},
                           {"DESKTOP_STARTUP_ID", std::nullopt},
                           {"VELTO_PROBE_ANSWER_TIMEOUT_MS", "300"}};
    options.environment.insert(options.environment.end(), extra.begin(), extra.end());
    return options;
  }

  // Starts the probe as the first instance.
  std::unique_ptr<ChildProcess> first(const ChildProcess::Options& how) const {
    auto probe = std::make_unique<ChildProcess>(std::vector<std::string>{probe_}, how);
    EXPECT_EQ(probe->read_line(), "premier");
    return probe;
  }

  // The record of a launch as the first instance prints it.
  static std::string received(std::vector<std::string> args, const fs::path& cwd,
                              const std::string& token) {
    return "reçu : " +
           nlohmann::json{{"args", args}, {"cwd", cwd.string()}, {"activation_token", token}}
               .dump();
  }

  ScratchFolder scratch_;
  const std::string probe_ = VELTO_SINGLE_INSTANCE_PROBE;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsItsLaunchOverAndEnds) {
  auto running = first(options());
  const fs::path work = scratch_.file("travail");
  fs::create_directory(work);
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> environment;
    std::string token;
  };
  const Case cases[] = {
      {{{"XDG_ACTIVATION_TOKEN", "jeton-wayland"}, {"DESKTOP_STARTUP_ID", "id-x11"}},
       "jeton-wayland"},
      {{{"DESKTOP_STARTUP_ID", "id-x11"}}, "id-x11"},
      {{}, ""},
  };
  for (const Case& c : cases) {
    auto how = options(c.environment);
    how.working_folder = work;
    auto second = ChildProcess::run({probe_, "--minimized", "un argument"}, how);
    EXPECT_EQ(second.status, 0) << second.error;
    EXPECT_EQ(second.output, "transmis\n");
    EXPECT_EQ(running->read_line(),
              received({probe_, "--minimized", "un argument"}, work, c.token));
  }
  // A command line too long for one message is dropped; the launch itself still goes over.
  auto long_line = ChildProcess::run({probe_, std::string(70 * 1024, 'x')}, options());
  EXPECT_EQ(long_line.output, "transmis\n");
  EXPECT_EQ(running->read_line(), received({}, fs::current_path(), ""));

  // Private to the user, and nothing of the guard leaks into programs the first starts.
  struct stat info {};
  ASSERT_EQ(stat(folder().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((folder() / "instance.sock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const fs::path descriptors = fs::path("/proc") / std::to_string(running->pid()) / "fd";
  int guard_descriptors = 0;
  for (const auto& entry : fs::directory_iterator(descriptors)) {
    const std::string target = fs::read_symlink(entry.path()).string();
    if (!target.starts_with("socket:") && !target.starts_with(folder().string()) &&
        !target.starts_with("anon_inode:[eventfd]")) {
      continue;
    }
    ++guard_descriptors;
    std::ifstream info_file(fs::path("/proc") / std::to_string(running->pid()) / "fdinfo" /
                            entry.path().filename());
    std::string key, flags;
    while (info_file >> key >> flags && key != "flags:") {
    }
    EXPECT_NE(std::stoul(flags, nullptr, 8) & O_CLOEXEC, 0u) << target;
  }
  EXPECT_GE(guard_descriptors, 3);  // the lock, the socket, the wake-up
}

TEST_F(SingleInstanceTest, AfterTheFirstIsKilledOrReleasedTheNextLaunchIsFirst) {
  auto killed = first(options());
  killed->kill(SIGKILL);
  ASSERT_EQ(killed->wait(), 128 + SIGKILL);
  ASSERT_TRUE(fs::exists(folder() / "instance.sock"));  // left behind

  auto released = first(options());
  released->kill(SIGUSR1);
  ASSERT_EQ(released->read_line(), "libéré");
  EXPECT_FALSE(fs::exists(folder() / "instance.sock"));

  auto next = first(options());
  auto second = ChildProcess::run({probe_}, options());
  EXPECT_EQ(second.output, "transmis\n");
  EXPECT_EQ(next->read_line(), received({probe_}, fs::current_path(), ""));
}

// Without a runtime folder of the user's own, the guard lives in the user's cache folder,
// never under a name of the shared temporary folder that another user could make first.
TEST_F(SingleInstanceTest, WithoutARuntimeFolderOfItsOwnTheCacheFolderServes) {
  auto other = velto::testing::OtherUser::create();
  if (!other) GTEST_SKIP() << "needs root and useradd to make a second user";
  const fs::path shared = scratch_.file("tmp");
  fs::create_directory(shared);
  chmod(scratch_.path().c_str(), 0755);
  chmod(shared.c_str(), 01777);
  // What stopped the guard before: the other user's folder under the old fixed name.
  const fs::path taken = shared / ("velto-drive-" + std::to_string(geteuid()));
  ASSERT_EQ(other->run([&] { return mkdir(taken.c_str(), 0777) == 0 ? 0 : 1; }), 0);
  // A runtime folder anyone may write into is no folder of the user's own either.
  const fs::path open_runtime = scratch_.file("run-open");
  fs::create_directory(open_runtime);
  chmod(open_runtime.c_str(), 01777);
  const fs::path cache = scratch_.file("cache");

  for (const std::optional<std::string>& runtime :
       {std::optional<std::string>(), std::optional<std::string>(open_runtime.string())}) {
    const auto how = options({{"XDG_RUNTIME_DIR", runtime},
                              {"TMPDIR", shared.string()},
                              {"XDG_CACHE_HOME", cache.string()}});
    auto running = first(how);
    struct stat info {};
    ASSERT_EQ(lstat((cache / "velto-drive").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, geteuid());
    auto second = ChildProcess::run({probe_}, how);
    EXPECT_EQ(second.output, "transmis\n");
    EXPECT_TRUE(running->read_line());
    EXPECT_TRUE(fs::is_empty(taken));
    EXPECT_FALSE(fs::exists(open_runtime / "velto-drive"));
  }
}

TEST_F(SingleInstanceTest, AGuardFolderThatIsALinkOrSomeoneElsesIsRefused) {
  const fs::path cache = scratch_.file("cache");
  fs::create_directory(cache);
  const auto how = options({{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_CACHE_HOME", cache.string()}});
  const fs::path fallback = cache / "velto-drive";
  const fs::path elsewhere = scratch_.file("ailleurs");
  fs::create_directory(elsewhere);
  chmod(elsewhere.c_str(), 0700);

  struct Case {
    std::string name;
    std::function<bool()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"lien",
       [&] {
         fs::create_directory_symlink(elsewhere, fallback);
         return true;
       },
       "dossier " + fallback.string() + " refusé : c'est un lien symbolique"},
      {"autre utilisateur",
       [&] {
         fs::create_directory(fallback);
         chmod(fallback.c_str(), 0700);
         return chown(fallback.c_str(), 65534, 65534) == 0;
       },
       "dossier " + fallback.string() + " refusé : il appartient à un autre utilisateur"},
  };
  for (const Case& c : cases) {
    fs::remove(fallback);
    if (!c.make()) {
      ADD_FAILURE() << c.name << ": cannot give the folder away (not run as root?)";
      continue;
    }
    // Both run, each without guard, each saying why once.
    for (int launch = 0; launch < 2; ++launch) {
      auto run = ChildProcess::run({probe_}, how);
      EXPECT_EQ(run.status, 0) << c.name;
      EXPECT_EQ(run.output, "sans garde\n") << c.name;
      EXPECT_EQ(run.error, "avertissement : instance unique désactivée : " + c.reason + "\n");
    }
    EXPECT_FALSE(fs::exists(elsewhere / "instance.lock")) << c.name;
  }
}

// Connects to the first instance's socket as any program of the user could.
UniqueFd connect_to(const fs::path& socket_path) {
  UniqueFd peer(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  return peer;
}

// What the first instance answers before it closes the connection.
std::string answer_of(int peer) {
  std::string answer;
  char chunk[64];
  ssize_t n;
  while ((n = read(peer, chunk, sizeof chunk)) > 0) answer.append(chunk, static_cast<size_t>(n));
  return answer;
}

TEST(LaunchMessage, ReadsBackWhatItWrites) {
  const Launch launches[] = {
      {{"velto-drive"}, "/", ""},
      {{"velto-drive", "--montrer", "été.txt"}, "/home/démo", "token-1"},
      {{}, "", ""},
      {{"a\nb", "\"", "\\"}, "/tmp", "x\ty"},
  };
  for (const Launch& launch : launches) {
    const std::string line = encode_launch_message(launch);
    ASSERT_TRUE(line.ends_with('\n'));
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line
    EXPECT_EQ(decode_launch_message(std::string_view(line).substr(0, line.size() - 1)), launch);
  }
  // Texts that are not UTF-8 travel with replacement characters; arguments too long to send
  // are left out.
  EXPECT_EQ(decode_launch_message(encode_launch_message({{"a\xff"}, "/", ""})),
            (Launch{{"a\uFFFD"}, "/", ""}));
  const Launch huge{{std::string(kMaxLaunchMessageBytes, 'a')}, "/x", "t"};
  const std::string line = encode_launch_message(huge);
  EXPECT_LE(line.size(), kMaxLaunchMessageBytes);
  EXPECT_EQ(decode_launch_message(line), (Launch{{}, "/x", "t"}));
}

TEST_F(SingleInstanceTest, GarbledOrOversizedMessagesAreDroppedAndTheGuardGoesOn) {
  auto running = first(options());
  const std::string garbled[] = {
      "pas du json\n",
      R"({"args":"pas une liste","cwd":"/"})"
      "\n",
      R"({"args":[1,2],"cwd":"/"})"
      "\n",
      R"({"args":[],"cwd":"/","activation_token":7})"
      "\n",
      std::string(70 * 1024, '[') + "\n",
      std::string(70 * 1024, 'x'),  // no line break, over the limit
  };
  for (const std::string& message : garbled) {
    UniqueFd peer = connect_to(folder() / "instance.sock");
    send(peer.get(), message.data(), message.size(), MSG_NOSIGNAL);
    shutdown(peer.get(), SHUT_WR);
    EXPECT_EQ(answer_of(peer.get()), "") << message.substr(0, 40);
  }
  // The next real launch is still served, and is the first thing the callback saw.
  auto second = ChildProcess::run({probe_, "encore"}, options());
  EXPECT_EQ(second.output, "transmis\n");
  EXPECT_EQ(running->read_line(), received({probe_, "encore"}, fs::current_path(), ""));
}

TEST_F(SingleInstanceTest, AFirstThatDoesNotAnswerEndsTheSecondWithAnError) {
  // A first instance that holds the lock and listens, but never reads or answers.
  fs::create_directory(folder());
  chmod(folder().c_str(), 0700);
  UniqueFd lock(open((folder() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_EQ(flock(lock.get(), LOCK_EX), 0);
  UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, (folder() / "instance.sock").c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener.get(), 4), 0);

  auto second = ChildProcess::run({probe_}, options());
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.output, "");
  EXPECT_EQ(second.error, "Velto-Drive est déjà lancé mais ne répond pas\n");

  // Once that instance is gone, a launch is first again.
  lock.reset();
  auto next = first(options());
}

}  // namespace
}  // namespace velto::desktop
