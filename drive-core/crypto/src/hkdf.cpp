#include "drive-core/crypto/hkdf.h"

#include <sodium.h>

#include "drive-core/base/fatal.h"
#include "drive-core/crypto/hmac.h"
#include "hkdf_steps.h"
#include "sodium_init.h"

namespace velto::crypto::detail {

// HKDF-Extract with an empty salt (HMAC pads it to the same 64 zero bytes as a salt of 32 zero
// bytes, which RFC 5869 prescribes when no salt is given).
SecretKey hkdf_extract(ByteView ikm) {
  Sha256Digest prk = hmac_sha256({}, ikm);
  SecretKey key(prk);
  wipe_bytes(prk);
  return key;
}

// HKDF-Expand to 32 bytes: the first block alone, T(1) = HMAC(PRK, info | 0x01). One block is
// always within the limit of 255 blocks, so the stop below cannot be reached.
SecretKey hkdf_expand(const SecretKey& prk, ByteView info) {
  ensure_sodium();
  constexpr std::uint8_t kFirstBlock = 1;
  crypto_auth_hmacsha256_state state;
  SecretKey okm;
  int rc = crypto_auth_hmacsha256_init(&state, prk.data(), kKeySize);
  rc |= crypto_auth_hmacsha256_update(&state, info.data(), info.size());
  rc |= crypto_auth_hmacsha256_update(&state, &kFirstBlock, 1);
  rc |= crypto_auth_hmacsha256_final(&state, okm.mutable_bytes().data());
  sodium_memzero(&state, sizeof state);
  check_invariant(rc == 0, "32 octets ≤ 255 × 32");
  return okm;
}

}  // namespace velto::crypto::detail

namespace velto::crypto {

SecretKey hkdf_key(ByteView ikm, ByteView info) {
  return detail::hkdf_expand(detail::hkdf_extract(ikm), info);
}

}  // namespace velto::crypto
