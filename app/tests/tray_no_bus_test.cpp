// The tray setup in a session without any bus: the setup fails, and starts nothing.
#include <gtest/gtest.h>

#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "app/tray_menu.h"
#include "platform/tray/status_notifier_tray.h"
#include "platform/tray/testing/main_loop_thread.h"

namespace velto::app {
namespace {

// The tray lives only inside the callable that the loop runs, so it is gone before the checks;
// they look at the returned error and at what the failed setup left in the handle.
TEST(TrayWithoutBus, TheSetupFailsWithTheBusErrorAndStartsNoTask) {
  testing::ScratchEnvironment environment;
  auto app = testing::RecordingAppHandle::make();
  bool connect_started = false;
  tray::testing::MainLoopThread loop;
  auto setup = loop.run([&] {
    tray::StatusNotifierTray tray;
    return setup_tray(*app, tray, {.connect = [&](AppHandle&, bool, std::stop_token) {
      connect_started = true;
    }});
  });
  ASSERT_FALSE(setup.has_value());
  EXPECT_TRUE(setup.error().chain_text().starts_with("bus de session injoignable"))
      << setup.error().chain_text();
  EXPECT_FALSE(app->tray().has_icon());
  EXPECT_TRUE(app->spawned().empty());
  // A connect task would set the plain bool from its own callback, so the tasks are stopped before
  // it is read.
  app->stop_tasks();
  EXPECT_FALSE(connect_started);
}

}  // namespace
}  // namespace velto::app
