// The engine on a connected root over the development service, its time moved by the test:
// its start-up, how it settles, pushes and retries local paths, its poll schedule, the pause,
// and what it does with each command.
#include "drive-fs/engine_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <numeric>
#include <thread>

#include "drive-core/drive/upload.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/push_failures.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/root_files.h"
#include "drive-fs/testing/manual_engine_clock.h"
#include "drive-fs/testing/sync_fixture.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cloudfiles::testing::quoted;
using cloudfiles::testing::run_program;
using cloudfiles::testing::write_file;
using testing::ManualEngineClock;
using testing::ok;
using testing::SyncRootTest;
using TimePoint = EngineClock::TimePoint;
using Seconds = std::chrono::seconds;

class EngineTask : public SyncRootTest {
 protected:
  void TearDown() override {
    if (engine_.joinable()) {
      provider_->request_stop();
      engine_.join();
    }
    SyncRootTest::TearDown();
  }

  // Starts the engine on the manual clock and waits until its start-up is over.
  void start(EngineSettings settings = {}) {
    engine_ = spawn_sync_engine(provider_, std::move(*inbox_), settings, clock_);
    inbox_.reset();
    parked();
  }

  // The same, then the start-up's lines, statuses and requests forgotten.
  void started(EngineSettings settings = {}) {
    start(settings);
    sinks_->clear();
    service().log().clear();
  }

  // Waits until the engine waits for its next deadline with nothing left to handle.
  void parked() {
    const auto deadline = clock_->wait_until_parked();
    ASSERT_TRUE(deadline) << "le moteur ne s'est pas mis en attente";
    deadline_ = *deadline;
  }
  // Moves the clock to the engine's deadline, then waits for the end of that turn.
  void step() {
    clock_->advance_to(deadline_);
    parked();
  }
  // Moves the clock on by `time`, waking the engine, then waits for it.
  void wait_for(std::chrono::milliseconds time) {
    clock_->advance(time);
    parked();
  }
  void send(SyncCommand command) {
    ASSERT_TRUE(provider().inbox().send(std::move(command)));
    parked();
  }

  // The engine's deadline, in seconds from the clock's start.
  Seconds deadline() const {
    return std::chrono::duration_cast<Seconds>(deadline_ - clock_->start());
  }
  Seconds clock_time() {
    return std::chrono::duration_cast<Seconds>(clock_->now() - clock_->start());
  }

  std::size_t requests(std::string_view method, std::string_view path) {
    return service().log().matching(method, path).size();
  }
  std::size_t polls() { return requests("GET", "/v1/changes"); }
  std::size_t uploads() { return requests("POST", "/v1/uploads"); }

  // Removes a placeholder without telling the service, as if it went while nothing was
  // connected.
  void lose(const std::string& relative) {
    const auto row = ok(provider().resolve_path(relative));
    ASSERT_TRUE(row);
    provider().ignore_items({row->id});
    ok(remove_tree(root_, relative));
    provider().stop_ignoring({row->id});
  }

  std::optional<state::Rule> own_rule(const std::string& relative) {
    const auto row = ok(provider().resolve_path(relative));
    return row ? ok(provider().item_own_rule(row->id)) : std::nullopt;
  }

  std::shared_ptr<ManualEngineClock> clock_ = std::make_shared<ManualEngineClock>();
  sync::EngineTask engine_;
  TimePoint deadline_{};
};

// --- Start-up ---

TEST_F(EngineTask, TheFirstStartListsTheTreeAndPushesWhatTheRootHolds) {
  remote_file(drive().root_folder_id(), "distant.txt", as_bytes("d"));
  write_file(at("local.txt"), "l");
  start();

  EXPECT_EQ(requests("GET", "/v1/tree"), 1u);
  EXPECT_EQ(polls(), 0u);
  EXPECT_TRUE(fs::exists(at("distant.txt")));
  EXPECT_EQ(remote_tree(),
            (std::map<std::string, std::string>{{"distant.txt", "d"}, {"local.txt", "l"}}));
  const auto statuses = sinks_->statuses();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), SyncStatus(status::Starting{}));
  EXPECT_EQ(statuses.back(), SyncStatus(status::UpToDate{}));
  EXPECT_EQ(deadline(), Seconds(30));  // the first poll
}

TEST_F(EngineTask, AStoredCursorMakesTheStartReadTheFeedAndRestoreWhatWasLost) {
  const std::string root = drive().root_folder_id();
  remote_file(root, "perdu.txt", as_bytes("p"));
  const std::string gone = remote_file(root, "supprimé.txt", as_bytes("s"));
  ok(list_remote_tree(provider()));
  lose("perdu.txt");
  ok(provider().with_db([&](state::StateDb& db) { return db.queue_pending_delete(gone, false); }));
  lose("supprimé.txt");
  service().log().clear();
  sinks_->clear();

  start();
  EXPECT_EQ(requests("GET", "/v1/tree"), 0u);
  EXPECT_EQ(polls(), 1u);
  EXPECT_TRUE(fs::exists(at("perdu.txt")));
  EXPECT_FALSE(fs::exists(at("supprimé.txt")));
  EXPECT_EQ(requests("DELETE", "/v1/files/{id}"), 1u);
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"perdu.txt", "p"}}));
  EXPECT_EQ(sinks_->statuses(), (std::vector<SyncStatus>{status::Starting{}, status::UpToDate{}}));
}

TEST_F(EngineTask, AStartThatCannotReachTheServiceRunsItsMissingStepsAfterTheFirstPoll) {
  const std::string root = drive().root_folder_id();
  remote_file(root, "perdu.txt", as_bytes("p"));
  const std::string gone = remote_file(root, "supprimé.txt", as_bytes("s"));
  ok(list_remote_tree(provider()));
  lose("perdu.txt");
  ok(provider().with_db([&](state::StateDb& db) { return db.queue_pending_delete(gone, false); }));
  lose("supprimé.txt");
  write_file(at("posé hors ligne.txt"), "h");
  service().faults().add({.method = "GET",
                          .path = "/v1/changes",
                          .times = std::nullopt,
                          .fault = {.status = 503, .code = "UNAVAILABLE"}});
  service().log().clear();
  sinks_->clear();

  start();
  const auto statuses = sinks_->statuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], SyncStatus(status::Starting{}));
  const std::string reason = "Panne simulée";  // the service's message
  EXPECT_EQ(statuses[1], SyncStatus(status::Offline{reason}));
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"démarrage : " + reason});
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(requests("DELETE", "/v1/files/{id}"), 0u);
  EXPECT_FALSE(fs::exists(at("perdu.txt")));
  EXPECT_EQ(deadline(), Seconds(30));

  // A poll that fails again owes the steps still.
  step();
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(sinks_->statuses().back(), SyncStatus(status::Offline{reason}));

  service().faults().clear();
  step();
  EXPECT_EQ(clock_time(), Seconds(60));
  EXPECT_TRUE(fs::exists(at("perdu.txt")));
  EXPECT_EQ(remote_tree(),
            (std::map<std::string, std::string>{{"perdu.txt", "p"}, {"posé hors ligne.txt", "h"}}));
  EXPECT_EQ(requests("DELETE", "/v1/files/{id}"), 1u);
  EXPECT_EQ(sinks_->statuses().back(), SyncStatus(status::UpToDate{}));
}

// --- Local paths ---

TEST_F(EngineTask, AFileWrittenEverySecondIsPushedOnceTwoSecondsAfterItsLastWrite) {
  started();
  const fs::path file = at("rapport.txt");
  for (int second = 0; second < 10; ++second) {
    write_file(file, "version " + std::to_string(second));
    send(command::LocalEvent{file});
    EXPECT_EQ(deadline(), clock_time() + Seconds(2));
    wait_for(1s);
    EXPECT_EQ(uploads(), 0u) << "écriture " << second;
  }
  // Written last at 9 s: still unsettled at 10.999 s.
  wait_for(999ms);
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(deadline(), Seconds(11));
  step();
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"rapport.txt", "version 9"}}));
  EXPECT_EQ(deadline(), Seconds(30));  // nothing left but the poll
}

TEST_F(EngineTask, AFailingPushIsRetriedWithDoublingDelaysUpToHalfAnHour) {
  started();
  std::vector<Seconds> logged_at;
  sinks_->watch_lines([&](const std::string&) { logged_at.push_back(clock_time()); });
  service().faults().add({.method = "POST",
                          .path = "/v1/uploads",
                          .times = 9,
                          .fault = {.status = 400, .code = "FAULT", .message = "refusé"}});
  const fs::path file = at("rapport.txt");
  write_file(file, "r");
  send(command::LocalEvent{file});
  while (uploads() < 10 && clock_time() < Seconds(10'000)) step();

  const std::vector<int> delays = {20, 40, 80, 160, 320, 640, 1280, 1800, 1800};
  std::vector<std::string> expected;
  for (int delay : delays) {
    expected.push_back(fmt::format("{} : refusé (nouvel essai dans {} s)", file.native(), delay));
  }
  auto lines = sinks_->lines();
  std::erase_if(lines, [](const std::string& line) { return line.starts_with("envoyé"); });
  EXPECT_EQ(lines, expected);
  // Each attempt comes its delay, then the quiet time, after the failure before it.
  ASSERT_EQ(logged_at.size(), delays.size() + 1);
  EXPECT_EQ(logged_at[0], Seconds(2));
  for (std::size_t i = 1; i < logged_at.size(); ++i) {
    EXPECT_EQ(logged_at[i] - logged_at[i - 1], Seconds(delays[i - 1] + 2)) << i;
  }
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"rapport.txt", "r"}}));

  // The success forgot the failures: the next one waits 20 s again.
  service().faults().add({.method = "POST",
                          .path = "/v1/uploads",
                          .times = 1,
                          .fault = {.status = 400, .code = "FAULT", .message = "refusé"}});
  write_file(file, "r2");
  send(command::LocalEvent{file});
  wait_for(2s);
  EXPECT_TRUE(sinks_->lines().back().ends_with("(nouvel essai dans 20 s)"))
      << sinks_->lines().back();
}

TEST_F(EngineTask, AFileOverTheLimitIsLoggedOncePerEventAndNeverRetried) {
  started();
  const fs::path file = at("énorme.iso");
  { std::ofstream huge(file); }
  fs::resize_file(file, drive::kUploadLimit + 1);  // sparse
  const std::string line =
      file.native() + " : " + too_large_message({drive::kUploadLimit + 1, drive::kUploadLimit});
  send(command::LocalEvent{file});
  wait_for(2s);
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{line});

  wait_for(3600s);
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{line});
  EXPECT_EQ(uploads(), 0u);

  send(command::LocalEvent{file});
  wait_for(2s);
  EXPECT_EQ(sinks_->lines(), (std::vector<std::string>{line, line}));
}

TEST_F(EngineTask, RescanWalksTheRootAgain) {
  started();
  write_file(at("sans événement.txt"), "s");
  send(command::Rescan{});
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"sans événement.txt", "s"}}));
}

// --- The poll schedule ---

TEST_F(EngineTask, PollsComeEveryThirtySecondsWhileActiveAndEveryFiveMinutesOtherwise) {
  started();
  std::vector<Seconds> deadlines;
  std::vector<std::size_t> counts;
  auto run = [&](int turns) {
    for (int i = 0; i < turns; ++i) {
      step();
      deadlines.push_back(deadline());
      counts.push_back(polls());
    }
  };
  // Started at 0: the activity; the poll at 300 s exactly is still active, the next is not.
  run(12);
  // A command is activity (SyncNow polls, but moves neither the schedule nor the status).
  clock_->advance_to(clock_->start() + 700s);
  parked();
  const std::size_t statuses = sinks_->statuses().size();
  send(command::SyncNow{});
  EXPECT_EQ(sinks_->statuses().size(), statuses);
  deadlines.push_back(deadline());
  counts.push_back(polls());
  run(4);
  // A poll that brings changes is activity too.
  remote_file(drive().root_folder_id(), "nouveau.txt", as_bytes("n"));
  run(2);

  const std::vector<int> expected_deadlines = {60,  90,  120, 150, 180, 210,  240,  270,  300, 330,
                                               630, 930, 930, 960, 990, 1020, 1320, 1350, 1380};
  std::vector<Seconds> expected;
  for (int at : expected_deadlines) expected.push_back(Seconds(at));
  EXPECT_EQ(deadlines, expected);
  std::vector<std::size_t> expected_counts(expected.size());
  std::iota(expected_counts.begin(), expected_counts.end(), 1);
  EXPECT_EQ(counts, expected_counts);
  EXPECT_TRUE(fs::exists(at("nouveau.txt")));
}

// --- The pause ---

TEST_F(EngineTask, APauseIsNoticedAtOnceAndLookedAtEveryFiveSeconds) {
  started();
  std::atomic<bool> status_first = false;
  sinks_->watch_lines([&](const std::string& line) {
    if (line == "synchronisation en pause") {
      status_first = sinks_->statuses().back() == SyncStatus(status::Paused{});
    }
  });
  // The control tells the engine at once: it does not wait for its deadline (the first poll).
  control_->apply_pause(Pause::manual());
  parked();
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"synchronisation en pause"});
  EXPECT_TRUE(status_first);
  EXPECT_EQ(clock_time(), Seconds(0));
  EXPECT_EQ(deadline(), Seconds(5));

  // Events collect; nothing is pushed, and the poll due at 30 s waits for the resume.
  const fs::path file = at("en attente.txt");
  write_file(file, "a");
  send(command::LocalEvent{file});
  for (int i = 0; i < 8; ++i) step();
  EXPECT_EQ(clock_time(), Seconds(40));
  EXPECT_EQ(uploads(), 0u);
  EXPECT_EQ(polls(), 0u);
  // A user's check still reads the feed.
  send(command::SyncNow{});
  EXPECT_EQ(polls(), 1u);
  const auto waits = clock_->parked_waits();
  EXPECT_TRUE(std::all_of(waits.end() - 6, waits.end(), [](auto wait) { return wait == 5s; }));

  // The resume too: logged, then the poll at once and the push.
  control_->clear_pause();
  parked();
  EXPECT_EQ(clock_time(), Seconds(40));
  EXPECT_EQ(sinks_->lines(),
            (std::vector<std::string>{"synchronisation en pause", "synchronisation reprise",
                                      "envoyé : en attente.txt"}));
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(uploads(), 1u);
  EXPECT_EQ(sinks_->statuses().back(), SyncStatus(status::UpToDate{}));
  EXPECT_EQ(deadline(), Seconds(70));
}

TEST_F(EngineTask, ARescanWhilePausedWaitsForTheResumeAndHoldsNoCommandUp) {
  started();
  control_->apply_pause(Pause::manual());
  parked();
  write_file(at("sans événement.txt"), "s");
  // Walked now, its upload would wait at the closed gate and the engine with it.
  send(command::Rescan{});
  EXPECT_EQ(uploads(), 0u);
  send(command::SetRule{.path = "Inconnu", .rule = state::Rule::Local});
  EXPECT_EQ(sinks_->lines().back(), "Inconnu inconnu");

  control_->clear_pause();
  parked();
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"sans événement.txt", "s"}}));
}

TEST_F(EngineTask, AnExclusionLiftedBringsWhatItExcludedIntoSyncAtOnce) {
  std::vector<std::string> patterns = control_->exclusion_patterns();
  control_->set_exclusions({"*.iso"});
  write_file(at("disque.iso"), "image");
  started();
  EXPECT_TRUE(remote_tree().empty());

  // A pattern added walks nothing; the one removed brings the file in.
  patterns.push_back("*.tmp");
  control_->set_exclusions(patterns);
  parked();
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"disque.iso", "image"}}));
  EXPECT_EQ(uploads(), 1u);
  control_->set_exclusions(patterns);
  parked();
  EXPECT_EQ(uploads(), 1u);
}

// --- Commands ---

TEST_F(EngineTask, FailingCommandsAreLoggedAsTheirErrorChainAlone) {
  // No root: the start-up's listing failed.
  service().faults().add({.method = "GET",
                          .path = "/v1/tree",
                          .times = std::nullopt,
                          .fault = {.status = 503, .code = "UNAVAILABLE"}});
  start();
  sinks_->clear();
  send(command::SetRule{.path = "Inconnu\\x", .rule = state::Rule::Local});
  send(command::SetDefaultRule{state::Rule::Local});
  EXPECT_EQ(sinks_->lines(), (std::vector<std::string>{"Inconnu\\x inconnu", "racine inconnue"}));
  EXPECT_EQ(ok(get_default_rule(provider())), state::Rule::Local);  // stored all the same

  // SyncNow reads the whole tree while nothing was ever listed; its failure leaves the status.
  const std::size_t listings = requests("GET", "/v1/tree");
  send(command::SyncNow{});
  EXPECT_GT(requests("GET", "/v1/tree"), listings);
  ASSERT_EQ(sinks_->lines().size(), 3u);
  EXPECT_FALSE(sinks_->lines()[2].empty());
  EXPECT_EQ(sinks_->statuses(),
            std::vector<SyncStatus>{status::Syncing{"Lecture de l'arborescence"}});
}

class EngineRules : public EngineTask {
 protected:
  // Remote: Docs/ (a.txt, b.txt), c.txt; the engine started over them.
  void SetUp() override {
    EngineTask::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string root = drive().root_folder_id();
    const std::string docs = remote_folder(root, "Docs");
    remote_file(docs, "a.txt", as_bytes("a"));
    remote_file(docs, "b.txt", as_bytes("b"));
    remote_file(root, "c.txt", as_bytes("c"));
    start();
    sinks_->clear();
  }

  std::size_t downloads() { return requests("GET", "/v1/files/{id}"); }
  // The lines of the engine, those of the hydrations ("téléchargement de", "téléchargé") left
  // out.
  std::vector<std::string> engine_lines() {
    auto lines = sinks_->lines();
    std::erase_if(lines, [](const std::string& line) { return line.starts_with("télécharg"); });
    return lines;
  }

  // Waits until the placeholder's content is here (hydrations run on their own threads).
  bool hydrated(const std::string& relative) {
    const auto until = std::chrono::steady_clock::now() + testing::kPatience;
    while (std::chrono::steady_clock::now() < until) {
      const auto info = ok(placeholder_info(at(relative)));
      if (info && info->hydrated) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST_F(EngineRules, AUsersPinBecomesTheItemsOwnRuleUnlessItIsAlready) {
  struct Case {
    std::string path;
    std::optional<state::Rule> own_before;
    cloudfiles::PinState pin;
    std::optional<state::Rule> own_after;
    bool applied;  // a hydration started
  };
  const std::vector<Case> cases = {
      {"Docs\\a.txt", std::nullopt, cloudfiles::PinState::Pinned, state::Rule::Local, true},
      {"Docs\\b.txt", state::Rule::Local, cloudfiles::PinState::Pinned, state::Rule::Local, false},
      {"c.txt", state::Rule::Local, cloudfiles::PinState::Unpinned, state::Rule::Cloud, false},
      {"Docs", std::nullopt, cloudfiles::PinState::Unspecified, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto row = ok(provider().resolve_path(c.path));
    ASSERT_TRUE(row);
    ok(provider().set_item_rule(row->id, c.own_before));
    ok(sync::set_pin_state(at(c.path), c.pin));
    const std::size_t before = downloads();
    send(command::PinChanged{at(c.path)});
    EXPECT_EQ(own_rule(c.path), c.own_after);
    if (c.applied) {
      EXPECT_TRUE(hydrated(c.path));
    } else {
      EXPECT_EQ(downloads(), before);
    }
  }
  // A path the database does not know, a plain file: nothing.
  write_file(at("plain.txt"), "p");
  send(command::PinChanged{at("plain.txt")});
  send(command::PinChanged{scratch_.path() / "ailleurs.txt"});
  EXPECT_EQ(engine_lines(), std::vector<std::string>{});
}

TEST_F(EngineRules, RuleCommandsStoreTheRuleAndApplyIt) {
  send(command::SetRule{.path = "Docs", .rule = state::Rule::Local});
  EXPECT_EQ(own_rule("Docs"), state::Rule::Local);
  EXPECT_EQ(own_rule("Docs\\a.txt"), std::nullopt);  // inherited, not copied
  EXPECT_TRUE(hydrated("Docs\\a.txt"));
  EXPECT_TRUE(hydrated("Docs\\b.txt"));
  EXPECT_EQ(ok(placeholder_info(at("c.txt")))->pin_state, cloudfiles::PinState::Unspecified);

  send(command::SetDefaultRule{state::Rule::Local});
  EXPECT_EQ(ok(get_default_rule(provider())), state::Rule::Local);
  EXPECT_TRUE(hydrated("c.txt"));
  EXPECT_EQ(ok(placeholder_info(at("c.txt")))->pin_state, cloudfiles::PinState::Pinned);
  EXPECT_EQ(engine_lines(), std::vector<std::string>{});
}

TEST_F(EngineRules, AHydrationRecordsTheLocalCopy) {
  const auto row = ok(provider().resolve_path("c.txt"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->synced, std::nullopt);
  // Another program reads the file: the layer fetches it and tells the engine.
  const std::size_t taken = clock_->commands_taken();
  ASSERT_EQ(run_program("cat " + quoted(at("c.txt"))).status, 0);
  while (clock_->commands_taken() == taken) parked();
  parked();
  const auto metadata = ok(cloudfiles::entry_attributes(at("c.txt")));
  const auto after = ok(provider().resolve_path("c.txt"));
  ASSERT_TRUE(after && after->synced);
  EXPECT_EQ(static_cast<std::uint64_t>(after->synced->size), metadata.size);
  EXPECT_EQ(static_cast<std::uint64_t>(after->synced->mtime), unix_seconds(metadata));
}

// --- The coin ---

class EngineCoin : public EngineTask, public ::testing::WithParamInterface<bool> {};

TEST_P(EngineCoin, WhenACommandAndTheDeadlineAreBothReadyTheCoinChooses) {
  const bool inbox_first = GetParam();
  clock_->set_coin([inbox_first] { return inbox_first; });
  // The first poll's status moves the clock past the next poll and queues a command: the next
  // turn finds both ready.
  std::atomic<bool> armed = false;
  std::atomic<std::size_t> polls_at_line = 0;
  sinks_->watch_statuses([&](const SyncStatus&) {
    if (!armed.exchange(false)) return;
    clock_->advance(30s);
    (void)provider().inbox().send(command::SetRule{.path = "Inconnu", .rule = state::Rule::Local});
  });
  sinks_->watch_lines([&](const std::string& line) {
    if (line == "Inconnu inconnu") polls_at_line = polls();
  });
  start();
  armed = true;
  step();
  EXPECT_EQ(clock_time(), Seconds(60));
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(polls_at_line, inbox_first ? 1u : 2u);
  EXPECT_EQ(sinks_->lines().back(), "Inconnu inconnu");
}

INSTANTIATE_TEST_SUITE_P(Coin, EngineCoin, ::testing::Bool(), [](const auto& info) {
  return info.param ? "InboxFirst" : "DeadlineFirst";
});

}  // namespace
}  // namespace velto::sync
