// The account's key bundle, kept so the program signs in again without the password: in the
// credential store (the desktop's Secret Service), under the service `app_folder_name()` and
// the account the user name, as the 194 lower-case hexadecimal characters of its 97-byte form.
// A key file "{user}.key" beside the settings file is still read when the store has no usable
// entry, and deleted once the bundle is stored; the program never writes it.
//
// Every call blocks on the store (D-Bus, maybe an unlock prompt shown to the user): call them
// from a task, never from the main loop. No lock of their own. Every buffer that held the
// bundle or its text is wiped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/key_bundle.h"
#include "platform/credentials/credential_store.h"

namespace velto::app {

// Appends two lower-case hexadecimal digits per byte to `out`.
void hex_encode(ByteView bytes, std::string& out);
// The hexadecimal text of `bytes` ("" for none).
std::string hex_encode(ByteView bytes);

// The bytes of a hexadecimal text, two digits per byte in either case; none for an odd number
// of characters or any character that is not a hexadecimal digit.
std::optional<Bytes> hex_decode(std::string_view text);

// The entry of `user`'s bundle: service `app_folder_name()`, account `user`.
credentials::CredentialKey key_bundle_entry(std::string_view user);

// The stored bundle, or none; never fails. The entry's text when the store has one (an entry
// whose secret is not UTF-8 counts as none); only when it has none or cannot be asked (no bus,
// no service, a locked keyring), the key file's text, read as UTF-8. The text, trimmed of
// white space at both ends, must be the hexadecimal form of a valid 97-byte bundle. An entry
// that exists but holds anything else gives none, and the key file is not read then.
std::optional<crypto::KeyBundle> load_key_bundle(credentials::CredentialStore& store,
                                                 std::string_view user);

// Writes `bundle` into `user`'s entry, creating or replacing it; then deletes the key file,
// ignoring any failure. Fails with the store's error (the key file stays): a user name over
// 513 bytes, "Couldn't access platform secure storage: …" (no bus, no Secret Service), "No
// matching entry found in secure storage" (no default collection), "Platform secure storage
// failure: …" (locked, prompt dismissed, refused).
[[nodiscard]] Result<void> store_key_bundle(credentials::CredentialStore& store,
                                            std::string_view user, const crypto::KeyBundle& bundle);

// Removes `user`'s entry, then deletes the key file whatever the store answered. Returns the
// store's failure (a missing entry is success), so that sign-out can say that the account's
// secrets are still in the keyring.
[[nodiscard]] Result<void> delete_key_bundle(credentials::CredentialStore& store,
                                             std::string_view user);

}  // namespace velto::app
