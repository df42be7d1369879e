// The one object through which the application steers synchronisation and watches it: the pause
// state with its gate, the exclusion patterns, the running transfers shown in the window and
// two byte counters from which the tray computes transfer rates. One per process, made by
// `new_sync_control` and shared by pointer; it outlives every session and stores nothing on
// disk (the application keeps the pause and the patterns in its settings file).
//
// Threads: every operation may be called from any thread. Four locks, each held only to copy
// or change its own value, never two of them at once, never across a wait:
//   pause       apply_pause, clear_pause, current_pause, is_paused. The gate is published while
//               it is held, so the gate's value always follows the last stored pause (the
//               gate's own mutex is a leaf below it, held only to store the value).
//   exclusions  a reader-writer lock: set_exclusions writes; exclusion_patterns and
//               match_exclusion (exclusions.h) read.
//   transfers   begin_transfer, update_transfer, the release of a TransferGuard,
//               transfers_snapshot.
//   notices     subscribe and the release of a ControlSubscription; held to copy the list of
//               subscribers, never while one is told.
// Transfer ids and the byte counters are atomics; readers load them without any lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "drive-core/base/watched_bool.h"
#include "drive-fs/exclusions.h"

namespace velto::sync {

enum class PauseKind {
  Manual,  // paused until the user resumes
  Until,   // paused until the Unix time `Pause::until`
};

// A pause in force. No pause is an empty optional, never a third kind.
struct Pause {
  PauseKind kind = PauseKind::Manual;
  std::uint64_t until = 0;  // Unix seconds; meaningful for `Until` only

  static Pause manual() { return {PauseKind::Manual, 0}; }
  static Pause until_time(std::uint64_t unix_seconds) { return {PauseKind::Until, unix_seconds}; }

  friend bool operator==(const Pause& a, const Pause& b) {
    return a.kind == b.kind && (a.kind == PauseKind::Manual || a.until == b.until);
  }
};

// One running transfer as the window shows it.
struct Transfer {
  std::uint64_t id = 0;     // 1 for the first transfer of the process, then one more each time
  std::string name;         // the file name (last path component)
  bool upload = false;      // true: an upload; false: a download (hydration)
  std::uint64_t done = 0;   // bytes done, as last reported
  std::uint64_t total = 0;  // bytes expected: given at the start, then as last reported

  friend bool operator==(const Transfer&, const Transfer&) = default;
};

enum class TransferDirection { Upload, Download };

class SyncControl;

// One subscriber of the control's change notices (SyncControl::subscribe). Move-only; releasing
// it ends the subscription (a notice already under way on another thread may still finish).
class ControlSubscription {
 public:
  ControlSubscription() = default;
  ControlSubscription(ControlSubscription&& other) noexcept;
  ControlSubscription& operator=(ControlSubscription&& other) noexcept;
  ControlSubscription(const ControlSubscription&) = delete;
  ControlSubscription& operator=(const ControlSubscription&) = delete;
  ~ControlSubscription();

 private:
  friend class SyncControl;
  ControlSubscription(std::weak_ptr<SyncControl> control, std::uint64_t id);
  void end();

  std::weak_ptr<SyncControl> control_;
  std::uint64_t id_ = 0;
};

// The clock that ends timed pauses: Unix seconds.
using PauseClock = std::function<std::uint64_t()>;

// The owner of one registered transfer: releasing it (destroying it, or assigning another
// guard to it) removes the transfer from the list. Move-only; progress callbacks that need it
// share it through a std::shared_ptr, and the transfer ends when the last holder lets it go.
class TransferGuard {
 public:
  TransferGuard(TransferGuard&& other) noexcept;
  TransferGuard& operator=(TransferGuard&& other) noexcept;
  TransferGuard(const TransferGuard&) = delete;
  TransferGuard& operator=(const TransferGuard&) = delete;
  ~TransferGuard();

  [[nodiscard]] std::uint64_t id() const { return id_; }
  [[nodiscard]] bool upload() const { return upload_; }

 private:
  friend class SyncControl;
  TransferGuard(std::shared_ptr<SyncControl> control, std::uint64_t id, bool upload);
  void end();

  std::shared_ptr<SyncControl> control_;  // null once moved from
  std::uint64_t id_ = 0;
  bool upload_ = false;
};

class SyncControl : public std::enable_shared_from_this<SyncControl> {
  struct Passkey {};

 public:
  SyncControl(Passkey, PauseClock clock);
  SyncControl(const SyncControl&) = delete;
  SyncControl& operator=(const SyncControl&) = delete;

  // --- Pause (lock: pause) ---

  // Stores `pause` (replacing any pause) and closes the gate. Every call publishes: waiters
  // wake and look again even when the gate was closed already.
  void apply_pause(Pause pause);
  // Removes the pause and opens the gate; every waiter wakes.
  void clear_pause();
  // The pause in force. A timed pause whose time has come (the current second included) is
  // over: it is cleared, the gate opens and none is returned. Only that very pause is cleared:
  // a pause applied meanwhile by another thread stays.
  std::optional<Pause> current_pause();
  // `current_pause` is not none (so it also ends a timed pause whose time has come).
  bool is_paused();

  // The pause gate: true while running, false while paused. Waiting at it is
  // `wait_until_true(gate().observe(), stop)` with the waiter's stop token.
  [[nodiscard]] const WatchedBool& gate() const { return gate_; }

  // --- Exclusions (lock: exclusions) ---

  // Replaces the patterns with `patterns`, each trimmed of Unicode white space at both ends;
  // texts empty after trimming are dropped, the others kept in order, duplicates and letter
  // case as given. An empty list excludes nothing.
  void set_exclusions(const std::vector<std::string>& patterns);
  // A copy of the patterns, in order.
  [[nodiscard]] std::vector<std::string> exclusion_patterns() const;

  // --- Change notices (lock: notices) ---

  // `notice` is called after every change of the pause (apply_pause, clear_pause, a timed pause
  // that current_pause found over) and of the exclusion patterns, on the thread that made the
  // change, with no lock of the control held. It must return promptly and must not call back
  // into the control's own subscriptions.
  [[nodiscard]] ControlSubscription subscribe(std::function<void()> notice);

  // --- Transfers (lock: transfers) ---

  // Registers a transfer of `name` expecting `total` bytes, with the next id.
  TransferGuard begin_transfer(std::string name, TransferDirection direction, std::uint64_t total);
  // Stores `done` and `total` for the guard's transfer and adds the growth of `done` (nothing
  // when it went back) to the byte counter of its direction. A transfer already ended: nothing.
  void update_transfer(const TransferGuard& guard, std::uint64_t done, std::uint64_t total);
  // Copies of the running transfers, in the order they began.
  [[nodiscard]] std::vector<Transfer> transfers_snapshot() const;

  // --- Byte counters (no lock) ---

  // Bytes since the process started; they only grow.
  [[nodiscard]] std::uint64_t uploaded_bytes() const { return uploaded_bytes_.load(); }
  [[nodiscard]] std::uint64_t downloaded_bytes() const { return downloaded_bytes_.load(); }

 private:
  friend class TransferGuard;
  friend class ControlSubscription;
  friend std::shared_ptr<SyncControl> new_sync_control(PauseClock clock);
  friend bool match_exclusion(const SyncControl& control, std::string_view relative_path);

  void end_transfer(std::uint64_t id);
  void unsubscribe(std::uint64_t id);
  // Tells every subscriber; no lock held by the caller.
  void notify_change();

  const PauseClock clock_;
  WatchedBool gate_{true};

  std::mutex pause_mutex_;
  std::optional<Pause> pause_;  // guarded by pause_mutex_

  mutable std::mutex transfers_mutex_;
  std::map<std::uint64_t, Transfer> transfers_;  // guarded by transfers_mutex_
  std::atomic<std::uint64_t> next_transfer_id_{1};
  std::atomic<std::uint64_t> uploaded_bytes_{0};
  std::atomic<std::uint64_t> downloaded_bytes_{0};

  mutable std::shared_mutex exclusions_mutex_;
  ExclusionPatterns exclusions_;  // guarded by exclusions_mutex_

  std::mutex notices_mutex_;
  std::uint64_t next_subscription_ = 1;  // guarded by notices_mutex_
  std::map<std::uint64_t, std::shared_ptr<const std::function<void()>>>
      subscribers_;  // guarded by notices_mutex_
};

// A control with the gate open, no pause, no transfers, the first id 1, both counters at 0 and
// the 32 default exclusion patterns. Timed pauses end by `clock` (the system clock; tests move
// their own).
std::shared_ptr<SyncControl> new_sync_control(PauseClock clock = {});

}  // namespace velto::sync
