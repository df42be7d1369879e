// The operating system's cryptographic random source (through libsodium). Safe to call from any
// thread at once; a source that cannot deliver stops the program.
#pragma once

#include <cstdint>
#include <span>

#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

void fill_random(std::span<std::uint8_t> out);

// A new random 32-byte key.
SecretKey random_key();

}  // namespace velto::crypto
