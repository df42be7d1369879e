/*
 * Builds the surroundings of a sync root test: a local service, a drive signed in to it, and a
 * registered root connected to a provider. `SetUp` starts no engine: it keeps the receiving end of
 * the provider's inbox, from which `receive_until` takes the commands. Remote content is made
 * through the provider's own drive or through a second sign-in that plays another device, and
 * `remote_tree` reads it back through the latter. The sinks record lines and statuses under one
 * mutex and wake the tests waiting for them. Teardown runs against the order of construction,
 * because each layer uses the one below.
 */
#include "drive-fs/testing/sync_fixture.h"

#include <fstream>

#include "drive-core/api/server_discovery.h"
#include "drive-core/drive/download.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/remote_tree.h"
#include "drive-core/drive/session.h"
#include "drive-core/drive/upload.h"
#include "drive-sync/state_db.h"

namespace velto::sync::testing {

LogSink RecordingSinks::log_sink() {
  return [this](const std::string& line) {
    // Called before the lock is taken, so a watch may read the recorded lines or block without
    // holding up their readers. The line it is given is not recorded yet.
    if (watch_) watch_(line);
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
    changed_.notify_all();
  };
}

StatusSink RecordingSinks::status_sink() {
  return [this](SyncStatus status) {
    if (watch_statuses_) watch_statuses_(status);
    std::lock_guard lock(mutex_);
    statuses_.push_back(std::move(status));
    changed_.notify_all();
  };
}

std::vector<std::string> RecordingSinks::lines() {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<SyncStatus> RecordingSinks::statuses() {
  std::lock_guard lock(mutex_);
  return statuses_;
}

bool RecordingSinks::wait_for_line(const std::string& line) {
  std::unique_lock lock(mutex_);
  // Searches everything recorded since the last `clear`, so a line that came before the call ends
  // the wait at once.
  return changed_.wait_for(lock, kPatience, [&] {
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  });
}

bool RecordingSinks::wait_for_lines(std::size_t count) {
  std::unique_lock lock(mutex_);
  // The count is a total since the last `clear`, not from this call: with 3 lines already there,
  // asking for 4 waits for one more.
  return changed_.wait_for(lock, kPatience, [&] { return lines_.size() >= count; });
}

void RecordingSinks::watch_lines(std::function<void(const std::string& line)> watch) {
  // Set without the mutex, as the sink reads it without one: install the watch before any thread
  // can log.
  watch_ = std::move(watch);
}

void RecordingSinks::watch_statuses(std::function<void(const SyncStatus& status)> watch) {
  watch_statuses_ = std::move(watch);
}

void RecordingSinks::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
  statuses_.clear();
}

// A constructor has no result to return, so each failure is added to the test's and leaves
// `drive_` empty; `SetUp` checks for that and stops there.
ServiceDrive::ServiceDrive(devservice::StoreSettings store, drive::DriveSettings settings) {
  auto started = devservice::DevService::start(
      {.seeds = {{std::string(kTestUser), std::string(kTestPassword)}}, .store = store});
  if (!started) {
    ADD_FAILURE() << started.error().chain_text();
    return;
  }
  service_ = std::move(*started);
  auto client = api::discover_servers(service_->master_url());
  if (!client) {
    ADD_FAILURE() << client.error().display();
    return;
  }
  auto bundle = drive::unlock_account(**client, kTestUser, kTestPassword);
  if (!bundle) {
    ADD_FAILURE() << bundle.error().chain_text();
    return;
  }
  auto opened = drive::open_drive(*client, std::string(kTestUser), std::move(*bundle), {},
                                  std::move(settings));
  if (!opened) {
    ADD_FAILURE() << opened.error().chain_text();
    return;
  }
  drive_ = std::move(*opened);
}

// Discovers the servers and unlocks the account afresh, so the drive returned shares no client
// with the first one. It needs the service running, and gives null after recording a failure.
std::shared_ptr<drive::Drive> ServiceDrive::sign_in_again(drive::DriveSettings settings) {
  auto client = api::discover_servers(service_->master_url());
  if (!client) {
    ADD_FAILURE() << client.error().display();
    return nullptr;
  }
  auto bundle = drive::unlock_account(**client, kTestUser, kTestPassword);
  if (!bundle) {
    ADD_FAILURE() << bundle.error().chain_text();
    return nullptr;
  }
  auto opened = drive::open_drive(*client, std::string(kTestUser), std::move(*bundle), {},
                                  std::move(settings));
  if (!opened) {
    ADD_FAILURE() << opened.error().chain_text();
    return nullptr;
  }
  return std::move(*opened);
}

ServiceDrive::~ServiceDrive() {
  // The drive first: its idle connections would hold the service's threads for seconds.
  drive_.reset();
  if (service_) service_->stop();
}

void SyncRootTest::SetUp() {
  if (auto reason = cloudfiles::testing::fuse_unavailable_reason(); !reason.empty()) {
    GTEST_SKIP() << "Montages FUSE impossibles ici : " << reason;
  }
  cloudfiles::testing::use_data_folder(scratch_.path() / "data");
  drive_.emplace(store_settings(), drive_settings());
  ASSERT_TRUE(drive_->drive());
  auto root = register_sync_root(drive(), scratch_.path() / "Velto-Drive", kTestRecycleBin);
  ASSERT_TRUE(root) << root.error().chain_text();
  // The path that registration returned, not the one passed in, is what the provider, the
  // connection and `at` work with.
  root_ = *root;
  auto db = state::open_state_db(scratch_.path() / "state.db");
  ASSERT_TRUE(db) << db.error().chain_text();
  // Has to exist before the provider is made, as `upload_settings` names it as the temporary
  // folder.
  fs::create_directories(scratch_.path() / "tmp");
  auto inbox = make_inbox();
  inbox_.emplace(std::move(inbox.receiver));
  provider_ = new_sync_provider({.root = root_,
                                 .drive = drive_->drive(),
                                 .db = std::move(*db),
                                 .inbox = std::move(inbox.sender),
                                 .log_sink = sinks_->log_sink(),
                                 .status_sink = sinks_->status_sink(),
                                 .control = control_,
                                 .callback_deadline = callback_deadline(),
                                 .uploads = upload_settings(),
                                 .max_tree_entries = max_tree_entries(),
                                 .listing_memory = listing_memory()});
  // Connected last, once the provider is complete, and kept as a raw reference's partner: the
  // provider has to outlive the connection.
  auto connection = connect_sync_root(root_, *provider_, connect_options());
  ASSERT_TRUE(connection) << connection.error().chain_text();
  connection_ = std::move(*connection);
}

void SyncRootTest::TearDown() {
  other_device_.reset();
  // Hydrations still waiting (at a closed gate, for a fetch) end and let the provider go.
  if (provider_) provider_->request_stop();
  // The connection goes before the provider it calls into. The provider goes before `drive_`,
  // because it shares ownership of the drive, which would otherwise outlive the reset in
  // `~ServiceDrive` and keep its connections open while the service stops.
  connection_.reset();
  provider_.reset();
  if (!root_.empty()) cloudfiles::testing::detach_mount(root_);
  drive_.reset();
}

cloudfiles::ConnectOptions SyncRootTest::connect_options() const {
  cloudfiles::ConnectOptions options;
  options.no_progress_timeout = std::chrono::seconds(10);
  return options;
}

drive::DriveSettings SyncRootTest::drive_settings() const {
  // Returns at once instead of sleeping, so retries cost a test no real time; it gives false once
  // a stop is requested.
  return {.retry_sleep = [](std::chrono::milliseconds, std::stop_token stop) {
    return !stop.stop_requested();
  }};
}

std::chrono::milliseconds SyncRootTest::callback_deadline() const {
  // Below the 10 s of `no_progress_timeout`: when both start together, the provider's deadline
  // passes 2.5 s before the layer's.
  return std::chrono::milliseconds(7500);
}

UploadSettings SyncRootTest::upload_settings() const {
  return {.snapshot_size_limit = 1 << 20, .temporary_folder = scratch_.path() / "tmp"};
}

const drive::Drive& SyncRootTest::other_device() {
  // Signed in on first use and then kept, so tests that need no second device don't pay for one.
  // `TearDown` drops it while the service still runs.
  if (!other_device_) other_device_ = drive_->sign_in_again(drive_settings());
  return *other_device_;
}

std::string SyncRootTest::remote_folder(std::string_view parent_id, std::string_view name) {
  auto id = drive::create_folder(drive(), parent_id, name);
  EXPECT_TRUE(id) << id.error().chain_text();
  // The failed expectation doesn't stop the test, which goes on with an empty id.
  return id.value_or("");
}

std::string SyncRootTest::remote_file(std::string_view parent_id, std::string_view name,
                                      ByteView content, std::uint64_t modified) {
  const fs::path source = scratch_.path() / "envoi.tmp";
  {
    // `send_file` reads from a path, so the content passes through a file in the scratch folder,
    // outside the root. The inner block closes the stream, which flushes it, before the upload
    // opens the file.
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  drive::SendFileRequest request{.parent_id = std::string(parent_id),
                                 .name = std::string(name),
                                 .path = source,
                                 .mime = "application/octet-stream",
                                 .modified = modified};
  auto id = drive::send_file(drive(), request);
  EXPECT_TRUE(id) << id.error().chain_text();
  fs::remove(source);
  return id.value_or("");
}

std::string SyncRootTest::remote_file_from_other_device(std::string_view parent_id,
                                                        std::string_view name, ByteView content,
                                                        std::uint64_t modified,
                                                        std::optional<std::string> replaces) {
  // A name other than the one `remote_file` uses, so the two helpers never overwrite each other's
  // source.
  const fs::path source = scratch_.path() / "envoi-autre.tmp";
  {
    std::ofstream out(source, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
  }
  drive::SendFileRequest request{.parent_id = std::string(parent_id),
                                 .name = std::string(name),
                                 .path = source,
                                 .mime = "application/octet-stream",
                                 .modified = modified,
                                 .replaces = std::move(replaces)};
  auto id = drive::send_file(other_device(), request);
  EXPECT_TRUE(id) << id.error().chain_text();
  fs::remove(source);
  return id.value_or("");
}

std::map<std::string, std::string> SyncRootTest::remote_tree(bool with_ids) {
  std::map<std::string, std::string> tree;
  auto listed = drive::list_tree(other_device());
  if (!listed) {
    ADD_FAILURE() << listed.error().chain_text();
    return tree;
  }
  std::map<std::string, std::string> folder_paths;  // id → relative path
  for (const auto& folder : listed->folders) {
    if (!folder.parent_id) {
      // The top folder has no parent; it gets the empty path and no entry of its own in the
      // result.
      folder_paths[folder.id] = "";
      continue;
    }
    // Relies on a parent being listed before its children, as its path is looked up here: "b"
    // inside "a" becomes "a\b".
    const std::string& parent = folder_paths[*folder.parent_id];
    const std::string path = parent.empty() ? folder.name : parent + "\\" + folder.name;
    folder_paths[folder.id] = path;
    tree[path] = (with_ids ? "#" + folder.id + " " : "") + "dossier";
  }
  for (const auto& file : listed->files) {
    const std::string& parent = folder_paths[file.folder_id];
    const std::string path = parent.empty() ? file.name : parent + "\\" + file.name;
    std::string content;
    auto downloaded = drive::download_file(other_device(), file.id, [&](ByteView piece) {
      // Keeps only the beginning, though the whole file is still downloaded. Pieces of 40 and 100
      // bytes leave 40 + 64 = 104 here, which the cut below brings down to 64.
      if (content.size() < 64)
        content.append(as_text(piece.first(std::min<std::size_t>(piece.size(), 64))));
    });
    if (!downloaded) {
      ADD_FAILURE() << path << " : " << downloaded.error().chain_text();
      continue;
    }
    // A file of exactly 64 bytes is shown whole; one of 100 bytes shows its first 64, then "… (100
    // o)".
    if (file.size > 64 || content.size() > 64) {
      content = content.substr(0, 64) + "… (" + std::to_string(file.size) + " o)";
    }
    std::string& line = tree[path];
    if (!line.empty()) line += " | ";  // two remote files of one name: both shown
    line += (with_ids ? "#" + file.id + " " : "") + content;
  }
  return tree;
}

fs::path SyncRootTest::at(std::string_view relative) const {
  auto path = absolute_path(root_, relative);
  EXPECT_TRUE(path) << path.error().chain_text();
  // A path that can't be built fails the test without stopping it, and the root stands in for it.
  return path.value_or(root_);
}

std::vector<SyncCommand> SyncRootTest::receive_until(
    const std::function<bool(const std::vector<SyncCommand>&)>& done) {
  std::vector<SyncCommand> received;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // `done` is asked before the first receive, so a condition that already holds takes nothing from
  // the inbox. One deadline covers the whole loop, however many commands arrive.
  while (!done(received)) {
    auto next = inbox_->receive_until(deadline);
    if (next.outcome != Receiver::Outcome::Command) break;
    received.push_back(std::move(*next.command));
  }
  // Also reached when time ran out or the inbox closed, so the caller has to check what it got.
  // Commands returned here are gone from the inbox for later calls.
  return received;
}

}  // namespace velto::sync::testing
