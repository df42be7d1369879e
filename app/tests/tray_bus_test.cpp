// The program's tray on a private session bus: the tray setup with the real StatusNotifierItem,
// read and driven by the test watcher as a desktop's panel would, with the recording handle in
// place of the window.
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/config_file.h"
#include "app/status.h"
#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "app/testing/settings_saved.h"
#include "app/tray_icons.h"
#include "app/tray_menu.h"
#include "platform/tray/status_notifier_tray.h"
#include "platform/tray/testing/main_loop_thread.h"
#include "platform/tray/testing/test_watcher.h"

namespace velto::app {
namespace {

using testing::ManualClock;
using testing::RecordingAppHandle;
using testing::ScratchEnvironment;
using testing::wait_for_settings_saved;
using tray::testing::MainLoopThread;
using tray::testing::TestWatcher;
using WindowCall = RecordingAppHandle::WindowCall;

// The manual clock starts here, so the end of a pause chosen from the menu is known exactly: one
// hour ends at 1'700'003'600.
constexpr std::uint64_t kNow = 1'700'000'000;

Config paused_until(std::uint64_t end) {
  Config config;
  config.pause = sync::Pause::until_time(end);
  return config;
}

// The menu as a panel shows it: "label" with " (disabled)", a submenu's entries indented, "----"
// for a separator.
void render(const TestWatcher::MenuNode& node, const std::string& indent,
            std::vector<std::string>& lines) {
  // Only the children are drawn, so the root's own label never appears. Separators and submenus
  // are told apart first; whatever is left is drawn as a plain entry, and only there is the
  // disabled mark added.
  for (const TestWatcher::MenuNode& child : node.children) {
    if (child.type == "separator") {
      lines.push_back(indent + "----");
    } else if (child.children_display == "submenu") {
      lines.push_back(indent + child.label + " >");
      render(child, indent + "  ", lines);
    } else {
      lines.push_back(indent + child.label + (child.enabled ? "" : " (disabled)"));
    }
  }
}
std::vector<std::string> render(const TestWatcher::MenuNode& root) {
  std::vector<std::string> lines;
  render(root, "", lines);
  return lines;
}

// The fixture joins three parties: the item on the main loop's thread, the watcher that reads it
// over the bus, and the recording handle that stands for the program. Members are destroyed in
// reverse order, so the handle goes first, then the watcher and the loop, while the clock and the
// scratch environment outlast them all.
class TrayOnTheBus : public ::testing::Test {
 protected:
  void TearDown() override {
    // The item belongs to the main loop: it goes there.
    loop_.run([&] {
      // app_ is still null when start() stopped at the watcher, because the failed assertion
      // returns before the handle is made.
      if (app_) app_->tray().take_icon();
    });
  }

  // The order matters: the watcher must be up before the item is made, so that the item has
  // somewhere to register, and the handle must exist before the setup that fills its tray.
  void start(Config config = {}) {
    auto watcher = TestWatcher::start();
    ASSERT_TRUE(watcher.has_value()) << watcher.error().chain_text();
    watcher_ = std::move(*watcher);
    app_ = RecordingAppHandle::make(std::move(config), clock_);
    // Only the host name and the account refresh are given. With no connect or update service, the
    // ticker is the only task the setup starts, which the left-click test counts on when it
    // compares the spawned list.
    TrayServices services{
        .web_host = "app.drivevelto.fr",
        .refresh_account = [this](AppHandle&, std::stop_token) { refreshed_.count_down(); },
    };
    // The setup runs on the loop's thread, where the item must live and later be destroyed. The
    // tray object is local to the lambda: it is needed only to make the item, which the handle
    // then keeps.
    auto setup = loop_.run([&] {
      tray::StatusNotifierTray tray;
      return setup_tray(*app_, tray, std::move(services));
    });
    ASSERT_TRUE(setup.has_value()) << setup.error().chain_text();
    // The properties and the menu can be read only once the item is known to the watcher, so no
    // test goes on before its registration.
    ASSERT_TRUE(watcher_->wait_for_registrations(1));
  }

  std::vector<std::string> menu() {
    auto layout = watcher_->menu_layout();
    EXPECT_TRUE(layout.has_value()) << layout.error().chain_text();
    // A failed read gives an empty list, which equals no expected menu, so the caller's comparison
    // fails as well.
    return layout ? render(*layout) : std::vector<std::string>{};
  }

  // Reads the menu again after each update of its items until it shows `wanted`; `updates` is
  // the number of updates seen before the change was made.
  bool wait_for_menu(std::size_t updates, const std::vector<std::string>& wanted) {
    // The menu is read before any wait, since the change may already be there. With `updates` at
    // 3, a stale first read waits for the 4th signal in all, a stale second read for the 5th.
    // Several updates may carry one change, so a half-updated menu is simply read again. The loop
    // ends with false when an awaited signal does not come.
    for (;;) {
      if (menu() == wanted) return true;
      if (!watcher_->wait_for_signals("ItemsPropertiesUpdated", ++updates)) return false;
    }
  }

  // Looks the entry up by its bare label, without the indent or the " (disabled)" that render()
  // adds. The layout is fetched anew on each call; a missing entry fails the test and gives -1.
  int menu_id(std::string_view label) {
    auto layout = watcher_->menu_layout();
    const TestWatcher::MenuNode* node = layout ? layout->find(label) : nullptr;
    EXPECT_NE(node, nullptr) << label;
    return node ? node->id : -1;
  }

  ScratchEnvironment environment_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
  std::latch refreshed_{1};
  MainLoopThread loop_;
  std::unique_ptr<TestWatcher> watcher_;
  std::shared_ptr<RecordingAppHandle> app_;
};

// Resuming and the five pause choices are opposites: while paused only resuming is enabled,
// otherwise only the choices are.
std::vector<std::string> menu_with(bool paused) {
  const std::string resume = paused ? "" : " (disabled)";
  const std::string pause = paused ? " (disabled)" : "";
  return {
      "Ouvrir le dossier Velto-Drive",
      "Ouvrir app.drivevelto.fr",
      "Réglages et activité…",
      "----",
      "Synchroniser maintenant",
      "Suspendre la synchronisation >",
      "  Reprendre la synchronisation" + resume,
      "  30 minutes" + pause,
      "  1 heure" + pause,
      "  2 heures" + pause,
      "  8 heures" + pause,
      "  Jusqu'à la reprise" + pause,
      "----",
      "Quitter Velto-Drive",
  };
}

TEST_F(TrayOnTheBus, TheItemShowsTheIdlePictureAndTheStatusInItsTooltip) {
  start();
  EXPECT_EQ(watcher_->string_property("Title").value_or("?"), "Velto-Drive");
  EXPECT_EQ(watcher_->string_property("Status").value_or("?"), "Active");
  // The fallback is the wrong answer on purpose, so that a failed read cannot pass for the
  // expected false.
  EXPECT_EQ(watcher_->bool_property("ItemIsMenu").value_or(true), false);

  auto pixmaps = watcher_->icon_pixmaps();
  ASSERT_TRUE(pixmaps.has_value()) << pixmaps.error().chain_text();
  ASSERT_EQ(pixmaps->size(), 1u);
  const tray::RgbaImage& idle = TrayIconSet::embedded().idle;
  std::vector<std::uint8_t> argb;
  // The icon set holds red, green, blue, alpha, while the item's protocol wants alpha first. A
  // pixel 2f 6f de ff must therefore arrive as ff 2f 6f de.
  for (std::size_t i = 0; i < idle.pixels.size(); i += 4) {
    argb.insert(argb.end(),
                {idle.pixels[i + 3], idle.pixels[i], idle.pixels[i + 1], idle.pixels[i + 2]});
  }
  EXPECT_EQ(pixmaps->front().width, 32);
  EXPECT_EQ(pixmaps->front().height, 32);
  EXPECT_TRUE(pixmaps->front().argb == argb);

  EXPECT_EQ(watcher_->tool_tip().value().title, "Velto-Drive");
  // The status is set from a thread other than the main loop's, as a task would do it. Joining
  // only proves that the call returned; the signal proves that the new tooltip reached the bus, so
  // the tooltip is read after it.
  std::thread([&] { set_status(*app_, "ok", "À jour"); }).join();
  ASSERT_TRUE(watcher_->wait_for_signals("NewToolTip", 1));
  EXPECT_EQ(watcher_->tool_tip().value().title, "Velto-Drive — À jour");
  // An empty status brings back the bare name, with no dash left behind.
  std::thread([&] { set_status(*app_, "", ""); }).join();
  ASSERT_TRUE(watcher_->wait_for_signals("NewToolTip", 2));
  EXPECT_EQ(watcher_->tool_tip().value().title, "Velto-Drive");
}

TEST_F(TrayOnTheBus, PauseForOneHourFromTheMenuThenResume) {
  start();
  ASSERT_EQ(menu(), menu_with(false));

  // Counted before the click: a signal sent between the click and the wait would otherwise be
  // taken for an old one, and the wait would look for one more that may not come.
  std::size_t updates = watcher_->signal_count("ItemsPropertiesUpdated");
  ASSERT_TRUE(watcher_->menu_event(menu_id("1 heure"), "clicked").has_value());
  ASSERT_TRUE(app_->wait_for_changed(1));
  // The file is written by a task of its own, so it is read only after the save is reported done.
  ASSERT_TRUE(wait_for_settings_saved(*app_->state()));
  EXPECT_EQ(load_config().pause, sync::Pause::until_time(kNow + 3600));
  EXPECT_TRUE(wait_for_menu(updates, menu_with(true)));
  EXPECT_EQ(app_->changed(), 1u);

  updates = watcher_->signal_count("ItemsPropertiesUpdated");
  ASSERT_TRUE(watcher_->menu_event(menu_id("Reprendre la synchronisation"), "clicked").has_value());
  ASSERT_TRUE(app_->wait_for_changed(2));
  ASSERT_TRUE(wait_for_settings_saved(*app_->state()));
  EXPECT_EQ(load_config().pause, std::nullopt);
  EXPECT_TRUE(wait_for_menu(updates, menu_with(false)));
}

TEST_F(TrayOnTheBus, AStoredPauseThatEndsLaterShowsFromTheFirstLayout) {
  // The pause is in the settings before the setup runs, so the very first layout must show it;
  // there is no update signal to wait for.
  start(paused_until(kNow + 3600));
  EXPECT_EQ(menu(), menu_with(true));
}

TEST_F(TrayOnTheBus, ALeftClickShowsTheWindowAndRefreshesTheAccount) {
  start();
  // The middle button, the wheel and the menu's button do nothing.
  ASSERT_TRUE(watcher_->click("SecondaryActivate", 5, 5).has_value());
  ASSERT_TRUE(watcher_->scroll(120, "vertical").has_value());
  ASSERT_TRUE(watcher_->click("ContextMenu", 5, 5).has_value());
  loop_.run([] {});  // the item delivered those events before this runs
  EXPECT_TRUE(app_->window_calls().empty());
  EXPECT_EQ(app_->spawned(), (std::vector<std::string>{"tray-ticker"}));

  ASSERT_TRUE(watcher_->click("Activate", 640, 12).has_value());
  // Opens when the account task started by the click has run. The latch has no time limit, so a
  // click that starts no refresh blocks the test here.
  refreshed_.wait();
  EXPECT_EQ(app_->window_calls(),
            (std::vector<WindowCall>{WindowCall::Show, WindowCall::Unminimize, WindowCall::Focus}));
}

}  // namespace
}  // namespace velto::app
