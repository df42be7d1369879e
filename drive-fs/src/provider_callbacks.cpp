#include "drive-fs/provider_callbacks.h"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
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

// Runs `request` with the stop of `deadline`; a request cut short by the time fails with
// kNoAnswerInTime.
template <class Request>
auto within(const detail::RequestDeadline& deadline, Request&& request) {
  auto result = std::forward<Request>(request)(deadline.token());
  if (!result && deadline.expired()) {
    return decltype(result)(fail(std::string(kNoAnswerInTime)));
  }
  return result;
}

// Runs `request` with a stop that ends it when the provider stops or the callback's time is
// up.
template <class Request>
auto within_deadline(SyncProvider& provider, Request&& request) {
  detail::RequestDeadline deadline(provider.stop_token(), provider.callback_deadline());
  return within(deadline, std::forward<Request>(request));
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

// Why a folder's deletion waits for the next poll.
constexpr std::string_view kChangedUnseen = "le dossier a changé dans le cloud";

// Notes the folder holding the item `id`, by its row: its content changed on the service
// unseen. A row that cannot be read notes nothing: the deletion goes as before.
void note_folder_changed_unseen(SyncProvider& provider, std::string_view id) {
  const auto row = provider.get_item(id);
  if (row && *row && (*row)->parent_id) provider.note_changed_unseen(*(*row)->parent_id);
}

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
    return Status::Unsuccessful;
  }
  if (!*tracked) return Status::Success;
  // The engine removes an excluded item's local copy itself.
  if (provider.is_ignored(*id)) return Status::Success;
  auto finished = finish_remote_delete(provider, *id, request.is_directory,
                                       relative_path(provider.root(), request.path));
  if (!finished) {
    log_line(provider, fmt::format("suppression de {} refusée : {}", request.path.native(),
                                   finished.error().message()));
    // Neither sent nor queued: the database failed.
    return Status::Unsuccessful;
  }
  return Status::Success;
}

Result<void> finish_remote_delete(SyncProvider& provider, std::string_view id, bool is_folder,
                                  std::optional<std::string> local_path) {
  // The folder's item on the service takes whatever the folder holds there. When the service
  // has changed it unseen (an item removed here was already gone: removed, or replaced by a new
  // version, elsewhere), it may hold what nobody here has seen, which removing that item alone
  // would have left. The deletion waits in the queue, sent after the next poll, which spares a
  // folder that poll fills. So does the folder above, which would take it.
  if (is_folder && provider.take_changed_unseen(id)) {
    auto queued = provider.with_db(
        [&](state::StateDb& db) { return db.queue_pending_delete(id, is_folder); });
    if (!queued) return fail(std::move(queued).error());
    note_folder_changed_unseen(provider, id);
    log_line(provider, fmt::format("suppression mise en attente ({})", kChangedUnseen));
    return {};
  }
  const auto sent = within_deadline(provider, [&](std::stop_token stop) {
    return drive::delete_remote_item(provider.drive(), is_folder, id, stop);
  });
  if (!sent && already_gone(sent.error())) note_folder_changed_unseen(provider, id);
  if (sent || already_gone(sent.error())) {
    // A batch being made here passes over what lies below the entry the service deleted. A
    // deletion only queued is not recorded: the batch makes again what it brings into the
    // folder, which the replay then finds and spares.
    const auto forget = [&](state::StateDb& db) { return db.delete_subtree(id); };
    const auto forgotten =
        local_path ? provider.with_db_step(
                         LocalStep{.from = std::move(*local_path), .to = std::nullopt}, forget)
                   : provider.with_db(forget);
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

namespace {

// The refusal that tells the program why a service request failed: out of reach (no answer,
// no answer in time, a busy or failing service), a name taken, a name or place the service
// cannot take, or a refusal of the service's own.
Status refusal_status(const Error& error) {
  if (error.message() == kNoAnswerInTime) return Status::NetworkUnavailable;
  const api::ApiError* api = error.find<api::ApiError>();
  if (!api) return Status::Unsuccessful;
  if (api::is_retryable(*api)) return Status::NetworkUnavailable;
  const api::ApiError::Http* http = api->http();
  if (!http) return Status::Unsuccessful;
  if (http->code == api::kNameExists) return Status::NameCollision;
  if (http->status == 400) return Status::InvalidRequest;
  return Status::AccessDenied;
}

// A refusal, with the reason the log gives and the status the program's errno comes from.
struct Refusal {
  std::string reason;
  Status status = Status::AccessDenied;
};
Refusal service_refusal(const Error& error) { return {error.message(), refusal_status(error)}; }
Refusal database_refusal(const Error& error) { return {error.message(), Status::Unsuccessful}; }

// The folder at `relative_path`, created on the service with the missing folders above it when
// the database has none there: a folder made here a moment ago, which the engine has not sent
// yet. Each creation ends with the callback's deadline.
std::expected<state::ItemRecord, Refusal> destination_folder(
    SyncProvider& provider, const detail::RequestDeadline& deadline,
    const std::string& relative_path) {
  auto found = provider.resolve_path(relative_path);
  if (!found) return std::unexpected(database_refusal(found.error()));
  if (*found) return std::move(**found);
  if (relative_path.empty()) return std::unexpected(Refusal{"dossier de destination inconnu"});
  const auto [parent_path, name] = detail::split_last(relative_path);
  auto parent = destination_folder(provider, deadline, parent_path);
  if (!parent) return parent;
  if (!parent->is_folder)
    return std::unexpected(Refusal{"destination invalide", Status::InvalidRequest});
  auto created = within(deadline, [&](std::stop_token stop) {
    return drive::create_folder(provider.drive(), parent->id, name, stop);
  });
  if (!created) {
    // Made meanwhile by the engine's own push of the folder: its row is the answer.
    auto again = provider.resolve_path(relative_path);
    if (again && *again && (*again)->is_folder) return std::move(**again);
    return std::unexpected(service_refusal(created.error()));
  }
  auto recorded = provider.record_created_folder(parent->id, *created, name);
  if (!recorded) return std::unexpected(database_refusal(recorded.error()));
  log_line(provider, fmt::format("dossier créé dans le cloud : {}", relative_path));
  // The local folder becomes the placeholder of the folder made, as the engine's push makes it:
  // left plain while it holds placeholders, it could be renamed without the service hearing of
  // it. When that fails, the engine's push converts it (it finds the row).
  const auto local = absolute_path(provider.root(), relative_path);
  const auto converted =
      local ? convert_to_placeholder(*local, *created) : Result<void>(fail(local.error()));
  if (!converted) {
    log_line(provider, fmt::format("{} : {}", relative_path, converted.error().chain_text()));
  }
  auto made = provider.get_item(*created);
  if (!made || !*made) {
    return std::unexpected(made ? Refusal{"dossier de destination inconnu"}
                                : database_refusal(made.error()));
  }
  return std::move(**made);
}

// An empty folder that a folder renamed onto its name replaces: its item goes from the service
// first, as its local removal would take it, so that the moved folder can take the name.
std::optional<Refusal> remove_replaced_folder(SyncProvider& provider,
                                              const detail::RequestDeadline& deadline,
                                              const state::ItemRecord& moved,
                                              const std::string& target) {
  if (!moved.is_folder) return std::nullopt;
  auto there = provider.resolve_path(target);
  if (!there) return database_refusal(there.error());
  if (!*there || (*there)->id == moved.id || !(*there)->is_folder) return std::nullopt;
  auto children = provider.list_children((*there)->id);
  if (!children) return database_refusal(children.error());
  // Not empty on the service: what it holds must not go with it.
  if (!children->empty())
    return Refusal{"le dossier remplacé n'est pas vide", Status::NameCollision};
  const std::string replaced = (*there)->id;
  const auto sent = within(deadline, [&](std::stop_token stop) {
    return drive::delete_remote_item(provider.drive(), true, replaced, stop);
  });
  if (!sent && !already_gone(sent.error())) return service_refusal(sent.error());
  auto forgotten =
      provider.with_db([&](state::StateDb& db) { return db.delete_subtree(replaced); });
  log_line(provider, fmt::format("supprimé du cloud : {}", replaced));
  if (!forgotten) return database_refusal(forgotten.error());
  return std::nullopt;
}

// Moves `item` to `target` (a relative path) on the service, then its row; none when done,
// else why not. The destination folder is made first when the database has none there, and an
// empty folder that a folder takes the place of goes first. One deadline for every request of
// the move: the layer waits for one answer. `from`: where the entry is here, for a program's
// rename that a batch being made must follow.
std::optional<Refusal> move_item(SyncProvider& provider, state::ItemRecord item,
                                 const std::string& target, std::optional<std::string> from) {
  const detail::RequestDeadline deadline(provider.stop_token(), provider.callback_deadline());
  const auto [parent, name] = detail::split_last(target);
  auto folder = destination_folder(provider, deadline, parent);
  if (!folder) return folder.error();
  if (!folder->is_folder) return Refusal{"destination invalide", Status::InvalidRequest};
  if (auto refused = remove_replaced_folder(provider, deadline, item, target)) return refused;

  const auto moved = within(deadline, [&](std::stop_token stop) {
    return drive::move_remote_item(provider.drive(), item.is_folder, item.id, item.parent_id,
                                   folder->id, name, stop);
  });
  if (!moved) return service_refusal(moved.error());
  item.name = name;
  item.parent_id = folder->id;
  // The service has moved the item already: refused here, the move comes back through the
  // change feed.
  const auto upsert = [&](state::StateDb& db) { return db.upsert_item(item); };
  const auto recorded =
      from ? provider.with_db_step(LocalStep{.from = std::move(*from), .to = target}, upsert)
           : provider.with_db(upsert);
  if (!recorded) return database_refusal(recorded.error());
  log_line(provider, fmt::format("renommé : {}", target));
  return std::nullopt;
}

}  // namespace

Status rename_callback(SyncProvider& provider, const cloudfiles::RenameRequest& request) {
  const auto id = identity_item_id(request.identity);
  if (!id) return Status::Success;
  const fs::path& root = provider.root();
  if (!lies_below_root(root, request.path)) return Status::Success;
  const auto refuse = [&](const Refusal& refusal) {
    log_line(provider,
             fmt::format("renommage de {} refusé : {}", request.path.native(), refusal.reason));
    return refusal.status;
  };

  // Moving an item out of the root deletes it from the service.
  if (!lies_below_root(root, request.target)) {
    const auto tracked = is_tracked(provider, *id);
    if (!tracked) return refuse(database_refusal(tracked.error()));
    if (!*tracked) return Status::Success;
    auto finished = finish_remote_delete(provider, *id, request.is_directory,
                                         relative_path(root, request.path));
    return finished ? Status::Success : refuse(database_refusal(finished.error()));
  }
  // A name the relative form cannot carry ("\" in it, not UTF-8) would stay here alone.
  const auto target = relative_path(root, request.target);
  if (!target || target->empty()) return refuse({"nom invalide", Status::InvalidRequest});

  // The database already places the item there: a rename the engine made itself while applying
  // a remote one. Names are compared exactly: a change of letter case is a rename.
  const auto known =
      provider.with_db([&](state::StateDb& db) { return db.item_relative_path(*id); });
  if (known && *known && same_path(**known, *target)) return Status::Success;
  // A step of a remote batch that moves the item more than once (local_changes.cpp).
  if (provider.is_ignored(*id)) return Status::Success;

  auto found = provider.get_item(*id);
  if (!found) return refuse(database_refusal(found.error()));
  if (!*found) return refuse({"élément inconnu"});
  if (auto refused =
          move_item(provider, std::move(**found), *target, relative_path(root, request.path))) {
    return refuse(*refused);
  }
  return Status::Success;
}

Result<void> follow_unseen_move(SyncProvider& provider, std::string_view id,
                                const std::string& target) {
  auto found = VELTO_TRY(provider.get_item(id));
  if (!found) return fail("élément inconnu");
  if (auto refused = move_item(provider, std::move(*found), target, std::nullopt)) {
    return fail(std::move(refused->reason));
  }
  return {};
}

// --- Freeing and pins ---

Status dehydrate_callback(SyncProvider&, const cloudfiles::CallbackRequest&) {
  return Status::Success;
}

void state_changed_callback(SyncProvider& provider, const std::vector<fs::path>& paths) {
  for (const auto& path : paths) (void)provider.inbox().send(command::PinChanged{path});
}

}  // namespace velto::sync
