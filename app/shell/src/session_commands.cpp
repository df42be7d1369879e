#include "app/shell/session_commands.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/login.h"
#include "app/session_commands.h"
#include "app/update_task.h"
#include "drive-core/base/wipe.h"

namespace velto::shell {
namespace {

// The on-demand update check, one at a time: a call made while a check runs joins it (the
// Settings tab remounted, a second click) and answers that check's outcome.
class JoinedCheck {
 public:
  std::optional<std::string> run(const std::function<std::optional<std::string>()>& check) {
    std::unique_lock lock(mutex_);
    if (running_) {
      const std::uint64_t joined = finished_;
      ended_.wait(lock, [&] { return finished_ != joined; });
      return outcome_;
    }
    running_ = true;
    lock.unlock();
    std::optional<std::string> outcome = check();
    lock.lock();
    outcome_ = outcome;
    running_ = false;
    ++finished_;
    ended_.notify_all();
    return outcome;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool running_ = false;                // guarded by mutex_
  std::uint64_t finished_ = 0;          // guarded by mutex_: checks ended so far
  std::optional<std::string> outcome_;  // guarded by mutex_: the last one's
};

// The session's commands but login, each reading its arguments and calling its body
// (app/session_commands.h); the stop of a long wait comes from the shell.
void add_session_commands(std::vector<CommandSpec>& commands,
                          const std::shared_ptr<app::AppHandle>& app,
                          const ShellFacilities& facilities) {
  const std::shared_ptr<const app::SessionServices>& services = facilities.session;
  const std::stop_source& stopping = facilities.stopping;
  commands.push_back(
      {.name = "logout",
       .runs = CommandRuns::Task,
       .body = [app, services, &stopping](const CommandArgs&) -> Result<CommandAnswer> {
         VELTO_TRY(app::logout_command(*app, *services, stopping.get_token()));
         return nullptr;
       }});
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
         app::request_sync(std::move(held));
         return nullptr;
       }});
  commands.push_back(
      {.name = "open_web",
       .runs = CommandRuns::Task,
       .body = [app, services, &stopping](const CommandArgs&) -> Result<CommandAnswer> {
         app::open_web_command(*app, *services, stopping.get_token());
         return nullptr;
       }});
}

}  // namespace

std::vector<CommandSpec> session_commands(std::shared_ptr<app::AppHandle> app,
                                          const ShellFacilities& facilities) {
  std::vector<CommandSpec> commands;
  if (facilities.update) {
    commands.push_back({.name = "check_update_now",
                        .runs = CommandRuns::Task,
                        .body = [app, &facilities, joined = std::make_shared<JoinedCheck>()](
                                    const CommandArgs&) -> Result<CommandAnswer> {
                          std::optional<std::string> failed = joined->run([&] {
                            return app::check_update_now(*app, *facilities.update,
                                                         facilities.stopping.get_token());
                          });
                          if (failed) return fail(std::move(*failed));
                          return nullptr;
                        }});
  }
  if (facilities.session) {
    commands.push_back({.name = "login",
                        .runs = CommandRuns::Task,
                        .body = [app, &facilities](CommandArgs& args) -> Result<CommandAnswer> {
                          const std::string username = VELTO_TRY(args.required_text("username"));
                          std::string password = VELTO_TRY(args.take_secret_text("password"));
                          // The sign-in wipes the password; a root that cannot be read ends
                          // the command before it.
                          Result<std::string> read_root = args.required_text("root");
                          if (!read_root) {
                            wipe_text(password);
                            return std::unexpected(std::move(read_root).error());
                          }
                          const std::string root = std::move(*read_root);
                          VELTO_TRY(app::login(*app, *facilities.session, username, password, root,
                                               facilities.stopping.get_token()));
                          return nullptr;
                        }});
    add_session_commands(commands, app, facilities);
  }
  return commands;
}

}  // namespace velto::shell
