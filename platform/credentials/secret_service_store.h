// The credential store on the desktop's Secret Service (gnome-keyring, KeePassXC, ...), through
// libsecret on the session bus.
//
// Entries use the schema "fr.drivevelto.client.KeyBundle" with the attributes `service` and
// `username`, live in the default collection and hold their secret as text/plain. Any other
// program of the user can read them (`secret-tool lookup service Velto-Drive username demo`),
// as the Secret Service allows for every entry of an unlocked collection.
//
// Each call opens its own connection to the service, so a service started, stopped or
// restarted while the program runs is found as it is at the time of the call. Calls block until
// the service answers and may wait for the user to answer an unlock prompt; they may be made
// from several threads at once.
#pragma once

#include "platform/credentials/credential_store.h"

namespace velto::credentials {

// The schema name that files the entries.
inline constexpr const char* kSecretSchemaName = "fr.drivevelto.client.KeyBundle";

class SecretServiceStore final : public CredentialStore {
 private:
  Result<std::optional<std::string>> do_read(const CredentialKey& key) override;
  Result<void> do_write(const CredentialKey& key, std::string_view secret) override;
  Result<void> do_remove(const CredentialKey& key) override;
};

}  // namespace velto::credentials
