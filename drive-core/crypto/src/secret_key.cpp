/*
 * Holds a fixed-size key that is wiped on destruction, with a length-checked way to build one from
 * loose bytes.
 */
#include "drive-core/crypto/secret_key.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

namespace velto::crypto {

SecretKey::SecretKey(std::span<const std::uint8_t, kKeySize> bytes) {
  std::copy(bytes.begin(), bytes.end(), bytes_.begin());
}

// sodium_memzero is used because a compiler may drop a plain memset on memory about to die.
SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

Result<SecretKey> SecretKey::from_bytes(ByteView bytes) {
  if (bytes.size() != kKeySize) return std::unexpected(key_length_error(bytes.size()));
  return SecretKey(bytes.first<kKeySize>());
}

bool operator==(const SecretKey& a, const SecretKey& b) {
  // Compares in constant time, so the duration does not reveal where two keys first differ.
  return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), kKeySize) == 0;
}

Error key_length_error(std::size_t length) {
  return Error(fmt::format("Clé de {} octets au lieu de 32", length));
}

void wipe_bytes(std::span<std::uint8_t> bytes) { sodium_memzero(bytes.data(), bytes.size()); }

}  // namespace velto::crypto
