// Saving the settings from the shell's commands, the tray and the session's tasks: the file's
// write, and the activity line when the folder could not be synced after the new file was put
// in place (the save has happened; only its durability across a crash of the system is in
// doubt).
#pragma once

#include <functional>

#include "app/app_handle.h"
#include "app/config_file.h"
#include "drive-core/base/error.h"

namespace velto::app {

// `change_config`; when the folder was not synced after the rename, the line "réglages
// enregistrés, dossier non synchronisé : {error and its causes}". Fails with the save's error.
// Blocks on the disk: a task's thread, never the main loop's.
[[nodiscard]] Result<void> change_settings(AppHandle& app,
                                           const std::function<void(Config&)>& change);

// `save_settings` on a task of the handle, logging an unsynced folder as `change_settings`
// does; a failed save is dropped. Returns at once: any thread, the main loop's included. Of
// several calls the last task to write writes the newest record.
void save_settings_later(AppHandle& app);

}  // namespace velto::app
