// Item names as the service stores them: an envelope of the name's UTF-8 bytes under the parent
// folder's enc_key, with the item's own id as the whole associated data, so that a sealed name
// cannot be moved onto another item.
#pragma once

#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/secret_key.h"

namespace velto::crypto {

// `name` is UTF-8 text. 40 bytes longer than the name.
Bytes encrypt_name(const SecretKey& enc_key, std::string_view item_id, std::string_view name);

// The errors of aead_open, or the UTF-8 decoder's description of the first invalid sequence
// when the plaintext is not UTF-8. The name comes back exactly as it was sealed.
[[nodiscard]] Result<std::string> decrypt_name(const SecretKey& enc_key, std::string_view item_id,
                                               ByteView sealed_name);

}  // namespace velto::crypto
