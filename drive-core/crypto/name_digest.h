// Keyed name digests: two names that differ only in letter case or in Unicode composition get
// the same digest, which lets the service find a name clash without seeing the names.
#pragma once

#include <string>
#include <string_view>

#include "drive-core/crypto/hmac.h"
#include "drive-core/crypto/name_keys.h"

namespace velto::crypto {

// NFC, then the full default Unicode lowercase mapping (ICU, root locale): one character may
// become several (U+0130 gives U+0069 U+0307) and a capital sigma that ends a word becomes the
// final sigma U+03C2. The result is not normalised again. Bytes that are not UTF-8 are passed
// through unchanged.
std::string normalize_name(std::string_view name);

// HMAC-SHA256 under hmac_key of the UTF-8 bytes of normalize_name(name).
Sha256Digest name_hmac(const NameKeys& keys, std::string_view name);

}  // namespace velto::crypto
