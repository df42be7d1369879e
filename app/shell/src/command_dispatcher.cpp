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

void CommandReply::send(Result<CommandAnswer> answer) && {
  if (answer) {
    std::move(*answer).send(std::move(reply_));
  } else {
    std::move(reply_).reject(answer.error().chain_text());
  }
}

namespace {

// Submits to the pool `pick` chooses among `workers`; once the dispatcher is gone the work goes,
// outside the lock, as what it holds may pass a permit on to a callback that hands work on.
template <class Workers, class Pick>
app::RunLater submit_to(std::shared_ptr<Workers> workers, Pick pick) {
  return [workers = std::move(workers), pick](std::move_only_function<void()> work) {
    {
      std::lock_guard lock(workers->mutex);
      if (BlockingPool* pool = pick(*workers); pool != nullptr) {
        (void)pool->submit([work = std::move(work)]() mutable {
          work();
          return true;
        });
        return;
      }
    }
    work = nullptr;
  };
}

}  // namespace

CommandDispatcher::CommandDispatcher(std::vector<CommandSpec> commands)
    : commands_(std::move(commands)),
      pool_(kCommandWorkers, std::numeric_limits<std::size_t>::max()),
      slot_pool_(1, std::numeric_limits<std::size_t>::max()),
      workers_(std::make_shared<Workers>()) {
  workers_->pool = &pool_;
  workers_->slot_pool = &slot_pool_;
  work_ = {.holding_slot = submit_to(workers_, [](Workers& w) { return w.slot_pool; }),
           .other = submit_to(workers_, [](Workers& w) { return w.pool; })};
}

CommandDispatcher::~CommandDispatcher() {
  {
    std::lock_guard lock(workers_->mutex);
    workers_->pool = nullptr;
    workers_->slot_pool = nullptr;
  }
  // The workers go next, the slot's first: queued work is dropped (calls rejected, permits
  // passed on to callbacks that now drop theirs), running work ends; the commands' table goes
  // last.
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
        [command_spec, run = work_.holding_slot, args = std::move(*read),
         reply = std::move(call.reply)](app::SessionSlot::Guard slot) mutable {
          run([command_spec, args = std::move(args), reply = std::move(reply),
               slot = std::move(slot)]() mutable {
            CommandReply(std::move(reply)).send(command_spec->slot_body(args, std::move(slot)));
          });
        });
    return true;
  }
  if (command_spec->runs == CommandRuns::Later) {
    Result<CommandArgs> read = CommandArgs::of(command_spec->name, std::move(call.args));
    if (!read) {
      std::move(call.reply).reject(read.error().chain_text());
      return true;
    }
    command_spec->later_body(*read, CommandReply(std::move(call.reply)), work_);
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
