// Starting the program with the computer: an XDG autostart entry.
//
// The entry is $XDG_CONFIG_HOME/autostart/fr.drivevelto.client.desktop (~/.config when the
// variable is unset or not absolute). It starts the program's stable path (install_layout.h)
// with the given arguments. A profile's entry is its own: fr.drivevelto.client-{profile}.desktop,
// starting the program with DRIVEVELTO_PROFILE={profile} through env, so that the profile's
// switch never writes or removes the plain program's entry. Enabled means the file exists and its
// `Hidden` key is not true, as the desktop's session reads it. The calls touch only that file and
// may be made from any thread, one at a time.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "drive-core/base/error.h"

namespace velto::desktop {

class Autostart {
 public:
  // The entry for this program, starting it with `arguments` ({"--minimized"}), under
  // `profile` when one is given (its letters A-Z, a-z, digits and "-" only).
  static Autostart for_this_program(std::vector<std::string> arguments,
                                    std::optional<std::string> profile = std::nullopt);

  Autostart(std::filesystem::path entry_file, std::filesystem::path program,
            std::vector<std::string> arguments, std::optional<std::string> profile = std::nullopt)
      : entry_file_(std::move(entry_file)),
        program_(std::move(program)),
        arguments_(std::move(arguments)),
        profile_(std::move(profile)) {}

  // Whether the entry exists and is not hidden. Fails when it exists but cannot be read.
  [[nodiscard]] Result<bool> is_enabled() const;

  // Writes the entry (Type=Application, Name=Velto-Drive, Exec= the program and its arguments
  // quoted by the Desktop Entry rules, Terminal=false), replacing any earlier one at once:
  // a reader sees the old entry or the new one, never a part.
  [[nodiscard]] Result<void> enable() const;

  // Removes the entry; a missing entry is success.
  [[nodiscard]] Result<void> disable() const;

  [[nodiscard]] const std::filesystem::path& entry_file() const { return entry_file_; }

 private:
  std::filesystem::path entry_file_;
  std::filesystem::path program_;
  std::vector<std::string> arguments_;
  std::optional<std::string> profile_;
};

// $XDG_CONFIG_HOME, or ~/.config when it is unset or not an absolute path. Read from the
// environment at each call.
std::filesystem::path user_config_folder();

}  // namespace velto::desktop
