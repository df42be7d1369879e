#include "app/shell/command_dispatcher.h"

#include <limits>
#include <utility>

namespace velto::shell {

void CommandAnswer::send(webview::Reply reply) && {
  if (text_) {
    std::move(reply).resolve_with_json_text(std::move(*text_));
  } else {
    std::move(reply).resolve(value_);
  }
}

void run_command(const CommandSpec& command_spec, nlohmann::json args, webview::Reply reply) {
  Result<CommandArgs> read = CommandArgs::of(command_spec.name, std::move(args));
  if (!read) {
    std::move(reply).reject(read.error().chain_text());
    return;
  }
  Result<CommandAnswer> answer = command_spec.body(*read);
  if (answer) {
    std::move(*answer).send(std::move(reply));
  } else {
    std::move(reply).reject(answer.error().chain_text());
  }
}

CommandDispatcher::CommandDispatcher(std::vector<CommandSpec> commands)
    : commands_(std::move(commands)),
      pool_(kCommandWorkers, std::numeric_limits<std::size_t>::max()),
      slot_pool_(std::make_unique<BlockingPool>(1, std::numeric_limits<std::size_t>::max())),
      slot_worker_(std::make_shared<SlotWorker>()) {
  slot_worker_->pool = slot_pool_.get();
}

CommandDispatcher::~CommandDispatcher() {
  {
    std::lock_guard lock(slot_worker_->mutex);
    slot_worker_->pool = nullptr;
  }
  // Its queued bodies are dropped (their calls rejected, their permits passed on), the running
  // one ends; the task workers go after it, with the commands' table last.
  slot_pool_.reset();
}

const CommandSpec* CommandDispatcher::find(std::string_view name) const {
  for (const CommandSpec& command_spec : commands_) {
    if (command_spec.name == name) return &command_spec;
  }
  return nullptr;
}

bool CommandDispatcher::dispatch_command(webview::Call& call) {
  const CommandSpec* command_spec = find(call.key);
  if (command_spec == nullptr) return false;
  if (command_spec->runs == CommandRuns::MainThread) {
    run_command(*command_spec, std::move(call.args), std::move(call.reply));
    return true;
  }
  if (command_spec->runs == CommandRuns::WithSlot) {
    // The arguments are read at once: a call refused for them never waits for the slot.
    Result<CommandArgs> read = CommandArgs::of(command_spec->name, std::move(call.args));
    if (!read) {
      std::move(call.reply).reject(read.error().chain_text());
      return true;
    }
    command_spec->slot->when_free(
        [command_spec, worker = slot_worker_, args = std::move(*read),
         reply = std::move(call.reply)](app::SessionSlot::Guard slot) mutable {
          std::lock_guard lock(worker->mutex);
          // The dispatcher is gone: the permit passes on, the call is dropped (and so rejected).
          if (worker->pool == nullptr) return;
          (void)worker->pool->submit([command_spec, args = std::move(args),
                                      reply = std::move(reply), slot = std::move(slot)]() mutable {
            Result<CommandAnswer> answer = command_spec->slot_body(args, std::move(slot));
            if (answer) {
              std::move(*answer).send(std::move(reply));
            } else {
              std::move(reply).reject(answer.error().chain_text());
            }
            return true;
          });
        });
    return true;
  }
  // The pool's job holds the reply: a job dropped unrun rejects its call.
  (void)pool_.submit(
      [command_spec, args = std::move(call.args), reply = std::move(call.reply)]() mutable {
        run_command(*command_spec, std::move(args), std::move(reply));
        return true;
      });
  return true;
}

}  // namespace velto::shell
