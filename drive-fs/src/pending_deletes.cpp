#include "drive-fs/pending_deletes.h"

#include <fmt/format.h>

#include <set>
#include <string>

#include "drive-core/api/api_error.h"
#include "drive-core/drive/remote_items.h"
#include "drive-fs/local_changes.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/sync_paths.h"

namespace velto::sync {
namespace {

enum class Outcome {
  Done,     // deleted, or already gone
  Refused,  // the service will not delete this item
  Later,    // may pass: try again at the next run
};

Outcome outcome_of(const Result<void>& sent) {
  if (sent) return Outcome::Done;
  const auto* error = sent.error().find<api::ApiError>();
  // Only the service's own answer says anything about the item.
  if (!error || !error->http()) return Outcome::Later;
  if (api::code_means_gone(error->http()->code)) return Outcome::Done;
  // A sign-in that failed even after its renewal is about the session, not about this item.
  if (api::is_retryable(*error) || error->http()->status == 401) return Outcome::Later;
  return Outcome::Refused;
}

// The service keeps an item whose deletion it refused: it is shown again as what it is now, a
// remote item without a local copy, rather than as a file of this computer that is gone.
Result<void> bring_back(SyncProvider& provider, const state::PendingDelete& row) {
  const auto path = VELTO_TRY(
      provider.with_db([&](state::StateDb& db) { return db.item_relative_path(row.item_id); }));
  if (!path) return {};  // no row any more: nothing to show
  VELTO_TRY(provider.clear_synced(row.item_id));
  return refresh_placeholder(provider, row.item_id, *path,
                             row.is_folder ? state::ItemKind::Folder : state::ItemKind::File);
}

// Items in the folder `id` (or in a folder below it whose deletion is queued too) that no
// deletion of the queue names, placed here by the change feed since the folder was removed:
// another device's new file or folder, which nobody here saw. The service would delete them
// with the folder. A folder moved out of the root leaves its items' rows but nothing here: they
// went with it.
Result<bool> holds_unseen_items(SyncProvider& provider, const std::string& id,
                                const std::set<std::string, std::less<>>& queued) {
  for (const auto& child : VELTO_TRY(provider.list_children(id))) {
    if (queued.contains(child.id)) {
      if (child.is_folder && VELTO_TRY(holds_unseen_items(provider, child.id, queued))) {
        return true;
      }
      continue;
    }
    const auto path = VELTO_TRY(
        provider.with_db([&](state::StateDb& db) { return db.item_relative_path(child.id); }));
    if (!path) continue;
    const auto local = absolute_path(provider.root(), *path);
    if (!local) continue;
    const auto info = placeholder_info(*local);
    if (info && *info && (*info)->item_id == child.id) return true;
  }
  return false;
}

void log_spared(SyncProvider& provider, std::string_view id) {
  log_line(provider,
           fmt::format("suppression de {} abandonnée : le dossier a reçu des éléments depuis", id));
}

}  // namespace

Result<void> spare_folders_receiving(SyncProvider& provider, std::string_view id) {
  std::set<std::string, std::less<>> folders;
  for (const auto& row : VELTO_TRY(provider.list_pending_deletes())) {
    if (row.is_folder) folders.insert(row.item_id);
  }
  if (folders.empty()) return {};
  auto item = VELTO_TRY(provider.get_item(id));
  while (item && item->parent_id && folders.contains(*item->parent_id)) {
    const std::string folder = *item->parent_id;
    log_spared(provider, folder);
    VELTO_TRY(provider.remove_pending(folder));
    item = VELTO_TRY(provider.get_item(folder));
  }
  return {};
}

Result<void> replay_pending_deletes(SyncProvider& provider) {
  const auto queued = VELTO_TRY(provider.list_pending_deletes());
  const std::stop_token stop = provider.stop_token();
  std::set<std::string, std::less<>> queued_ids;
  for (const auto& row : queued) queued_ids.insert(row.item_id);
  for (const auto& row : queued) {
    if (stop.stop_requested()) return {};
    if (row.is_folder && VELTO_TRY(holds_unseen_items(provider, row.item_id, queued_ids))) {
      log_spared(provider, row.item_id);
      VELTO_TRY(provider.remove_pending(row.item_id));
      VELTO_TRY(bring_back(provider, row));
      continue;
    }
    const auto sent = drive::delete_remote_item(provider.drive(), row.is_folder, row.item_id, stop);
    const Outcome outcome = outcome_of(sent);
    if (outcome == Outcome::Later) return {};
    if (outcome == Outcome::Refused) {
      log_line(provider, fmt::format("suppression refusée par le cloud : {} ({})", row.item_id,
                                     sent.error().message()));
    }
    VELTO_TRY(provider.remove_pending(row.item_id));
    if (outcome == Outcome::Refused) VELTO_TRY(bring_back(provider, row));
  }
  return {};
}

}  // namespace velto::sync
