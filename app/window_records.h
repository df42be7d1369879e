// The JSON records the window's page reads: the state snapshot `UiState` that `get_state`
// answers, with its `Transfer`, `Pause` and `AccountView` members (account_view.h), and the
// `FolderEntry` objects that `list` answers.
//
// Every key is always written, absent values as null. Numbers: unsigned integers in decimal;
// rates as the shortest decimal that reads back, with a fraction for whole values ("0.0",
// "1536.0"), null when not finite. Strings escaped as JSON requires; text that is not valid
// UTF-8 (a file name, a log line that quotes one) is written with U+FFFD in place of each
// invalid sequence, so no writer here ever throws.
//
// Pure functions; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/account_view.h"
#include "drive-core/base/json.h"
#include "drive-fs/folder_list.h"
#include "drive-fs/sync_control.h"
#include "drive-sync/rule.h"

namespace velto::app {

// The window's state, written with its keys in this order. Gathering it (`get_state`) is the
// window's; see app_state.h for the locks it takes.
struct UiState {
  bool logged_in = false;                         // the session slot holds a session
  std::optional<std::string> username;            // the settings' user name
  std::filesystem::path root;                     // the settings' root, else the default root
  state::Rule default_rule = state::Rule::Cloud;  // the session's stored default rule
  std::string status;                             // the status text
  std::string status_kind;        // "ok", "syncing", "offline", "error", "paused", ""
  std::vector<std::string> logs;  // the newest 200 lines, newest first
  bool supported = true;
  std::string version;                    // the program's version
  std::optional<sync::Pause> paused;      // the pause in force
  std::vector<sync::Transfer> transfers;  // the running transfers, by id
  double up_rate = 0;                     // bytes per second
  double down_rate = 0;
  std::optional<AccountView> account;
  std::vector<std::string> exclusions;          // the patterns in force
  std::vector<std::string> default_exclusions;  // the 32 default patterns
  std::string update;                           // the update check's last message
};

// The snapshot as one compact object: "logged_in", "username", "root", "default_rule",
// "status", "status_kind", "logs", "supported", "version", "paused", "transfers", "up_rate",
// "down_rate", "account", "exclusions", "default_exclusions", "update".
std::string serialize_ui_state(const UiState& state);

// {"id":…,"name":…,"upload":…,"done":…,"total":…}
std::string serialize_transfer(const sync::Transfer& transfer);

// {"kind":"manual"} or {"kind":"until","until":N}. (The settings file nests the same object in
// its indented layout, config_file.h.)
std::string serialize_pause(const sync::Pause& pause);

// One entry as a generic JSON object, whose keys come out in byte order: "availability",
// "effective", "is_folder", "name", "rule" (null without an own rule), "size". A name that is
// not valid UTF-8 is held with U+FFFD, so the value's `dump()` never throws.
json::Value serialize_folder_entry(const sync::FolderEntry& entry);

// The entries, in their order, as one JSON array of `serialize_folder_entry` objects.
json::Value entries_to_json(const std::vector<sync::FolderEntry>& entries);

}  // namespace velto::app
