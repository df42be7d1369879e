/*
 * Derives a folder's name encryption and digest keys by expanding a single HKDF extract under two
 * labels, one for each key.
 */
#include "drive-core/crypto/name_keys.h"

#include "drive-core/crypto/domain_labels.h"
#include "hkdf_steps.h"

namespace velto::crypto {

NameKeys derive_name_keys(const SecretKey& folder_key) {
  const SecretKey prk = detail::hkdf_extract(folder_key.bytes());
  return NameKeys{
      .enc_key = detail::hkdf_expand(prk, as_bytes(kNameEncryptionLabel)),
      .hmac_key = detail::hkdf_expand(prk, as_bytes(kNameDigestLabel)),
  };
}

}  // namespace velto::crypto
