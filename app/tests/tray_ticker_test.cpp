// The tray ticker stepped pass by pass on the manual clock, against the recording tray: the
// picture it shows, the end of a timed pause, the smoothed rates and the account refresh.
#include "app/tray_ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/folders.h"
#include "app/pause.h"
#include "app/status.h"
#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "app/testing/settings_saved.h"
#include "app/tray_icons.h"
#include "app/tray_menu.h"
#include "platform/tray/testing/recording_tray.h"

namespace velto::app {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using testing::RecordingAppHandle;
using testing::ScratchEnvironment;
using tray::ItemState;
using tray::MenuEntry;

constexpr std::uint64_t kStart = 1'700'000'000;

Config with_pause(sync::Pause pause) {
  Config config;
  config.pause = pause;
  return config;
}

// The name of one of the set's pictures, so that a failure reads as names, not pixels.
std::string picture_name(const tray::RgbaImage& image) {
  const TrayIconSet& icons = TrayIconSet::embedded();
  if (image == icons.idle) return "idle";
  if (image == icons.paused) return "paused";
  if (image == icons.offline) return "offline";
  for (std::size_t i = 0; i < 4; ++i) {
    if (image == icons.frames[i]) return "sync-" + std::to_string(i);
  }
  return "?";
}

class TrayTicker : public ::testing::Test {
 protected:
  // The handle over `config`, with the icon "main" (made with the idle picture and the resume
  // and pause items, as the tray setup makes it) unless `with_icon` is false.
  void make_app(Config config = {}, bool with_icon = true) {
    app_ = RecordingAppHandle::make(std::move(config), clock_);
    if (with_icon) give_icon();
  }

  void give_icon() {
    std::vector<MenuEntry> menu{MenuEntry::item("resume", "Reprendre", ItemState::disabled),
                                MenuEntry::item("pause-0", "30 minutes", ItemState::enabled)};
    app_->tray().store_menu_items({.resume = "resume", .pauses = {"pause-0"}});
    auto icon = tray_.create_icon(
        {.image = TrayIconSet::embedded().idle, .tooltip = "Velto-Drive", .menu = menu});
    ASSERT_TRUE(icon.has_value());
    app_->tray().keep_icon(std::move(*icon));
  }

  // Starts the ticker and returns once it sleeps before its first pass.
  void start() {
    const std::uint64_t begun = clock_->sleeps_begun();
    app_->spawn("tray-ticker", [this](std::stop_token stop) {
      tray_icon_ticker(
          *app_, [this](AppHandle&, std::stop_token) { count_refresh(); }, stop);
    });
    ASSERT_TRUE(clock_->wait_for_sleeps_begun(begun + 1));
  }

  // Runs `count` passes; returns once the ticker sleeps again after the last.
  void run_passes(int count) {
    for (int i = 0; i < count; ++i) {
      const std::uint64_t begun = clock_->sleeps_begun();
      clock_->advance(250ms);
      ASSERT_TRUE(clock_->wait_for_sleeps_begun(begun + 1)) << "pass " << i;
    }
  }

  // The pictures the icon showed, the one it was made with first.
  std::vector<std::string> shown() const {
    std::vector<std::string> names;
    for (const tray::RgbaImage& image : tray_.images()) names.push_back(picture_name(image));
    return names;
  }

  void count_refresh() {
    std::lock_guard lock(mutex_);
    // During pass n the ticker has begun n + 1 sleeps.
    refreshes_.push_back(clock_->sleeps_begun() - 1);
  }
  std::vector<std::uint64_t> refreshes() {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }

  ScratchEnvironment environment_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kStart);
  tray::testing::RecordingTray tray_;
  std::mutex mutex_;
  std::vector<std::uint64_t> refreshes_;     // guarded by mutex_: the passes that refreshed
  std::shared_ptr<RecordingAppHandle> app_;  // last: its tasks stop first
};

TEST_F(TrayTicker, TheFirstPassSetsThePictureThenOnlyChangesDo) {
  make_app();
  start();
  run_passes(1);
  EXPECT_EQ(shown(), (std::vector<std::string>{"idle", "idle"}));
  run_passes(5);
  EXPECT_EQ(shown(), (std::vector<std::string>{"idle", "idle"}));
}

TEST_F(TrayTicker, ThePictureFollowsPauseStatusAndTransfers) {
  struct Case {
    const char* what;
    bool paused;
    const char* status_kind;
    bool transfer;
    std::vector<std::string> after_three_passes;  // after the picture the icon was made with
  };
  const Case cases[] = {
      {"paused with a transfer: no animation", true, "syncing", true, {"paused"}},
      {"paused and offline", true, "offline", false, {"paused"}},
      {"offline with a transfer", false, "offline", true, {"offline"}},
      {"a transfer", false, "ok", true, {"sync-1", "sync-2", "sync-3"}},
      {"status syncing", false, "syncing", false, {"sync-1", "sync-2", "sync-3"}},
      {"an error while a transfer runs", false, "error", true, {"sync-1", "sync-2", "sync-3"}},
      {"an error", false, "error", false, {"idle"}},
      {"nothing yet", false, "", false, {"idle"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tray_ = tray::testing::RecordingTray();
    Config config;
    if (c.paused) config.pause = sync::Pause::manual();
    make_app(config);
    app_->state()->status.replace({c.status_kind, "texte"});
    std::optional<sync::TransferGuard> transfer;
    if (c.transfer) {
      transfer =
          app_->state()->control->begin_transfer("a.bin", sync::TransferDirection::Upload, 10);
    }
    start();
    run_passes(3);
    std::vector<std::string> expected{"idle"};
    expected.insert(expected.end(), c.after_three_passes.begin(), c.after_three_passes.end());
    EXPECT_EQ(shown(), expected);
    transfer.reset();
    app_.reset();
  }
}

TEST_F(TrayTicker, TheAnimationKeepsItsFrameBetweenTransfers) {
  make_app();
  auto& control = *app_->state()->control;
  start();
  {
    auto transfer = control.begin_transfer("a.bin", sync::TransferDirection::Download, 10);
    run_passes(3);
  }
  run_passes(1);
  {
    auto transfer = control.begin_transfer("b.bin", sync::TransferDirection::Upload, 10);
    run_passes(6);
  }
  EXPECT_EQ(shown(),
            (std::vector<std::string>{"idle", "sync-1", "sync-2", "sync-3", "idle", "sync-0",
                                      "sync-1", "sync-2", "sync-3", "sync-0", "sync-1"}));
}

TEST_F(TrayTicker, ATimedPauseThatRunsOutIsEndedOnceWithinAPass) {
  make_app(with_pause(sync::Pause::until_time(kStart + 60)));
  refresh_tray_menu(*app_);
  ASSERT_EQ(tray_.item_state("resume"), ItemState::enabled);
  start();
  run_passes(1);
  ASSERT_EQ(shown(), (std::vector<std::string>{"idle", "paused"}));
  EXPECT_FALSE(std::filesystem::exists(config_path()));

  // The pause ends while the ticker sleeps: its next pass ends it.
  const std::uint64_t begun = clock_->sleeps_begun();
  clock_->set(kStart + 60);
  ASSERT_TRUE(clock_->wait_for_sleeps_begun(begun + 1));
  EXPECT_EQ(shown(), (std::vector<std::string>{"idle", "paused", "idle"}));
  EXPECT_EQ(app_->changed(), 1u);  // one set_pause, nothing else moved
  ASSERT_TRUE(testing::wait_for_settings_saved(*app_->state()));
  EXPECT_EQ(load_config().pause, std::nullopt);
  EXPECT_EQ(app_->state()->config.copy().pause, std::nullopt);
  EXPECT_EQ(tray_.item_state("resume"), ItemState::disabled);
  EXPECT_EQ(tray_.item_state("pause-0"), ItemState::enabled);

  run_passes(8);
  EXPECT_EQ(app_->changed(), 1u);
  EXPECT_EQ(shown(), (std::vector<std::string>{"idle", "paused", "idle"}));
}

TEST_F(TrayTicker, AResumeByTheUserIsSavedOnceMoreByTheNextPass) {
  make_app(with_pause(sync::Pause::manual()));
  start();
  run_passes(1);
  set_pause(*app_, std::nullopt);
  EXPECT_EQ(app_->changed(), 1u);
  run_passes(1);
  EXPECT_EQ(app_->changed(), 2u);
  run_passes(4);
  EXPECT_EQ(app_->changed(), 2u);
  EXPECT_EQ(shown(), (std::vector<std::string>{"idle", "paused", "idle"}));
}

TEST_F(TrayTicker, RatesAreSmoothedOnceASecondAndFallToZero) {
  make_app();
  auto& control = *app_->state()->control;
  start();
  run_passes(1);  // pass 0: the first rate step, nothing moved
  EXPECT_EQ(app_->state()->rates.copy(), (Rates{0, 0}));
  EXPECT_EQ(app_->changed(), 0u);
  {
    auto transfer = control.begin_transfer("a.bin", sync::TransferDirection::Upload, 1000);
    control.update_transfer(transfer, 1000, 1000);
  }
  run_passes(3);  // passes 1 to 3 leave the rates alone
  EXPECT_EQ(app_->state()->rates.copy(), (Rates{0, 0}));

  // Each group of four passes holds one rate step; "changed" at each while a rate is above 0.
  const double expected[] = {400,        240,         144,      86.4,     51.84,
                             31.104,     18.6624,     11.19744, 6.718464, 4.0310784,
                             2.41864704, 1.451188224, 0,        0,        0};
  std::uint64_t changed = 0;
  for (double rate : expected) {
    SCOPED_TRACE(rate);
    run_passes(4);
    const Rates rates = app_->state()->rates.copy();
    EXPECT_NEAR(rates.up, rate, 1e-9);
    EXPECT_EQ(rates.down, 0.0);
    if (rate > 0) ++changed;
    EXPECT_EQ(app_->changed(), changed);
  }
  EXPECT_EQ(changed, 12u);
}

TEST_F(TrayTicker, ChangedIsSentEachSecondWhileActiveEvenWithoutBytes) {
  make_app();
  app_->state()->status.replace({"syncing", "Synchronisation…"});
  start();
  run_passes(9);  // passes 0, 4 and 8 are rate steps
  EXPECT_EQ(app_->changed(), 3u);
}

TEST_F(TrayTicker, TheAccountIsRefreshedEvery3600PassesNeverAtZero) {
  make_app();
  start();
  run_passes(7201);
  EXPECT_EQ(refreshes(), (std::vector<std::uint64_t>{3600, 7200}));
}

TEST_F(TrayTicker, WithoutAnIconTheTickerGoesOn) {
  make_app({}, /*with_icon=*/false);
  auto& control = *app_->state()->control;
  start();
  run_passes(1);
  {
    auto transfer = control.begin_transfer("a.bin", sync::TransferDirection::Download, 500);
    control.update_transfer(transfer, 500, 500);
  }
  run_passes(4);
  EXPECT_DOUBLE_EQ(app_->state()->rates.copy().down, 200);
  EXPECT_EQ(app_->changed(), 1u);

  // The last picture chosen was kept: an icon that comes now is not given idle again.
  give_icon();
  run_passes(2);
  EXPECT_EQ(shown(), (std::vector<std::string>{"idle"}));
  auto transfer = control.begin_transfer("b.bin", sync::TransferDirection::Upload, 10);
  run_passes(1);
  EXPECT_EQ(shown(), (std::vector<std::string>{"idle", "sync-1"}));
}

}  // namespace
}  // namespace velto::app
