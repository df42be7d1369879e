// The status and the activity log, and the engine's two sinks plugged into a real provider.
#include "app/status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-fs/sync_provider.h"

namespace velto::app {
namespace {

namespace status = sync::status;
using testing::ManualClock;
using testing::RecordingAppHandle;
using testing::ScratchEnvironment;

// 2023-11-14 00:00:00 UTC.
constexpr std::uint64_t kMidnight = 1699920000;

// Copies the lines while the guard is held, so the checks work on a snapshot that later writes
// cannot change.
std::vector<std::string> log_lines(AppHandle& app) {
  auto logs = app.state()->logs.lock();
  return {logs->begin(), logs->end()};
}

TEST(Status, EngineStatusesShowTheirKindAndText) {
  struct Case {
    sync::SyncStatus status;
    StatusPair shown;
  };
  // An empty `Syncing` text falls back to "Synchronisation…", a given one is shown as it is.
  // `Offline` wraps its reason in parentheses, while `Error` shows its text bare.
  const Case cases[] = {
      {status::Starting{}, {"syncing", "Démarrage…"}},
      {status::UpToDate{}, {"ok", "À jour"}},
      {status::Syncing{""}, {"syncing", "Synchronisation…"}},
      {status::Syncing{"Envoi de rapport.pdf"}, {"syncing", "Envoi de rapport.pdf"}},
      {status::Offline{"Échec réseau : délai dépassé"},
       {"offline", "Hors connexion (Échec réseau : délai dépassé)"}},
      {status::Error{"Disque plein"}, {"error", "Disque plein"}},
      {status::Paused{}, {"paused", "En pause"}},
  };
  auto app = RecordingAppHandle::make();
  std::uint64_t calls = 0;
  for (const Case& c : cases) {
    apply_status(*app, c.status);
    ++calls;
    EXPECT_EQ(app->state()->status.copy(), c.shown) << c.shown.text;
    EXPECT_EQ(app->tooltips().back(), "Velto-Drive — " + c.shown.text);
    EXPECT_EQ(app->changed(), calls);  // one "changed" per call
  }
}

TEST(Status, TheTooltipIsTheBareNameForAnEmptyText) {
  EXPECT_EQ(tooltip_text(""), "Velto-Drive");
  EXPECT_EQ(tooltip_text("À jour"), "Velto-Drive — À jour");
  auto app = RecordingAppHandle::make();
  // An empty text must not leave a dangling dash after the name. The call still counts as a
  // change, hence 2 in the end.
  set_status(*app, "", "");
  set_status(*app, "ok", "À jour");
  EXPECT_EQ(app->tooltips(), (std::vector<std::string>{"Velto-Drive", "Velto-Drive — À jour"}));
  EXPECT_EQ(app->changed(), 2u);
}

TEST(ActivityLog, LinesStartWithTheLocalTimeOfDay) {
  ScratchEnvironment environment;  // TZ=UTC0
  // 14 h, 3 min and 7 s after midnight UTC, which the scratch environment's zone shows as
  // 14:03:07.
  auto clock = std::make_shared<ManualClock>(kMidnight + 14 * 3600 + 3 * 60 + 7);
  auto app = RecordingAppHandle::make({}, clock);
  log_activity(*app, "déconnecté");
  clock->set(kMidnight + 9 * 3600 + 5 * 60 + 42);
  log_activity(*app, "connecté : demo");
  // In POSIX notation "CET-1" lies one hour east of UTC, so 09:05:43 UTC is written as 10:05:43.
  // The clock moves on by one second because the zone is only read again when the second changes.
  environment.set("TZ", "CET-1");  // read again at the next second
  clock->set(kMidnight + 9 * 3600 + 5 * 60 + 43);
  log_activity(*app, "");
  EXPECT_EQ(log_lines(*app), (std::vector<std::string>{"14:03:07 déconnecté",
                                                       "09:05:42 connecté : demo", "10:05:43 "}));
  EXPECT_EQ(app->changed(), 3u);
}

TEST(ActivityLog, The301stLineDropsTheFirst) {
  ScratchEnvironment environment;
  auto app = RecordingAppHandle::make({}, std::make_shared<ManualClock>(kMidnight));
  for (int i = 1; i <= 301; ++i) log_activity(*app, "ligne " + std::to_string(i));
  const auto lines = log_lines(*app);
  ASSERT_EQ(lines.size(), kMaxLogLines);
  EXPECT_EQ(lines.front(), "00:00:00 ligne 2");
  EXPECT_EQ(lines.back(), "00:00:00 ligne 301");
  EXPECT_EQ(app->changed(), 301u);
}

TEST(ActivityLog, EightThreadsAtOnceKeepWholeLinesInTheirOrder) {
  ScratchEnvironment environment;
  auto app = RecordingAppHandle::make({}, std::make_shared<SystemClock>());
  constexpr int kThreads = 8, kLines = 2000;
  {
    // The threads are joined when this block ends, so all 16000 lines are written before anything
    // is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int n = 0; n < kLines; ++n) {
          log_activity(*app, "fil " + std::to_string(t) + " ligne " + std::to_string(n));
        }
      });
    }
  }
  EXPECT_EQ(app->changed(), std::uint64_t{kThreads * kLines});
  const auto lines = log_lines(*app);
  ASSERT_EQ(lines.size(), kMaxLogLines);
  // Matches the entire line, so two writes mixed into one would fail. A single digit is enough for
  // the thread, as the numbers run from 0 to 7.
  const std::regex whole(R"(\d\d:\d\d:\d\d fil (\d) ligne (\d+))");
  std::vector<int> last(kThreads, -1);
  for (const std::string& line : lines) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(line, parts, whole)) << line;
    const int t = std::stoi(parts[1]), n = std::stoi(parts[2]);
    // Only the order within a thread is fixed; lines of different threads may interleave freely.
    // Gaps between kept numbers are not checked.
    EXPECT_GT(n, last[t]) << line;  // each thread's lines in the order it wrote them
    last[t] = n;
  }
  // The last line of some thread is the newest line of all.
  EXPECT_TRUE(std::find(last.begin(), last.end(), kLines - 1) != last.end());
}

// A provider over a state database of its own, with the application's two sinks.
std::shared_ptr<sync::SyncProvider> provider_with_sinks(
    const velto::testing::ScratchFolder& scratch, const std::shared_ptr<AppHandle>& app) {
  // Each caller passes its own scratch folder, so no two tests share a database. The provider gets
  // no drive, and the inbox's receiver is gone once the provider is built: these tests use the
  // sinks alone.
  auto db = state::open_state_db(scratch.file("state.db"));
  EXPECT_TRUE(db) << db.error().chain_text();
  return sync::new_sync_provider({.root = scratch.path() / "racine",
                                  .drive = nullptr,
                                  .db = std::move(*db),
                                  .inbox = sync::make_inbox().sender,
                                  .log_sink = engine_log_callback(app),
                                  .status_sink = engine_status_callback(app),
                                  .control = app->state()->control});
}

TEST(EngineSinks, ReachTheLogAndTheStatusThroughTheProvider) {
  ScratchEnvironment environment;
  velto::testing::ScratchFolder scratch;
  // 61 seconds after midnight, so the log line below starts with 00:01:01.
  auto app = RecordingAppHandle::make({}, std::make_shared<ManualClock>(kMidnight + 61));
  auto provider = provider_with_sinks(scratch, app);
  sync::log_line(*provider, "envoyé : a.txt");
  sync::report_status(*provider, status::Offline{"Compte maître injoignable"});
  EXPECT_EQ(log_lines(*app), std::vector<std::string>{"00:01:01 envoyé : a.txt"});
  EXPECT_EQ(app->state()->status.copy(),
            (StatusPair{"offline", "Hors connexion (Compte maître injoignable)"}));
  EXPECT_EQ(app->tooltips().back(), "Velto-Drive — Hors connexion (Compte maître injoignable)");
  // One change for the log line and one for the status.
  EXPECT_EQ(app->changed(), 2u);
}

TEST(EngineSinks, HoldTheHandleWeaklySoTheSessionDoesNotKeepItAlive) {
  ScratchEnvironment environment;
  velto::testing::ScratchFolder scratch;
  auto app = RecordingAppHandle::make();
  // Taken weakly before the provider is moved into the slot, so that the state's session becomes
  // its only owner.
  auto provider = provider_with_sinks(scratch, app);
  std::weak_ptr<sync::SyncProvider> weak_provider = provider;
  {
    // The state holds the session, the session the provider, the provider the sinks.
    auto slot = app->state()->session.lock();
    ASSERT_TRUE(slot);
    **slot = sync::ActiveSession{
        .connection = nullptr, .watcher = nullptr, .provider = std::move(provider), .engine = {}};
  }
  // Made while the handle is alive and called after its end, to show that a sink outliving the
  // handle finds it gone.
  const sync::LogSink sink = engine_log_callback(app);
  std::weak_ptr<AppHandle> weak_app = app;
  // Drops the last owner. A sink holding the handle strongly would close a circle from handle to
  // state, session, provider and back, and neither pointer below would expire.
  app.reset();
  EXPECT_TRUE(weak_app.expired());
  EXPECT_TRUE(weak_provider.expired());
  sink("après la fin");  // does nothing
}

}  // namespace
}  // namespace velto::app
