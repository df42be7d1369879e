/*
 * Works out where settings, keys, state and web data live, and creates private folders. Settings
 * and data go under an XDG base folder, else its usual spot under the home folder, else the
 * temporary folder, in a folder whose name carries the profile when one is accepted. Environment
 * variables are read on each call, so changing them in a running program moves the paths. User
 * names become file names only after a check.
 */
#include "app/folders.h"

#include <fmt/format.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "system_error.h"

namespace velto::app {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kProductName = "Velto-Drive";

std::optional<fs::path> absolute_variable(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  // A relative value is ignored like an unset one, since its meaning would change with the working
  // directory.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> password_database_home() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer was too small: from 16384 it doubles up to 1048576 bytes, where one
  // last call is made before giving up.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr) return std::nullopt;
  // pw_dir points into `buffer`, so it is copied before the buffer goes.
  fs::path home(found->pw_dir);
  if (!home.is_absolute()) return std::nullopt;
  return home;
}

std::optional<fs::path> usable_home() {
  if (auto home = absolute_variable("HOME")) return home;
  return password_database_home();
}

fs::path temporary_folder() {
  std::error_code error;
  fs::path folder = fs::temp_directory_path(error);
  return error ? fs::path("/tmp") : folder;
}

// The XDG base folder `variable`, else `under_home` in the home folder.
fs::path base_folder(const char* variable, const fs::path& under_home) {
  if (auto base = absolute_variable(variable)) return *base;
  if (auto home = usable_home()) return *home / under_home;
  // `under_home` is dropped here: without any home, the settings path starts directly in the
  // temporary folder.
  return temporary_folder();
}

Result<std::string> user_file_name(std::string_view user, std::string_view extension) {
  // The name must stay one path component: "alice" gives "alice.key", while "../alice" would leave
  // the folder.
  const bool unusable = user.empty() || user == "." || user == ".." ||
                        user.find('/') != std::string_view::npos ||
                        user.find('\0') != std::string_view::npos;
  if (unusable) {
    return fail(fmt::format("Nom d'utilisateur inutilisable comme nom de fichier : « {} »", user));
  }
  return fmt::format("{}{}", user, extension);
}

}  // namespace

namespace {

// The value of DRIVEVELTO_PROFILE; none when it is unset or empty.
std::optional<std::string_view> profile_variable() {
  const char* value = ::getenv("DRIVEVELTO_PROFILE");
  if (value == nullptr || *value == '\0') return std::nullopt;
  // The view points into the environment, so the callers copy the text before returning it.
  return std::string_view(value);
}

bool names_a_profile(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::optional<std::string> profile_name() {
  std::optional<std::string_view> text = profile_variable();
  if (!text || !names_a_profile(*text)) return std::nullopt;
  return std::string(*text);
}

// The counterpart of profile_name: "my work" is given back here and none there, and
// app_folder_name then uses the plain name.
std::optional<std::string> refused_profile() {
  std::optional<std::string_view> text = profile_variable();
  if (!text || names_a_profile(*text)) return std::nullopt;
  return std::string(*text);
}

std::string app_folder_name() {
  if (auto profile = profile_name()) return fmt::format("{}-{}", kProductName, *profile);
  return std::string(kProductName);
}

fs::path home_folder() {
  if (auto home = usable_home()) return *home;
  return temporary_folder();
}

fs::path config_home() { return base_folder("XDG_CONFIG_HOME", ".config"); }

fs::path data_home() { return base_folder("XDG_DATA_HOME", fs::path(".local") / "share"); }

fs::path config_path() { return config_home() / app_folder_name() / "config.json"; }

Result<fs::path> key_file_path(std::string_view user) {
  auto name = VELTO_TRY(user_file_name(user, ".key"));
  // Swaps "config.json" for the key's name, so keys sit beside the settings and follow the
  // profile.
  return config_path().replace_filename(name);
}

Result<fs::path> state_db_path(std::string_view user) {
  auto name = VELTO_TRY(user_file_name(user, ".db"));
  return data_home() / app_folder_name() / name;
}

fs::path default_root() { return home_folder() / kProductName; }

std::optional<fs::path> webview_data_folder() {
  if (!profile_name()) return std::nullopt;
  return data_home() / app_folder_name() / "webview";
}

Result<void> create_private_folder(const fs::path& folder) {
  // The missing folders, the deepest first.
  std::vector<fs::path> missing;
  // Climbs until a folder exists: for /a/b/c with only /a there, `missing` holds /a/b/c then /a/b,
  // and the loop below makes them in reverse. stat follows links, so a link to a folder counts as
  // one. Existing folders keep their mode.
  for (fs::path at = folder;; at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return fail(system_error(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return fail(system_error());
    missing.push_back(at);
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno != EEXIST) return fail(system_error());
      // EEXIST may also come from a file or a link leading nowhere, so what is there has to prove
      // to be a folder.
      struct stat info {};
      if (::stat(it->c_str(), &info) != 0) return fail(system_error());
      if (!S_ISDIR(info.st_mode)) return fail(system_error(ENOTDIR));
      continue;  // made by someone else meanwhile: left as it is
    }
    // Exactly 0700, whatever the process's umask.
    if (::chmod(it->c_str(), 0700) != 0) return fail(system_error());
  }
  return {};
}

}  // namespace velto::app
