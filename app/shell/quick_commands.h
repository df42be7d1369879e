// The window commands that never wait for the network or the session slot, and the two
// operations they share with the tray:
//   pause           {minutes: non-negative integer or null}  paused until now + minutes × 60,
//                   or until resumed when null; a minute count whose end does not fit in 64
//                   bits is refused as an argument
//   resume_sync     {}                                        no pause
//   open_root       {}      the settings' root (else the default root) in the file manager;
//                           answers the opener's error text
//   set_exclusions  {patterns: array of texts or null}        the patterns in force (the 32
//                   defaults when null) and in the settings as received; answers the save's
//                   error text, and sends "changed" only when the save succeeded
// Each answers null otherwise. pause, resume_sync and open_root run at once on the main thread
// (the pause's save goes to a task, app/pause.h); set_exclusions runs as a task, since it
// answers its save.
#pragma once

#include <filesystem>
#include <vector>

#include "app/app_handle.h"
#include "app/shell/command_dispatcher.h"
#include "drive-core/base/error.h"

namespace velto::shell {

// Opens `path` (a folder in the file manager) with the desktop's default handler, as a file
// address through GIO, never a shell. Fails with the opener's own text. Any thread.
[[nodiscard]] Result<void> open_path_with_opener(const std::filesystem::path& path);

// pause, resume_sync, open_root and set_exclusions, over `app`. The pause commands go through
// app::set_pause (app/pause.h), as the tray's items do.
std::vector<CommandSpec> quick_commands(std::shared_ptr<app::AppHandle> app);

}  // namespace velto::shell
