// The settings file, config.json: the four settings that outlive the process (the signed-in
// user name, the sync root, the user's own exclusion patterns, a stored pause), their record
// `Config`, and how the file is written and read.
//
// Written whole, as one object with the four keys in this order, absent members as null,
// indented by two spaces, without a final line break:
//   {
//     "username": "demo",
//     "root": "/home/demo/Velto-Drive",
//     "exclusions": [
//       "*.tmp"
//     ],
//     "pause": {
//       "kind": "until",
//       "until": 1700000000
//     }
//   }
// Read tolerantly: the keys in any order, other keys skipped, even repeated; or an array of two
// to four values in the keys' order. Refused as a whole (the file then reads as empty
// settings): anything that is not such an object or array, a repeat of one of the four keys or
// of the pause's `kind` or `until`, a value of the wrong type, a pause that is neither
// {"kind":"manual"} (`until` absent or null) nor {"kind":"until","until":N} with N a whole
// number from 0 to 2^64 - 1, nesting beyond 127 levels, a byte-order mark, or anything but
// white space after the value.
//
// Blocking file operations on the calling thread; no lock of their own. The application holds
// its `settings_file` lock across a save (app_state.h), so two saves never interleave.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"
#include "drive-core/base/json.h"
#include "drive-fs/sync_control.h"

namespace velto::app {

struct Config {
  std::optional<std::string> username;                 // none: nobody is signed in
  std::optional<std::filesystem::path> root;           // none: `default_root` (folders.h)
  std::optional<std::vector<std::string>> exclusions;  // none: the default patterns; [] is a list
  std::optional<sync::Pause> pause;                    // none: not paused

  friend bool operator==(const Config&, const Config&) = default;
};

// The file's text. A root that is not valid UTF-8 fails with "path contains invalid UTF-8
// characters"; other texts that are not valid UTF-8 are written with U+FFFD in place of each
// invalid sequence. Never throws.
[[nodiscard]] Result<std::string> serialize_config(const Config& config);

// The settings from the file's bytes, under the reading rules above; the error describes the
// first fault.
[[nodiscard]] Result<Config> deserialize_config(std::string_view bytes);
// The value of `pause`: null gives none, anything else is read by `deserialize_pause`.
[[nodiscard]] Result<std::optional<sync::Pause>> deserialize_optional_pause(
    const json::Value& value);
// One pause object. (Repeated `kind` or `until` members are refused while the file is parsed.)
[[nodiscard]] Result<sync::Pause> deserialize_pause(const json::Value& value);

// The settings of `config_path()`. A missing file gives empty settings silently. A file that
// cannot be read or is refused also gives empty settings, but it is first copied to
// "config.json.illisible" beside it and "avertissement : réglages illisibles ({cause}), copie
// gardée dans {copy}" is written to standard error: the next save would otherwise destroy a
// hand edit. Never fails.
Config load_config();

// Writes `config` to `config_path()`: creates the settings folder (0700) with its missing
// ancestors, writes a temporary file (0600) in it, syncs it and renames it over config.json,
// so a crash leaves the old file or the new one, never a part. A config.json that is a symbolic
// link stays one: the file it points to is replaced the same way. Fails with the system's text
// ("Not a directory", …) and leaves the old file as it was. Once the new file is in place the
// save has happened: a failure to sync the folder after the rename comes back in `unsynced`,
// for the caller to log, not as the save's failure.
struct ConfigSaved {
  std::optional<Error> unsynced;
};
[[nodiscard]] Result<ConfigSaved> save_config(const Config& config);

}  // namespace velto::app
