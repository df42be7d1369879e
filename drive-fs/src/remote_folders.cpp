/*
 * Gives the id of the remote folder at a relative path, creating unknown ancestors first and
 * recording each new folder before its child is made.
 */
#include "drive-fs/remote_folders.h"

#include <fmt/format.h>

#include "drive-core/api/api_error.h"
#include "drive-core/drive/remote_items.h"
#include "drive-fs/remote_sync.h"

namespace velto::sync {

Result<std::string> create_remote_folder(SyncProvider& provider, std::string_view relative_path) {
  const auto row = VELTO_TRY(provider.resolve_path(relative_path));
  if (row) return row->id;
  // Reached when even the root has no row: there is no parent to create under.
  if (relative_path.empty()) return fail(std::string(kUnknownRoot));

  const auto slash = relative_path.rfind('\\');
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : relative_path.substr(0, slash);
  const std::string_view name =
      slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  // For `a\b\c` with only `a` known, `a\b` is created first.
  const std::string parent_id = VELTO_TRY(create_remote_folder(provider, parent));

  auto created = drive::create_folder(provider.drive(), parent_id, name, provider.stop_token());
  if (!created) {
    if (api::api_error_code(created.error()) != "NAME_EXISTS") return fail(created.error());
    // Made remotely before, its row never written (or made by another device meanwhile).
    VELTO_TRY(poll_changes(provider));
    // The poll may have brought the row; still none, or a file under that name, gives back the
    // service's refusal.
    const auto again = VELTO_TRY(provider.resolve_path(relative_path));
    if (again && again->is_folder) return again->id;
    return fail(std::move(created).error());
  }
  VELTO_TRY(provider.record_created_folder(parent_id, *created, name));
  log_line(provider, fmt::format("dossier créé dans le cloud : {}", relative_path));
  return std::move(*created);
}

}  // namespace velto::sync
