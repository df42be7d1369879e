// The page's folder picker: the handler of "plugin:dialog|open".
//   open {directory: true, defaultPath: text or null}
// opens the system's folder picker, modal to the window, for one folder, and answers the chosen
// folder's path, or null when the user cancels. Only folders are offered: `directory` other than
// true is refused before anything opens. The picker starts at `defaultPath` when that folder
// exists, else at its nearest existing ancestor, else (no path, an empty or relative one) in the
// home folder.
//
// Main thread; the answer comes later, from the picker's response, on the main thread too.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/call_router.h"

namespace velto::shell {

inline constexpr std::string_view kDialogOpenKey = "plugin:dialog|open";

// Shows a folder picker opening at the given folder; `done` gets the chosen path, or none when
// the user cancels. Returns at once (webview::Window::pick_folder).
using FolderPicker =
    std::function<void(const std::filesystem::path& start_folder,
                       std::move_only_function<void(std::optional<std::string>)> done)>;

// The handler, showing `pick`.
ShellHandler dialog_open_handler(FolderPicker pick);

// Where the picker opens for `default_path`, by the rule above. Looks at the disk.
std::filesystem::path picker_start_folder(const std::optional<std::string>& default_path);

}  // namespace velto::shell
