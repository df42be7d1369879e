// The sealed envelope, the one authenticated-encryption format of every sealed value except
// file chunks: XChaCha20-Poly1305 (IETF) under a 32-byte key, laid out as
//   nonce (24) | ciphertext (n) | tag (16)
// so an envelope is 40 bytes longer than its plaintext. The associated data (AAD) binds an
// envelope to its use and place; it is never stored, both sides rebuild it.
//
// Every function works on its own copy of the key and wipes that copy before returning. No
// state is shared: any thread may call any of them at any time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

inline constexpr std::size_t kNonceSize = 24;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kEnvelopeOverhead = kNonceSize + kTagSize;
inline constexpr std::size_t kWrappedKeySize = kEnvelopeOverhead + kKeySize;

using Nonce = std::array<std::uint8_t, kNonceSize>;

// A fresh nonce from the random source.
Nonce random_nonce();

// Seals `plaintext` under `key`, `aad` and the given nonce. A cipher failure (a plaintext beyond
// the cipher's length limit) stops the program with "chiffrement en mémoire".
Bytes aead_seal(const SecretKey& key, ByteView plaintext, ByteView aad, const Nonce& nonce);

// aead_seal under a fresh random nonce.
Bytes seal_random(const SecretKey& key, ByteView plaintext, ByteView aad);

// Opens an envelope: "Données chiffrées trop courtes" below 40 bytes (the cipher is not tried),
// "Déchiffrement impossible (clé ou données incorrectes)" for a wrong key, a wrong AAD or
// altered bytes alike.
[[nodiscard]] Result<Bytes> aead_open(const SecretKey& key, ByteView aad, ByteView envelope);

// Wraps a key under a key-encryption key; the context is the id of the item whose key is
// wrapped. Always 72 bytes.
Bytes wrap_key(const SecretKey& kek, const SecretKey& key, std::string_view context);

// Unwraps a key wrapped by wrap_key with the same context: the errors of aead_open, or
// key_length_error when the envelope does not hold exactly 32 bytes.
[[nodiscard]] Result<SecretKey> unwrap_key(const SecretKey& kek, std::string_view context,
                                           ByteView wrapped);

}  // namespace velto::crypto
