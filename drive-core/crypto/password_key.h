// The password key: Argon2id (libargon2) of the account's password under the parameters the
// service announces.
#pragma once

#include <cstdint>
#include <string>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

// The key-derivation parameters of the pre-login record.
struct KdfParams {
  std::string alg;      // must be "argon2id"
  std::uint32_t v = 0;  // Argon2 version, must be 19
  std::uint32_t m = 0;  // memory cost in KiB
  std::uint32_t t = 0;  // number of passes
  std::uint32_t p = 0;  // lanes, must be 1

  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// The parameters come from the service, so a hostile or broken answer must not be able to
// exhaust the computer's memory or hold a thread for hours. These bounds are far above any
// setting in real use (libsodium's "sensitive" profile is 1 GiB with 4 passes); beyond them the
// derivation fails with Argon2's own "too large" description.
inline constexpr std::uint32_t kMaxArgon2MemoryKib = 1u << 20;  // 1 GiB
inline constexpr std::uint32_t kMaxArgon2Passes = 32;

// Runs Argon2id v19, one lane, no secret and no associated data, giving 32 bytes.
// Fails with "Paramètres Argon2 non pris en charge" unless alg is exactly "argon2id", v is 19 and
// p is 1; with "Argon2 : {description}" for a memory cost below 8 KiB or above the bound, 0 passes
// or more than the bound, a salt shorter than 8 bytes, or any failure of the run itself.
// Blocks for as long as the derivation takes: callers put it on a worker thread.
[[nodiscard]] Result<SecretKey> derive_password_key(ByteView password, ByteView salt,
                                                    const KdfParams& params);

}  // namespace velto::crypto
