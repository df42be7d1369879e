// The seam to the system's store of secrets: one text secret per service and account.
//
// The program keeps the account's key bundle there, one entry per application folder (the
// service) and user name (the account). The real store is the desktop's Secret Service
// (secret_service_store.h); tests use the in-memory store of testing/memory_credential_store.h
// to make failures easy.
//
// Every operation may block on the store (a D-Bus round trip, an unlock prompt shown to the
// user): call them from a worker thread, never from the thread of the main loop. The store
// itself takes no lock; an implementation says whether it may be called from several threads
// at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto::credentials {

// What one entry is filed under.
struct CredentialKey {
  std::string service;  // the application folder name, "Velto-Drive" or "Velto-Drive-work"
  std::string account;  // the user name
};

// The longest account, in UTF-8 bytes, that `write` accepts.
inline constexpr std::size_t kMaxAccountBytes = 513;

// The failures of a store, with the texts the user sees as the error's chain text.
// The store cannot be reached: no session bus, or no Secret Service on it.
[[nodiscard]] Error unreachable_store_error(std::string_view cause);
// The store has no collection to put the entry in.
[[nodiscard]] Error no_collection_error();
// Anything else: a locked store, a dismissed prompt, a refusal.
[[nodiscard]] Error store_failure_error(std::string_view cause);

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry's secret. None when there is no entry, or when its secret is not valid UTF-8
  // text. Fails with one of the errors above when the store cannot be asked.
  [[nodiscard]] Result<std::optional<std::string>> read(const CredentialKey& key) {
    return do_read(key);
  }

  // Creates the entry or replaces its secret; its label is "{account}.{service}". An account
  // longer than kMaxAccountBytes fails first, before the store is reached, with "Attribute
  // '{account}' is longer than platform limit of 513 chars".
  [[nodiscard]] Result<void> write(const CredentialKey& key, std::string_view secret);

  // Removes the entry. A missing entry is success.
  [[nodiscard]] Result<void> remove(const CredentialKey& key) { return do_remove(key); }

  // "{account}.{service}", as in "demo.Velto-Drive".
  [[nodiscard]] static std::string label_of(const CredentialKey& key);

 private:
  virtual Result<std::optional<std::string>> do_read(const CredentialKey& key) = 0;
  virtual Result<void> do_write(const CredentialKey& key, std::string_view secret) = 0;
  virtual Result<void> do_remove(const CredentialKey& key) = 0;
};

}  // namespace velto::credentials
