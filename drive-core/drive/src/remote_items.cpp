/*
 * Creates, renames, moves and deletes folders and files on the server. A name is sealed under the
 * parent folder's key and an item's key is wrapped under it, so the parent decides what has to be
 * sent again. A rename sends new name fields only, while a move also rewraps the item's key for
 * the new parent. Requests go through authed_request, which sees to the session, and their answers
 * are dropped apart from errors.
 */
#include "drive-core/drive/remote_items.h"

#include "drive-core/api/endpoints.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/item_keys.h"
#include "drive-core/drive/session.h"

namespace velto::drive {
namespace {

// The context is the id of the item that owns the key, and unwrap_b64 needs the same id to open it
// again.
std::string wrapped_b64(const crypto::SecretKey& kek, const crypto::SecretKey& key,
                        std::string_view context) {
  return crypto::b64_encode(crypto::wrap_key(kek, key, context));
}

Result<void> send_ignored(const Drive& drive, api::Method method, const std::string& path,
                          const json::Value& body, std::stop_token stop) {
  VELTO_TRY(authed_request(drive, method, path, body, stop));
  return {};
}

}  // namespace

// The id is chosen here rather than by the server, because the name and the wrapped key are both
// sealed with it before the request goes out.
Result<std::string> create_folder(const Drive& drive, std::string_view parent_id,
                                  std::string_view name, std::stop_token stop) {
  std::string id = crypto::new_uuid_string();
  crypto::SecretKey key = crypto::random_key();
  json::Value body = VELTO_TRY(name_fields(drive, parent_id, id, name, stop));
  body["parent_id"] = parent_id;
  body["folder_id"] = id;
  // name_fields has just resolved this same key, so it normally comes from the cache without a
  // request.
  crypto::SecretKey parent_key = VELTO_TRY(folder_key(drive, parent_id, stop));
  body["wrapped_key"] = wrapped_b64(parent_key, key, id);
  VELTO_TRY(
      send_ignored(drive, api::Method::Post, std::string(api::endpoints::kFolders), body, stop));
  // Remembered only once the server has accepted the folder, so a failed creation leaves no key
  // behind.
  drive.remember_folder_key(id, key);
  return id;
}

// The parent id is not sent, it only selects the key. It must be the folder's present parent,
// since readers open the name with that folder's key.
Result<void> rename_folder(const Drive& drive, std::string_view folder_id,
                           std::string_view parent_id, std::string_view new_name,
                           std::stop_token stop) {
  json::Value body = VELTO_TRY(name_fields(drive, parent_id, folder_id, new_name, stop));
  return send_ignored(drive, api::Method::Patch, api::endpoints::folder(folder_id), body, stop);
}

Result<void> rename_file(const Drive& drive, std::string_view file_id, std::string_view folder_id,
                         std::string_view new_name, std::stop_token stop) {
  json::Value body = VELTO_TRY(name_fields(drive, folder_id, file_id, new_name, stop));
  return send_ignored(drive, api::Method::Patch, api::endpoints::file(file_id), body, stop);
}

// The folder keeps its own key, and its children are wrapped under that key, so nothing below it
// has to be sent again however large the subtree is.
Result<void> move_folder(const Drive& drive, std::string_view folder_id,
                         std::string_view new_parent_id, std::string_view name,
                         std::stop_token stop) {
  // Resolved through the old parent, before the new wrapping is made.
  crypto::SecretKey key = VELTO_TRY(folder_key(drive, folder_id, stop));
  json::Value body = VELTO_TRY(name_fields(drive, new_parent_id, folder_id, name, stop));
  body["new_parent_id"] = new_parent_id;
  crypto::SecretKey parent_key = VELTO_TRY(folder_key(drive, new_parent_id, stop));
  body["wrapped_key"] = wrapped_b64(parent_key, key, folder_id);
  return send_ignored(drive, api::Method::Post, api::endpoints::folder_move(folder_id), body, stop);
}

Result<void> move_file(const Drive& drive, std::string_view file_id, std::string_view new_folder_id,
                       std::string_view name, std::stop_token stop) {
  // The caller knows neither the file's present folder nor its wrapped key, so the record is
  // fetched first. file_key uses them if the file's key is not cached.
  json::Value record = VELTO_TRY(
      authed_request(drive, api::Method::Get, api::endpoints::file(file_id), nullptr, stop));
  std::string folder_id = json::text_member(record, "folder_id").value_or("");
  std::string wrapped_fek = json::text_member(record, "wrapped_fek").value_or("");
  crypto::SecretKey key = VELTO_TRY(file_key(drive, file_id, folder_id, wrapped_fek, stop));
  json::Value body = VELTO_TRY(name_fields(drive, new_folder_id, file_id, name, stop));
  body["new_folder_id"] = new_folder_id;
  crypto::SecretKey folder = VELTO_TRY(folder_key(drive, new_folder_id, stop));
  // Only the wrapping changes: the file key stays the same, so the stored content needs no new
  // encryption.
  body["wrapped_fek"] = wrapped_b64(folder, key, file_id);
  return send_ignored(drive, api::Method::Post, api::endpoints::file_move(file_id), body, stop);
}

Result<void> delete_folder(const Drive& drive, std::string_view folder_id, std::stop_token stop) {
  return send_ignored(drive, api::Method::Delete, api::endpoints::folder(folder_id), nullptr, stop);
}

Result<void> delete_file(const Drive& drive, std::string_view file_id, std::stop_token stop) {
  return send_ignored(drive, api::Method::Delete, api::endpoints::file(file_id), nullptr, stop);
}

// A move carries the name too, so a change of both folder and name takes a single call.
Result<void> move_remote_item(const Drive& drive, bool is_folder, std::string_view item_id,
                              const std::optional<std::string>& old_parent_id,
                              std::string_view new_parent_id, std::string_view new_name,
                              std::stop_token stop) {
  // An unknown old parent counts as a different one, so the item is moved in full even if it may
  // already be there.
  const bool same_parent = old_parent_id && *old_parent_id == new_parent_id;
  if (is_folder) {
    return same_parent ? rename_folder(drive, item_id, new_parent_id, new_name, stop)
                       : move_folder(drive, item_id, new_parent_id, new_name, stop);
  }
  return same_parent ? rename_file(drive, item_id, new_parent_id, new_name, stop)
                     : move_file(drive, item_id, new_parent_id, new_name, stop);
}

Result<void> delete_remote_item(const Drive& drive, bool is_folder, std::string_view item_id,
                                std::stop_token stop) {
  return is_folder ? delete_folder(drive, item_id, stop) : delete_file(drive, item_id, stop);
}

}  // namespace velto::drive
