// The one type that holds a 32-byte key of the system: password key, root key, folder and file
// keys, name keys, the hand-off key, the signing seed. Every copy wipes its bytes when it is
// destroyed, so composite secrets made of SecretKey members (KeyBundle, NameKeys, SigningKey)
// wipe themselves too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"

namespace velto::crypto {

inline constexpr std::size_t kKeySize = 32;

class SecretKey {
 public:
  // An all-zero key, to be filled through `mutable_bytes()`.
  SecretKey() = default;
  explicit SecretKey(std::span<const std::uint8_t, kKeySize> bytes);

  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;
  ~SecretKey();

  // A copy of `bytes`, which must be exactly 32 bytes long; otherwise `key_length_error`.
  [[nodiscard]] static Result<SecretKey> from_bytes(ByteView bytes);

  std::span<const std::uint8_t, kKeySize> bytes() const { return bytes_; }
  std::span<std::uint8_t, kKeySize> mutable_bytes() { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }

  // Constant-time comparison.
  friend bool operator==(const SecretKey& a, const SecretKey& b);

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

// "Clé de {} octets au lieu de 32", the length in decimal.
Error key_length_error(std::size_t length);

// Wipes a buffer that held secrets, in a way the compiler cannot leave out.
void wipe_bytes(std::span<std::uint8_t> bytes);

}  // namespace velto::crypto
