// What flows into and out of the sync engine: the commands of its inbox and who sends them, the
// statuses and log lines it reports through the application's sinks, the running session that
// owns the engine's thread, and the file watcher that turns local activity into commands.
//
// Threads. The inbox is an unbounded multi-producer channel: any thread may send (the watcher's
// thread, the layer's callback threads, window commands), sending never blocks, and commands
// arrive in the order they were sent. One thread receives: the engine's. The inbox's mutex is
// held only to queue or take one command; it is a leaf (nothing else is locked under it).
// The sinks are called synchronously on the reporting thread, possibly from several threads at
// once; the application's sinks take their own locks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>

#include "drive-core/base/error.h"
#include "drive-sync/rule.h"
#include "platform/cloudfiles/connection.h"
#include "platform/cloudfiles/file_watcher.h"

namespace velto::sync {

// --- Commands of the engine's inbox ---

namespace command {
// A file or folder below the sync root was created or modified (both paths of a rename).
// Sent by the file watcher.
struct LocalEvent {
  std::filesystem::path path;
  friend bool operator==(const LocalEvent&, const LocalEvent&) = default;
};
// A user changed a placeholder's pin state. Sent by the state-change callback, one per path.
struct PinChanged {
  std::filesystem::path path;
  friend bool operator==(const PinChanged&, const PinChanged&) = default;
};
// A placeholder's whole content was transferred. Sent by the fetch-data callback with what
// the layer completed the file with: the item's id (its identity) and the file's size and
// last-write time before any program wrote to it.
struct Hydrated {
  std::filesystem::path path;
  std::string item_id;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point last_write{};
  friend bool operator==(const Hydrated&, const Hydrated&) = default;
};
// The user chose a rule for one item (none clears its own rule). Sent by the window.
struct SetRule {
  std::string path;  // relative to the sync root, as the window names items
  std::optional<state::Rule> rule;
  friend bool operator==(const SetRule&, const SetRule&) = default;
};
// The user chose the default rule. Sent by the window.
struct SetDefaultRule {
  state::Rule rule = state::Rule::Cloud;
  friend bool operator==(const SetDefaultRule&, const SetDefaultRule&) = default;
};
// The user asked for an immediate check of the remote side (window, tray).
struct SyncNow {
  friend bool operator==(const SyncNow&, const SyncNow&) = default;
};
// The file watcher lost events (its queue overflowed): the local tree must be walked again.
struct Rescan {
  friend bool operator==(const Rescan&, const Rescan&) = default;
};
// The sync control's pause or exclusion patterns changed. Sent by the engine's own subscription
// to the control, so that it follows at once rather than at its next deadline.
struct ControlChanged {
  friend bool operator==(const ControlChanged&, const ControlChanged&) = default;
};
}  // namespace command

using SyncCommand = std::variant<command::LocalEvent, command::PinChanged, command::Hydrated,
                                 command::SetRule, command::SetDefaultRule, command::SyncNow,
                                 command::Rescan, command::ControlChanged>;

// --- Statuses and sinks ---

namespace status {
// The engine has just started.
struct Starting {
  friend bool operator==(const Starting&, const Starting&) = default;
};
// Both sides agree.
struct UpToDate {
  friend bool operator==(const UpToDate&, const UpToDate&) = default;
};
// Work in progress; an empty detail carries no text ("Lecture de l'arborescence", "Envoi de …").
struct Syncing {
  std::string detail;
  friend bool operator==(const Syncing&, const Syncing&) = default;
};
// The service could not be reached: the error's own message, without its causes.
struct Offline {
  std::string reason;
  friend bool operator==(const Offline&, const Offline&) = default;
};
// A failure that is not a lost connection: the message, shown to the user unchanged.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
// The engine noticed that synchronisation is paused.
struct Paused {
  friend bool operator==(const Paused&, const Paused&) = default;
};
}  // namespace status

using SyncStatus = std::variant<status::Starting, status::UpToDate, status::Syncing,
                                status::Offline, status::Error, status::Paused>;

// One activity-log line, without time stamp (the application adds it).
using LogSink = std::function<void(const std::string& line)>;
using StatusSink = std::function<void(SyncStatus status)>;

// --- The inbox ---

namespace detail {
struct InboxState;
}

struct Inbox;

// A sending end. Copies are counted: the receiver learns when the last one is gone.
class Sender {
 public:
  Sender(const Sender& other);
  Sender& operator=(const Sender& other);
  Sender(Sender&& other) noexcept;
  Sender& operator=(Sender&& other) noexcept;
  ~Sender();

  // Queues `command`. When the receiver is gone the command is dropped and false returned;
  // nothing else ever happens to a sender. Never blocks.
  bool send(SyncCommand command) const;

 private:
  friend Inbox make_inbox();
  explicit Sender(std::shared_ptr<detail::InboxState> state);
  void release();
  std::shared_ptr<detail::InboxState> state_;  // null once moved from
};

// The receiving end, for the engine's thread alone. Releasing it closes the inbox: queued and
// later commands are dropped.
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept;
  Receiver& operator=(Receiver&& other) noexcept;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  enum class Outcome {
    Command,   // `command` holds the oldest queued command
    TimedOut,  // the deadline passed with nothing queued
    Closed,    // nothing queued and no sender left: nothing will ever come
    Stopped,   // `stop` was requested first
  };
  struct Received {
    Outcome outcome = Outcome::TimedOut;
    std::optional<SyncCommand> command;
  };

  // The oldest queued command, waiting for one until `deadline` (a deadline already passed
  // looks once without waiting). Queued commands are handed out before `Closed` is reported.
  Received receive_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop = {});

  // Queues commands on this inbox without counting among its senders (it never keeps the inbox
  // open), for the engine's own notices; does nothing once the receiver is gone. Any thread.
  [[nodiscard]] std::function<void(SyncCommand)> uncounted_sender() const;

 private:
  friend Inbox make_inbox();
  explicit Receiver(std::shared_ptr<detail::InboxState> state);
  void close();
  std::shared_ptr<detail::InboxState> state_;  // null once moved from
};

struct Inbox {
  Sender sender;
  Receiver receiver;
};

// A new, empty inbox with one sender.
Inbox make_inbox();

// --- The engine's thread and the running session ---

// The thread of the engine task. Released without `join` (dropped, or assigned over), it is
// detached and the task runs on: only `stop_engine` ends the engine.
class EngineTask {
 public:
  EngineTask() = default;  // no task
  EngineTask(EngineTask&& other) noexcept = default;
  EngineTask& operator=(EngineTask&& other) noexcept;
  EngineTask(const EngineTask&) = delete;
  EngineTask& operator=(const EngineTask&) = delete;
  ~EngineTask();

  // Runs `body` on a new thread. An exception escaping it ends the program (velto::fatal):
  // a broken invariant never leaves a dead engine behind.
  static EngineTask spawn(std::move_only_function<void()> body);

  // Waits for the body to return; nothing to do without a task. Must not be called from the
  // task's own thread (a broken invariant).
  void join();
  [[nodiscard]] bool joinable() const { return thread_.joinable(); }

 private:
  std::thread thread_;
};

class SyncProvider;

// One signed-in, running session, as the application's session slot holds it. Dropping it
// releases the connection (the sync root is disconnected), the watcher and this reference to
// the provider, and detaches the engine, which runs on: the engine is ended by `stop_engine`.
struct ActiveSession {
  std::unique_ptr<cloudfiles::SyncConnection> connection;
  std::unique_ptr<cloudfiles::FileWatcher> watcher;
  std::shared_ptr<SyncProvider> provider;
  EngineTask engine;
};

// Posts `command` through the provider's inbox sender; dropped silently when the engine's
// receiving end is gone. Never blocks. Any thread.
void send_command(const ActiveSession& session, SyncCommand command);

// Ends the session's engine: requests the provider's stop (the engine's waits, its drive
// requests, running callbacks and hydrations end at once), joins the engine's thread, then
// releases the provider reference, the connection, the watcher and the task handle, in that
// order. Any thread except the engine's own.
void stop_engine(ActiveSession session);

// --- The file watcher ---

// What the watcher's thread does with each event: creations and modifications send one
// `LocalEvent` per path, in the event's order (a rename: the old path, then the new one); an
// overflow sends `Rescan`; removals and errors send nothing (deletions reach the service
// through the delete callback). A closed inbox drops the commands silently.
void watch_event_handler(const Sender& inbox, const cloudfiles::WatchEvent& event);

// Watches `root` and every folder below it, the handler holding its own copy of `inbox`.
// Fails with the watcher's error ("Surveillance de {} : {}").
[[nodiscard]] Result<std::unique_ptr<cloudfiles::FileWatcher>> start_file_watcher(
    const std::filesystem::path& root, Sender inbox);

}  // namespace velto::sync
