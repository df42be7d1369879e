// The tray in processes of their own (tray_probe.cpp): "quit" ends at once with status 0 and
// removes the single-instance socket, a second launch through the real guard shows the first
// instance's window, and what counts as started minimized.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <vector>

#include "app/testing/recording_app_handle.h"
#include "app/tray_menu.h"
#include "drive-core/base/testing/child_process.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-fs/upload_snapshot.h"
#include "platform/desktop/single_instance.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using velto::testing::ChildProcess;
using WindowCall = testing::RecordingAppHandle::WindowCall;

desktop::Launch launch() { return {.args = {"velto-drive"}, .cwd = "/", .activation_token = ""}; }

fs::path instance_socket() {
  return fs::path(std::getenv("XDG_RUNTIME_DIR")) / "velto-drive" / "instance.sock";
}

TEST(TrayProcess, QuitEndsAtOnceWithStatusZeroAndRemovesTheSocketAndTheUploadsCopies) {
  // A transfer runs with its copy held and a task never ends: nothing waits for them, no static
  // destructor runs while they do, and the copy does not stay behind.
  const auto outcome = ChildProcess::run({VELTO_TRAY_PROBE, "quit"});
  EXPECT_EQ(outcome.status, 0) << outcome.error;
  const std::string socket_line = "socket présente\n";
  ASSERT_TRUE(outcome.output.starts_with(socket_line + "copie /")) << outcome.output;
  const fs::path copy =
      outcome.output.substr(socket_line.size() + 6, outcome.output.size() - socket_line.size() - 7);
  EXPECT_EQ(copy.parent_path(), sync::snapshot_folder_path({}));
  EXPECT_TRUE(copy.filename().string().starts_with(sync::kSnapshotPrefix)) << copy;
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(instance_socket()));

  // The next launch is the first instance.
  auto next = desktop::SingleInstance::acquire(launch(), [](desktop::Launch) {});
  ASSERT_TRUE(next.has_value()) << next.error().chain_text();
  EXPECT_EQ(next->role, desktop::SingleInstance::Role::kFirst);
}

TEST(TrayProcess, ASecondLaunchEvenMinimizedShowsTheFirstInstancesWindow) {
  auto app = testing::RecordingAppHandle::make();
  std::latch refreshed(1);
  const AppTask refresh = [&](AppHandle&, std::stop_token) { refreshed.count_down(); };
  auto first = desktop::SingleInstance::acquire(
      launch(), [&](desktop::Launch launch) { on_second_instance(*app, refresh, launch); });
  ASSERT_TRUE(first.has_value()) << first.error().chain_text();
  ASSERT_EQ(first->role, desktop::SingleInstance::Role::kFirst);

  const auto second = ChildProcess::run({VELTO_TRAY_PROBE, "second", "--minimized"});
  EXPECT_EQ(second.status, 0) << second.error;
  EXPECT_EQ(second.output, "transmis\n");
  refreshed.wait();
  EXPECT_EQ(app->window_calls(),
            (std::vector<WindowCall>{WindowCall::Show, WindowCall::Unminimize, WindowCall::Focus}));
  first->guard->release();
}

TEST(TrayProcess, OnlyTheExactArgumentCountsAsStartedMinimized) {
  struct Case {
    std::vector<std::string> arguments;  // after the probe's own
    const char* minimized;
  };
  const Case cases[] = {
      {{}, "non"},
      {{"--minimized"}, "oui"},
      {{"--autre", "--minimized", "x"}, "oui"},
      {{"--Minimized"}, "non"},
      {{"--MINIMIZED"}, "non"},
      {{"--minimized="}, "non"},
      {{"--minimized=1"}, "non"},
      {{"--minimizedx"}, "non"},
      {{" --minimized"}, "non"},
      {{"--minimized "}, "non"},
      {{"-minimized"}, "non"},
      {{"minimized"}, "non"},
      {{""}, "non"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{VELTO_TRAY_PROBE, "minimized"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto outcome = ChildProcess::run(argv);
    EXPECT_EQ(outcome.status, 0) << outcome.error;
    EXPECT_EQ(outcome.output, std::string(c.minimized) + "\n")
        << ::testing::PrintToString(c.arguments);
  }

  // The program path counts too: the probe started under the name "--minimized".
  velto::testing::ScratchFolder scratch;
  fs::create_symlink(VELTO_TRAY_PROBE, scratch.path() / "--minimized");
  const auto outcome = ChildProcess::run({"--minimized", "minimized"},
                                         {.environment = {}, .working_folder = scratch.path()});
  EXPECT_EQ(outcome.status, 0) << outcome.error;
  EXPECT_EQ(outcome.output, "oui\n");
}

}  // namespace
}  // namespace velto::app
