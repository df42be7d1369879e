// The status and the activity log: the only writers of the `status` and `logs` fields of the
// application state, and the two sinks through which the engine and the provider reach them.
//
// Threads: any (the main loop, tasks, the engine, the cloud-files callback threads). Each call
// takes only its own lock (`status` or `logs`), for the replace or the append-and-trim step;
// the time is formatted before it and the tray and the window are told after it. Lines from
// different threads appear in the order they take the lock, so two lines written at nearly
// the same moment may show their times out of order.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/app_handle.h"
#include "app/app_state.h"
#include "drive-fs/engine_interface.h"

namespace velto::app {

// The kind and text an engine status shows:
//   Starting          "syncing"  "Démarrage…"
//   UpToDate          "ok"       "À jour"
//   Syncing(detail)   "syncing"  the detail; "Synchronisation…" when it is empty
//   Offline(reason)   "offline"  "Hors connexion ({reason})"
//   Error(message)    "error"    the message
//   Paused            "paused"   "En pause"
StatusPair status_of(const sync::SyncStatus& status);

// The tray's tooltip for a status text: "Velto-Drive — {text}" (an em dash between blanks), or
// "Velto-Drive" for an empty text.
std::string tooltip_text(std::string_view status_text);

// Replaces the status, sets the tray's tooltip for its text (`set_tray_status`), then sends
// "changed" once.
void set_status(AppHandle& app, std::string_view kind, std::string_view text);

// `set_status` with the kind and text of `status_of(status)`.
void apply_status(AppHandle& app, const sync::SyncStatus& status);

// Appends "{HH:MM:SS} {message}" (the local time of the handle's clock) to the activity log,
// drops the oldest lines beyond kMaxLogLines, then sends "changed" once.
void log_activity(AppHandle& app, std::string_view message);

// The sinks handed to the provider at session start: each line goes to `log_activity`, each
// status to `apply_status`. They hold the handle weakly (the handle's state holds the session,
// which holds the provider, which holds the sinks), so a sink called once the handle is gone
// does nothing.
sync::LogSink engine_log_callback(const std::shared_ptr<AppHandle>& app);
sync::StatusSink engine_status_callback(const std::shared_ptr<AppHandle>& app);

}  // namespace velto::app
