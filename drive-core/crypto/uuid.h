// UUID texts: the version-4 identifiers the system makes, and the parsing of an id into its
// 16 bytes for the chunk container's associated data.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto::crypto {

using UuidBytes = std::array<std::uint8_t, 16>;

// A new random version-4 UUID: 36 characters, lowercase, hyphenated 8-4-4-4-12.
std::string new_uuid_string();

// The 16 bytes of a UUID in the order their digits appear. Accepts the hyphenated form, the
// 32 digits without hyphens, the hyphenated form in braces and the hyphenated form behind
// "urn:uuid:", with digits in either case. Otherwise fails with "UUID invalide : {text}", the
// text quoted as `utf8::excerpt` gives it: valid UTF-8, its first 48 scalar values at most.
[[nodiscard]] Result<UuidBytes> parse_uuid(std::string_view text);

}  // namespace velto::crypto
