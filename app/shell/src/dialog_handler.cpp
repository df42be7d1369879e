#include "app/shell/dialog_handler.h"

#include <system_error>
#include <utility>

#include "app/folders.h"
#include "app/shell/command_args.h"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;

// The start folder the arguments ask for.
Result<fs::path> start_folder_of(const CommandArgs& args) {
  const bool directory = VELTO_TRY(args.required_flag("directory"));
  if (!directory) {
    return fail(args.invalid("directory",
                             "invalid value: false, expected true: only folders can be picked"));
  }
  std::optional<std::string> default_path = VELTO_TRY(args.optional_text("defaultPath"));
  return picker_start_folder(default_path);
}

void open_folder(const FolderPicker& pick, webview::Call call) {
  Result<fs::path> start = [&]() -> Result<fs::path> {
    CommandArgs args = VELTO_TRY(CommandArgs::of(call.key, std::move(call.args)));
    return start_folder_of(args);
  }();
  if (!start) {
    std::move(call.reply).reject(start.error().chain_text());
    return;
  }
  pick(*start, [reply = std::move(call.reply)](std::optional<std::string> chosen) mutable {
    if (chosen) {
      std::move(reply).resolve(*chosen);
    } else {
      std::move(reply).resolve(nullptr);
    }
  });
}

}  // namespace

fs::path picker_start_folder(const std::optional<std::string>& default_path) {
  // A relative path names nothing here (the program's working folder means nothing to the
  // user), and a NUL would cut the path short on its way to the system.
  if (!default_path || default_path->find('\0') != std::string::npos) return app::home_folder();
  fs::path folder(*default_path);
  if (!folder.is_absolute()) return app::home_folder();
  for (;;) {
    std::error_code error;
    if (fs::is_directory(folder, error)) return folder;
    fs::path parent = folder.parent_path();
    if (parent == folder) return app::home_folder();
    folder = std::move(parent);
  }
}

ShellHandler dialog_open_handler(FolderPicker pick) {
  return [pick = std::move(pick)](webview::Call call, const config::AdmittedCall&) {
    open_folder(pick, std::move(call));
  };
}

}  // namespace velto::shell
