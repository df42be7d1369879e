// The account's key bundle: the three secrets the password unlocks, their 97-byte form
//   version 1 (1) | sign_seed (32) | opaque_secret (32) | root_key (32)
// kept in the credential store and carried by the web hand-off, and its sealed form on the
// service (an envelope of the 97 bytes under the password key, AAD = the bundle label).
#pragma once

#include <string>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/password_key.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

inline constexpr std::size_t kBundleSize = 97;

// Its 96 secret bytes are wiped when it is destroyed.
struct KeyBundle {
  SecretKey sign_seed;      // seed of the account's Ed25519 signing key
  SecretKey opaque_secret;  // read by nothing here; only carried in the 97-byte form
  SecretKey root_key;       // unwraps the root folder's key
};

// Opens the sealed bundle: the errors of aead_open (a wrong password ends in the decryption
// error), or "Bundle invalide" when the plaintext is not 97 bytes starting with 1.
[[nodiscard]] Result<KeyBundle> open_bundle(const SecretKey& password_key, ByteView sealed_bundle);

// The 97-byte form. It holds the secrets in the clear: the caller wipes it when done.
Bytes bundle_to_bytes(const KeyBundle& bundle);

// Reads the 97-byte form: "Bundle invalide" for any other length or a first byte other than 1.
[[nodiscard]] Result<KeyBundle> bundle_from_bytes(ByteView bytes);

// The whole unlock of a password sign-in: derive_password_key, then open_bundle, returning the
// first error. Takes its inputs by value and wipes the password and the key it derives before
// returning. Blocks for the length of the derivation; run it on a worker thread.
[[nodiscard]] Result<KeyBundle> unlock_bundle_task(std::string password, Bytes salt,
                                                   KdfParams params, Bytes sealed_bundle);

}  // namespace velto::crypto
