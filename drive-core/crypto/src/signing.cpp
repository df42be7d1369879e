/*
 * Ed25519 signatures over libsodium. A signing key keeps its seed and public key; libsodium's
 * longer secret form is rebuilt from them for each signature and wiped when it goes out of scope.
 * Functions make sure libsodium is initialised before calling into it.
 */
#include "drive-core/crypto/signing.h"

#include <sodium.h>

#include <algorithm>

#include "drive-core/base/fatal.h"
#include "sodium_init.h"

namespace velto::crypto {
namespace {

// libsodium's secret key form: seed | public key. Rebuilt for each use and wiped after it.
class SodiumSecretKey {
 public:
  explicit SodiumSecretKey(const SigningKey& key) {
    std::copy(key.seed.bytes().begin(), key.seed.bytes().end(), bytes_.begin());
    // The public half must belong to the seed, as signing uses it without recomputing it;
    // signing_key_from_seed produces such a pair.
    std::copy(key.public_key.begin(), key.public_key.end(), bytes_.begin() + kKeySize);
  }
  SodiumSecretKey() = default;
  // Copying is disabled so that no second copy of the secret is made by accident.
  SodiumSecretKey(const SodiumSecretKey&) = delete;
  SodiumSecretKey& operator=(const SodiumSecretKey&) = delete;
  ~SodiumSecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() { return bytes_.data(); }

 private:
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> bytes_{};
};

}  // namespace

SigningKey signing_key_from_seed(const SecretKey& seed) {
  detail::ensure_sodium();
  SigningKey key{.seed = seed};
  SodiumSecretKey expanded;
  // Fills the public key in the result and the secret form in `expanded`, which is needed only for
  // this call and is wiped on return.
  const int rc = crypto_sign_seed_keypair(key.public_key.data(), expanded.data(), seed.data());
  check_invariant(rc == 0, "clé de signature");
  return key;
}

Signature sign_message(const SigningKey& key, ByteView message) {
  detail::ensure_sodium();
  SodiumSecretKey expanded(key);
  Signature signature;
  const int rc = crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                                      expanded.data());
  check_invariant(rc == 0, "signature Ed25519");
  return signature;
}

bool verify_signature(ByteView public_key, ByteView signature, ByteView message) {
  // libsodium takes bare pointers and reads 32 and 64 bytes from them, so other lengths must be
  // refused first.
  if (public_key.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
  detail::ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace velto::crypto
