// Ed25519 (RFC 8032, through libsodium): the account's signing key, derived from the bundle's
// sign_seed, which signs the sign-in proof and every file index.
#pragma once

#include <array>
#include <cstdint>

#include "drive-core/base/bytes.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;

// The key pair of one seed. The seed is a SecretKey, so it is wiped with the signing key.
struct SigningKey {
  SecretKey seed;
  PublicKey public_key{};
};

SigningKey signing_key_from_seed(const SecretKey& seed);

// Deterministic: the same key and message always give the same signature.
Signature sign_message(const SigningKey& key, ByteView message);

// True only for a 32-byte key, a 64-byte signature and a signature of `message` under that
// key. Also false for keys and points of small order and for non-canonical encodings, which
// only forged inputs carry.
bool verify_signature(ByteView public_key, ByteView signature, ByteView message);

}  // namespace velto::crypto
