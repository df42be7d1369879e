// The tray's menu and handlers against the recording tray and the recording handle: the menu
// the setup makes, the ids the handler acts on, the clicks, the pause kept in step with the
// menu and the settings file.
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/config_file.h"
#include "app/folders.h"
#include "app/main_window.h"
#include "app/pause.h"
#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "app/testing/settings_saved.h"
#include "app/tray_icons.h"
#include "platform/tray/testing/recording_tray.h"

namespace velto::app {
namespace {

using testing::ManualClock;
using testing::RecordingAppHandle;
using testing::ScratchEnvironment;
using testing::wait_for_settings_saved;
using tray::ButtonState;
using tray::IconEvent;
using tray::IconEventKind;
using tray::ItemState;
using tray::MenuEntry;
using tray::MouseButton;
using WindowCall = RecordingAppHandle::WindowCall;

// Start of the manual clock; the expected ends of pauses are counted from it in seconds.
constexpr std::uint64_t kNow = 1'700'000'000;
// What showing the window must leave in the handle, compared as a whole: a missing call, an extra
// one or another order fails.
const std::vector<WindowCall> kShown{WindowCall::Show, WindowCall::Unminimize, WindowCall::Focus};

Config with_pause(sync::Pause pause) {
  Config config;
  config.pause = pause;
  return config;
}

// The menu as lines: "label [id] (disabled)", a submenu's entries indented under it, "----"
// for a separator.
void render(const std::vector<MenuEntry>& entries, const std::string& indent,
            std::vector<std::string>& lines) {
  // Unlike the separators and submenus, items carry their id in the line, so one comparison checks
  // both the text and the id that the handler will receive. A submenu's children are drawn by the
  // same function, two spaces further in.
  for (const MenuEntry& entry : entries) {
    switch (entry.kind) {
      case MenuEntry::Kind::separator:
        lines.push_back(indent + "----");
        break;
      case MenuEntry::Kind::submenu:
        lines.push_back(indent + entry.label + " >");
        render(entry.children, indent + "  ", lines);
        break;
      case MenuEntry::Kind::item:
        lines.push_back(indent + entry.label + " [" + entry.id + "]" +
                        (entry.state == ItemState::disabled ? " (disabled)" : ""));
        break;
    }
  }
}
std::vector<std::string> render(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> lines;
  render(entries, "", lines);
  return lines;
}

// What the services were asked to do; each task counts down `ran` once it ran.
struct ServiceLog {
  // Tasks write to the log from their own threads while the test reads it, so the lists and the
  // error are used under this lock whenever a task may still be running.
  std::mutex mutex;
  std::vector<std::string> calls;  // "web", "sync", "account", "connect minimized=…"
  std::vector<std::filesystem::path> opened;
  std::optional<Error> open_error;

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> all_calls() {
    std::lock_guard lock(mutex);
    return calls;
  }

  TrayServices services() {
    // Each call makes a new set of services, but all of them capture this log and write to it, so
    // the log must outlive every task that holds one.
    return TrayServices{
        .web_host = "app.drivevelto.fr",
        .web = [this](AppHandle&, std::stop_token) { add("web"); },
        .sync = [this](AppHandle&, std::stop_token) { add("sync"); },
        .refresh_account = [this](AppHandle&, std::stop_token) { add("account"); },
        .open_path = [this](const std::filesystem::path& folder) -> Result<void> {
          std::lock_guard lock(mutex);
          // The path is noted before the error is returned, so a refused opening still shows up in
          // `opened`.
          opened.push_back(folder);
          if (open_error) return fail(*open_error);
          return {};
        },
        .release_single_instance = [] { ADD_FAILURE() << "quit in the test's own process"; },
        .connect = [this](AppHandle&, bool minimized,
                          std::stop_token) { add(fmt::format("connect minimized={}", minimized)); },
        .update =
            UpdateServices{
                .obtain_updater = [] { return Result<updater::Updater>(fail("pas de serveur")); },
                .restart = [](const updater::Updater&) -> Result<void> { return {}; },
            },
    };
  }
};

class TrayMenu : public ::testing::Test {
 protected:
  // Replaces the handle of an earlier case with a fresh one, whose counts, calls and task list
  // start empty. The clock is shared between them and the log is kept, so a loop over cases clears
  // the log itself.
  void make_app(Config config = {}) { app_ = RecordingAppHandle::make(std::move(config), clock_); }

  // The tray setup with the recording tray, and every task it started run to its end (the
  // ticker stops at once: it sleeps on the manual clock).
  void setup() { ASSERT_TRUE(setup_tray(*app_, tray_, log_.services()).has_value()); }

  // What the test's actions left, once the tasks they started ended.
  std::vector<std::string> calls_after_tasks() {
    // The tasks must have ended before the log is read; otherwise a call they are about to note
    // could be missed, or turn up in the next case.
    app_->stop_tasks();
    return log_.all_calls();
  }

  // Declared first and so destroyed last: a save still running while the handle goes away finds
  // the scratch folders in place.
  ScratchEnvironment environment_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
  tray::testing::RecordingTray tray_;
  ServiceLog log_;
  std::shared_ptr<RecordingAppHandle> app_;  // last: its tasks stop first
};

TEST_F(TrayMenu, PauseItemsFollowTheirTable) {
  // The number in each id is the entry's place in the table, counted from 0; the handler finds the
  // duration again through it.
  std::vector<std::string> lines = render(pause_menu_items());
  EXPECT_EQ(lines, (std::vector<std::string>{"30 minutes [pause-0]", "1 heure [pause-1]",
                                             "2 heures [pause-2]", "8 heures [pause-3]",
                                             "Jusqu'à la reprise [pause-4]"}));
}

TEST_F(TrayMenu, SetupMakesTheMenuTheIconAndStartsTheTasksInOrder) {
  make_app();
  setup();
  EXPECT_EQ(render(tray_.menu()), (std::vector<std::string>{
                                      "Ouvrir le dossier Velto-Drive [open]",
                                      "Ouvrir app.drivevelto.fr [web]",
                                      "Réglages et activité… [settings]",
                                      "----",
                                      "Synchroniser maintenant [sync]",
                                      "Suspendre la synchronisation >",
                                      "  Reprendre la synchronisation [resume] (disabled)",
                                      "  30 minutes [pause-0]",
                                      "  1 heure [pause-1]",
                                      "  2 heures [pause-2]",
                                      "  8 heures [pause-3]",
                                      "  Jusqu'à la reprise [pause-4]",
                                      "----",
                                      "Quitter Velto-Drive [quit]",
                                  }));
  ASSERT_EQ(tray_.images().size(), 1u);
  EXPECT_EQ(tray_.images()[0], TrayIconSet::embedded().idle);
  EXPECT_EQ(tray_.tooltips(), (std::vector<std::string>{"Velto-Drive"}));
  EXPECT_TRUE(app_->tray().has_icon());
  // The handle keeps the ids of the entries whose state follows the pause, which is how a later
  // change finds what to enable and disable.
  EXPECT_EQ(app_->tray().menu_items()->resume, "resume");
  EXPECT_EQ(app_->tray().menu_items()->pauses,
            (std::vector<std::string>{"pause-0", "pause-1", "pause-2", "pause-3", "pause-4"}));
  EXPECT_EQ(tray_.item_state("resume"), ItemState::disabled);
  EXPECT_EQ(tray_.item_state("pause-0"), ItemState::enabled);
  // The order is part of the check: connecting comes first, then the ticker, then the update task.
  EXPECT_EQ(app_->spawned(), (std::vector<std::string>{"connect", "tray-ticker", "update"}));
  // The test binary was not started with --minimized.
  EXPECT_EQ(calls_after_tasks(), (std::vector<std::string>{"connect minimized=false"}));
}

TEST_F(TrayMenu, TheUpdateTaskItStartsChecksAfterAMinute) {
  make_app();
  setup();
  // Both tasks must be asleep before the clock moves. If the update task went to sleep after the
  // advance, its minute would count from the later time and nothing would wake it.
  ASSERT_TRUE(clock_->wait_for_sleepers(2));  // the ticker and the update task
  clock_->advance(std::chrono::seconds(60));
  // The update text twice (the search, then its failure), then the log line of the failed check.
  ASSERT_TRUE(app_->wait_for_changed(3));
  std::deque<std::string> logs = app_->state()->logs.copy();
  ASSERT_EQ(logs.size(), 1u);
  // Only the end of the line is compared, because text the test does not fix comes before it.
  EXPECT_TRUE(logs.front().ends_with(" mise à jour : pas de serveur")) << logs.front();
}

TEST_F(TrayMenu, StartedWithAPauseThatEndsLaterTheMenuShowsItAtOnce) {
  // The pause ends ten minutes after the clock's start, so it is still running when the setup
  // builds the menu.
  make_app(with_pause(sync::Pause::until_time(kNow + 600)));
  setup();
  EXPECT_EQ(tray_.item_state("resume"), ItemState::enabled);
  for (const char* id : {"pause-0", "pause-1", "pause-2", "pause-3", "pause-4"}) {
    EXPECT_EQ(tray_.item_state(id), ItemState::disabled) << id;
  }
}

TEST_F(TrayMenu, AnIconThatCannotBeMadeFailsTheSetupAndStartsNothing) {
  make_app();
  // The next creation alone is refused. Its error must come out of the setup unchanged, and the
  // empty task list shows that the icon is made before any task is started.
  tray_.fail_next_creation(Error("bus de session injoignable"));
  auto result = setup_tray(*app_, tray_, log_.services());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "bus de session injoignable");
  EXPECT_FALSE(app_->tray().has_icon());
  EXPECT_TRUE(app_->spawned().empty());
}

TEST_F(TrayMenu, PauseOneHourThenResumeThroughTheMenu) {
  make_app();
  setup();
  ASSERT_FALSE(tray_.choose("resume"));  // disabled: cannot be chosen
  ASSERT_TRUE(tray_.choose("pause-1"));
  // The pause holds in the control as soon as the choice returns; the file follows through the
  // save task, hence the wait before it is read.
  EXPECT_EQ(app_->state()->control->current_pause(), sync::Pause::until_time(kNow + 3600));
  ASSERT_TRUE(wait_for_settings_saved(*app_->state()));
  EXPECT_EQ(load_config().pause, sync::Pause::until_time(kNow + 3600));
  EXPECT_EQ(tray_.item_state("resume"), ItemState::enabled);
  // A running pause cannot be swapped for another from the menu: all five choices are refused
  // until the user resumes.
  for (const char* id : {"pause-0", "pause-1", "pause-2", "pause-3", "pause-4"}) {
    EXPECT_EQ(tray_.item_state(id), ItemState::disabled) << id;
    EXPECT_FALSE(tray_.choose(id)) << id;
  }
  // Still one announcement after the five refused choices, so a refusal announces nothing.
  EXPECT_EQ(app_->changed(), 1u);

  ASSERT_TRUE(tray_.choose("resume"));
  EXPECT_EQ(app_->state()->control->current_pause(), std::nullopt);
  ASSERT_TRUE(wait_for_settings_saved(*app_->state()));
  EXPECT_EQ(load_config().pause, std::nullopt);
  EXPECT_EQ(tray_.item_state("resume"), ItemState::disabled);
  EXPECT_EQ(tray_.item_state("pause-4"), ItemState::enabled);
  EXPECT_EQ(app_->changed(), 2u);
}

// The handler is called directly, with no tray and no setup, so the enabled state of an entry
// plays no part and any text can be tried as an id. Each case checks the pause, the file, the
// announcements, the tasks and the window.
TEST_F(TrayMenu, PauseIdsAreReadByteForByte) {
  struct Case {
    std::string id;
    std::optional<sync::Pause> pause;  // none: the id does nothing
  };
  // What follows "pause-" is read as a decimal number: one leading plus and any number of leading
  // zeros are accepted, but no minus, space, second sign or trailing character. The value must
  // then be a place in the table, 0 to 4. So "pause-+2" gives two hours and "pause-03" eight,
  // while "pause-5" does nothing. The number one past 64 bits must be refused rather than wrap
  // round to 0, which would pause for 30 minutes. The last case is five bytes long, with a zero
  // byte at its end, and must not pass for "quit".
  const Case cases[] = {
      {"pause-0", sync::Pause::until_time(kNow + 1800)},
      {"pause-1", sync::Pause::until_time(kNow + 3600)},
      {"pause-2", sync::Pause::until_time(kNow + 7200)},
      {"pause-3", sync::Pause::until_time(kNow + 28800)},
      {"pause-4", sync::Pause::manual()},
      {"pause-+2", sync::Pause::until_time(kNow + 7200)},
      {"pause-03", sync::Pause::until_time(kNow + 28800)},
      {"pause-00000000000000000001", sync::Pause::until_time(kNow + 3600)},  // 20 digits
      {"pause-", std::nullopt},
      {"pause-5", std::nullopt},
      {"pause-x", std::nullopt},
      {"pause--", std::nullopt},
      {"pause--1", std::nullopt},
      {"pause-+", std::nullopt},
      {"pause-++2", std::nullopt},
      {"pause-+-2", std::nullopt},
      {"pause- 1", std::nullopt},
      {"pause-1 ", std::nullopt},
      {"pause-1x", std::nullopt},
      {"pause-0x1", std::nullopt},
      {"pause-18446744073709551615", std::nullopt},  // 20 digits, the largest 64-bit number
      {"pause-18446744073709551616", std::nullopt},  // one past it
      {"Pause-1", std::nullopt},
      {"pause1", std::nullopt},
      {"pause", std::nullopt},
      {"QUIT", std::nullopt},
      {"Quit", std::nullopt},
      {"resume ", std::nullopt},
      {"web2", std::nullopt},
      {"", std::nullopt},
      {"inconnu", std::nullopt},
      {std::string("quit\0", 5), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("id «" + c.id + "»");
    // A file left by the case before would break the check that an ignored id writes nothing.
    std::filesystem::remove(config_path());
    make_app();
    tray_menu_handler(*app_, log_.services(), c.id);
    EXPECT_EQ(app_->state()->control->current_pause(), c.pause);
    if (c.pause) {
      // Besides making the file readable, this keeps a late save from landing in the next case,
      // after its file was removed.
      ASSERT_TRUE(wait_for_settings_saved(*app_->state()));
      EXPECT_EQ(load_config().pause, c.pause);
      EXPECT_EQ(app_->changed(), 1u);
      EXPECT_EQ(app_->spawned(), std::vector<std::string>{"réglages"});  // the save
    } else {
      // An ignored id leaves no trace: no file, no announcement and no task.
      EXPECT_FALSE(std::filesystem::exists(config_path()));
      EXPECT_EQ(app_->changed(), 0u);
      EXPECT_TRUE(app_->spawned().empty());
    }
    EXPECT_TRUE(app_->window_calls().empty());
    EXPECT_TRUE(log_.opened.empty());
  }
}

TEST_F(TrayMenu, TheOtherItems) {
  struct Case {
    const char* id;
    std::vector<std::string> spawned;
    std::vector<std::string> calls;
    std::vector<WindowCall> window;
  };
  // Only the settings entry touches the window. It also starts the same account refresh as a click
  // on the icon, under the task name "account".
  const Case cases[] = {
      {"web", {"tray-web"}, {"web"}, {}},
      {"sync", {"tray-sync"}, {"sync"}, {}},
      {"settings", {"account"}, {"account"}, kShown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Cleared without the lock: the tasks of the case before were stopped in calls_after_tasks(),
    // so nothing else uses the log at this point.
    log_.calls.clear();
    make_app();
    tray_menu_handler(*app_, log_.services(), c.id);
    EXPECT_EQ(app_->spawned(), c.spawned);
    EXPECT_EQ(app_->window_calls(), c.window);
    EXPECT_EQ(calls_after_tasks(), c.calls);
    EXPECT_EQ(app_->changed(), 0u);
  }
}

// Resuming is not skipped when there is no pause to end: it is saved and announced like any other
// change. The user name shows that the save writes the other settings back along with the pause.
TEST_F(TrayMenu, ResumeWhenNotPausedStillSavesAndAnnounces) {
  Config config;
  config.username = "demo";
  make_app(config);
  tray_menu_handler(*app_, log_.services(), "resume");
  ASSERT_TRUE(wait_for_settings_saved(*app_->state()));
  const Config saved = load_config();
  EXPECT_EQ(saved.pause, std::nullopt);
  EXPECT_EQ(saved.username, "demo");
  EXPECT_EQ(app_->changed(), 1u);
}

TEST_F(TrayMenu, OpenShowsTheRootOrTheDefaultFolderAndDropsTheOpenersError) {
  make_app();
  // No root is set in this first handle, so the folder opened is Velto-Drive under the home
  // folder.
  tray_menu_handler(*app_, log_.services(), "open");
  Config rooted;
  rooted.root = "/srv/velto/Mes fichiers";
  make_app(rooted);
  // Set between the two openings, so the first succeeds and only the second fails.
  log_.open_error = Error("Error when getting information for file: No such file or directory");
  tray_menu_handler(*app_, log_.services(), "open");
  // Read with no wait for tasks: the opener is called before the handler returns. Both paths are
  // there although the second opening failed, and that failure is neither announced nor logged.
  EXPECT_EQ(log_.opened, (std::vector<std::filesystem::path>{environment_.home() / "Velto-Drive",
                                                             "/srv/velto/Mes fichiers"}));
  EXPECT_EQ(app_->changed(), 0u);
  EXPECT_TRUE(app_->state()->logs.copy().empty());
}

TEST_F(TrayMenu, APauseWhoseSaveFailsHoldsUntilTheEnd) {
  // A file where the settings folder should be: every save fails.
  std::ofstream(environment_.config() / "Velto-Drive") << "un fichier";
  make_app();
  // The pause is set in the control and in the settings held in memory whether or not the file can
  // be written, so it stays in force for as long as the program runs.
  set_pause(*app_, sync::Pause::manual());
  app_->stop_tasks();  // the save has run, and failed
  EXPECT_EQ(app_->state()->control->current_pause(), sync::Pause::manual());
  EXPECT_EQ(app_->state()->config.copy().pause, sync::Pause::manual());
  EXPECT_EQ(app_->changed(), 1u);
  EXPECT_TRUE(app_->state()->logs.copy().empty());
}

TEST_F(TrayMenu, OnlyTheReleaseOfALeftClickShowsTheWindow) {
  const IconEventKind kinds[] = {IconEventKind::click,         IconEventKind::double_click,
                                 IconEventKind::pointer_enter, IconEventKind::pointer_move,
                                 IconEventKind::pointer_leave, IconEventKind::scroll};
  // Six kinds, three buttons and two states make 36 events, of which exactly one acts. The pointer
  // and scroll events are tried with every button and state too, so a handler that looked at the
  // button alone would be caught.
  for (IconEventKind kind : kinds) {
    for (MouseButton button : {MouseButton::left, MouseButton::right, MouseButton::middle}) {
      for (ButtonState state : {ButtonState::pressed, ButtonState::released}) {
        const IconEvent event{kind, button, state};
        const bool acts =
            event == IconEvent{IconEventKind::click, MouseButton::left, ButtonState::released};
        SCOPED_TRACE(::testing::Message()
                     << "kind " << static_cast<int>(kind) << ", button " << static_cast<int>(button)
                     << ", state " << static_cast<int>(state));
        log_.calls.clear();
        make_app();
        // The event goes straight to the handler with a fresh handle each time, so whatever the
        // handle recorded comes from this one event.
        tray_click_handler(*app_, log_.services().refresh_account, event);
        EXPECT_EQ(app_->window_calls(), acts ? kShown : std::vector<WindowCall>{});
        EXPECT_EQ(calls_after_tasks(),
                  acts ? std::vector<std::string>{"account"} : std::vector<std::string>{});
      }
    }
  }
}

TEST_F(TrayMenu, ALeftClickOnTheIconShowsTheWindowAndTheMenuStaysShut) {
  make_app();
  setup();
  ASSERT_TRUE(tray_.send({IconEventKind::click, MouseButton::left, ButtonState::released}));
  EXPECT_EQ(app_->window_calls(), kShown);
  ASSERT_TRUE(tray_.send({IconEventKind::click, MouseButton::right, ButtonState::released}));
  // The handle is the same as before, so the list still holding three calls, not six, shows that
  // the right button added none.
  EXPECT_EQ(app_->window_calls(), kShown);
}

TEST_F(TrayMenu, ASecondLaunchShowsTheWindowWhateverItsArguments) {
  make_app();
  // The arguments ask for a minimized start, yet the window is shown: on a second launch they are
  // not acted on.
  on_second_instance(
      *app_, log_.services().refresh_account,
      desktop::Launch{
          .args = {"/usr/bin/velto-drive", "--minimized"}, .cwd = "/tmp", .activation_token = ""});
  EXPECT_EQ(app_->window_calls(), kShown);
  EXPECT_EQ(calls_after_tasks(), (std::vector<std::string>{"account"}));
}

TEST_F(TrayMenu, ShowingTheWindowWithoutAnAccountRefreshStartsNothing) {
  make_app();
  // An empty refresh function is allowed: the window is shown as usual and no account task is
  // started.
  show_main_window(*app_, {});
  EXPECT_EQ(app_->window_calls(), kShown);
  EXPECT_TRUE(app_->spawned().empty());
}

}  // namespace
}  // namespace velto::app
