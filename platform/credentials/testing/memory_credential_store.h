// A credential store in memory for tests, whose operations can be made to fail.
//
//   MemoryCredentialStore store;
//   store.failures.write = credentials::unreachable_store_error("no bus");
//   EXPECT_FALSE(store_key_bundle(store, ...));
//
// Behaves as the Secret Service store does: read gives none for a secret that is not UTF-8,
// remove of a missing entry succeeds, write checks the account's length first. One thread at a
// time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "drive-core/base/utf8.h"
#include "platform/credentials/credential_store.h"

namespace velto::credentials::testing {

class MemoryCredentialStore final : public CredentialStore {
 public:
  struct Entry {
    std::string label;
    std::string secret;
  };

  // When set, the operation fails with this error and changes nothing.
  struct Failures {
    std::optional<Error> read;
    std::optional<Error> write;
    std::optional<Error> remove;
  };
  Failures failures;

  // The entries by (service, account). Tests may also put entries in directly, for instance
  // a secret that is not UTF-8.
  std::map<std::pair<std::string, std::string>, Entry> entries;

 private:
  Result<std::optional<std::string>> do_read(const CredentialKey& key) override {
    if (failures.read) return fail(*failures.read);
    auto it = entries.find({key.service, key.account});
    if (it == entries.end() || utf8::first_error(it->second.secret)) {
      return std::optional<std::string>();
    }
    return std::optional<std::string>(it->second.secret);
  }
  Result<void> do_write(const CredentialKey& key, std::string_view secret) override {
    if (failures.write) return fail(*failures.write);
    entries[{key.service, key.account}] = {label_of(key), std::string(secret)};
    return {};
  }
  Result<void> do_remove(const CredentialKey& key) override {
    if (failures.remove) return fail(*failures.remove);
    entries.erase({key.service, key.account});
    return {};
  }
};

}  // namespace velto::credentials::testing
