#include "drive-fs/remote_sync.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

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

// The first listing into an empty database, written into its transaction on a thread of its
// own while the walk opens the rest of the tree: the walk hands the items over a batch at a time,
// and the writer takes the database's lock for one batch at a time. The transaction opens with
// the first batch (after every page was read: the pages' own records may need transactions of
// their own) and commits in `finish`, after the walk, as a listing applied at once would; when
// the table turned out not to be empty, nothing is written and `finish` applies the listing so.
class FreshListingWriter final : public drive::TreeWalkSink {
 public:
  explicit FreshListingWriter(SyncProvider& provider)
      : provider_(provider), thread_([this] { run(); }) {}

  FreshListingWriter(const FreshListingWriter&) = delete;
  FreshListingWriter& operator=(const FreshListingWriter&) = delete;

  // Unfinished (the listing failed): the thread ends and whatever was written is rolled back.
  ~FreshListingWriter() {
    close();
    if (listing_) provider_.with_db([&](state::StateDb&) { listing_.reset(); });
  }

  void opened(const drive::RemoteFolder& folder) override { add(state::folder_to_item(folder)); }
  void opened(const drive::RemoteFile& file) override { add(state::file_to_item(file)); }

  // The whole listing, every item of it handed over: its changes, as apply_full_listing gives.
  Result<std::vector<state::LocalChange>> finish(const state::RemoteListing& listing) {
    close();
    if (failure_) {
      provider_.with_db([&](state::StateDb&) { listing_.reset(); });
      return std::unexpected(std::move(*failure_));
    }
    if (!listing_) return provider_.apply_full_listing(listing);
    return provider_.with_db([&](state::StateDb&) {
      auto changes = listing_->finish(listing);
      listing_.reset();
      return changes;
    });
  }

 private:
  static constexpr std::size_t kBatch = 256;

  void add(state::ItemRecord item) {
    batch_.push_back(std::move(item));
    if (batch_.size() == kBatch) hand_over();
  }

  void hand_over() {
    if (batch_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(batch_));
    }
    batch_.clear();
    ready_.notify_one();
  }

  // The last batch handed over and the thread joined.
  void close() {
    if (!thread_.joinable()) return;
    hand_over();
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

  void run() {
    bool first = true;
    for (;;) {
      std::vector<state::ItemRecord> batch;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      // After a failure or into a table that held rows, the rest is only taken off the queue.
      if (failure_ || (!first && !listing_)) continue;
      provider_.with_db([&](state::StateDb& db) {
        if (first) {
          first = false;
          auto begun = db.begin_fresh_listing();
          if (!begun) {
            failure_ = std::move(begun).error();
            return;
          }
          listing_ = std::move(*begun);
          if (!listing_) return;
        }
        for (const state::ItemRecord& item : batch) {
          if (auto written = listing_->write(item); !written) {
            failure_ = std::move(written).error();
            return;
          }
        }
      });
    }
  }

  SyncProvider& provider_;
  // Touched by the writer's thread only while it runs, by the caller's once it is joined.
  std::optional<state::StateDb::FreshListing> listing_;
  std::optional<Error> failure_;
  std::vector<state::ItemRecord> batch_;  // the caller's, still to hand over
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::vector<state::ItemRecord>> queue_;
  bool closed_ = false;
  std::jthread thread_;  // last: it starts once everything above is made
};

}  // namespace

Result<void> list_remote_tree(SyncProvider& provider) {
  report_status(provider, status::Syncing{"Lecture de l'arborescence"});
  // Past the provider's memory budget the pages go into the database as they come: while the
  // service lists, memory holds the budget and one page, however large the tree.
  StagedRecords staged(provider);
  drive::SpillingListingRecords records(staged, provider.listing_memory());
  // Into a database without rows (the first sync), the rows are written while the walk goes on.
  std::optional<FreshListingWriter> writer;
  if (!VELTO_TRY(provider.get_root_item())) {
    try {
      writer.emplace(provider);
    } catch (const std::system_error&) {
      // No thread to be had: the listing is applied at once after the walk.
    }
  }
  drive::RemoteTree tree =
      VELTO_TRY(drive::list_tree(provider.drive(), records, provider.stop_token(),
                                 provider.max_tree_entries(), writer ? &*writer : nullptr));
  if (tree.folders.empty() || tree.folders.front().id != provider.drive().root_folder_id()) {
    return fail(std::string(kIncompleteTree));
  }
  state::RemoteListing listing{.folders = std::move(tree.folders),
                               .files = std::move(tree.files),
                               .cursor = tree.cursor.value_or(0),
                               .unreadable_ids = std::move(tree.unreadable_ids)};
  const auto changes =
      VELTO_TRY(writer ? writer->finish(listing) : provider.apply_full_listing(listing));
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
