/*
 * Turns the bundle of three account secrets into bytes and back, and opens a sealed one from a
 * password. Unlocking derives the password key, opens the envelope with it, then parses the
 * plaintext. Buffers holding the password or the opened bundle are wiped along the way.
 */
#include "drive-core/crypto/key_bundle.h"

#include <algorithm>

#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/envelope.h"

namespace velto::crypto {

Result<KeyBundle> open_bundle(const SecretKey& password_key, ByteView sealed_bundle) {
  Bytes plaintext = VELTO_TRY(aead_open(password_key, as_bytes(kBundleLabel), sealed_bundle));
  auto bundle = bundle_from_bytes(plaintext);
  wipe_bytes(plaintext);
  return bundle;
}

// Layout: a leading byte of 1, then the three 32-byte keys at offsets 1, 33 and 65, 97 bytes in
// all. bundle_from_bytes reads the same offsets, so the order of the list is part of the format.
Bytes bundle_to_bytes(const KeyBundle& bundle) {
  Bytes bytes;
  bytes.reserve(kBundleSize);
  bytes.push_back(1);
  for (const SecretKey* key : {&bundle.sign_seed, &bundle.opaque_secret, &bundle.root_key}) {
    bytes.insert(bytes.end(), key->bytes().begin(), key->bytes().end());
  }
  return bytes;
}

Result<KeyBundle> bundle_from_bytes(ByteView bytes) {
  // The size test comes first because the byte read and the fixed-offset subspans need all the
  // bytes to be there.
  if (bytes.size() != kBundleSize || bytes[0] != 1) return fail("Bundle invalide");
  return KeyBundle{
      .sign_seed = SecretKey(bytes.subspan<1, kKeySize>()),
      .opaque_secret = SecretKey(bytes.subspan<1 + kKeySize, kKeySize>()),
      .root_key = SecretKey(bytes.subspan<1 + 2 * kKeySize, kKeySize>()),
  };
}

Result<KeyBundle> unlock_bundle_task(std::string password, Bytes salt, KdfParams params,
                                     Bytes sealed_bundle) {
  auto key = derive_password_key(as_bytes(password), salt, params);
  // Wiped before the result is examined, so a failed derivation clears the password too.
  wipe_bytes({reinterpret_cast<std::uint8_t*>(password.data()), password.size()});
  if (!key) return std::unexpected(std::move(key).error());
  return open_bundle(*key, sealed_bundle);
}

}  // namespace velto::crypto
