#include "platform/credentials/secret_service_store.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <utility>

#include "drive-core/base/utf8.h"
#include "drive-core/base/wipe.h"

namespace velto::credentials {
namespace {

const SecretSchema kSchema = {
    kSecretSchemaName,
    // Entries are found by their two attributes alone, whichever program wrote them.
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING}},
    // The reserved members.
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr};

// Owners of what GLib and libsecret hand out.
template <auto free_function>
struct Release {
  void operator()(auto* object) const { free_function(object); }
};
using ErrorPtr = std::unique_ptr<GError, Release<g_error_free>>;
using ServicePtr = std::unique_ptr<SecretService, Release<g_object_unref>>;
using AttributesPtr = std::unique_ptr<GHashTable, Release<g_hash_table_unref>>;
using ValuePtr = std::unique_ptr<SecretValue, Release<secret_value_unref>>;
struct ItemsFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

// Failures that mean the bus or the service is not there, whenever they happen.
bool is_unreachable(const GError& error) {
  if (error.domain == G_DBUS_ERROR) {
    return error.code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
           error.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error.code == G_DBUS_ERROR_NO_SERVER ||
           error.code == G_DBUS_ERROR_DISCONNECTED;
  }
  return error.domain == G_IO_ERROR && error.code == G_IO_ERROR_CLOSED;
}

// A call on an object the service does not have: the default collection's alias names a
// collection that does not exist. libsecret says so with its own error; gnome-keyring answers
// the call on the missing path with the bus's "unknown method" ("Object does not exist at path
// …/collection/login").
bool is_missing_object(const GError& error) {
  if (error.domain == SECRET_ERROR) return error.code == SECRET_ERROR_NO_SUCH_OBJECT;
  return error.domain == G_DBUS_ERROR &&
         (error.code == G_DBUS_ERROR_UNKNOWN_OBJECT || error.code == G_DBUS_ERROR_UNKNOWN_METHOD);
}

// The error of a call on an open service.
Error operation_error(const GError& error) {
  if (is_unreachable(error)) return unreachable_store_error(error.message);
  if (is_missing_object(error)) return no_collection_error();
  return store_failure_error(error.message);
}

// A fresh proxy of the service with an open session for passing secrets. Every failure here
// means the store cannot be reached: the session bus is missing or nothing serves the name.
Result<ServicePtr> open_service() {
  GError* raw_error = nullptr;
  SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (service == nullptr) {
    return fail(unreachable_store_error(error ? error->message : "aucune réponse du service"));
  }
  return ServicePtr(service);
}

// The two attributes of an entry; the table borrows the key's texts.
AttributesPtr attributes_of(const CredentialKey& key) {
  AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"),
                      const_cast<char*>(key.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("username"),
                      const_cast<char*>(key.account.c_str()));
  return table;
}

}  // namespace

Result<std::optional<std::string>> SecretServiceStore::do_read(const CredentialKey& key) {
  auto service = VELTO_TRY(open_service());
  GError* raw_error = nullptr;
  ValuePtr value(secret_service_lookup_sync(service.get(), &kSchema, attributes_of(key).get(),
                                            nullptr, &raw_error));
  ErrorPtr error(raw_error);
  if (error) return fail(operation_error(*error));
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string text(bytes, length);
  if (utf8::first_error(text)) {
    // Not a bundle of ours, but a secret all the same.
    wipe_text(text);
    return std::optional<std::string>();
  }
  return std::optional<std::string>(std::move(text));
}

Result<void> SecretServiceStore::do_write(const CredentialKey& key, std::string_view secret) {
  auto service = VELTO_TRY(open_service());
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  const std::string label = label_of(key);
  GError* raw_error = nullptr;
  const gboolean stored = secret_service_store_sync(
      service.get(), &kSchema, attributes_of(key).get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
      value.get(), nullptr, &raw_error);
  ErrorPtr error(raw_error);
  if (!stored) {
    if (error) return fail(operation_error(*error));
    return fail(store_failure_error("le service n'a pas enregistré le secret"));
  }
  return {};
}

// Deletes the entries one by one rather than with libsecret's clear, which skips entries of a
// locked collection and reports success while the secret stays in the keyring.
Result<void> SecretServiceStore::do_remove(const CredentialKey& key) {
  auto service = VELTO_TRY(open_service());
  GError* raw_error = nullptr;
  // Locked entries are found too, and the service is asked to unlock them (it may prompt).
  GList* items = secret_service_search_sync(
      service.get(), &kSchema, attributes_of(key).get(),
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
      &raw_error);
  ErrorPtr error(raw_error);
  if (error) return fail(operation_error(*error));
  std::unique_ptr<GList, ItemsFree> owned(items);
  for (GList* item = items; item != nullptr; item = item->next) {
    raw_error = nullptr;
    secret_item_delete_sync(static_cast<SecretItem*>(item->data), nullptr, &raw_error);
    error.reset(raw_error);
    if (error) return fail(operation_error(*error));
  }
  return {};
}

}  // namespace velto::credentials
