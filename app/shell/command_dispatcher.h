// The program's own window commands: a table of named commands, each run either at once on the
// main thread (quick commands, which never wait) or as a task on a pool of worker threads, and
// answered through the call's reply when it ends.
//
// Threads: `dispatch_command` is called on the main thread (the bridge's calls arrive there).
// Quick bodies run inside it; task bodies run on the pool's workers, several at once. No worker
// ever waits for the session slot or the start permit: a command that needs the slot waits for
// it without a thread (SessionSlot::when_free) and runs on the slot's own worker once it holds
// it, and a command answered later (sign-in, sign-out, the web page, the update check) goes on
// through callbacks between its waits, its work under the slot on the slot's worker and the
// rest (requests, the disk) on the pool. While a sign-out holds the slot for long, the calls
// piling up behind it take no worker from the others; while the workers wait on the network,
// the slot's holder still runs. The queues have no bound, so dispatching never waits.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/run_later.h"
#include "app/session_slot.h"
#include "app/shell/command_args.h"
#include "drive-core/base/blocking_pool.h"
#include "drive-core/base/error.h"
#include "platform/webview/call.h"

namespace velto::shell {

enum class CommandRuns {
  MainThread,  // inside dispatch_command, answered before it returns
  Task,        // on a worker, answered when the body returns
  WithSlot,    // once the session slot is free, on the slot's worker holding it (`slot_body`)
  Later,       // inside dispatch_command, never waiting: it hands its work on (`later_body`)
};

// A command's JSON answer: a value, or a text already written as one JSON value (for a record
// whose keys keep their order).
class CommandAnswer {
 public:
  template <class T>
  requires(!std::same_as<std::remove_cvref_t<T>, CommandAnswer> &&
           std::constructible_from<nlohmann::json, T>)
      CommandAnswer(T&& value)  // NOLINT(google-explicit-constructor): bodies return plain values
      : value_(nlohmann::json(std::forward<T>(value))) {}

  static CommandAnswer json_text(std::string text) {
    CommandAnswer answer(nullptr);
    answer.text_ = std::move(text);
    return answer;
  }

  // Resolves `reply` with the answer.
  void send(webview::Reply reply) &&;

 private:
  nlohmann::json value_;
  std::optional<std::string> text_;  // set: sent as it is
};

// A command's body: reads its arguments (a failure runs nothing and becomes the answer's text)
// and gives the JSON answer or the error text. The arguments are its own: it may take a secret
// out of them (`take_secret_text`).
using CommandBody = std::function<Result<CommandAnswer>(CommandArgs& args)>;

// The body of a WithSlot command: its arguments, and the slot's permit, which it may release
// early (it is released when the body returns at the latest).
using SlotBody =
    std::function<Result<CommandAnswer>(CommandArgs& args, app::SessionSlot::Guard slot)>;

// The reply of a Later command: answered once, from any thread. Dropped unanswered, its call is
// rejected ("background task failed").
class CommandReply {
 public:
  explicit CommandReply(webview::Reply reply) : reply_(std::move(reply)) {}
  void send(Result<CommandAnswer> answer) &&;

 private:
  webview::Reply reply_;
};

// The body of a Later command, run inside dispatch_command on the main thread: it must not
// block, and hands its work on to the dispatcher's workers, directly or after a wait without a
// thread (SessionSlot::when_free, SessionTurns::when_free): the slot's worker for its work under
// the slot, the pool for the rest. It gets its arguments, its reply (answered once, from any
// thread) and the workers. Work handed on once the dispatcher is gone is dropped, with what it
// holds.
using LaterBody =
    std::function<void(CommandArgs& args, CommandReply reply, const app::LaterWork& work)>;

struct CommandSpec {
  std::string_view name;  // compared byte for byte, letter case included
  CommandRuns runs = CommandRuns::Task;
  CommandBody body{};  // MainThread and Task
  // WithSlot: the slot waited for (it must outlive the dispatcher) and the body given its permit.
  app::SessionSlot* slot = nullptr;
  SlotBody slot_body{};
  LaterBody later_body{};  // Later
};

// The workers of the task commands.
inline constexpr std::size_t kCommandWorkers = 8;

class CommandDispatcher {
 public:
  explicit CommandDispatcher(std::vector<CommandSpec> commands);
  CommandDispatcher(const CommandDispatcher&) = delete;
  CommandDispatcher& operator=(const CommandDispatcher&) = delete;
  // Waits for running tasks; queued ones are dropped and their calls rejected ("background task
  // failed").
  ~CommandDispatcher();

  // Runs the command `call.key` names and returns true; false, leaving the call untouched, when
  // no command has that name. Arguments that are not an object are answered "invalid args for
  // command `{}`: expected an object" before the body runs. Main thread.
  bool dispatch_command(webview::Call& call);

 private:
  [[nodiscard]] const CommandSpec* find(std::string_view name) const;

  // The workers as the callbacks queued in the slot or the permit reach them: those may outlive
  // the dispatcher, and drop their work once it is gone.
  struct Workers {
    std::mutex mutex;
    BlockingPool* pool = nullptr;       // guarded by mutex; null once the dispatcher goes
    BlockingPool* slot_pool = nullptr;  // guarded by mutex; null once the dispatcher goes
  };

  std::vector<CommandSpec> commands_;
  BlockingPool pool_;
  // Runs the work done under the slot: one thread is enough, as only the slot's holder runs
  // there, and it never waits for the slot itself nor for the pool.
  BlockingPool slot_pool_;
  std::shared_ptr<Workers> workers_;
  app::LaterWork work_;  // submits to `slot_pool_` and `pool_` through `workers_`
};

// Reads `args` for `command_spec`, runs its body and sends its answer.
void run_command(const CommandSpec& command_spec, nlohmann::json args, webview::Reply reply);

}  // namespace velto::shell
