// The four window commands that run at once on the main thread, and the two operations they
// share with the tray:
//   pause           {minutes: non-negative integer or null}  paused until now + minutes × 60,
//                   or until resumed when null; a minute count whose end does not fit in 64
//                   bits is refused as an argument
//   resume_sync     {}                                        no pause
//   open_root       {}      the settings' root (else the default root) in the file manager;
//                           answers the opener's error text
//   set_exclusions  {patterns: array of texts or null}        the patterns in force (the 32
//                   defaults when null) and in the settings as received; answers the save's
//                   error text, and sends "changed" only when the save succeeded
// Each answers null otherwise. None waits for the network or the session slot.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "app/app_handle.h"
#include "app/shell/command_dispatcher.h"
#include "app/shell/shell_facilities.h"
#include "drive-core/base/error.h"
#include "drive-fs/sync_control.h"

namespace velto::shell {

// Applies `pause` to the sync control (none: clears it), stores it in the settings and saves
// them (a failed save is dropped: the pause then holds until the process ends), refreshes the
// tray menu and sends "changed". Any thread; takes the `config` lock for the save.
void set_pause(app::AppHandle& app, const ShellFacilities& facilities,
               std::optional<sync::Pause> pause);

// Opens `path` (a folder in the file manager) with the desktop's default handler, as a file
// address through GIO, never a shell. Fails with the opener's own text. Any thread.
[[nodiscard]] Result<void> open_path_with_opener(const std::filesystem::path& path);

// pause, resume_sync, open_root and set_exclusions, over `app`.
std::vector<CommandSpec> quick_commands(std::shared_ptr<app::AppHandle> app,
                                        const ShellFacilities& facilities);

}  // namespace velto::shell
