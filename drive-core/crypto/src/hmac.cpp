#include "drive-core/crypto/hmac.h"

#include <sodium.h>

#include "sodium_init.h"

namespace velto::crypto {

Sha256Digest hmac_sha256(ByteView key, ByteView data) {
  detail::ensure_sodium();
  crypto_auth_hmacsha256_state state;
  // libsodium declares the key pointer non-null even for an empty key.
  const std::uint8_t no_key = 0;
  crypto_auth_hmacsha256_init(&state, key.empty() ? &no_key : key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  Sha256Digest mac;
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return mac;
}

}  // namespace velto::crypto
