#include "drive-fs/engine_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "drive-core/api/api_error.h"
#include "drive-core/base/utf8.h"
#include "drive-fs/pending_deletes.h"
#include "drive-fs/push.h"
#include "drive-fs/push_failures.h"
#include "drive-fs/restore_placeholders.h"
#include "engine_commands.h"

namespace velto::sync {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

namespace {

class SystemEngineClock final : public EngineClock {
 public:
  TimePoint now() override { return Clock::now(); }
  Receiver::Received wait(Receiver& inbox, TimePoint deadline, std::stop_token stop) override {
    return inbox.receive_until(deadline, std::move(stop));
  }
  bool inbox_first() override {
    std::lock_guard lock(mutex_);
    return std::bernoulli_distribution(0.5)(random_);
  }

 private:
  std::mutex mutex_;  // a clock may serve several engines
  std::mt19937 random_{std::random_device{}()};
};

std::string shown(const fs::path& path) { return utf8::decode_lossy(path.native()); }

// The start-up steps still to run after a start-up that failed.
struct Owed {
  bool walk = false;
  bool restore = false;
};

// Everything one engine keeps between turns; its thread's alone.
struct Engine {
  SyncProvider& provider;
  const EngineSettings settings;
  EngineClock& clock;
  const std::stop_token stop;
  const std::chrono::milliseconds active_interval;
  TimePoint last_activity;
  TimePoint next_poll;
  detail::PendingPaths pending;
  std::unordered_map<fs::path, std::uint32_t, detail::PathHash> retries;
  bool seen_paused = false;
  Owed owed;
  // A walk of the root asked for by a lost watcher event or an exclusion lifted, made at the
  // next turn that is not paused.
  bool walk_due = false;
  // The exclusion patterns the engine last followed.
  std::vector<std::string> exclusions;
};

void start_up_failed(SyncProvider& provider, const Error& error) {
  log_line(provider, fmt::format("démarrage : {}", error.chain_text()));
  report_status(provider, status::Offline{error.message()});
}

// Steps 1 to 6 of the start-up; what a failure left undone.
Owed initial_sync(SyncProvider& provider) {
  report_status(provider, status::Starting{});
  provider.set_start_unsettled(true);
  if (auto read = detail::read_remote_side(provider); !read) {
    if (!provider.stop_token().stop_requested()) start_up_failed(provider, read.error());
    return {.walk = true, .restore = true};
  }
  push_local_tree(provider, provider.root());
  if (auto restored = restore_missing_placeholders(provider); !restored) {
    if (!provider.stop_token().stop_requested()) start_up_failed(provider, restored.error());
    return {.walk = false, .restore = true};
  }
  provider.set_start_unsettled(false);
  if (auto replayed = replay_pending_deletes(provider); !replayed) {
    if (!provider.stop_token().stop_requested()) start_up_failed(provider, replayed.error());
    return {};
  }
  report_status(provider, status::UpToDate{});
  return {};
}

// The owed start-up steps, after a poll that reached the service. A recreation that fails again
// stays owed.
void run_owed_steps(Engine& engine) {
  if (engine.owed.walk) {
    engine.owed.walk = false;
    push_local_tree(engine.provider, engine.provider.root());
  }
  if (engine.owed.restore) {
    if (auto restored = restore_missing_placeholders(engine.provider); !restored) {
      log_line(engine.provider, fmt::format("démarrage : {}", restored.error().chain_text()));
    } else {
      engine.owed.restore = false;
      engine.provider.set_start_unsettled(false);
    }
  }
}

// Step 1: the pause's edges.
void follow_pause(Engine& engine) {
  const bool paused = engine.provider.control().is_paused();
  if (paused == engine.seen_paused) return;
  engine.seen_paused = paused;
  if (paused) {
    report_status(engine.provider, status::Paused{});
    log_line(engine.provider, "synchronisation en pause");
  } else {
    log_line(engine.provider, "synchronisation reprise");
    engine.next_poll = engine.clock.now();
  }
}

// Step 2.
TimePoint turn_deadline(Engine& engine) {
  if (engine.seen_paused) return engine.clock.now() + engine.settings.paused_look;
  TimePoint deadline = engine.next_poll;
  for (const auto& [path, time] : engine.pending) {
    deadline = std::min(deadline, time + engine.settings.quiet_time);
  }
  return deadline;
}

// Step 3: the inbox or the deadline; the coin decides when both are ready.
Receiver::Received wait_for_turn(Engine& engine, Receiver& inbox, TimePoint deadline) {
  if (engine.clock.now() >= deadline && !engine.clock.inbox_first()) {
    return {.outcome = Receiver::Outcome::TimedOut, .command = std::nullopt};
  }
  return engine.clock.wait(inbox, deadline, engine.stop);
}

// One settled path pushed; a failure other than `TooLarge` queues it again after its delay.
void push_settled(Engine& engine, const fs::path& path) {
  auto pushed = push_local_changes(engine.provider, path);
  if (pushed) {
    engine.retries.erase(path);
    return;
  }
  if (engine.stop.stop_requested()) return;
  if (const auto* too_large = pushed.error().find<api::TooLarge>()) {
    engine.retries.erase(path);
    log_line(engine.provider, fmt::format("{} : {}", shown(path), too_large_message(*too_large)));
    return;
  }
  const std::uint32_t attempt = ++engine.retries[path];
  const std::chrono::seconds delay = retry_delay(attempt);
  log_line(engine.provider, fmt::format("{} : {} (nouvel essai dans {} s)", shown(path),
                                        pushed.error().chain_text(), delay.count()));
  engine.pending.insert_or_assign(path, engine.clock.now() + delay);
}

// Step 7: every path whose time + quiet time is at or before `now`.
void push_due(Engine& engine, TimePoint now) {
  std::vector<fs::path> due;
  for (const auto& [path, time] : engine.pending) {
    if (time + engine.settings.quiet_time <= now) due.push_back(path);
  }
  for (auto& path : due) {
    if (engine.stop.stop_requested()) return;
    engine.pending.erase(path);
    push_settled(engine, path);
  }
}

// Step 8: the scheduled poll at `now`, then the replay and the next poll's time.
void scheduled_poll(Engine& engine, TimePoint now) {
  auto polled = detail::read_remote_side(engine.provider);
  if (engine.stop.stop_requested()) return;
  if (!polled) {
    report_status(engine.provider, status::Offline{polled.error().message()});
  } else {
    if (*polled) engine.last_activity = now;
    run_owed_steps(engine);
    if (engine.pending.empty()) {
      report_status(engine.provider, status::UpToDate{});
    } else {
      report_status(engine.provider, status::Syncing{""});
    }
    (void)replay_pending_deletes(engine.provider);  // the next poll replays again
  }
  const bool active = now - engine.last_activity <= engine.settings.activity_window;
  engine.next_poll = now + (active ? engine.active_interval : engine.settings.idle_interval);
}

// The control changed: a pattern that no longer excludes anything brings what it excluded
// into sync in this session (a walk pushes it), whatever the pause, which `follow_pause` sees.
void follow_control(Engine& engine) {
  std::vector<std::string> now = engine.provider.control().exclusion_patterns();
  for (const auto& pattern : engine.exclusions) {
    if (std::ranges::find(now, pattern) == now.end()) {
      engine.walk_due = true;
      break;
    }
  }
  engine.exclusions = std::move(now);
}

// A command of the loop's own, or one for `handle_command`.
Result<void> take_command(Engine& engine, const SyncCommand& command, TimePoint now) {
  if (std::holds_alternative<command::Rescan>(command)) {
    // Paused, the walk waits for the resume: its uploads would wait at the closed gate and
    // hold every other command up meanwhile.
    engine.walk_due = true;
    return {};
  }
  if (std::holds_alternative<command::ControlChanged>(command)) {
    follow_control(engine);
    return {};
  }
  return detail::handle_command(engine.provider, command, engine.pending, now);
}

// The loop; returns once the inbox is closed or the stop requested.
void run_loop(Engine& engine, Receiver& inbox) {
  for (;;) {
    if (engine.stop.stop_requested()) return;
    follow_pause(engine);
    const TimePoint deadline = turn_deadline(engine);
    auto received = wait_for_turn(engine, inbox, deadline);
    if (received.outcome == Receiver::Outcome::Closed ||
        received.outcome == Receiver::Outcome::Stopped) {
      return;
    }
    if (received.outcome == Receiver::Outcome::Command) {
      const TimePoint now = engine.clock.now();
      engine.last_activity = now;
      auto handled = take_command(engine, *received.command, now);
      if (engine.stop.stop_requested()) return;
      if (!handled) log_line(engine.provider, handled.error().chain_text());
    }
    // A pause or a resume during the wait counts from now: a paused turn pushes nothing, and a
    // resumed one polls at once (and only once).
    follow_pause(engine);
    if (engine.seen_paused) continue;
    if (engine.walk_due) {
      engine.walk_due = false;
      push_local_tree(engine.provider, engine.provider.root());
      if (engine.stop.stop_requested()) return;
    }
    const TimePoint now = engine.clock.now();
    push_due(engine, now);
    if (engine.stop.stop_requested()) return;
    if (now >= engine.next_poll) scheduled_poll(engine, now);
  }
}

}  // namespace

std::shared_ptr<EngineClock> system_engine_clock() { return std::make_shared<SystemEngineClock>(); }

void sync_engine_task(std::shared_ptr<SyncProvider> provider, Receiver inbox,
                      EngineSettings settings, std::shared_ptr<EngineClock> clock) {
  // A pause or an exclusion change wakes the engine at once, rather than at its next deadline
  // (up to a poll interval away while running).
  const ControlSubscription subscription = provider->control().subscribe(
      [notice = inbox.uncounted_sender()] { notice(command::ControlChanged{}); });
  std::vector<std::string> exclusions = provider->control().exclusion_patterns();
  const Owed owed = initial_sync(*provider);
  const auto active_interval = std::min(settings.idle_interval, settings.active_cap);
  const TimePoint start = clock->now();
  Engine engine{.provider = *provider,
                .settings = settings,
                .clock = *clock,
                .stop = provider->stop_token(),
                .active_interval = active_interval,
                .last_activity = start,
                .next_poll = start + active_interval,
                .pending = {},
                .retries = {},
                .seen_paused = false,
                .owed = owed,
                .walk_due = false,
                .exclusions = std::move(exclusions)};
  run_loop(engine, inbox);
}

EngineTask spawn_sync_engine(std::shared_ptr<SyncProvider> provider, Receiver inbox,
                             EngineSettings settings, std::shared_ptr<EngineClock> clock) {
  return EngineTask::spawn([provider = std::move(provider), inbox = std::move(inbox), settings,
                            clock = std::move(clock)]() mutable {
    sync_engine_task(std::move(provider), std::move(inbox), settings, std::move(clock));
  });
}

}  // namespace velto::sync
