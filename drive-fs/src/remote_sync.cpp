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

// The listing's records in the provider's state database, a page or a batch per lock.
class StagedRecords final : public drive::ListingRecords {
 public:
  explicit StagedRecords(SyncProvider& provider) : provider_(provider) {}

  Result<void> clear() override {
    return provider_.with_db([](state::StateDb& db) { return db.clear_staged_listing(); });
  }

  Result<void> add_page(const std::vector<api::FolderJson>& folders,
                        const std::vector<api::FileJson>& files) override {
    std::vector<state::SealedFolder> sealed_folders;
    sealed_folders.reserve(folders.size());
    for (const api::FolderJson& f : folders) {
      sealed_folders.push_back({f.folder_id, f.parent_id, f.wrapped_key, f.name_enc, f.created_at});
    }
    std::vector<state::SealedFile> sealed_files;
    sealed_files.reserve(files.size());
    for (const api::FileJson& f : files) {
      sealed_files.push_back(
          {f.file_id, f.folder_id, f.wrapped_fek, f.name_enc, f.size, f.chunk_count, f.created_at});
    }
    return provider_.with_db(
        [&](state::StateDb& db) { return db.stage_listing_page(sealed_folders, sealed_files); });
  }

  Result<std::vector<drive::Listed<api::FolderJson>>> folders(
      std::optional<std::string_view> parent, std::int64_t after, std::size_t limit) override {
    auto staged = VELTO_TRY(provider_.with_db(
        [&](state::StateDb& db) { return db.staged_folders(parent, after, limit); }));
    std::vector<drive::Listed<api::FolderJson>> out;
    out.reserve(staged.size());
    for (auto& [position, f] : staged) {
      out.push_back({position,
                     {std::move(f.folder_id), std::move(f.parent_id), std::move(f.wrapped_key),
                      std::move(f.name_enc), f.created_at}});
    }
    return out;
  }

  Result<std::vector<drive::Listed<api::FileJson>>> files(std::int64_t after,
                                                          std::size_t limit) override {
    auto staged = VELTO_TRY(
        provider_.with_db([&](state::StateDb& db) { return db.staged_files(after, limit); }));
    std::vector<drive::Listed<api::FileJson>> out;
    out.reserve(staged.size());
    for (auto& [position, f] : staged) {
      out.push_back({position,
                     {std::move(f.file_id), std::move(f.folder_id), std::move(f.wrapped_fek),
                      std::move(f.name_enc), f.size, f.chunk_count, f.created_at}});
    }
    return out;
  }

 private:
  SyncProvider& provider_;
};

}  // namespace

Result<void> list_remote_tree(SyncProvider& provider) {
  report_status(provider, status::Syncing{"Lecture de l'arborescence"});
  // Past the provider's memory budget the pages go into the database as they come: while the
  // service lists, memory holds the budget and one page, however large the tree.
  StagedRecords staged(provider);
  drive::SpillingListingRecords records(staged, provider.listing_memory());
  drive::RemoteTree tree = VELTO_TRY(drive::list_tree(
      provider.drive(), records, provider.stop_token(), provider.max_tree_entries()));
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
