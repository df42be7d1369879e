/*
 * Holds the state that the parts of a sync session share: the item database, the local steps, the
 * ignore set, the folders noted as changed unseen and the notices already logged. Database work
 * goes through with_db, which is also where the list of local steps is restarted, while the other
 * sets have a mutex each. The free functions at the end register a folder as a sync root and
 * connect the provider's filter to it. A provider has to come from new_sync_provider, which sets
 * that filter.
 */
#include "drive-fs/sync_provider.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>
#include <unordered_set>

#include "drive-fs/conflict_name.h"
#include "drive-fs/sync_paths.h"
#include "platform/cloudfiles/sync_root_registry.h"
#include "worker_pool.h"

namespace velto::sync {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kProductName = "Velto-Drive";

// Values above the signed 64-bit maximum are held at it, since a plain cast would make them
// negative: 2^63 is stored as 2^63 - 1.
std::int64_t stored_count(std::uint64_t value) {
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

// --- The provider ---

SyncProvider::SyncProvider(Passkey, ProviderParts parts)
    : root_(std::move(parts.root)),
      drive_(std::move(parts.drive)),
      inbox_(std::move(parts.inbox)),
      log_sink_(std::move(parts.log_sink)),
      status_sink_(std::move(parts.status_sink)),
      control_(std::move(parts.control)),
      callback_deadline_(parts.callback_deadline),
      uploads_(std::move(parts.uploads)),
      max_tree_entries_(parts.max_tree_entries),
      listing_memory_(parts.listing_memory),
      hydrations_(std::make_unique<detail::WorkerPool>(kHydrationThreads)),
      db_(std::move(parts.db)) {}

// Defined here, where worker_pool.h is included, because destroying the unique_ptr needs the
// complete WorkerPool type.
SyncProvider::~SyncProvider() = default;

void SyncProvider::post_hydration(std::move_only_function<void()> job) {
  hydrations_->post(std::move(job));
}

// The filter is built from the shared_ptr, which does not exist until the constructor has
// returned, so it is set in a second step.
std::shared_ptr<SyncProvider> new_sync_provider(ProviderParts parts) {
  auto provider = std::make_shared<SyncProvider>(SyncProvider::Passkey{}, std::move(parts));
  provider->filter_ = std::make_shared<PlaceholderFilter>(provider);
  // Done before the provider is handed out, and so before its first upload. Copies whose lock is
  // still held are skipped.
  remove_stale_snapshots(provider->upload_settings());
  return provider;
}

// The insert tells in one step whether the line is new, so two threads with the same text log it
// once. The lock is released before the sink runs: a slow sink does not hold up other callers, and
// one that calls log_once again does not deadlock.
void SyncProvider::log_once(const std::string& line) {
  {
    std::lock_guard lock(notices_mutex_);
    if (!notices_.insert(line).second) return;
  }
  log_line(*this, line);
}

void log_line(const SyncProvider& provider, const std::string& text) {
  if (provider.log_sink_) provider.log_sink_(text);
}

void report_status(const SyncProvider& provider, SyncStatus status) {
  if (provider.status_sink_) provider.status_sink_(std::move(status));
}

// --- Locked database operations ---

Result<std::optional<state::ItemRecord>> SyncProvider::get_item(std::string_view id) {
  return with_db([&](state::StateDb& db) { return db.get_item(id); });
}

Result<std::optional<state::ItemRecord>> SyncProvider::resolve_path(
    std::string_view relative_path) {
  return with_db([&](state::StateDb& db) { return db.resolve_path(relative_path); });
}

Result<std::optional<state::ItemRecord>> SyncProvider::get_root_item() {
  return with_db([](state::StateDb& db) { return db.get_root_item(); });
}

// An empty result has two meanings: the item is not in the database, or it has no rule of its own.
Result<std::optional<state::Rule>> SyncProvider::item_own_rule(std::string_view id) {
  const auto item = VELTO_TRY(get_item(id));
  if (!item) return std::nullopt;
  return item->rule;
}

Result<std::optional<std::uint64_t>> SyncProvider::get_cursor() {
  return with_db([](state::StateDb& db) { return db.get_cursor(); });
}

Result<std::vector<state::ItemRecord>> SyncProvider::list_children(std::string_view folder_id) {
  return with_db([&](state::StateDb& db) { return db.list_children(folder_id); });
}

Result<std::vector<state::LocalChange>> SyncProvider::apply_full_listing(
    const state::RemoteListing& listing) {
  return with_db([&](state::StateDb& db) {
    auto changes = db.apply_full_listing(listing);
    // A listing that succeeds starts an empty list of steps within the same database operation,
    // dropping the steps noted before. One that fails leaves the list as it was.
    if (changes) local_steps_.emplace();
    return changes;
  });
}

Result<std::vector<state::LocalChange>> SyncProvider::apply_changes(
    const std::vector<state::MirrorChange>& changes, std::uint64_t cursor) {
  return with_db([&](state::StateDb& db) {
    auto local = db.apply_changes(changes, cursor);
    if (local) local_steps_.emplace();
    return local;
  });
}

// Returns a copy, so the caller can walk it without the lock. No list at all and a list with no
// steps yet both come back as an empty vector.
std::vector<LocalStep> SyncProvider::local_steps() {
  std::lock_guard lock(db_mutex_);
  return local_steps_.value_or(std::vector<LocalStep>{});
}

void SyncProvider::end_local_steps() {
  std::lock_guard lock(db_mutex_);
  local_steps_.reset();
}

Result<std::vector<state::PendingDelete>> SyncProvider::list_pending_deletes() {
  return with_db([](state::StateDb& db) { return db.list_pending_deletes(); });
}

Result<void> SyncProvider::remove_pending(std::string_view id) {
  return with_db([&](state::StateDb& db) { return db.remove_pending(id); });
}

Result<state::Rule> SyncProvider::effective_rule(std::string_view id) {
  return with_db([&](state::StateDb& db) { return db.effective_rule(id); });
}

// Without a parent_id the row is stored with no parent. Its remote time is this computer's clock
// at the moment of recording, not a time given by the service.
Result<void> SyncProvider::record_created_folder(std::optional<std::string_view> parent_id,
                                                 std::string_view folder_id,
                                                 std::string_view name) {
  state::ItemRecord row{
      .id = std::string(folder_id),
      .is_folder = true,
      .parent_id = parent_id ? std::optional<std::string>(*parent_id) : std::nullopt,
      .name = std::string(name),
      .size = 0,
      .remote_ts = stored_count(now_unix_seconds()),
      .synced = std::nullopt,
      .rule = std::nullopt};
  return with_db([&](state::StateDb& db) { return db.upsert_item(row); });
}

// The time is cut to whole seconds, so a file written at 1700000000.9 is stored as 1700000000.
// Code that compares a file with this pair has to cut its time the same way.
Result<void> SyncProvider::set_synced_from_metadata(std::string_view id,
                                                    const cloudfiles::EntryAttributes& metadata) {
  const state::SyncedCopy copy{.size = stored_count(metadata.size),
                               .mtime = stored_count(unix_seconds(metadata))};
  return with_db([&](state::StateDb& db) { return db.set_synced(id, copy); });
}

Result<void> SyncProvider::set_item_rule(std::string_view id, std::optional<state::Rule> rule) {
  return with_db([&](state::StateDb& db) { return db.set_item_rule(id, rule); });
}

Result<void> SyncProvider::store_default_rule(state::Rule rule) {
  return with_db([&](state::StateDb& db) { return db.store_default_rule(rule); });
}

// The synced pair describes the content that was sent, not the file as it is now: upload_file
// passes the size and the time from the stamp taken when it opened the file. A write made since
// then can therefore be told from the stored pair.
Result<void> SyncProvider::record_uploaded_file(std::optional<std::string_view> replaced_id,
                                                std::string_view file_id,
                                                std::string_view parent_id, std::string_view name,
                                                const cloudfiles::EntryAttributes& metadata,
                                                std::uint64_t local_mtime) {
  const std::int64_t size = stored_count(metadata.size);
  state::ItemRecord row{
      .id = std::string(file_id),
      .is_folder = false,
      .parent_id = std::string(parent_id),
      .name = std::string(name),
      .size = size,
      .remote_ts = stored_count(now_unix_seconds()),
      .synced = state::SyncedCopy{.size = size, .mtime = stored_count(local_mtime)},
      .rule = std::nullopt};
  return with_db([&](state::StateDb& db) -> Result<void> {
    // The replaced item's id is remapped before the row is written under the new id, so the remap
    // does not meet a row already stored there. If it fails, the upsert is not reached.
    if (replaced_id) VELTO_TRY(db.remap_item_id(*replaced_id, file_id));
    return db.upsert_item(row);
  });
}

Result<void> SyncProvider::clear_synced(std::string_view id) {
  return with_db([&](state::StateDb& db) { return db.set_synced(id, std::nullopt); });
}

// --- The ignore set ---

void SyncProvider::ignore_items(const std::vector<std::string>& ids) {
  std::lock_guard lock(ignore_mutex_);
  ignore_set_.insert(ids.begin(), ids.end());
}

// One call releases an id however many times it was added; overlapping uses of the same id are not
// counted.
void SyncProvider::stop_ignoring(const std::vector<std::string>& ids) {
  std::lock_guard lock(ignore_mutex_);
  for (const auto& id : ids) ignore_set_.erase(id);
}

bool SyncProvider::is_ignored(std::string_view id) const {
  std::lock_guard lock(ignore_mutex_);
  return ignore_set_.contains(id);
}

// --- Folders changed unseen ---

void SyncProvider::note_changed_unseen(std::string folder_id) {
  std::lock_guard lock(changed_mutex_);
  changed_unseen_.insert(std::move(folder_id));
}

// The find and the erase share one lock, so two callers cannot both take the same note.
bool SyncProvider::take_changed_unseen(std::string_view folder_id) {
  std::lock_guard lock(changed_mutex_);
  const auto found = changed_unseen_.find(folder_id);
  if (found == changed_unseen_.end()) return false;
  changed_unseen_.erase(found);
  return true;
}

// --- Operations over the provider ---

Result<state::Rule> get_default_rule(SyncProvider& provider) {
  return provider.with_db([](state::StateDb& db) { return db.read_default_rule(); });
}

// A database failure is passed on as an error and does not read as "not tracked".
Result<bool> is_tracked(SyncProvider& provider, std::string_view id) {
  const auto item = VELTO_TRY(provider.get_item(id));
  return item.has_value();
}

// Walks the tree breadth first, with ids serving as both result and queue: for A holding B and C,
// and B holding D, it gives A, B, C, D. The id asked for comes first even when the database does
// not know it. Each folder is read in its own database operation, so the result is not one
// snapshot of the tree.
Result<std::vector<std::string>> collect_subtree(SyncProvider& provider, std::string_view id) {
  std::vector<std::string> ids{std::string(id)};
  std::unordered_set<std::string> listed{std::string(id)};
  // Walked by index because push_back in the loop may move the vector's storage, which would
  // invalidate iterators.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto children = VELTO_TRY(provider.list_children(ids[i]));
    for (const auto& child : children) {
      // An id met a second time is not queued again, so the walk ends even if parent links form a
      // loop.
      if (listed.insert(child.id).second) ids.push_back(child.id);
    }
  }
  return ids;
}

// --- Sync-root registration and connection ---

std::string sync_root_id(const drive::Drive& drive) {
  // The id depends on the system user and the drive account but not on the folder, so registering
  // at another path finds the earlier record, and unregistering needs no path.
  return fmt::format("{}!{}!{}", kProductName, cloudfiles::user_security_id(), drive.user_id());
}

Error creation_error_context(const fs::path& root, Error cause) {
  return std::move(cause).context(fmt::format("Création de {}", root.native()));
}

Result<fs::path> register_sync_root(const drive::Drive& drive, const fs::path& root,
                                    std::string_view recycle_bin_uri) {
  // A folder that would cover the user's own files is refused before anything is made or
  // unregistered.
  VELTO_TRY(cloudfiles::check_sync_root_place(root));
  std::error_code error;
  // The folder has to exist before canonical is called, which fails on a missing path.
  fs::create_directories(root, error);
  if (error) return fail(creation_error_context(root, Error(error.message())));
  const fs::path prepared = fs::canonical(root, error);
  if (error) return fail(error.message());

  const std::string id = sync_root_id(drive);
  // A record that cannot be read is replaced: registering writes it anew.
  const auto known = cloudfiles::sync_root_info(id);
  if (known && *known) {
    // Names on this system differ by letter case: only exactly this path is kept.
    if ((*known)->registration.path == prepared) return prepared;
    // The same id is registered at another path, and that record is removed before the new one is
    // written.
    VELTO_TRY(cloudfiles::unregister_sync_root(id));
  }

  const fs::path executable = VELTO_TRY(cloudfiles::executable_path());
  cloudfiles::SyncRootRegistration registration;
  registration.id = id;
  registration.path = prepared;
  registration.display_name = std::string(kProductName);
  registration.icon = fmt::format("{},0", executable.native());
  registration.version = VELTO_PROJECT_VERSION;
  registration.hydration_policy = cloudfiles::HydrationPolicy::Full;
  registration.population_policy = cloudfiles::PopulationPolicy::AlwaysFull;
  registration.allow_pinning = true;
  registration.recycle_bin_uri = std::string(recycle_bin_uri);
  VELTO_TRY(cloudfiles::register_sync_root(registration));
  return prepared;
}

Result<std::unique_ptr<cloudfiles::SyncConnection>> connect_sync_root(
    const fs::path& root, const SyncProvider& provider, cloudfiles::ConnectOptions options) {
  // options is the function's own copy, so this setting and the naming callback below replace
  // whatever the caller put there without changing the caller's object.
  options.block_self_implicit_hydration = true;
  // A program's file that the layer keeps beside a cloud-only file at connect (made under its
  // name, or written into part of it, while the client was not running) is a conflict copy.
  options.kept_copy_name = [](std::string_view name) { return conflict_copy_name(name); };
  return cloudfiles::connect_sync_root(root, provider.filter(), options);
}

Result<void> unregister_sync_root(const drive::Drive& drive) {
  return cloudfiles::unregister_sync_root(sync_root_id(drive));
}

}  // namespace velto::sync
