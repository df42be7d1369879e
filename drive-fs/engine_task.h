// The sync engine: the one long-lived task of a signed-in session that keeps its sync root and
// its remote drive in step.
//
// At its start it brings both sides together once: status `Starting`; the remote side read
// (the whole tree without a stored cursor, else the change feed); the root walked and every
// entry pushed (`push_local_tree`); what the database knows and the disk lacks recreated
// (`restore_missing_placeholders`); the deletions made offline replayed; status `UpToDate`.
// A failure of the read, of the recreation's database reads or of the replay ends the start-up
// there: "démarrage : {error chain}" and `Offline` with the error's message alone. The steps it
// did not reach (the walk and the recreation) are owed: they run after the first scheduled
// poll that succeeds, in that order and before that poll's status and replay, so that files
// put in the root while the service was out of reach are sent in this session. A command's
// poll (`SyncNow`) does not run them: it may come while paused, when nothing is pushed.
// Every read of the remote side, the start-up's, a scheduled poll and `SyncNow`, reads the
// whole tree while no cursor is stored (the account was never listed here), else the feed.
//
// Then it loops, one turn at a time:
//   1. the pause, when it changed: `Paused` then "synchronisation en pause"; or
//      "synchronisation reprise" and a poll due at once;
//   2. the deadline: 5 s ahead while paused (`paused_look`), else the next poll, or the
//      earliest local path that settles (its time + `quiet_time`) when that comes first;
//   3. a command or the deadline, whichever comes first; when both are ready, a fair coin
//      chooses which one is looked at first, so neither starves the other;
//   4. the inbox closed (no sender left) or the provider's stop requested: the task ends;
//   5. a command: activity, and its handling (below); a failure is logged as its error chain;
//   6. the pause looked at again, its change followed as in 1 (a resume during the wait polls
//      in this turn, once); paused, the turn ends: commands are still handled, nothing is
//      pushed and no scheduled poll is made;
//   7. every settled path pushed (`push_local_changes`): success forgets its failures;
//      `TooLarge` logs "{path} : {too_large_message}" and the path waits for its next event;
//      any other failure logs "{path} : {error chain} (nouvel essai dans {d} s)" and the path
//      is due again `retry_delay` after the push (and `quiet_time` after that);
//   8. a due poll: `Offline` with the message on failure; on success the owed start-up steps,
//      then `Syncing` (empty text) while paths wait, else `UpToDate`, then the replay of
//      deletions made offline (its failure dropped). A poll that brought changes is activity.
//      The next poll is `active_interval` away while the last activity is at most
//      `activity_window` old (exactly the window still counts), else `idle_interval`.
//
// Commands:
//   LocalEvent      the path settles `quiet_time` after this event (a newer one replaces it);
//   PinChanged      a user's pin (`Local`) or unpin (`Cloud`) of a known placeholder, unless it
//                   equals the item's own rule, becomes its own rule and is applied;
//   Hydrated        the size and last-write time the hydration completed the file with become
//                   the item's synced pair (a file freed since, or gone, is left alone);
//   SetRule         the item's own rule stored ("{path} inconnu" without a row) and applied;
//   SetDefaultRule  stored, then applied to each child of the root in name order ("racine
//                   inconnue" without a root); the first failure stops;
//   SyncNow         the remote side read at once, whatever the pause; neither the status nor
//                   the schedule changes;
//   Rescan          events were lost: the root is walked again (`push_local_tree`) at the next
//                   turn that is not paused;
//   ControlChanged  the engine's own subscription to the control: a pause or resume is followed
//                   at once (step 6), and an exclusion pattern that went away brings the root's
//                   walk, as for Rescan, so that what it excluded is pushed in this session.
//
// Threads and locks: the task runs on its own thread (`EngineTask`) and does one thing at a
// time; commands sent meanwhile wait in the inbox. It subscribes to the control's change
// notices for its whole life; they queue `ControlChanged` without keeping the inbox open. It has no
// lock of its own and shares nothing but the provider, whose locked operations each take the
// database lock for themselves. Its waits, requests and uploads watch the provider's stop token:
// `stop_engine` ends it promptly.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>

#include "drive-fs/engine_interface.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {

// The engine's timings. The defaults are the session's.
struct EngineSettings {
  // How long a local path must go without an event before it is pushed.
  std::chrono::milliseconds quiet_time{2'000};
  // How often the pause is looked at again while paused.
  std::chrono::milliseconds paused_look{5'000};
  // The poll interval while active is min(idle_interval, active_cap).
  std::chrono::milliseconds active_cap{30'000};
  // Activity at most this old (a command, a poll that brought changes) keeps polls active.
  std::chrono::milliseconds activity_window{300'000};
  // The longest time between two polls.
  std::chrono::milliseconds idle_interval{300'000};
};

// Where the engine reads the time and waits: the system's steady clock, or a clock a test moves.
// Called on the engine's thread only.
class EngineClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~EngineClock() = default;

  virtual TimePoint now() = 0;
  // The oldest queued command, or `TimedOut` once `deadline` passed (one look without waiting
  // when it has passed already), `Closed` once nothing can come, `Stopped` once `stop` is
  // requested: as `Receiver::receive_until`, with this clock's deadline.
  virtual Receiver::Received wait(Receiver& inbox, TimePoint deadline, std::stop_token stop) = 0;
  // The fair coin of a turn whose deadline has passed: true looks at the inbox first.
  virtual bool inbox_first() = 0;
};

// The steady clock, `receive_until`, and an even random draw.
std::shared_ptr<EngineClock> system_engine_clock();

// The engine task, as described above; returns when the inbox is closed or the provider's stop
// is requested. Runs on the calling thread.
void sync_engine_task(std::shared_ptr<SyncProvider> provider, Receiver inbox,
                      EngineSettings settings, std::shared_ptr<EngineClock> clock);

// `sync_engine_task` on a new `EngineTask` thread.
EngineTask spawn_sync_engine(std::shared_ptr<SyncProvider> provider, Receiver inbox,
                             EngineSettings settings = {},
                             std::shared_ptr<EngineClock> clock = system_engine_clock());

}  // namespace velto::sync
