// The MIME type an upload records for a file, from its name's extension, by a table compiled
// into the program (nothing is read from the machine).
//
// Pure functions; no lock.
#pragma once

#include <string_view>

namespace velto::sync {

inline constexpr std::string_view kDefaultMimeType = "application/octet-stream";

// The extension of `name`: the text after its last ".", which must not be its first character
// (".profile" and "notes" have none; "fin." has the empty one) is lower-cased and looked up; the
// first type the table lists for it is returned. No extension, one that is not valid UTF-8, or
// one the table does not list gives kDefaultMimeType.
std::string_view mime_type_of(std::string_view name);

}  // namespace velto::sync
