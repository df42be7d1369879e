// The window's state snapshot, gathered from the application state, the running session and
// the sync control. The page calls get_state when it loads and after every "changed".
//
// Order and locks: the session slot is taken (and the session's stored default rule read under
// the state database's lock) and released; the settings are copied under `config`; the
// status, then the rates, each alone; then, nested, `logs`, the sync control's pause,
// transfers and exclusions, `account`, `update`, released in the reverse order. Each value is
// consistent in itself, not with the others.
//
// A task: it may wait for the session slot (the command waits for it without a thread). Any
// thread but the main one.
#pragma once

#include <memory>
#include <vector>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "app/shell/command_dispatcher.h"
#include "app/window_records.h"

namespace velto::shell {

// The newest lines of the activity log that the window shows, newest first.
inline constexpr std::size_t kShownLogLines = 200;

app::UiState get_state_command(app::AppState& state);
// The same with the slot's permit already held (`slot` of `state`), released once read.
app::UiState get_state_command(app::AppState& state, app::SessionSlot::Guard slot);

// The command get_state (no arguments, run once the slot is free: CommandRuns::WithSlot): the
// snapshot as one compact JSON object.
CommandSpec get_state_spec(std::shared_ptr<app::AppHandle> app);

}  // namespace velto::shell
