#include "drive-fs/remote_sync.h"

#include <fmt/format.h>

#include "drive-core/drive/remote_tree.h"
#include "drive-fs/local_changes.h"

namespace velto::sync {
namespace {

state::MirrorChange mirror_change(drive::FeedChange change) {
  return std::visit(
      [](auto&& c) -> state::MirrorChange {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, drive::FolderChanged>) {
          return state::UpsertFolder{std::move(c.folder)};
        } else if constexpr (std::is_same_v<T, drive::FileChanged>) {
          return state::UpsertFile{std::move(c.file), std::move(c.ref_id)};
        } else {
          return state::Delete{std::move(c.id), c.is_folder};
        }
      },
      std::move(change));
}

}  // namespace

Result<void> list_remote_tree(SyncProvider& provider) {
  report_status(provider, status::Syncing{"Lecture de l'arborescence"});
  drive::RemoteTree tree = VELTO_TRY(
      drive::list_tree(provider.drive(), provider.stop_token(), provider.max_tree_entries()));
  if (tree.folders.empty() || tree.folders.front().id != provider.drive().root_folder_id()) {
    return fail(std::string(kIncompleteTree));
  }
  state::RemoteListing listing{.folders = std::move(tree.folders),
                               .files = std::move(tree.files),
                               .cursor = tree.cursor.value_or(0),
                               .unreadable_ids = std::move(tree.unreadable_ids)};
  const auto changes = VELTO_TRY(provider.apply_full_listing(listing));
  log_line(provider, fmt::format("arborescence : {} dossiers, {} fichiers", listing.folders.size(),
                                 listing.files.size()));
  apply_local_changes(provider, changes);
  return {};
}

Result<bool> poll_changes(SyncProvider& provider) {
  bool changed = false;
  for (std::size_t pages = 0;; ++pages) {
    if (pages == kMaxFeedPagesPerPass) {
      // The engine takes the commands that came meanwhile before it reads on.
      (void)provider.inbox().send(command::SyncNow{});
      return changed;
    }
    const auto stored = VELTO_TRY(provider.get_cursor());
    const std::uint64_t since = stored.value_or(0);
    drive::ChangeFeed feed =
        VELTO_TRY(drive::changes_since(provider.drive(), since, provider.stop_token()));
    if (std::holds_alternative<drive::ChangeReset>(feed)) {
      VELTO_TRY(list_remote_tree(provider));
      return true;
    }
    auto& batch = std::get<drive::ChangeBatch>(feed);
    if (!batch.changes.empty()) changed = true;
    std::vector<state::MirrorChange> entries;
    entries.reserve(batch.changes.size());
    for (auto& change : batch.changes) entries.push_back(mirror_change(std::move(change)));
    const auto local = VELTO_TRY(provider.apply_changes(entries, batch.cursor));
    apply_local_changes(provider, local);
    // A page that asks for more without moving the cursor would be served again and again.
    if (!batch.more || batch.cursor <= since) return changed;
  }
}

}  // namespace velto::sync
