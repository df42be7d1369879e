/*
 * Gathers the application's state into one UiState for the interface and offers that as the
 * `get_state` command. The session part is read under the session slot, which is then released;
 * the configuration, status, rates, logs, transfers, account and update follow. The dispatcher
 * waits for the slot and passes its guard to the command's body, while the overload without a
 * guard takes the slot itself.
 */
#include "app/shell/get_state_command.h"

#include <utility>

#include "app/config/program_version.h"
#include "app/folders.h"
#include "drive-fs/exclusions.h"
#include "drive-fs/sync_provider.h"

namespace velto::shell {

app::UiState get_state_command(app::AppState& state) {
  std::optional<app::SessionSlot::Guard> slot = app::lock_session(state);
  return get_state_command(state, std::move(*slot));
}

app::UiState get_state_command(app::AppState& state, app::SessionSlot::Guard slot) {
  app::UiState ui;
  {
    std::optional<sync::ActiveSession>& session = *slot;
    if (session.has_value()) {
      ui.logged_in = true;
      Result<state::Rule> rule = sync::get_default_rule(*session->provider);
      // A rule that cannot be read does not fail the call; Cloud is shown instead.
      ui.default_rule = rule ? *rule : state::Rule::Cloud;
    }
    // The slot is given back before the remaining state is collected, so other session work need
    // not wait for it. The session reference is not to be used past this point, hence the
    // enclosing block.
    slot.release();
  }
  app::Config config = state.config.copy();

  app::StatusPair status = state.status.copy();
  app::Rates rates = state.rates.copy();
  ui.status = std::move(status.text);
  ui.status_kind = std::move(status.kind);
  ui.up_rate = rates.up;
  ui.down_rate = rates.down;
  ui.username = std::move(config.username);
  ui.root = config.root ? std::move(*config.root) : app::default_root();

  {
    auto logs = state.logs.lock();
    const std::size_t shown = std::min(logs->size(), kShownLogLines);
    // Copies from the end of the list backwards, so the last line comes first; the min above keeps
    // the range inside a list shorter than the limit.
    ui.logs.assign(logs->rbegin(), logs->rbegin() + static_cast<std::ptrdiff_t>(shown));
    ui.paused = state.control->current_pause();
    ui.transfers = state.control->transfers_snapshot();
    auto account = state.account.lock();
    ui.account = *account;
    ui.exclusions = state.control->exclusion_patterns();
    for (std::string_view pattern : sync::default_exclusions()) {
      ui.default_exclusions.emplace_back(pattern);
    }
    auto update = state.update.lock();
    ui.update = *update;
    // Released in the reverse order: update, account, logs.
  }

  ui.supported = true;
  ui.version = config::kProgramVersion;
  return ui;
}

CommandSpec get_state_spec(std::shared_ptr<app::AppHandle> app) {
  // The slot's address is taken before the handle is moved into the body below.
  app::SessionSlot* slot = &app->state()->session;
  return {
      .name = "get_state",
      .runs = CommandRuns::WithSlot,
      .slot = slot,
      .slot_body = [app = std::move(app)](const CommandArgs&,
                                          app::SessionSlot::Guard held) -> Result<CommandAnswer> {
        return CommandAnswer::json_text(
            app::serialize_ui_state(get_state_command(*app->state(), std::move(held))));
      }};
}

}  // namespace velto::shell
