// Where the program keeps its files: the application folder name (with the profile that enters
// it) and the places built from it on the user's XDG base folders.
//
//   settings file     $XDG_CONFIG_HOME/{app}/config.json
//   key file of user  $XDG_CONFIG_HOME/{app}/{user}.key   (beside the settings file)
//   state database    $XDG_DATA_HOME/{app}/{user}.db
//   default root      $HOME/Velto-Drive                   (the plain name, shared by profiles)
//   web view data     $XDG_DATA_HOME/{app}/webview        (with a profile only)
//
// Base folders: $XDG_CONFIG_HOME and $XDG_DATA_HOME when they hold an absolute path, else
// .config and .local/share in the home folder. The home folder is $HOME when it holds an
// absolute path, else the one the password database gives the user. Without any home folder,
// the system's temporary folder takes the place of each base folder.
//
// Every function reads the environment afresh at each call and creates nothing, except
// `create_private_folder`. Any thread; no lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto::app {

// The profile that DRIVEVELTO_PROFILE names: only a value that is not empty and made of the
// characters A-Z, a-z, 0-9 and "-" names one ("Work-2" does; "work_2", "x.y", "é", "a b" and
// "" do not).
std::optional<std::string> profile_name();

// The value of DRIVEVELTO_PROFILE when it is set, not empty, and names no profile ("work_2"):
// the program refuses to start on it rather than run as the default profile, with the default
// account and the single-instance guard. None otherwise.
std::optional<std::string> refused_profile();

// "Velto-Drive", or "Velto-Drive-{profile}" with a profile ("Velto-Drive-test").
std::string app_folder_name();

// The base folders described above.
std::filesystem::path home_folder();
std::filesystem::path config_home();
std::filesystem::path data_home();

// The settings file.
std::filesystem::path config_path();

// The user's key file and state database. A user name is placed in the file name as it is,
// so one that is empty, ".", "..", or holds "/" or NUL is refused with "Nom d'utilisateur
// inutilisable comme nom de fichier : « {user} »": no name can reach a file outside the folder.
[[nodiscard]] Result<std::filesystem::path> key_file_path(std::string_view user);
[[nodiscard]] Result<std::filesystem::path> state_db_path(std::string_view user);

// The sync root used when the settings name none.
std::filesystem::path default_root();

// The web view's data folder of a profile; none without a profile (the web view's own default).
std::optional<std::filesystem::path> webview_data_folder();

// Creates `folder` and its missing ancestors, each with mode 0700 (they hold the account's
// name, its key file and the mirror of its tree); folders that exist are left as they are.
// Fails with the system's text ("Not a directory" when a file stands in the way).
[[nodiscard]] Result<void> create_private_folder(const std::filesystem::path& folder);

}  // namespace velto::app
