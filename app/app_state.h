// The application state: the one object the whole shell shares, from start-up to the end of
// the process. Every command, task, handler and sink reaches it through the application handle
// (app_handle.h), each holding its own shared pointer.
//
// Locks. Each field but `control` is behind its own lock (guarded.h); `control` has its own
// locks inside (sync_control.h). Rules, for every code that takes them:
//   - The session slot may be held across blocking calls (stopping an engine, reading the state
//     database); it is taken before the provider's state-database lock, never after it, and
//     after the start permit of `turns` (session_turns.h). `config` may be taken under it, for
//     a copy only.
//   - The session slot is never held together with `status`, `rates`, `logs`, `account` or
//     `update`.
//   - `logs`, then `account`, then `update`: whoever needs more than one of them takes them in
//     this order (the window's snapshot nests all three). The sync control's locks (pause,
//     exclusions, transfers) are taken only inside `logs` or alone, never around it.
//   - `config` is held only to change or copy the record, never across a write of the file; no
//     other lock is taken under it but the sync control's pause lock, which `set_pause` takes
//     under it to change the pause in step with the record (pause.h). `settings_file` is held
//     across a write of the settings file and taken before `config`, whose copy it writes: two
//     writes never interleave, and the later one writes the newer record.
//   - `status` and `rates` are taken alone.
//   - No mutex of this state is held across a wait, a drive request, a call into the tray or
//     the window, or the event "changed".
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "app/account_view.h"
#include "app/clock.h"
#include "app/config_file.h"
#include "app/guarded.h"
#include "app/run_later.h"
#include "app/session_slot.h"
#include "app/session_turns.h"
#include "drive-core/base/error.h"
#include "drive-core/drive/drive.h"
#include "drive-fs/sync_control.h"

namespace velto::app {

// The activity log holds at most this many lines; the oldest go first.
inline constexpr std::size_t kMaxLogLines = 300;

// The status the window's pill and the tray show: a kind ("ok", "syncing", "offline",
// "error", "paused", or "" before the first status and after sign-out) and a French text.
struct StatusPair {
  std::string kind;
  std::string text;
  friend bool operator==(const StatusPair&, const StatusPair&) = default;
};

// Smoothed transfer rates, bytes per second.
struct Rates {
  double up = 0;
  double down = 0;
  friend bool operator==(const Rates&, const Rates&) = default;
};

struct AppState {
  AppState(std::shared_ptr<sync::SyncControl> sync_control, Config settings)
      : control(std::move(sync_control)), config(std::move(settings)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::shared_ptr<sync::SyncControl> control;  // never null
  Guarded<Config> config;
  std::mutex settings_file;  // held across a write of the settings file (`save_settings`)
  Guarded<std::deque<std::string>> logs;  // oldest first, at most kMaxLogLines (status.h)
  Guarded<StatusPair> status;             // ("", "") at start
  Guarded<std::optional<AccountView>> account;
  Guarded<Rates> rates;         // (0.0, 0.0) at start
  Guarded<std::string> update;  // the update check's last message, "" at start
  SessionSlot session;          // empty at start
  SessionTurns turns;           // which opening may keep its session (session_turns.h)
};

// The state the program starts with: a sync control whose timed pauses end by `clock`, with
// the settings' exclusion patterns when they hold a list (an empty one included; the 32
// defaults otherwise) and the settings' pause applied; then `config` moved in.
std::shared_ptr<AppState> new_app_state(Config config, std::shared_ptr<Clock> clock);

// Waits for the session slot; none when `stop` is requested first.
[[nodiscard]] std::optional<SessionSlot::Guard> lock_session(AppState& state,
                                                             std::stop_token stop = {});

// The start permit, then the session slot, in that order and with no thread waiting for either
// (their `when_free`): `under_slot(SessionSlot::Guard)` runs on `work.holding_slot` and releases
// the slot by the time it returns, then `after(SessionTurns::Permit, what under_slot returned)`
// runs on `work.other`, the start permit held until it lets it go. Work dropped (the program
// ending) goes no further, and what it held is given back.
template <class UnderSlot, class After>
void with_permit_then_slot(AppState& state, const LaterWork& work, UnderSlot under_slot,
                           After after) {
  state.turns.when_free([&state, work, under_slot = std::move(under_slot),
                         after = std::move(after)](SessionTurns::Permit permit) mutable {
    state.session.when_free([work = std::move(work), under_slot = std::move(under_slot),
                             after = std::move(after),
                             permit = std::move(permit)](SessionSlot::Guard slot) mutable {
      const RunLater holding_slot = work.holding_slot;
      holding_slot([other = std::move(work.other), under_slot = std::move(under_slot),
                    after = std::move(after), permit = std::move(permit),
                    slot = std::move(slot)]() mutable {
        auto held = under_slot(std::move(slot));
        other([after = std::move(after), permit = std::move(permit),
               held = std::move(held)]() mutable { after(std::move(permit), std::move(held)); });
      });
    });
  });
}

// The drive of the session in the slot, copied under the slot, which is released before this
// returns; null without a session or when `stop` is requested while waiting for the slot.
std::shared_ptr<drive::Drive> session_drive(AppState& state, std::stop_token stop = {});

// Writes the settings as they are now: under `settings_file`, a copy of the record taken under
// `config`, then `save_config` of it with `config` released. Blocks on the disk.
[[nodiscard]] Result<ConfigSaved> save_settings(AppState& state);

// Changes the settings under the `config` lock (`change` edits the record and must take no
// lock), then `save_settings`. A failed save leaves the change in memory and returns the save's
// error.
[[nodiscard]] Result<ConfigSaved> change_config(AppState& state,
                                                const std::function<void(Config&)>& change);

}  // namespace velto::app
