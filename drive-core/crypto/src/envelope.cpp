/*
 * Authenticated encryption into self-contained envelopes, and key wrapping built on it. Sealing
 * draws a fresh nonce unless the caller gives one, and opening returns plaintext only when key,
 * associated data and envelope all match. Wrapped keys take the same path with a label and a
 * context as associated data.
 */
#include "drive-core/crypto/envelope.h"

#include "aead.h"
#include "drive-core/base/fatal.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/random.h"
#include "labeled_aad.h"

namespace velto::crypto {

Nonce random_nonce() {
  Nonce nonce;
  fill_random(nonce);
  return nonce;
}

Bytes aead_seal(const SecretKey& key, ByteView plaintext, ByteView aad, const Nonce& nonce) {
  Bytes envelope(plaintext.size() + kEnvelopeOverhead);
  check_invariant(detail::seal_into(key, plaintext, aad, nonce, envelope),
                  "chiffrement en mémoire");
  return envelope;
}

Bytes seal_random(const SecretKey& key, ByteView plaintext, ByteView aad) {
  return aead_seal(key, plaintext, aad, random_nonce());
}

// The associated data comes before the envelope here but after the plaintext in aead_seal; both
// are byte views, so a swap still compiles.
Result<Bytes> aead_open(const SecretKey& key, ByteView aad, ByteView envelope) {
  // Without this check the unsigned subtraction below would wrap to a huge size.
  if (envelope.size() < kEnvelopeOverhead) return fail("Données chiffrées trop courtes");
  Bytes plaintext(envelope.size() - kEnvelopeOverhead);
  if (!detail::open_into(key, aad, envelope, plaintext)) {
    return fail("Déchiffrement impossible (clé ou données incorrectes)");
  }
  return plaintext;
}

Bytes wrap_key(const SecretKey& kek, const SecretKey& key, std::string_view context) {
  return seal_random(kek, key.bytes(), detail::labeled_aad(kKeyWrapLabel, context));
}

Result<SecretKey> unwrap_key(const SecretKey& kek, std::string_view context, ByteView wrapped) {
  Bytes plaintext = VELTO_TRY(aead_open(kek, detail::labeled_aad(kKeyWrapLabel, context), wrapped));
  auto key = SecretKey::from_bytes(plaintext);
  // from_bytes copies what it accepts, so the plaintext is wiped whether or not its length was
  // right.
  wipe_bytes(plaintext);
  return key;
}

}  // namespace velto::crypto
