#include "platform/desktop/autostart.h"

#include <errno.h>
#include <fmt/format.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "platform/desktop/install_layout.h"

namespace velto::desktop {
namespace {

constexpr const char* kGroup = G_KEY_FILE_DESKTOP_GROUP;
constexpr std::string_view kEntryFileName = "fr.drivevelto.client.desktop";
constexpr std::string_view kEntryStem = "fr.drivevelto.client";

using KeyFilePtr = std::unique_ptr<GKeyFile, decltype(&g_key_file_unref)>;

Error error_of(GError* error, std::string context) {
  std::string message = error != nullptr ? error->message : "erreur inconnue";
  if (error != nullptr) g_error_free(error);
  return Error(std::move(message)).context(std::move(context));
}

// One argument of an Exec line. Arguments holding a reserved character are quoted, and
// within quotes '"', '`', '$' and '\' are escaped; '%' is doubled everywhere, as field codes
// start with it. The key file's own escaping of '\' comes on top, when the line is written.
std::string exec_argument(std::string_view argument) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  const bool quoted =
      argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  if (quoted) out += '"';
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quoted && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

}  // namespace

std::filesystem::path user_config_folder() {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return config;
  const char* home = getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* user = getpwuid(getuid());
    home = user != nullptr ? user->pw_dir : "/";
  }
  return std::filesystem::path(home) / ".config";
}

Autostart Autostart::for_this_program(std::vector<std::string> arguments,
                                      std::optional<std::string> profile) {
  const std::string file_name =
      profile ? fmt::format("{}-{}.desktop", kEntryStem, *profile) : std::string(kEntryFileName);
  return Autostart(user_config_folder() / "autostart" / file_name, stable_program_path(),
                   std::move(arguments), std::move(profile));
}

Result<bool> Autostart::is_enabled() const {
  KeyFilePtr file(g_key_file_new(), &g_key_file_unref);
  GError* error = nullptr;
  if (!g_key_file_load_from_file(file.get(), entry_file_.c_str(), G_KEY_FILE_NONE, &error)) {
    if (g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_error_free(error);
      return false;
    }
    // A file that exists but is not a key file still exists; only its Hidden key is unknown.
    if (error->domain == G_KEY_FILE_ERROR) {
      g_error_free(error);
      return true;
    }
    return fail(error_of(error, fmt::format("Lecture de {} impossible", entry_file_.string())));
  }
  // A missing or malformed Hidden key is not true.
  const bool hidden =
      g_key_file_get_boolean(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_HIDDEN, nullptr);
  return !hidden;
}

Result<void> Autostart::enable() const {
  std::string exec = exec_argument(program_.string());
  // GIO checks that an entry's program exists before it turns "%%" back into "%", and so
  // refuses a program path holding "%". env, which it finds, is handed the path instead and
  // gets it with the "%" restored.
  if (profile_) {
    exec = fmt::format("/usr/bin/env DRIVEVELTO_PROFILE={} {}", exec_argument(*profile_), exec);
  } else if (program_.string().find('%') != std::string::npos) {
    exec = "/usr/bin/env " + exec;
  }
  for (const std::string& argument : arguments_) exec += " " + exec_argument(argument);

  KeyFilePtr file(g_key_file_new(), &g_key_file_unref);
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TYPE,
                        G_KEY_FILE_DESKTOP_TYPE_APPLICATION);
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_NAME, "Velto-Drive");
  g_key_file_set_string(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_EXEC, exec.c_str());
  g_key_file_set_boolean(file.get(), kGroup, G_KEY_FILE_DESKTOP_KEY_TERMINAL, FALSE);
  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(file.get(), &length, nullptr),
                                                 &g_free);

  const std::string context = fmt::format("Écriture de {} impossible", entry_file_.string());
  if (g_mkdir_with_parents(entry_file_.parent_path().c_str(), 0700) != 0) {
    return fail(Error(g_strerror(errno)).context(context));
  }
  GError* error = nullptr;
  // Written to a temporary file that then replaces the entry.
  if (!g_file_set_contents_full(entry_file_.c_str(), data.get(), static_cast<gssize>(length),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0644, &error)) {
    return fail(error_of(error, context));
  }
  return {};
}

Result<void> Autostart::disable() const {
  if (g_unlink(entry_file_.c_str()) != 0 && errno != ENOENT) {
    return fail(Error(g_strerror(errno))
                    .context(fmt::format("Suppression de {} impossible", entry_file_.string())));
  }
  return {};
}

}  // namespace velto::desktop
