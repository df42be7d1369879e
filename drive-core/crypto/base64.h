// The two base64 forms of the system. Every byte field of the service's JSON uses the standard
// padded form; only the web hand-off uses the URL-safe unpadded one.
#pragma once

#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"

namespace velto::crypto {

// Standard alphabet, "=" padding to a multiple of four characters.
std::string b64_encode(ByteView bytes);

// Accepts only what b64_encode writes: a length that is a multiple of four, exactly the
// encoder's padding, zero spare bits in the last symbol, and no other character (white space
// included). Anything else fails with a description of the fault.
[[nodiscard]] Result<Bytes> b64_decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
std::string b64url_encode(ByteView bytes);

}  // namespace velto::crypto
