// The two name keys of a folder, derived from its key: one seals the names of the folder's
// children, the other keys their digests.
#pragma once

#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

// Its 64 bytes are wiped when it is destroyed. Derive it when needed and drop it after use.
struct NameKeys {
  SecretKey enc_key;
  SecretKey hmac_key;
};

// One HKDF-SHA256 extract (no salt) over the folder key, expanded with the name-encryption label
// for enc_key and with the name-digest label for hmac_key. Deterministic.
NameKeys derive_name_keys(const SecretKey& folder_key);

}  // namespace velto::crypto
