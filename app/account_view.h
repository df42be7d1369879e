// The account's storage use, plan and branding as the window's settings tab shows them, read
// from the service's answer to GET "/v1/me", and its JSON form in the window's state.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "drive-core/base/json.h"

namespace velto::app {

struct AccountView {
  std::uint64_t used_bytes = 0;            // `usage.used_bytes`, else 0
  std::uint64_t file_count = 0;            // `usage.file_count`, else 0
  std::optional<std::uint64_t> max_bytes;  // `plan.max_bytes`
  std::optional<std::uint64_t> max_files;  // `plan.max_files`
  std::optional<std::string> plan;         // `plan.name`
  std::optional<std::string> brand_name;   // `brand.name`, else `theme.brand.name`
  std::optional<std::string> color;        // `theme.color`: "#" and six hexadecimal digits

  friend bool operator==(const AccountView&, const AccountView&) = default;
};

// The view of an answer read as a general JSON value. A number counts only when it is a
// non-negative whole number written without fraction or exponent; a text only when it is a
// JSON string (used as sent, also when empty); the colour only when it is exactly 7 bytes, "#"
// followed by six of 0-9, A-F, a-f (kept in its case). Anything missing, of another kind or
// inside something that is not an object takes the fallback. Never fails.
AccountView account_from_me(const json::Value& me);

// {"used_bytes":…,"file_count":…,"max_bytes":…,"max_files":…,"plan":…,"brand_name":…,
// "color":…}, compact, every key always written, absent values as null. Never throws (texts
// that are not UTF-8 are written with U+FFFD).
std::string serialize_account_view(const AccountView& view);

}  // namespace velto::app
