// HMAC-SHA256 (RFC 2104, through libsodium): keys of any length, longer than 64 bytes hashed
// first.
#pragma once

#include <array>
#include <cstdint>

#include "drive-core/base/bytes.h"

namespace velto::crypto {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest hmac_sha256(ByteView key, ByteView data);

}  // namespace velto::crypto
