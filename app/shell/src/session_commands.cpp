/*
 * Builds the update check and the session's commands, leaving out those whose services the
 * facilities lack. Some run through LaterWork and answer by a CommandReply that travels with the
 * work; the others receive the session slot's guard and return their answer. The closures that use
 * the facilities' stop source refer to it in place, so the facilities must outlive the command
 * list and the work it starts.
 */
#include "app/shell/session_commands.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/login.h"
#include "app/session_commands.h"
#include "app/update_task.h"
#include "drive-core/base/wipe.h"

namespace velto::shell {
namespace {

// The on-demand update check, one at a time: a call made while a check runs joins it (the
// Settings tab remounted, a second click) and answers that check's outcome, holding no worker
// while it waits.
class JoinedCheck {
 public:
  // The first caller runs `check` on its own thread, outside the lock; later callers leave their
  // reply in the list and return at once. If A is checking when B and C call, in that order, A's
  // thread sends the same outcome to A, B and C.
  void run(CommandReply reply, const std::function<std::optional<std::string>()>& check) {
    {
      std::lock_guard lock(mutex_);
      if (running_) {
        joined_.push_back(std::move(reply));
        return;
      }
      running_ = true;
    }
    const std::optional<std::string> outcome = check();
    std::vector<CommandReply> joined;
    {
      // Clearing the flag and emptying the list under one lock leaves no gap: a call that gets the
      // lock earlier is in `joined`, one that gets it later finds running_ false and starts a new
      // check.
      std::lock_guard lock(mutex_);
      running_ = false;
      joined = std::exchange(joined_, {});
    }
    // Replies are sent after the lock is released, so sending can't hold up a new call.
    answer(std::move(reply), outcome);
    for (CommandReply& other : joined) answer(std::move(other), outcome);
  }

 private:
  // An empty optional means the check went well; a text, even an empty one, is the error to send.
  static void answer(CommandReply reply, const std::optional<std::string>& failed) {
    if (failed) {
      std::move(reply).send(fail(*failed));
    } else {
      std::move(reply).send(nullptr);
    }
  }

  std::mutex mutex_;
  bool running_ = false;              // guarded by mutex_
  std::vector<CommandReply> joined_;  // guarded by mutex_: the calls that joined the running one
};

// Answers `reply` once `done` gets the body's outcome: null, or the error and its causes.
std::move_only_function<void(Result<void>)> answer_when_done(CommandReply reply) {
  // The closure owns the reply and `send` consumes it, so the function is good for one call;
  // `mutable` lets it move the captured reply out.
  return [reply = std::move(reply)](Result<void> outcome) mutable {
    if (outcome) {
      std::move(reply).send(nullptr);
    } else {
      std::move(reply).send(fail(std::move(outcome).error()));
    }
  };
}

// The session's commands but login, each reading its arguments and calling its body
// (app/session_commands.h); the stop of a long wait comes from the shell.
void add_session_commands(std::vector<CommandSpec>& commands,
                          const std::shared_ptr<app::AppHandle>& app,
                          const ShellFacilities& facilities) {
  // Both names are references into `facilities`. The closures below copy `services`, which shares
  // ownership, but take `stopping` by reference, which refers to the facilities' own stop_source
  // and not to this local name, so it stays valid after the function returns.
  const std::shared_ptr<const app::SessionServices>& services = facilities.session;
  const std::stop_source& stopping = facilities.stopping;
  commands.push_back({.name = "logout",
                      .runs = CommandRuns::Later,
                      .later_body = [app, services, &stopping](CommandArgs&, CommandReply reply,
                                                               const app::LaterWork& work) {
                        app::logout_later(app, services, work, stopping.get_token(),
                                          answer_when_done(std::move(reply)));
                      }});
  // A plain pointer into the app's state: the slot commands don't capture `app`, so something else
  // must keep the state alive while they can run.
  app::SessionSlot* slot = &app->state()->session;
  commands.push_back({.name = "list",
                      .runs = CommandRuns::WithSlot,
                      .slot = slot,
                      .slot_body = [](const CommandArgs& args,
                                      app::SessionSlot::Guard held) -> Result<CommandAnswer> {
                        std::string path = VELTO_TRY(args.required_text("path"));
                        json::Value entries = VELTO_TRY(app::list_command(std::move(held), path));
                        return entries;
                      }});
  commands.push_back({.name = "set_rule",
                      .runs = CommandRuns::WithSlot,
                      .slot = slot,
                      .slot_body = [](const CommandArgs& args,
                                      app::SessionSlot::Guard held) -> Result<CommandAnswer> {
                        std::string path = VELTO_TRY(args.required_text("path"));
                        // A missing or null rule is passed on as an empty optional, not refused,
                        // unlike `path`.
                        std::optional<std::string> rule = VELTO_TRY(args.optional_text("rule"));
                        VELTO_TRY(app::set_rule_command(std::move(held), std::move(path), rule));
                        return nullptr;
                      }});
  commands.push_back({.name = "set_default_rule",
                      .runs = CommandRuns::WithSlot,
                      .slot = slot,
                      .slot_body = [](const CommandArgs& args,
                                      app::SessionSlot::Guard held) -> Result<CommandAnswer> {
                        std::string rule = VELTO_TRY(args.required_text("rule"));
                        VELTO_TRY(app::set_default_rule_command(std::move(held), rule));
                        return nullptr;
                      }});
  commands.push_back(
      {.name = "sync_now",
       .runs = CommandRuns::WithSlot,
       .slot = slot,
       .slot_body = [](const CommandArgs&, app::SessionSlot::Guard held) -> Result<CommandAnswer> {
         // The guard goes with the request, and the answer says only that it was made, not how the
         // sync went.
         app::request_sync(std::move(held));
         return nullptr;
       }});
  commands.push_back({.name = "open_web",
                      .runs = CommandRuns::Later,
                      .later_body = [app, services, &stopping](CommandArgs&, CommandReply reply,
                                                               const app::LaterWork& work) {
                        // The callback takes no outcome, so null is the one answer this command
                        // sends.
                        app::open_web_later(app, services, work, stopping.get_token(),
                                            [reply = std::move(reply)]() mutable {
                                              std::move(reply).send(nullptr);
                                            });
                      }});
}

}  // namespace

std::vector<CommandSpec> session_commands(std::shared_ptr<app::AppHandle> app,
                                          const ShellFacilities& facilities) {
  std::vector<CommandSpec> commands;
  if (facilities.update) {
    // The JoinedCheck is made once with the spec and shared by its runs, which is what lets a
    // second call find the first one's check.
    commands.push_back(
        {.name = "check_update_now",
         .runs = CommandRuns::Later,
         .later_body = [app, &facilities, joined = std::make_shared<JoinedCheck>()](
                           CommandArgs&, CommandReply reply, const app::LaterWork& work) {
           work.other([app, &facilities, joined, reply = std::move(reply)]() mutable {
             joined->run(std::move(reply), [&] {
               return app::check_update_now(*app, *facilities.update,
                                            facilities.stopping.get_token());
             });
           });
         }});
  }
  if (facilities.session) {
    commands.push_back({.name = "login",
                        .runs = CommandRuns::Later,
                        .later_body = [app, &facilities](CommandArgs& args, CommandReply reply,
                                                         const app::LaterWork& work) {
                          // The arguments move whole, their texts where they are: no copy of the
                          // password.
                          work.other([app, &facilities, work, args = std::move(args),
                                      reply = std::move(reply)]() mutable {
                            // This closure returns nothing, so VELTO_TRY can't carry an error out;
                            // each failure is sent through the reply by hand, then the closure
                            // ends.
                            Result<std::string> username = args.required_text("username");
                            if (!username) {
                              std::move(reply).send(fail(std::move(username).error()));
                              return;
                            }
                            // Taking moves the secret out of `args`; a second read would find
                            // null.
                            Result<std::string> password = args.take_secret_text("password");
                            if (!password) {
                              std::move(reply).send(fail(std::move(password).error()));
                              return;
                            }
                            // The sign-in wipes the password; a root that cannot be read ends the
                            // command before it.
                            Result<std::string> root = args.required_text("root");
                            if (!root) {
                              wipe_text(*password);
                              std::move(reply).send(fail(std::move(root).error()));
                              return;
                            }
                            app::login_later(app, facilities.session, *username, *password, *root,
                                             facilities.stopping.get_token(), work,
                                             answer_when_done(std::move(reply)));
                          });
                        }});
    add_session_commands(commands, app, facilities);
  }
  return commands;
}

}  // namespace velto::shell
