/*
 * Each direction is one combined-mode libsodium call: sealing puts the nonce in front and lets the
 * cipher write ciphertext and tag behind it, opening reads the nonce back from the envelope's
 * head.
 */
#include "aead.h"

#include <sodium.h>

#include <algorithm>

#include "sodium_init.h"

namespace velto::crypto::detail {

bool seal_into(const SecretKey& key, ByteView plaintext, ByteView aad, const Nonce& nonce,
               std::span<std::uint8_t> out) {
  ensure_sodium();
  const SecretKey working = key;
  // Fills only the first 24 bytes, so a plaintext already waiting at out[24] for in-place sealing
  // is still intact.
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_encrypt(
      out.data() + kNonceSize, &written, plaintext.data(), plaintext.size(), aad.data(), aad.size(),
      nullptr, nonce.data(), working.data());
  return rc == 0;
}

bool open_into(const SecretKey& key, ByteView aad, ByteView envelope, std::span<std::uint8_t> out) {
  ensure_sodium();
  const SecretKey working = key;
  unsigned long long written = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      out.data(), &written, nullptr, envelope.data() + kNonceSize, envelope.size() - kNonceSize,
      aad.data(), aad.size(), envelope.data(), working.data());
  if (rc != 0) sodium_memzero(out.data(), out.size());
  return rc == 0;
}

}  // namespace velto::crypto::detail
