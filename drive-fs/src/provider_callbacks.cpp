#include "drive-fs/provider_callbacks.h"

#include <fmt/format.h>

#include <utility>

#include "drive-core/api/api_error.h"
#include "drive-core/drive/remote_items.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/sync_paths.h"
#include "path_names.h"
#include "request_deadline.h"

namespace velto::sync {
namespace fs = std::filesystem;
using cloudfiles::Status;

namespace {

// Runs `request` with a stop that ends it when the provider stops or the callback's time is
// up; a request cut short by the time fails with kNoAnswerInTime.
template <class Request>
auto within_deadline(SyncProvider& provider, Request&& request) {
  detail::RequestDeadline deadline(provider.stop_token(), provider.callback_deadline());
  auto result = std::forward<Request>(request)(deadline.token());
  if (!result && deadline.expired()) {
    return decltype(result)(fail(std::string(kNoAnswerInTime)));
  }
  return result;
}

// The service no longer has the item: its deletion is done.
bool already_gone(const Error& error) {
  const auto code = api::api_error_code(error);
  return code && (*code == api::kFileNotFound || *code == api::kFolderNotFound);
}

// True when `path` is `root` or lies below it, name by name, whether or not the relative form
// can carry its names.
bool lies_below_root(const fs::path& root, const fs::path& path) {
  auto at = path.begin();
  for (const auto& part : root) {
    if (part.empty()) continue;  // a trailing separator names no component
    if (at == path.end() || *at != part) return false;
    ++at;
  }
  return true;
}

struct RenamePlaces {
  state::ItemRecord item;
  state::ItemRecord folder;  // the new parent
};

}  // namespace

// --- Deletions ---

Status delete_callback(SyncProvider& provider, const cloudfiles::DeleteRequest& request) {
  // This system has no undelete: every request is a removal.
  const auto id = identity_item_id(request.identity);
  if (!id) return Status::Success;
  // Untracked: the engine's own removal of an item the service deleted, or nothing of ours.
  // A database that cannot tell refuses the removal: passed as untracked, it would reach
  // neither the service nor the queue, and the file would come back.
  const auto tracked = is_tracked(provider, *id);
  if (!tracked) {
    log_line(provider, fmt::format("suppression de {} refusée : {}", request.path.native(),
                                   tracked.error().message()));
    return Status::NetworkUnavailable;
  }
  if (!*tracked) return Status::Success;
  // The engine removes an excluded item's local copy itself.
  if (provider.is_ignored(*id)) return Status::Success;
  auto finished = finish_remote_delete(provider, *id, request.is_directory);
  if (!finished) {
    log_line(provider, fmt::format("suppression de {} refusée : {}", request.path.native(),
                                   finished.error().message()));
    return Status::NetworkUnavailable;
  }
  return Status::Success;
}

Result<void> finish_remote_delete(SyncProvider& provider, std::string_view id, bool is_folder) {
  const auto sent = within_deadline(provider, [&](std::stop_token stop) {
    return drive::delete_remote_item(provider.drive(), is_folder, id, stop);
  });
  if (sent || already_gone(sent.error())) {
    const auto forgotten =
        provider.with_db([&](state::StateDb& db) { return db.delete_subtree(id); });
    log_line(provider, fmt::format("supprimé du cloud : {}", id));
    if (!forgotten) log_line(provider, fmt::format("{} : {}", id, forgotten.error().chain_text()));
    return {};
  }
  auto queued =
      provider.with_db([&](state::StateDb& db) { return db.queue_pending_delete(id, is_folder); });
  if (!queued) return fail(std::move(queued).error());
  log_line(provider, fmt::format("suppression mise en attente ({})", sent.error().message()));
  return {};
}

// --- Renames ---

Status rename_callback(SyncProvider& provider, const cloudfiles::RenameRequest& request) {
  const auto id = identity_item_id(request.identity);
  if (!id) return Status::Success;
  const fs::path& root = provider.root();
  if (!lies_below_root(root, request.path)) return Status::Success;
  const auto refuse = [&](const std::string& reason) {
    log_line(provider, fmt::format("renommage de {} refusé : {}", request.path.native(), reason));
    return Status::NetworkUnavailable;
  };

  // Moving an item out of the root deletes it from the service.
  if (!lies_below_root(root, request.target)) {
    const auto tracked = is_tracked(provider, *id);
    if (!tracked) return refuse(tracked.error().message());
    if (!*tracked) return Status::Success;
    auto finished = finish_remote_delete(provider, *id, request.is_directory);
    return finished ? Status::Success : refuse(finished.error().message());
  }
  // A name the relative form cannot carry ("\" in it, not UTF-8) would stay here alone.
  const auto target = relative_path(root, request.target);
  if (!target || target->empty()) return refuse("nom invalide");

  // The database already places the item there: a rename the engine made itself while applying
  // a remote one, or a change of letter case alone (the service keeps the stored name).
  const auto known =
      provider.with_db([&](state::StateDb& db) { return db.item_relative_path(*id); });
  if (known && *known && same_path(**known, *target)) return Status::Success;

  const auto [parent, name] = detail::split_last(*target);
  auto places = provider.with_db([&](state::StateDb& db) -> Result<RenamePlaces> {
    auto item = VELTO_TRY(db.get_item(*id));
    if (!item) return fail("élément inconnu");
    auto folder = VELTO_TRY(db.resolve_path(parent));
    if (!folder) return fail("dossier de destination inconnu");
    return RenamePlaces{std::move(*item), std::move(*folder)};
  });
  if (!places) return refuse(places.error().message());
  if (!places->folder.is_folder) return refuse("destination invalide");
  state::ItemRecord& item = places->item;

  const auto moved = within_deadline(provider, [&](std::stop_token stop) {
    return drive::move_remote_item(provider.drive(), item.is_folder, item.id, item.parent_id,
                                   places->folder.id, name, stop);
  });
  if (!moved) return refuse(moved.error().message());
  item.name = name;
  item.parent_id = places->folder.id;
  // The service has moved the item already: refused here, the move comes back through the
  // change feed.
  const auto recorded = provider.with_db([&](state::StateDb& db) { return db.upsert_item(item); });
  if (!recorded) return refuse(recorded.error().message());
  log_line(provider, fmt::format("renommé : {}", *target));
  return Status::Success;
}

// --- Freeing and pins ---

Status dehydrate_callback(SyncProvider&, const cloudfiles::CallbackRequest&) {
  return Status::Success;
}

void state_changed_callback(SyncProvider& provider, const std::vector<fs::path>& paths) {
  for (const auto& path : paths) (void)provider.inbox().send(command::PinChanged{path});
}

}  // namespace velto::sync
