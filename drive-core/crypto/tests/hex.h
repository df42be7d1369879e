// Hex texts and fixed inputs for the test vectors.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto::testing {

inline Bytes from_hex(std::string_view hex) {
  Bytes out(hex.size() / 2 + 1);  // one spare byte: libsodium wants a buffer even for no bytes
  std::size_t length = 0;
  const int rc =
      sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, nullptr);
  EXPECT_EQ(rc, 0) << "not a hex text: " << hex;
  out.resize(length);
  return out;
}

inline std::string to_hex(ByteView bytes) {
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();  // the terminating NUL
  return out;
}

inline SecretKey key_of(std::string_view hex) {
  return SecretKey::from_bytes(from_hex(hex)).value();
}

// A key whose 32 bytes are all `fill`.
inline SecretKey filled_key(std::uint8_t fill) {
  SecretKey key;
  std::ranges::fill(key.mutable_bytes(), fill);
  return key;
}

// The nonce 0x40, 0x41, ..., 0x57 of the XChaCha20-Poly1305 test vector.
inline Nonce counting_nonce() {
  Nonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  return nonce;
}

}  // namespace velto::crypto::testing
