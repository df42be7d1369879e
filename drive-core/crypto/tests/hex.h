// Hex texts for the test vectors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto::testing {

inline Bytes from_hex(std::string_view hex) {
  auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(digit(hex[i]) << 4 | digit(hex[i + 1])));
  }
  return out;
}

inline std::string to_hex(ByteView bytes) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

inline SecretKey key_of(std::string_view hex) {
  return SecretKey::from_bytes(from_hex(hex)).value();
}

// A key whose 32 bytes are all `fill`.
inline SecretKey filled_key(std::uint8_t fill) {
  SecretKey key;
  for (auto& b : key.mutable_bytes()) b = fill;
  return key;
}

}  // namespace velto::crypto::testing
