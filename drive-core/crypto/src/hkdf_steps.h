// The two HKDF-SHA256 steps, apart, for callers that expand one extract several times.
#pragma once

#include "drive-core/base/bytes.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto::detail {

// The pseudorandom key of `ikm` under an empty salt.
SecretKey hkdf_extract(ByteView ikm);

// The first 32-byte output block of `prk` with `info`.
SecretKey hkdf_expand(const SecretKey& prk, ByteView info);

}  // namespace velto::crypto::detail
