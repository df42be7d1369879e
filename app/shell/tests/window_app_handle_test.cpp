// The program's handle sets the tray's tooltip from the status on the main loop: whatever the
// statuses written from other threads meanwhile, the icon ends with the last one.
#include "app/shell/window_app_handle.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/status.h"
#include "app/testing/manual_clock.h"
#include "platform/tray/testing/recording_tray.h"

namespace velto::shell {
namespace {

class WindowAppHandleTooltip : public ::testing::Test {
 protected:
  WindowAppHandleTooltip() {
    auto icon = tray_.create_icon({.tooltip = "Velto-Drive"});
    EXPECT_TRUE(icon.has_value());
    handle_->tray().keep_icon(std::move(*icon));
  }
  ~WindowAppHandleTooltip() override {
    handle_->tray().take_icon();
    run_main_loop();
  }

  // Runs what was queued to the main loop (this thread owns the default context here).
  static void run_main_loop() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  tray::testing::RecordingTray tray_;
  std::shared_ptr<app::testing::ManualClock> clock_ = std::make_shared<app::testing::ManualClock>();
  std::shared_ptr<WindowAppHandle> handle_ =
      std::make_shared<WindowAppHandle>(app::new_app_state({}, clock_), clock_);
};

TEST_F(WindowAppHandleTooltip, TheIconShowsTheLastStatusOfABurstAndEachLaterOne) {
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        app::set_status(*handle_, "syncing",
                        "envoi " + std::to_string(t) + "." + std::to_string(i));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  app::set_status(*handle_, "ok", "À jour");
  run_main_loop();
  ASSERT_FALSE(tray_.tooltips().empty());
  EXPECT_EQ(tray_.tooltips().back(), "Velto-Drive — À jour");

  // A status written once the job ran queues the next one.
  app::apply_status(*handle_, sync::status::Offline{"réseau coupé"});
  run_main_loop();
  EXPECT_EQ(tray_.tooltips().back(), "Velto-Drive — Hors connexion (réseau coupé)");
  app::set_status(*handle_, "", "");
  run_main_loop();
  EXPECT_EQ(tray_.tooltips().back(), "Velto-Drive");
}

}  // namespace
}  // namespace velto::shell
