// Pausing and resuming synchronisation from the shell: the tray's pause and resume items, the
// window's pause commands, and the tray ticker when a timed pause has run out.
#pragma once

#include <optional>

#include "app/app_handle.h"
#include "drive-fs/sync_control.h"

namespace velto::app {

// Puts `pause` in force (none: nothing is paused) and makes the settings' `pause` the same
// value, then, in this order: the tray menu's resume and pause items follow it
// (refresh_tray_menu), "changed" is sent, and the settings file is saved on a task of the
// handle (`save_settings_later`; a failed save is dropped: the pause then holds until the
// process ends, not across a restart). Cannot fail, and never waits for the disk.
//
// Any thread: the main thread (menu, commands) or the tray ticker's task. The sync control's
// pause changes under the `config` lock together with the record, and every save writes the
// record as it is when the save begins, so of two calls at nearly the same moment the later
// one's value is both in force and, once the saves are done, in the file.
void set_pause(AppHandle& app, std::optional<sync::Pause> pause);

}  // namespace velto::app
