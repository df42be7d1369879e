#include "drive-core/crypto/random.h"

#include <sodium.h>

#include "sodium_init.h"

namespace velto::crypto {

// libsodium reads the kernel's getrandom(); should that ever fail it aborts the program itself,
// which is the stop a failing random source calls for.
void fill_random(std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  randombytes_buf(out.data(), out.size());
}

SecretKey random_key() {
  SecretKey key;
  fill_random(key.mutable_bytes());
  return key;
}

}  // namespace velto::crypto
