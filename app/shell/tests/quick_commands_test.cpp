// The quick commands on a real application state and a scratch settings file, through the
// program's command table, as the window's calls reach them.
#include "app/shell/quick_commands.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/config_file.h"
#include "app/folders.h"
#include "app/shell/program_commands.h"
#include "app/testing/manual_clock.h"
#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "app/testing/settings_saved.h"
#include "app/update_task.h"
#include "drive-fs/exclusions.h"
#include "platform/webview/testing/recorded_call.h"

namespace velto::shell {
namespace {

using app::testing::ManualClock;
using app::testing::RecordingAppHandle;
using app::testing::ScratchEnvironment;
using sync::Pause;
using webview::Answer;
using webview::testing::error_answer;
using webview::testing::recorded_call;
using webview::testing::value_answer;

// Sends commands by name through a CommandDispatcher built over a recording app handle, then
// compares the answer with what the call left behind: the pause or patterns in force in the
// state's control, the config copy in memory, the settings file on disk and the number of
// announced changes. The fixture's make_app builds the handle and the table together, so a test
// that needs another config or other facilities sets those up first and calls it again. Pause
// saves run after the answer, so the file is read through settings_file(), which waits for them.
// The clock stands still at kNow, which makes the pause ends exact.
constexpr std::uint64_t kNow = 1'700'000'000;

// A file that cannot be opened reads as an empty string, not as an error.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// begin() and end() come from two separate calls, so default_exclusions() has to give the same
// underlying sequence both times.
std::vector<std::string> defaults() {
  return {sync::default_exclusions().begin(), sync::default_exclusions().end()};
}

class QuickCommandsTest : public ::testing::Test {
 protected:
  QuickCommandsTest() { make_app({}); }

  void make_app(app::Config config) {
    // The old table goes before the handle it was built on is replaced. The new table depends on
    // what facilities_ holds at this moment: services put there later need another make_app to
    // become commands.
    dispatcher_.reset();
    app_ = RecordingAppHandle::make(std::move(config), clock_);
    dispatcher_ = std::make_unique<CommandDispatcher>(program_commands(app_, facilities_));
  }

  // Sends one call and gives its answer (quick commands answer at once, tasks from a worker).
  Answer call(std::string name, nlohmann::json args) {
    auto recorded = recorded_call(std::move(name), std::move(args));
    EXPECT_TRUE(dispatcher_->dispatch_command(recorded.call));
    std::optional<Answer> answer = recorded.answer->wait();
    EXPECT_TRUE(answer.has_value());
    // This function returns a value, so the checks above can't be ASSERTs. A call left without an
    // answer becomes an error with its own text, and the caller's comparison then fails instead of
    // reading an empty optional.
    return answer.value_or(error_answer("(no answer)"));
  }

  app::AppState& state() { return *app_->state(); }
  // The settings file once it holds the state's record (the pause's save runs on a task).
  std::string settings_file() {
    EXPECT_TRUE(app::testing::wait_for_settings_saved(state()));
    return file_text(app::config_path());
  }

  // Declared first, so the scratch environment is in place before the constructor body builds the
  // app, and is destroyed after the dispatcher and the handle.
  ScratchEnvironment environment_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
  ShellFacilities facilities_;
  std::shared_ptr<RecordingAppHandle> app_;
  std::unique_ptr<CommandDispatcher> dispatcher_;
};

TEST_F(QuickCommandsTest, PauseForThirtyMinutesIsStoredEverywhereAndAnnounced) {
  EXPECT_EQ(call("pause", {{"minutes", 30}}), value_answer(nullptr));
  // 30 minutes are 1800 seconds, so the end is 1700000000 + 1800 = 1700001800, the figure looked
  // for in the file's text below.
  const Pause until = Pause::until_time(kNow + 1800);
  EXPECT_EQ(state().control->current_pause(), until);
  EXPECT_EQ(state().config.copy().pause, until);
  EXPECT_EQ(app::deserialize_config(settings_file())->pause, until);
  EXPECT_NE(settings_file().find("\"until\": 1700001800"), std::string::npos);
  EXPECT_EQ(app_->changed(), 1u);
}

TEST_F(QuickCommandsTest, PauseWithoutMinutesIsManual) {
  for (const nlohmann::json& args :
       {nlohmann::json::object(), nlohmann::json{{"minutes", nullptr}}}) {
    // Clears the manual pause left by the first round; without it the second round would pass even
    // if a null `minutes` did nothing.
    EXPECT_EQ(call("resume_sync", nlohmann::json::object()), value_answer(nullptr));
    EXPECT_EQ(call("pause", args), value_answer(nullptr)) << args.dump();
    EXPECT_EQ(state().control->current_pause(), Pause::manual()) << args.dump();
    EXPECT_NE(settings_file().find("\"kind\": \"manual\""), std::string::npos) << args.dump();
  }
}

TEST_F(QuickCommandsTest, PauseOfZeroMinutesHasEndedAtItsFirstRead) {
  EXPECT_EQ(call("pause", {{"minutes", 0}}), value_answer(nullptr));
  // The end is kNow + 0 * 60 = kNow and is stored as it stands. The control treats an end equal to
  // the present as already reached, so it reports no pause.
  EXPECT_EQ(state().config.copy().pause, Pause::until_time(kNow));
  EXPECT_EQ(state().control->current_pause(), std::nullopt);
  EXPECT_FALSE(state().control->is_paused());
}

TEST_F(QuickCommandsTest, MalformedMinutesChangeNothing) {
  // This record goes straight to disk, past the state, which was built from a default config. A
  // save made by one of the refused calls would write the state's own record over it and show up
  // in the comparison of the file's text.
  app::Config stored;
  stored.username = "demo";
  ASSERT_TRUE(app::save_config(stored).has_value());
  const std::string before = file_text(app::config_path());
  const std::string prefix = "invalid args `minutes` for command `pause`: ";
  struct Case {
    nlohmann::json args;
    std::string error;
  };
  // The first three fail on the type, the next two on the range: one is the largest 64-bit value,
  // the other the smallest count that no longer fits. The last fails before `minutes` is looked
  // up, so its message names no argument.
  const std::vector<Case> cases = {
      {{{"minutes", -5}},
       prefix + "invalid type: a negative integer, expected a non-negative integer or null"},
      {{{"minutes", "30"}},
       prefix + "invalid type: a string, expected a non-negative integer or null"},
      {{{"minutes", 1.5}},
       prefix + "invalid type: a floating point number, expected a non-negative integer or null"},
      {{{"minutes", 18446744073709551615ull}},
       prefix +
           "invalid value: an integer, expected a number of minutes whose end fits in 64 bits"},
      {{{"minutes", (18446744073709551615ull - kNow) / 60 + 1}},
       prefix +
           "invalid value: an integer, expected a number of minutes whose end fits in 64 bits"},
      {nlohmann::json::array({30}), "invalid args for command `pause`: expected an object"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call("pause", c.args), error_answer(c.error)) << c.args.dump();
  EXPECT_EQ(file_text(app::config_path()), before);
  EXPECT_EQ(state().control->current_pause(), std::nullopt);
  EXPECT_EQ(app_->changed(), 0u);

  // The largest count whose end still fits is a pause like any other.
  const std::uint64_t largest = (18446744073709551615ull - kNow) / 60;
  EXPECT_EQ(call("pause", {{"minutes", largest}}), value_answer(nullptr));
  EXPECT_EQ(state().control->current_pause(), Pause::until_time(kNow + largest * 60));
}

TEST_F(QuickCommandsTest, ResumeWhenNotPausedStillRewritesTheSettingsAndAnnounces) {
  EXPECT_FALSE(std::filesystem::exists(app::config_path()));
  EXPECT_EQ(call("resume_sync", {{"ignored", 1}}), value_answer(nullptr));
  // The unknown key `ignored` is passed over, and the file that did not exist now holds the whole
  // default record, not just a pause field.
  EXPECT_EQ(settings_file(), *app::serialize_config({}));
  EXPECT_EQ(app_->changed(), 1u);
}

TEST_F(QuickCommandsTest, ExclusionsNullAreTheDefaultsAndAnEmptyListExcludesNothing) {
  // Duplicates are kept, in order, both in force and in the file.
  EXPECT_EQ(call("set_exclusions", {{"patterns", {"*.log", "*.log"}}}), value_answer(nullptr));
  EXPECT_EQ(state().control->exclusion_patterns(), (std::vector<std::string>{"*.log", "*.log"}));
  EXPECT_EQ(app::deserialize_config(settings_file())->exclusions,
            (std::vector<std::string>{"*.log", "*.log"}));

  // Null is stored as null while the control gets the actual default patterns. The record thus
  // keeps "no list chosen" apart from a list that happens to equal the defaults.
  EXPECT_EQ(call("set_exclusions", {{"patterns", nullptr}}), value_answer(nullptr));
  EXPECT_EQ(state().control->exclusion_patterns(), defaults());
  EXPECT_NE(settings_file().find("\"exclusions\": null"), std::string::npos);
  EXPECT_EQ(state().config.copy().exclusions, std::nullopt);

  EXPECT_EQ(call("set_exclusions", {{"patterns", nlohmann::json::array()}}), value_answer(nullptr));
  EXPECT_TRUE(state().control->exclusion_patterns().empty());
  EXPECT_NE(settings_file().find("\"exclusions\": []"), std::string::npos);
  EXPECT_EQ(app_->changed(), 3u);

  // One wrong element refuses the whole list: "a" is not taken over, the empty list from the call
  // before stays in force, and the count of announcements stays at 3. The index in the message
  // counts from 0.
  EXPECT_EQ(call("set_exclusions", {{"patterns", {"a", 2}}}),
            error_answer("invalid args `patterns` for command `set_exclusions`: invalid type: an "
                         "integer at index 1, expected an array of strings or null"));
  EXPECT_TRUE(state().control->exclusion_patterns().empty());
  EXPECT_EQ(app_->changed(), 3u);
}

TEST_F(QuickCommandsTest, ExclusionsThatCannotBeSavedAreAnsweredAndStillInForce) {
  // The settings folder's place is taken by a regular file.
  const std::filesystem::path blocker = environment_.root() / "blocker";
  std::ofstream(blocker) << "a file";
  // With a regular file where the settings' parent folder should be, the save fails with the
  // system's "Not a directory". The app is already built, so this works because the location is
  // looked up again at the save.
  environment_.set("XDG_CONFIG_HOME", blocker.string());
  Answer answer = call("set_exclusions", {{"patterns", {"*.bak"}}});
  EXPECT_EQ(answer, error_answer("Not a directory"));
  // The patterns take effect even though the save fails, but the failure is answered and the
  // change is not announced.
  EXPECT_EQ(state().control->exclusion_patterns(), (std::vector<std::string>{"*.bak"}));
  EXPECT_EQ(app_->changed(), 0u);

  // A pause is kept in force all the same; its failed save is dropped.
  EXPECT_EQ(call("pause", nlohmann::json::object()), value_answer(nullptr));
  EXPECT_EQ(state().control->current_pause(), Pause::manual());
  EXPECT_EQ(app_->changed(), 1u);
}

TEST_F(QuickCommandsTest, WhileASaveIsUnderWayThePauseAnswersAtOnceAndTheFileFollows) {
  // Holding this mutex keeps saves from writing. The calls below are dispatched from this same
  // thread, so a pause that took the mutex itself before answering would hang the test here.
  std::unique_lock slow_disk(state().settings_file);  // a save that has not ended
  EXPECT_EQ(call("pause", {{"minutes", 30}}), value_answer(nullptr));
  const Pause until = Pause::until_time(kNow + 1800);
  EXPECT_EQ(state().control->current_pause(), until);
  EXPECT_EQ(app_->changed(), 1u);
  EXPECT_FALSE(std::filesystem::exists(app::config_path()));

  // set_exclusions answers its save: it waits on a worker, not on the main thread.
  auto recorded = recorded_call("set_exclusions", {{"patterns", {"*.bak"}}});
  EXPECT_TRUE(dispatcher_->dispatch_command(recorded.call));
  EXPECT_EQ(call("resume_sync", nlohmann::json::object()), value_answer(nullptr));
  // get() looks without waiting, unlike wait(). The save behind this answer can't end before the
  // unlock below, so there must be none yet.
  EXPECT_FALSE(recorded.answer->get().has_value());

  slow_disk.unlock();
  EXPECT_EQ(recorded.answer->wait(), value_answer(nullptr));
  // Whatever order the saves took, the file ends with the newest record.
  const app::Config stored = app::deserialize_config(settings_file()).value();
  EXPECT_EQ(stored.pause, std::nullopt);
  EXPECT_EQ(stored.exclusions, std::vector<std::string>{"*.bak"});
}

TEST_F(QuickCommandsTest, OpenRootOpensTheSettingsRootOrTheDefaultOne) {
  const std::string missing =
      "Error when getting information for file “{}”: No such file or directory";
  // Neither folder exists, so the error names the path that was tried. That shows which root was
  // chosen: the default one when the config has none, then the configured one.
  EXPECT_EQ(call("open_root", nlohmann::json::object()),
            error_answer(fmt::format(fmt::runtime(missing), app::default_root().string())));
  app::Config with_root;
  with_root.root = environment_.root() / "absent";
  make_app(with_root);
  EXPECT_EQ(
      call("open_root", nlohmann::json::object()),
      error_answer(fmt::format(fmt::runtime(missing), (environment_.root() / "absent").string())));
}

TEST_F(QuickCommandsTest, NamesAreComparedExactly) {
  for (const char* name : {"Pause", "get-state", "", "RESUME_SYNC", "pause "}) {
    auto recorded = recorded_call(name, nlohmann::json::object());
    EXPECT_FALSE(dispatcher_->dispatch_command(recorded.call)) << name;
    // A dispatch that returns false leaves the reply with the caller, so it can still be answered
    // here.
    std::move(recorded.call.reply).reject("not dispatched");
  }
  EXPECT_EQ(app_->changed(), 0u);
}

TEST_F(QuickCommandsTest, CheckUpdateNowIsACommandOnlyWithUpdateServices) {
  auto recorded = recorded_call("check_update_now", nlohmann::json::object());
  EXPECT_FALSE(dispatcher_->dispatch_command(recorded.call));
  std::move(recorded.call.reply).reject("not dispatched");

  app::UpdateServices services;
  // Failing here ends the check before there is any updater. The context is put in front of the
  // cause, joined by a colon, in the answer as well as in the update text of the state.
  services.obtain_updater = []() -> Result<updater::Updater> {
    return fail(Error("adresse refusée").context("Réglages de mise à jour invalides"));
  };
  facilities_.update = services;
  make_app({});
  EXPECT_EQ(call("check_update_now", nlohmann::json::object()),
            error_answer("Réglages de mise à jour invalides: adresse refusée"));
  EXPECT_EQ(state().update.copy(),
            "Mises à jour indisponibles pour l'instant (Réglages de mise à jour invalides: "
            "adresse refusée)");
}

TEST_F(QuickCommandsTest, ASecondUpdateCheckJoinsTheOneUnderWay) {
  std::atomic<int> obtained = 0;
  std::promise<void> go;
  std::shared_future<void> going = go.get_future().share();
  app::UpdateServices services;
  // The shared future is captured by value, so concurrent checks can wait on the same gate. The
  // counter is captured by reference, so the test must see the checks answered before it returns.
  services.obtain_updater = [&obtained, going]() -> Result<updater::Updater> {
    ++obtained;
    going.wait();
    return fail(Error("serveur muet"));
  };
  facilities_.update = services;
  make_app({});
  // The loop after this dispatch spins until the first check is inside obtain_updater, held at the
  // gate. Only then is the second call sure to find a check under way.
  auto first = recorded_call("check_update_now", nlohmann::json::object());
  EXPECT_TRUE(dispatcher_->dispatch_command(first.call));
  while (obtained.load() == 0) std::this_thread::yield();
  // The Settings tab mounted again while the first check runs.
  auto second = recorded_call("check_update_now", nlohmann::json::object());
  EXPECT_TRUE(dispatcher_->dispatch_command(second.call));
  // Give its worker the time to reach the check (nothing of it shows until the first ends).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second.answer->get().has_value());
  go.set_value();
  EXPECT_EQ(first.answer->wait(), error_answer("serveur muet"));
  EXPECT_EQ(second.answer->wait(), error_answer("serveur muet"));
  // Two answers from one run: the second call received the first one's result without obtaining an
  // updater of its own.
  EXPECT_EQ(obtained.load(), 1);

  // Once it ended, a new call checks anew.
  EXPECT_EQ(call("check_update_now", nlohmann::json::object()), error_answer("serveur muet"));
  // The gate stays open once set, so this third check runs straight through and raises the count
  // from 1 to 2.
  EXPECT_EQ(obtained.load(), 2);
}

}  // namespace
}  // namespace velto::shell
