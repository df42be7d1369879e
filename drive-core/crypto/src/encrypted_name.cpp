/*
 * Seals and opens item names with the item's id as associated data, so a sealed name opens only
 * under the id it was sealed with.
 */
#include "drive-core/crypto/encrypted_name.h"

#include "drive-core/base/utf8.h"
#include "drive-core/crypto/envelope.h"

namespace velto::crypto {

Bytes encrypt_name(const SecretKey& enc_key, std::string_view item_id, std::string_view name) {
  return seal_random(enc_key, as_bytes(name), as_bytes(item_id));
}

Result<std::string> decrypt_name(const SecretKey& enc_key, std::string_view item_id,
                                 ByteView sealed_name) {
  Bytes plaintext = VELTO_TRY(aead_open(enc_key, as_bytes(item_id), sealed_name));
  std::string name(as_text(plaintext));
  // Decryption yields raw bytes, so they must prove to be UTF-8 before leaving as text.
  if (auto error = utf8::first_error(name)) return fail(std::move(*error));
  return name;
}

}  // namespace velto::crypto
