/*
 * Builds the errors that stores report and checks the account's length before a write reaches the
 * implementation's do_write.
 */
#include "platform/credentials/credential_store.h"

#include <fmt/format.h>

namespace velto::credentials {

Error unreachable_store_error(std::string_view cause) {
  return Error(std::string(cause)).context("Couldn't access platform secure storage");
}

Error no_collection_error() { return Error("No matching entry found in secure storage"); }

Error store_failure_error(std::string_view cause) {
  return Error(std::string(cause)).context("Platform secure storage failure");
}

Result<void> CredentialStore::write(const CredentialKey& key, std::string_view secret) {
  // Counts bytes, and the limit itself passes: 513 ASCII letters are accepted, 257 two-byte
  // letters (514 bytes) are not.
  if (key.account.size() > kMaxAccountBytes) {
    return fail(fmt::format("Attribute '{}' is longer than platform limit of {} chars", key.account,
                            kMaxAccountBytes));
  }
  return do_write(key, secret);
}

std::string CredentialStore::label_of(const CredentialKey& key) {
  // Not unique: account "a.b" with service "c" and "a" with "b.c" both give "a.b.c".
  return key.account + "." + key.service;
}

}  // namespace velto::credentials
