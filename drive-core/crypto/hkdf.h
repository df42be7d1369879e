// HKDF-SHA256 (RFC 5869) without salt, expanded to one 32-byte key. Used for the name keys of a
// folder and for the web hand-off key.
#pragma once

#include "drive-core/base/bytes.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

// Extract over `ikm` with an empty salt, then one 32-byte expansion with `info`.
SecretKey hkdf_key(ByteView ikm, ByteView info);

}  // namespace velto::crypto
