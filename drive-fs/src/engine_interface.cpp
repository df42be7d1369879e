/*
 * Carries commands to the sync engine and runs the thread that takes them. Senders and one
 * receiver share a locked state: sending queues a command and wakes the receiver, which hands
 * commands out in the order they came. Counted senders keep the inbox open; when the last is gone
 * and the queue is drained, the receiver reports it closed. The watcher's events enter by the same
 * queue, and stopping a session asks the engine to stop before waiting for its thread.
 */
#include "drive-fs/engine_interface.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "drive-core/base/fatal.h"
#include "drive-fs/sync_provider.h"

namespace velto::sync {

// --- The inbox ---

namespace detail {
struct InboxState {
  std::mutex mutex;
  std::condition_variable_any arrived;
  std::deque<SyncCommand> queue;  // guarded by mutex
  // Counts the `Sender` objects that hold this state. Zero with an empty queue is what
  // `receive_until` reports as `Closed`.
  std::size_t senders = 0;        // guarded by mutex
  bool receiver_open = true;      // guarded by mutex
};
}  // namespace detail

// The sender's constructor takes the count from 0 to 1 before the receiver can wait, so a new
// inbox does not read as closed.
Inbox make_inbox() {
  auto state = std::make_shared<detail::InboxState>();
  return Inbox{.sender = Sender(state), .receiver = Receiver(state)};
}

Sender::Sender(std::shared_ptr<detail::InboxState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

// Copying a moved-from sender gives another one without state, which counts for nothing and whose
// `send` returns false.
Sender::Sender(const Sender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

Sender& Sender::operator=(const Sender& other) {
  if (this != &other) {
    // The copy is counted before the move assignment releases the old state. Between two senders
    // of the same inbox the count therefore cannot touch zero on the way and wake the receiver for
    // nothing.
    Sender copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// A move hands the count over with the pointer: the source is left null and its `release` does
// nothing.
Sender::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}

Sender& Sender::operator=(Sender&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

Sender::~Sender() { release(); }

void Sender::release() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mutex);
    last = --state_->senders == 0;
  }
  // Only the drop to zero changes what the receiver waits for. The wake comes after the unlock, so
  // the woken thread does not run straight into a held mutex.
  if (last) state_->arrived.notify_all();
  state_.reset();
}

// False means the command was dropped, because this sender was moved from or the receiver has
// closed. True means queued, not handled.
bool Sender::send(SyncCommand command) const {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_open) return false;
    state_->queue.push_back(std::move(command));
  }
  state_->arrived.notify_one();
  return true;
}

Receiver::Receiver(std::shared_ptr<detail::InboxState> state) : state_(std::move(state)) {}

Receiver::Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}

Receiver& Receiver::operator=(Receiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Receiver::~Receiver() { close(); }

void Receiver::close() {
  if (!state_) return;
  // Declared outside the locked block so that the dropped commands are destroyed after the mutex
  // is released.
  std::deque<SyncCommand> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_open = false;
    dropped.swap(state_->queue);
  }
  state_.reset();
}

// For callbacks the engine itself keeps while it runs: a counted sender there would stop the inbox
// from ever closing. The weak pointer is locked at each call, and a command that comes after the
// close is silently dropped.
std::function<void(SyncCommand)> Receiver::uncounted_sender() const {
  return [weak = std::weak_ptr<detail::InboxState>(state_)](SyncCommand command) {
    const auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_open) return;
      state->queue.push_back(std::move(command));
    }
    state->arrived.notify_one();
  };
}

Receiver::Received Receiver::receive_until(std::chrono::steady_clock::time_point deadline,
                                           std::stop_token stop) {
  check_invariant(state_ != nullptr, "réception sur une boîte de commandes fermée");
  std::unique_lock lock(state_->mutex);
  const bool ready = state_->arrived.wait_until(
      lock, stop, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // Looked at before the reason for waking: a queued command is still delivered when the last
  // sender has gone, the deadline has passed or a stop is requested. The caller has to check the
  // stop itself if it must win.
  if (!state_->queue.empty()) {
    Received received{.outcome = Outcome::Command, .command = std::move(state_->queue.front())};
    state_->queue.pop_front();
    return received;
  }
  // With the queue empty, a true predicate can only mean that no sender is left.
  if (ready) return {.outcome = Outcome::Closed, .command = std::nullopt};
  if (stop.stop_requested()) return {.outcome = Outcome::Stopped, .command = std::nullopt};
  return {.outcome = Outcome::TimedOut, .command = std::nullopt};
}

// --- The engine's thread ---

EngineTask EngineTask::spawn(std::move_only_function<void()> body) {
  EngineTask task;
  // An exception leaving a thread's body would end the process without its text, so both handlers
  // go through `fatal` with a message.
  task.thread_ = std::thread([body = std::move(body)]() mutable {
    try {
      body();
    } catch (const std::exception& e) {
      fatal(std::string("exception dans la tâche de synchronisation : ") + e.what());
    } catch (...) {
      fatal("exception dans la tâche de synchronisation");
    }
  });
  return task;
}

EngineTask& EngineTask::operator=(EngineTask&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable `std::thread` terminates the process, hence the detach. The
    // destructor does the same, so dropping a task does not wait for it; only `join` does.
    if (thread_.joinable()) thread_.detach();
    thread_ = std::move(other.thread_);
  }
  return *this;
}

EngineTask::~EngineTask() {
  if (thread_.joinable()) thread_.detach();
}

void EngineTask::join() {
  if (!thread_.joinable()) return;
  check_invariant(thread_.get_id() != std::this_thread::get_id(),
                  "la tâche de synchronisation ne peut s'attendre elle-même");
  thread_.join();
}

// --- The running session ---

void send_command(const ActiveSession& session, SyncCommand command) {
  if (session.provider) (void)session.provider->inbox().send(std::move(command));
}

// The order matters: without the stop request `join` could wait for an engine that was never told
// to end, and the provider, connection and watcher are let go only once its thread is done with
// them.
void stop_engine(ActiveSession session) {
  if (session.provider) session.provider->request_stop();
  session.engine.join();
  session.provider.reset();
  session.connection.reset();
  session.watcher.reset();
  session.engine = EngineTask();
}

// --- The file watcher ---

void watch_event_handler(const Sender& inbox, const cloudfiles::WatchEvent& event) {
  switch (event.kind) {
    case cloudfiles::WatchEventKind::Created:
    case cloudfiles::WatchEventKind::Modified:
      // One command per path, so the engine can time each path separately.
      for (const auto& path : event.paths) (void)inbox.send(command::LocalEvent{path});
      return;
    case cloudfiles::WatchEventKind::Overflow:
      (void)inbox.send(command::Rescan{});
      return;
    case cloudfiles::WatchEventKind::Removed:
    case cloudfiles::WatchEventKind::Error:
      return;
  }
}

Result<std::unique_ptr<cloudfiles::FileWatcher>> start_file_watcher(
    const std::filesystem::path& root, Sender inbox) {
  return cloudfiles::FileWatcher::start(
      root, [inbox = std::move(inbox)](const cloudfiles::WatchEvent& event) {
        watch_event_handler(inbox, event);
      });
}

}  // namespace velto::sync
