// The XChaCha20-Poly1305 core shared by the sealed envelope and the chunk container, working in
// caller-provided buffers. Both keep a working copy of the key and wipe it before returning.
#pragma once

#include <cstdint>
#include <span>

#include "drive-core/base/bytes.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto::detail {

// Writes nonce | ciphertext | tag into `out`, which is plaintext.size() + 40 bytes. `plaintext`
// may be exactly out[24, 24 + n) (in place). False only when the cipher refuses the length.
bool seal_into(const SecretKey& key, ByteView plaintext, ByteView aad, const Nonce& nonce,
               std::span<std::uint8_t> out);

// Opens `envelope` (at least 40 bytes) into `out`, which is envelope.size() - 40 bytes and may
// be exactly envelope[24, size - 16) (in place). False when the tag does not match; `out` is
// then zeroed, so nothing unverified is ever handed out.
bool open_into(const SecretKey& key, ByteView aad, ByteView envelope, std::span<std::uint8_t> out);

}  // namespace velto::crypto::detail
