// The update sequence on the manual clock, against a loopback update server, packages signed
// with the publishing side's tool and a scratch install; the restart is recorded.
#include "app/update_task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/testing/manual_clock.h"
#include "app/testing/recording_app_handle.h"
#include "app/testing/scratch_environment.h"
#include "platform/updater/testing/loopback_update_server.h"
#include "platform/updater/testing/package_signer.h"
#include "platform/updater/testing/scratch_install.h"

namespace velto::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ManualClock;
using testing::RecordingAppHandle;
using testing::ScratchEnvironment;
using updater::Updater;
using updater::UpdaterEnvironment;
using updater::UpdateSettings;
using updater::testing::LoopbackUpdateServer;
using updater::testing::manifest_json;
using updater::testing::PackageSigner;
using updater::testing::ScratchInstall;
using Lines = std::vector<std::string>;

// 2023-11-14 00:00:00 UTC.
constexpr std::uint64_t kMidnight = 1699920000;
// 14:04:00 UTC: a task started then checks first at 14:05.
constexpr std::uint64_t kStart = kMidnight + 14 * 3600 + 4 * 60;

// A handle over a manual clock that writes down what the sequence does, in order, each event
// after the clock's seconds since `start`: every update text it sets ("60 Recherche d'une mise
// à jour…"), every line it logs ("60 journal mise à jour 0.2.2 disponible"), every sleep it
// starts ("60 dort 5") and whatever the test notes itself.
class TimelineHandle final : public AppHandle {
 public:
  // Members are built in declaration order, so start_, manual_, the mutex and the counters exist
  // before inner_. NotingClock only keeps the reference it is given, which is why it can be handed
  // *this while the handle is still under construction.
  explicit TimelineHandle(std::uint64_t start)
      : start_(start),
        manual_(std::make_shared<ManualClock>(start)),
        inner_(RecordingAppHandle::make({}, std::make_shared<NotingClock>(*this))) {}

  const std::shared_ptr<AppState>& state() override { return inner_->state(); }
  // This is the clock the inner handle was made with, the NotingClock, so a sleep the update
  // sequence takes through it lands on the timeline before the manual clock sees it.
  Clock& clock() override { return inner_->clock(); }

  // An event for each "changed": the line just logged, or else the update text just set (every
  // writer of either sends "changed" once per write).
  void emit_changed() override {
    // The log and the update text are read under their own locks before mutex_ is taken, which
    // keeps mutex_ from being held around them.
    std::size_t lines = 0;
    std::string last_line;
    {
      auto logs = state()->logs.lock();
      lines = logs->size();
      if (!logs->empty()) last_line = logs->back();
    }
    std::string text = state()->update.copy();
    {
      std::lock_guard lock(mutex_);
      // A changed line count means this "changed" belongs to a log line, otherwise to the update
      // text. The nine characters of the time prefix are cut off: "14:05:00 mise à jour 0.2.2
      // disponible" becomes "journal mise à jour 0.2.2 disponible".
      if (lines != seen_lines_) {
        seen_lines_ = lines;
        text = "journal " + last_line.substr(std::string_view("HH:MM:SS ").size());
      }
      add_locked(std::move(text));
    }
    // Forwarded once mutex_ is released, so the inner handle is not called under it.
    inner_->emit_changed();
  }

  void set_tray_status(std::string_view text) override { inner_->set_tray_status(text); }
  ShellTray& tray() override { return inner_->tray(); }
  void show_window() override { inner_->show_window(); }
  void unminimize_window() override { inner_->unminimize_window(); }
  void focus_window() override { inner_->focus_window(); }
  void hide_window() override { inner_->hide_window(); }
  void spawn(std::string name, Task task) override {
    inner_->spawn(std::move(name), std::move(task));
  }

  void note(std::string event) {
    std::lock_guard lock(mutex_);
    add_locked(std::move(event));
  }
  // The events so far, forgotten here.
  Lines take_events() {
    std::lock_guard lock(mutex_);
    // The sleep and line counters are kept, so the counts given to wait_for_sleeps go on from the
    // start of the handle even after the events were taken.
    return std::exchange(events_, {});
  }

  // Waits until `count` sleeps have begun since the start and `sleepers` threads sleep now
  // (each thread's latest); false when they do not within 30 s of real time.
  [[nodiscard]] bool wait_for_sleeps(std::size_t count, std::size_t sleepers = 1) {
    std::unique_lock lock(mutex_);
    // A sleep is counted just before its thread enters the manual clock, so the count alone does
    // not prove that the thread sleeps. The second wait, on the manual clock, closes that gap;
    // without it an advance could come before the sleep it is meant to end.
    if (!noted_.wait_for(lock, 30s, [&] { return sleeps_ >= count; })) return false;
    // Released before the second wait: a thread on its way to sleep needs mutex_ to note its
    // event, and would otherwise be held up by the very wait that expects it.
    lock.unlock();
    return manual_->wait_for_sleepers(sleepers);
  }
  void advance(std::chrono::milliseconds by) { manual_->advance(by); }
  void set_time(std::uint64_t unix_seconds) { manual_->set(unix_seconds); }
  void stop_tasks() { inner_->stop_tasks(); }

 private:
  class NotingClock final : public Clock {
   public:
    explicit NotingClock(TimelineHandle& timeline) : timeline_(timeline) {}
    std::uint64_t unix_now() override { return timeline_.manual_->unix_now(); }
    bool sleep_for(std::chrono::milliseconds duration, std::stop_token stop) override {
      {
        // The lock covers the note and the count but not the sleep itself, so other threads can
        // still write events while this one sleeps. The duration is cut to whole seconds: six
        // hours read "dort 21600".
        std::lock_guard lock(timeline_.mutex_);
        timeline_.add_locked(fmt::format(
            "dort {}", std::chrono::duration_cast<std::chrono::seconds>(duration).count()));
        // Raised after add_locked has notified, but still under the same lock, so a woken waiter
        // sees the new count when it tests its condition.
        ++timeline_.sleeps_;
      }
      return timeline_.manual_->sleep_for(duration, stop);
    }

   private:
    TimelineHandle& timeline_;
  };

  void add_locked(std::string event) {
    // Both times are unsigned; the cast turns the wrapped difference into a negative number when a
    // test sets the clock to before the start.
    const auto at = static_cast<std::int64_t>(manual_->unix_now() - start_);
    events_.push_back(fmt::format("{} {}", at, event));
    // Each event wakes the waiters, though wait_for_sleeps looks at the sleep count alone and goes
    // back to waiting after any other event.
    noted_.notify_all();
  }

  const std::uint64_t start_;
  const std::shared_ptr<ManualClock> manual_;
  std::mutex mutex_;  // a leaf but for the manual clock's, taken under it
  std::condition_variable noted_;
  Lines events_;                // guarded by mutex_
  std::size_t seen_lines_ = 0;  // guarded by mutex_
  std::size_t sleeps_ = 0;      // guarded by mutex_
  // Last: its tasks are stopped before the rest goes.
  const std::shared_ptr<RecordingAppHandle> inner_;
};

// The comment signed together with a package ties it to a version and a platform. For "0.2.0" on
// linux-x86_64 it is "Velto-Drive 0.2.0 linux-x86_64", the text quoted when a package is refused
// below.
std::string comment_of(std::string_view version) {
  return updater::package_trusted_comment(version, updater::kUpdatePlatform);
}

// Each test gets its own server, key, install and clock. A test publishes a manifest and package,
// runs a check directly or as a task, moves the clock between sleeps, then compares the timeline,
// the log, the shown text and the files of the install.
class UpdateTaskTest : public ::testing::Test {
 protected:
  // The running version is the one install_ was created with, so 0.2.2 counts as newer and 0.2.0
  // as older in the tests.
  UpdaterEnvironment environment() {
    return {.running_version = "0.2.1",
            .program = install_.program(),
            .downloads = install_.scratch().file("cache/Velto-Drive/updates")};
  }

  // The updater from `settings_` and `env`; the restart noted on the timeline.
  UpdateServices services(UpdaterEnvironment env) {
    UpdateServices made;
    // The settings are copied when the services are made and an updater is created anew at each
    // call. A test that changes settings_ must therefore call services() again; services made
    // earlier keep the old endpoints and key.
    made.obtain_updater = [settings = settings_, env] { return Updater::create(settings, env); };
    // Reporting success without replacing the process lets the sequence carry on, so a periodic
    // task goes back to its interval sleep after a "restart".
    made.restart = [this](const Updater& updater) -> Result<void> {
      app_.note("redémarrage " + updater.restart_target().string());
      return {};
    };
    return made;
  }
  UpdateServices services() { return services(environment()); }

  // Serves `bytes` as the package of `version`, signed over `signed_bytes` with `comment`.
  void publish(std::string_view version, const std::string& bytes, const std::string& signed_bytes,
               const std::string& comment, const PackageSigner& signer) {
    const std::string path = package_path(version);
    server_.serve(path, bytes);
    // The manifest replaces whatever /latest.json answered before. Its signature covers
    // signed_bytes, not the served bytes, so a caller can offer a package that differs from what
    // was signed, or one signed by another key or for another version.
    server_.serve("/latest.json",
                  manifest_json(version, server_.url(path), signer.sign(signed_bytes, comment)));
  }
  void publish(std::string_view version, const std::string& bytes) {
    publish(version, bytes, bytes, comment_of(version), signer_);
  }
  static std::string package_path(std::string_view version) {
    return fmt::format("/paquets/velto-drive-{}", version);
  }

  void start_task(UpdateServices services) {
    // The services move into the closure because the task goes on running after this call has
    // returned.
    app_.spawn("mise à jour", [this, services = std::move(services)](std::stop_token stop) {
      update_task(app_, services, stop);
    });
  }
  // check_update_now as a task of the handle, stopped when the test ends.
  std::future<std::optional<std::string>> check_in_background(UpdateServices services) {
    // A std::promise can only be moved; holding it through a shared_ptr keeps it from making the
    // closure move-only.
    auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = answer->get_future();
    app_.spawn("vérification",
               [this, services = std::move(services), answer](std::stop_token stop) {
                 answer->set_value(check_update_now(app_, services, stop));
               });
    return future;
  }
  static bool ready(std::future<std::optional<std::string>>& answer) {
    // The wait is bounded in real time, so a check that hangs fails the test's assertion instead
    // of blocking it in get().
    return answer.wait_for(30s) == std::future_status::ready;
  }

  std::string update_text() { return app_.state()->update.copy(); }
  Lines log_lines() {
    auto logs = app_.state()->logs.lock();
    return {logs->begin(), logs->end()};
  }
  bool downloads_left() {
    std::error_code error;
    const fs::path downloads = environment().downloads;
    // A missing folder counts as nothing left. When the folder exists but cannot be read, is_empty
    // gives false and the answer is true, so the doubt makes the test fail rather than pass.
    return fs::exists(downloads, error) && !fs::is_empty(downloads, error);
  }
  // Nothing of a refused update stayed: the old version alone, current on it, no download.
  void expect_nothing_installed() {
    EXPECT_EQ(install_.current_version(), "0.2.1");
    EXPECT_EQ(install_.versions(), Lines{"0.2.1"});
    EXPECT_FALSE(downloads_left());
  }
  std::string restart_event(std::int64_t at) {
    // The expected target is the install's stable program path, the same before and after an
    // update, and not the folder of a version.
    return fmt::format("{} redémarrage {}", at, install_.layout().stable_program().string());
  }

  ScratchEnvironment scratch_environment_;  // TZ=UTC0
  LoopbackUpdateServer server_;
  PackageSigner signer_;
  ScratchInstall install_{"0.2.1", "programme 0.2.1"};
  // Declared after the server and the signer, since its initializer reads the manifest address
  // from one and the public key from the other.
  UpdateSettings settings_{.endpoints = {server_.manifest_url()},
                           .pubkey = signer_.pubkey_setting()};
  // Last: its tasks end before what they use goes.
  TimelineHandle app_{kStart};
};

TEST_F(UpdateTaskTest, TheUpdateTextIsReplacedThenAnnounced) {
  set_update_status(app_, "Recherche d'une mise à jour…");
  set_update_status(app_, "À jour (dernière vérification à 14:05)");
  EXPECT_EQ(update_text(), "À jour (dernière vérification à 14:05)");
  // The timeline reads the text from the state at each "changed", so an announcement sent before
  // the replacement would show up here as the previous text.
  EXPECT_EQ(app_.take_events(),
            (Lines{"0 Recherche d'une mise à jour…", "0 À jour (dernière vérification à 14:05)"}));
}

TEST_F(UpdateTaskTest, NoNewerVersionShowsTheLocalTimeOfTheAnswer) {
  struct Case {
    std::string name;
    int status;
    std::string manifest_version;  // empty: no body
    std::uint64_t now;
    std::string zone;
    std::string shown;
  };
  // The first case drops the seconds: 14:05:59 shows as 14:05. The second keeps the leading zero.
  // In the third, "CET-1" means one hour ahead of UTC in the POSIX notation, so 13:05 UTC shows as
  // 14:05.
  const Case cases[] = {
      {"no content", 204, "", kMidnight + 14 * 3600 + 5 * 60 + 59, "UTC0", "14:05"},
      {"the same version", 200, "0.2.1", kMidnight + 9 * 3600 + 5 * 60, "UTC0", "09:05"},
      {"an older version", 200, "0.2.0", kMidnight + 13 * 3600 + 5 * 60, "CET-1", "14:05"},
  };
  const UpdateServices checks = services();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scratch_environment_.set("TZ", c.zone);
    app_.set_time(c.now);
    // The 204 case has no manifest to build; the others carry a valid signature, so the version
    // alone decides that there is nothing to install.
    const std::string body = c.manifest_version.empty()
                                 ? std::string()
                                 : manifest_json(c.manifest_version, server_.url("/p"),
                                                 signer_.sign("p", comment_of(c.manifest_version)));
    server_.serve("/latest.json", body, c.status);
    (void)app_.take_events();

    EXPECT_EQ(check_update_now(app_, checks), std::nullopt);
    const std::string up_to_date = "À jour (dernière vérification à " + c.shown + ")";
    EXPECT_EQ(update_text(), up_to_date);
    // Negative for the cases before 14:04: 09:05 lies 4 h 59 min earlier, which gives -17940.
    const auto at = static_cast<std::int64_t>(c.now - kStart);
    EXPECT_EQ(app_.take_events(), (Lines{fmt::format("{} Recherche d'une mise à jour…", at),
                                         fmt::format("{} {}", at, up_to_date)}));
  }
  EXPECT_TRUE(log_lines().empty());
  // The package address offered by the manifests was not requested, as the version is compared
  // before any download.
  EXPECT_EQ(server_.hits("/p"), 0u);
}

TEST_F(UpdateTaskTest, AnUnavailableServerIsShownAndOnlyTheTaskLogsIt) {
  server_.serve("/latest.json", "panne", 500);
  const std::string error = "Manifeste de mise à jour : HTTP 500";
  const std::string unavailable = "Mises à jour indisponibles pour l'instant (" + error + ")";
  // Called directly, the check returns the error and shows it in the update text but leaves the
  // log alone. The periodic task below runs the same check and logs the returned error itself.
  EXPECT_EQ(check_update_now(app_, services()), error);
  EXPECT_EQ(update_text(), unavailable);
  EXPECT_TRUE(log_lines().empty());
  (void)app_.take_events();

  start_task(services());
  ASSERT_TRUE(app_.wait_for_sleeps(1));
  app_.advance(60s);
  ASSERT_TRUE(app_.wait_for_sleeps(2));
  EXPECT_EQ(app_.take_events(),
            (Lines{"0 dort 60", "60 Recherche d'une mise à jour…", "60 " + unavailable,
                   "60 journal mise à jour : " + error, "60 dort 21600"}));
  // One minute after the 14:04:00 start, in the UTC zone of the scratch environment.
  EXPECT_EQ(log_lines(), Lines{"14:05:00 mise à jour : " + error});

  // An unreachable server: its cause shows in the text.
  std::string gone_address;
  {
    // Gone at the end of the block, so the address it leaves behind no longer has this server
    // listening on it.
    LoopbackUpdateServer gone;
    gone_address = gone.manifest_url();
  }
  settings_.endpoints = {gone_address};
  const auto answer = check_update_now(app_, services());
  ASSERT_TRUE(answer);
  // Only the beginning is compared, because the rest of the message comes from the network
  // failure.
  EXPECT_TRUE(answer->starts_with("Manifeste de mise à jour injoignable: Échec réseau : "))
      << *answer;
  EXPECT_EQ(update_text(), "Mises à jour indisponibles pour l'instant (" + *answer + ")");
  // Still the single line of the task's check: the direct check that just failed added none.
  EXPECT_EQ(log_lines().size(), 1u);
}

// A build without an update key: every check, asked for or periodic, ends with the text of a
// failed check, and only the task logs it.
TEST_F(UpdateTaskTest, AnUpdaterThatCannotBeObtainedEndsTheCheckAsUnavailable) {
  settings_.pubkey = "";
  const std::string error =
      "Réglages de mise à jour invalides : Clé publique de mise à jour illisible : aucune clé "
      "dans les réglages";
  const std::string unavailable = "Mises à jour indisponibles pour l'instant (" + error + ")";
  EXPECT_EQ(check_update_now(app_, services()), error);
  EXPECT_EQ(update_text(), unavailable);
  EXPECT_TRUE(log_lines().empty());
  // The search text is set before the updater is asked for, so it appears even when none can be
  // obtained.
  EXPECT_EQ(app_.take_events(), (Lines{"0 Recherche d'une mise à jour…", "0 " + unavailable}));

  start_task(services());
  ASSERT_TRUE(app_.wait_for_sleeps(1));
  app_.advance(60s);
  ASSERT_TRUE(app_.wait_for_sleeps(2));
  EXPECT_EQ(app_.take_events(),
            (Lines{"0 dort 60", "60 Recherche d'une mise à jour…", "60 " + unavailable,
                   "60 journal mise à jour : " + error, "60 dort 21600"}));
  // Neither check reached the server, since the updater is refused while its settings are read.
  EXPECT_EQ(server_.hits("/latest.json"), 0u);
}

TEST_F(UpdateTaskTest, ANewerVersionIsInstalledThenTheProgramRestarts) {
  const std::string package = std::string(200'000, 'n') + " 0.2.2";
  publish("0.2.2", package);
  start_task(services());
  ASSERT_TRUE(app_.wait_for_sleeps(1));
  app_.advance(60s);
  // The second sleep is the interval before the next check. Once it has begun, the download, the
  // install and the recorded restart are over and can be compared.
  ASSERT_TRUE(app_.wait_for_sleeps(2));

  // Straight from the search to the download: no transfer runs.
  EXPECT_EQ(app_.take_events(), (Lines{"0 dort 60", "60 Recherche d'une mise à jour…",
                                       "60 journal mise à jour 0.2.2 disponible",
                                       "60 Téléchargement de la version 0.2.2…",
                                       "60 journal version 0.2.2 installée, redémarrage",
                                       restart_event(60), "60 dort 21600"}));
  EXPECT_EQ(install_.current_version(), "0.2.2");
  EXPECT_EQ(install_.program_bytes("0.2.2"), package);
  // The previous version stays beside the new one; an update moves the current version without
  // deleting the one it replaces.
  EXPECT_EQ(install_.versions(), (Lines{"0.2.1", "0.2.2"}));
  EXPECT_EQ(install_.program_bytes("0.2.1"), "programme 0.2.1");
  EXPECT_FALSE(downloads_left());
  // No later step sets another text, so the download text stays after a successful install.
  EXPECT_EQ(update_text(), "Téléchargement de la version 0.2.2…");
}

TEST_F(UpdateTaskTest, RefusedPackagesInstallNothingAndTheTaskLogsWhyEachTime) {
  const std::string package = "programme 0.2.2";
  PackageSigner stranger;
  const std::string refused = "Signature de la mise à jour refusée: ";
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string cause;  // the beginning of the facility's error
  };
  // In each case the manifest offers 0.2.2, which is newer than 0.2.1, so the search succeeds and
  // the refusal comes from the install step. Each cause names a different check that stopped the
  // package.
  const Case cases[] = {
      {"a byte changed after signing",
       [&] { publish("0.2.2", "programme 0.2.3", package, comment_of("0.2.2"), signer_); },
       refused + "signature du paquet invalide"},
      {"another key", [&] { publish("0.2.2", package, package, comment_of("0.2.2"), stranger); },
       refused + "paquet signé par une autre clé"},
      {"a signed 0.2.0 offered as 0.2.2",
       [&] { publish("0.2.2", package, package, comment_of("0.2.0"), signer_); },
       refused + "commentaire de confiance « Velto-Drive 0.2.0 linux-x86_64 »"},
      {"an http address elsewhere than loopback",
       [&] {
         // The signature and its comment match the package here, which leaves the address as the
         // reason for the refusal.
         server_.serve("/latest.json",
                       manifest_json("0.2.2", "http://updates.velto-drive.example/velto-drive",
                                     signer_.sign(package, comment_of("0.2.2"))));
       },
       "Téléchargement de http://updates.velto-drive.example/velto-drive impossible: Adresse "
       "refusée : http://updates.velto-drive.example/velto-drive"},
      {"a package over the bound",
       [&] {
         publish("0.2.2", package);
         // The manifest published just before stays in place; the answer at the package address is
         // replaced by one whose size is a single byte over the bound.
         server_.serve_cut(package_path("0.2.2"), updater::kMaxPackageBytes + 1, 0);
       },
       "Téléchargement de " + server_.url(package_path("0.2.2")) +
           " impossible: Échec réseau : réponse trop volumineuse"},
  };

  // One task: each case is published before the next check, six hours after the last one.
  start_task(services());
  // The number of sleeps expected so far. The first case ends the one-minute delay and the others
  // end an interval; after each advance the next sleep marks the end of the check, so five cases
  // finish at six sleeps.
  std::size_t sleeps = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.publish();
    ASSERT_TRUE(app_.wait_for_sleeps(sleeps));
    app_.advance(sleeps == 1 ? kFirstUpdateCheckDelay : kUpdateCheckInterval);
    ASSERT_TRUE(app_.wait_for_sleeps(++sleeps));

    const Lines lines = log_lines();
    ASSERT_FALSE(lines.empty());
    const std::string logged = lines.back().substr(std::string_view("HH:MM:SS ").size());
    EXPECT_TRUE(logged.starts_with("mise à jour : installation de la mise à jour: " + c.cause))
        << logged;
    // A failed install leaves the download text in place, unlike a failed search, which shows the
    // updates as unavailable.
    EXPECT_EQ(update_text(), "Téléchargement de la version 0.2.2…");
    expect_nothing_installed();
  }
  for (const std::string& event : app_.take_events()) {
    // The slash sets the restart event apart, as its path is absolute, whereas the log line
    // "installée, redémarrage" has nothing after the word.
    EXPECT_EQ(event.find("redémarrage /"), std::string::npos) << event;
  }
}

TEST_F(UpdateTaskTest, AProgramOutsideAPerUserInstallIsLeftAsItIs) {
  publish("0.2.2", "programme 0.2.2");
  const fs::path build_tree = install_.scratch().file("build/app/velto-drive");
  UpdaterEnvironment env = environment();
  env.program = build_tree;
  // The newer version is found and logged first; the install then refuses the program's location,
  // and that error is the answer of the check.
  EXPECT_EQ(check_update_now(app_, services(env)),
            "installation de la mise à jour: Cette installation ne se met pas à jour "
            "d'elle-même : " +
                build_tree.string());
  EXPECT_EQ(update_text(), "Téléchargement de la version 0.2.2…");
  EXPECT_EQ(log_lines(), Lines{"14:04:00 mise à jour 0.2.2 disponible"});
  // The location is refused before the package is requested, even though the download text is
  // already shown.
  EXPECT_EQ(server_.hits(package_path("0.2.2")), 0u);
  expect_nothing_installed();
}

TEST_F(UpdateTaskTest, ARunningTransferDelaysTheDownloadInStepsOfFiveSeconds) {
  publish("0.2.2", "programme 0.2.2");
  // Held in an optional so that the test can end the transfer at a chosen moment by destroying its
  // guard.
  std::optional<sync::TransferGuard> upload =
      app_.state()->control->begin_transfer("rapport.pdf", sync::TransferDirection::Upload, 1000);
  auto answer = check_in_background(services());
  for (std::size_t step = 1; step <= 3; ++step) {
    ASSERT_TRUE(app_.wait_for_sleeps(step));
    // The check is asleep at this point and looks at the transfers again only when its step is
    // over. The third wait, begun at 10 s, therefore runs its full length and the download starts
    // at 15 s.
    if (step == 3) upload.reset();  // ends during the third wait
    app_.advance(kTransferWaitStep);
  }
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), std::nullopt);

  const std::string waiting = "Version 0.2.2 : installation après les transferts en cours";
  EXPECT_EQ(app_.take_events(),
            (Lines{"0 Recherche d'une mise à jour…", "0 journal mise à jour 0.2.2 disponible",
                   "0 " + waiting, "0 dort 5", "5 " + waiting, "5 dort 5", "10 " + waiting,
                   "10 dort 5", "15 Téléchargement de la version 0.2.2…",
                   "15 journal version 0.2.2 installée, redémarrage", restart_event(15)}));
  EXPECT_EQ(install_.current_version(), "0.2.2");
}

TEST_F(UpdateTaskTest, ATransferThatNeverEndsDelaysTheDownloadByHalfAnHourAtMost) {
  publish("0.2.2", "programme 0.2.2");
  // Kept until the end of the test, so the transfer is still registered when the waiting runs out.
  const sync::TransferGuard download = app_.state()->control->begin_transfer(
      "film.mkv", sync::TransferDirection::Download, 1u << 30);
  auto answer = check_in_background(services());
  // The waiting is limited by a number of steps: 360 steps of 5 s make the 1800 s seen below. The
  // clock moves one step at a time, and only after the check has begun the matching sleep.
  for (int step = 1; step <= kTransferWaitSteps; ++step) {
    ASSERT_TRUE(app_.wait_for_sleeps(static_cast<std::size_t>(step)));
    app_.advance(kTransferWaitStep);
  }
  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), std::nullopt);

  Lines expected = {"0 Recherche d'une mise à jour…", "0 journal mise à jour 0.2.2 disponible"};
  // The waiting text is set again before each sleep, even though it does not change. The first
  // pair comes at 0 s and the last at 1795 s, and the download follows at 1800 s.
  for (int step = 0; step < kTransferWaitSteps; ++step) {
    expected.push_back(
        fmt::format("{} Version 0.2.2 : installation après les transferts en cours", step * 5));
    expected.push_back(fmt::format("{} dort 5", step * 5));
  }
  expected.insert(expected.end(),
                  {"1800 Téléchargement de la version 0.2.2…",
                   "1800 journal version 0.2.2 installée, redémarrage", restart_event(1800)});
  EXPECT_EQ(app_.take_events(), expected);
  EXPECT_EQ(install_.current_version(), "0.2.2");
  EXPECT_EQ(app_.state()->control->transfers_snapshot().size(), 1u);  // it still runs
}

TEST_F(UpdateTaskTest, ChecksComeAMinuteAfterTheStartThenSixHoursAfterTheEndOfEach) {
  // The first check takes ten seconds of clock (a transfer), then fails: the program does not
  // run from an install.
  publish("0.2.2", "programme 0.2.2");
  const fs::path build_tree = install_.scratch().file("build/app/velto-drive");
  UpdaterEnvironment env = environment();
  env.program = build_tree;
  std::optional<sync::TransferGuard> upload =
      app_.state()->control->begin_transfer("rapport.pdf", sync::TransferDirection::Upload, 1000);
  start_task(services(env));

  ASSERT_TRUE(app_.wait_for_sleeps(1));
  app_.advance(60s);
  ASSERT_TRUE(app_.wait_for_sleeps(2));
  app_.advance(kTransferWaitStep);
  ASSERT_TRUE(app_.wait_for_sleeps(3));
  // Ended during the second wait, so the check goes on at 70 s: 60 s of first delay and two steps
  // of 5 s.
  upload.reset();
  app_.advance(kTransferWaitStep);
  ASSERT_TRUE(app_.wait_for_sleeps(4));  // the interval, from 70 s on
  // Changed while the task sleeps its interval, so its second check finds no newer version.
  server_.serve("/latest.json", "", 204);
  app_.advance(kUpdateCheckInterval);
  ASSERT_TRUE(app_.wait_for_sleeps(5));

  // The interval counts from the end of the first check: 70 + 21600 = 21670. Counted from 14:04:00
  // that is 20:05:10, shown as 20:05.
  EXPECT_EQ(app_.take_events(),
            (Lines{"0 dort 60", "60 Recherche d'une mise à jour…",
                   "60 journal mise à jour 0.2.2 disponible",
                   "60 Version 0.2.2 : installation après les transferts en cours", "60 dort 5",
                   "65 Version 0.2.2 : installation après les transferts en cours", "65 dort 5",
                   "70 Téléchargement de la version 0.2.2…",
                   "70 journal mise à jour : installation de la mise à jour: Cette installation "
                   "ne se met pas à jour d'elle-même : " +
                       build_tree.string(),
                   "70 dort 21600", "21670 Recherche d'une mise à jour…",
                   "21670 À jour (dernière vérification à 20:05)", "21670 dort 21600"}));
  // One request per check: the waits for the transfer did not fetch the manifest again.
  EXPECT_EQ(server_.hits("/latest.json"), 2u);
}

TEST_F(UpdateTaskTest, TwoChecksAtOnceMakeOneConsistentInstall) {
  const std::string package(4u << 20, 'd');
  publish("0.2.2", package);
  const UpdateServices checks = services();
  // Both threads meet here before checking, so that neither check has finished before the other
  // thread is running.
  std::barrier start(2);
  // Filled with a text first, so that a thread that did not store its answer could not pass for a
  // successful check. The threads are joined at the end of the block, before the answers are read.
  std::optional<std::string> answers[2] = {"pas lancé", "pas lancé"};
  {
    std::jthread first([&] {
      start.arrive_and_wait();
      answers[0] = check_update_now(app_, checks);
    });
    std::jthread second([&] {
      start.arrive_and_wait();
      answers[1] = check_update_now(app_, checks);
    });
  }
  EXPECT_EQ(answers[0], std::nullopt);
  EXPECT_EQ(answers[1], std::nullopt);
  EXPECT_EQ(install_.current_version(), "0.2.2");
  // The program must have the whole 4 MiB of the package; two downloads writing into one file
  // could leave a different length.
  EXPECT_EQ(install_.program_bytes("0.2.2"), package);
  EXPECT_EQ(install_.versions(), (Lines{"0.2.1", "0.2.2"}));
  EXPECT_FALSE(downloads_left());
  EXPECT_EQ(update_text(), "Téléchargement de la version 0.2.2…");
}

TEST_F(UpdateTaskTest, AStopEndsTheWaitForTransfersBeforeAnyDownload) {
  publish("0.2.2", "programme 0.2.2");
  const sync::TransferGuard upload =
      app_.state()->control->begin_transfer("rapport.pdf", sync::TransferDirection::Upload, 1000);
  auto answer = check_in_background(services());
  start_task(services());
  // Which thread sleeps first does not matter: the wait asks for two sleeps begun and two threads
  // asleep, the command in its first 5 s step and the task in its first minute.
  ASSERT_TRUE(app_.wait_for_sleeps(2, 2));  // the command waits, the task sleeps its minute
  // This ends both sleeps at once. The command begins another step, and the task searches, finds
  // 0.2.2 and begins its own wait, which brings the count from two to four.
  app_.advance(60s);
  ASSERT_TRUE(app_.wait_for_sleeps(4, 2));  // both wait for the transfer
  app_.stop_tasks();

  ASSERT_TRUE(ready(answer));
  EXPECT_EQ(answer.get(), "mise à jour interrompue");
  EXPECT_EQ(server_.hits(package_path("0.2.2")), 0u);
  // One line from each check when it found the version. The stop itself is not logged, though the
  // check's answer reports it as an interruption.
  EXPECT_EQ(log_lines(), (Lines{"14:04:00 mise à jour 0.2.2 disponible",
                                "14:05:00 mise à jour 0.2.2 disponible"}));
  EXPECT_EQ(update_text(), "Version 0.2.2 : installation après les transferts en cours");
  expect_nothing_installed();
}

TEST_F(UpdateTaskTest, TheProgramsRestartReleasesFirstAndRecoversWhenTheNewProgramCannotStart) {
  // The installed "program" is text, which the system refuses to start.
  publish("0.2.2", "programme 0.2.2");
  std::vector<std::string> steps;
  UpdateServices program = program_update_services(
      {"--minimized"},
      {.release = [&] { steps.push_back("libéré"); },
       .recover = [&](const Error& error) { steps.push_back("repris : " + error.chain_text()); }});
  // The program's own services use the settings compiled into the build, so an updater can be
  // obtained exactly when the build carries a key.
  EXPECT_EQ(program.obtain_updater().has_value(),
            !updater::compiled_update_settings().pubkey.empty());
  // From here on the update comes from the test's server and install, while the restart stays the
  // program's own.
  program.obtain_updater = services().obtain_updater;

  // No error is returned although the restart fails: the install has succeeded, and the failed
  // start is reported through recover and the log instead.
  EXPECT_EQ(check_update_now(app_, program), std::nullopt);
  const std::string error =
      install_.layout().stable_program().string() + " ne démarre pas : Exec format error";
  // The release comes before the attempt to start the new program, and recover receives the error
  // once that attempt has failed.
  EXPECT_EQ(steps, (Lines{"libéré", "repris : " + error}));
  EXPECT_EQ(log_lines(), (Lines{"14:04:00 mise à jour 0.2.2 disponible",
                                "14:04:00 version 0.2.2 installée, redémarrage",
                                "14:04:00 redémarrage impossible : " + error}));
  // The failed start does not undo the install: the new version remains the current one.
  EXPECT_EQ(install_.current_version(), "0.2.2");
}

}  // namespace
}  // namespace velto::app
