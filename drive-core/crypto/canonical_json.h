// The canonical JSON text, the exact bytes that are signed: no white space, object members
// sorted by the UTF-8 bytes of their names, integers in plain decimal, strings with the minimal
// escapes (quote, backslash, \b \t \n \f \r, \u00XX for the other control characters) and every
// other character, the slash, DEL and non-ASCII included, as raw UTF-8.
#pragma once

#include <string>
#include <string_view>

#include "drive-core/base/json.h"

namespace velto::crypto {

std::string canonical_json(const json::Value& value);

// One object member: the name as a canonical string, ":", the canonical text of the value.
std::string canonical_member(std::string_view key, const json::Value& value);

// Appends `text` as a canonical JSON string, quotes included.
void append_canonical_string(std::string& out, std::string_view text);

}  // namespace velto::crypto
