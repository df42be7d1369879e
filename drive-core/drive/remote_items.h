// Changing the shape of the remote tree: create a folder, rename, move and delete folders and
// files. Keys follow the item: a new folder gets a fresh key wrapped under its parent's, a moved
// item keeps its key (only its wrapping and its encrypted name are redone under the new parent),
// and descendants of a moved folder need no change. Every request goes through
// `authed_request`; the changing request is sent last, after every key and member is computed,
// so a failure before it leaves the remote tree untouched. Errors pass through unchanged (the
// service's code readable with `api_error_code`). Blocking; safe from any thread, including the
// file system's callback threads.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"
#include "drive-core/drive/drive.h"

namespace velto::drive {

// POST /v1/folders with a new random id and key; the key is cached once the service accepted
// the folder. Returns the new folder's id.
[[nodiscard]] Result<std::string> create_folder(const Drive& drive, std::string_view parent_id,
                                                std::string_view name, std::stop_token stop = {});

// PATCH with the name fields only.
[[nodiscard]] Result<void> rename_folder(const Drive& drive, std::string_view folder_id,
                                         std::string_view parent_id, std::string_view new_name,
                                         std::stop_token stop = {});
[[nodiscard]] Result<void> rename_file(const Drive& drive, std::string_view file_id,
                                       std::string_view folder_id, std::string_view new_name,
                                       std::stop_token stop = {});

// POST …/move with the name fields under the new parent and the item's key wrapped anew.
// `move_file` always reads the file record first (GET /v1/files/{id}) for its key.
[[nodiscard]] Result<void> move_folder(const Drive& drive, std::string_view folder_id,
                                       std::string_view new_parent_id, std::string_view name,
                                       std::stop_token stop = {});
[[nodiscard]] Result<void> move_file(const Drive& drive, std::string_view file_id,
                                     std::string_view new_folder_id, std::string_view name,
                                     std::stop_token stop = {});

[[nodiscard]] Result<void> delete_folder(const Drive& drive, std::string_view folder_id,
                                         std::stop_token stop = {});
[[nodiscard]] Result<void> delete_file(const Drive& drive, std::string_view file_id,
                                       std::stop_token stop = {});

// A rename when `old_parent_id` is given and equal to `new_parent_id`, else a move.
[[nodiscard]] Result<void> move_remote_item(const Drive& drive, bool is_folder,
                                            std::string_view item_id,
                                            const std::optional<std::string>& old_parent_id,
                                            std::string_view new_parent_id,
                                            std::string_view new_name, std::stop_token stop = {});
[[nodiscard]] Result<void> delete_remote_item(const Drive& drive, bool is_folder,
                                              std::string_view item_id, std::stop_token stop = {});

}  // namespace velto::drive
