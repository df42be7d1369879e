// Test helpers of the sync engine: sinks that record what they hear, and a fixture with a
// running development service, a signed-in drive, the account's sync root registered and
// connected under a scratch data folder, a state database file and a provider over all of it.
//
// Mount tests skip loudly where FUSE mounts cannot be made.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devservice/dev_service.h"
#include "drive-core/base/bytes.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/drive/drive.h"
#include "drive-fs/engine_interface.h"
#include "drive-fs/sync_control.h"
#include "drive-fs/sync_paths.h"
#include "drive-fs/sync_provider.h"
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"

namespace velto::sync::testing {

namespace fs = std::filesystem;
using cloudfiles::testing::kPatience;

// A log sink and a status sink that keep every line and status, safe from any thread.
class RecordingSinks {
 public:
  [[nodiscard]] LogSink log_sink();
  [[nodiscard]] StatusSink status_sink();

  std::vector<std::string> lines();
  std::vector<SyncStatus> statuses();
  // Waits (at most kPatience) until a line equal to `line` arrived.
  bool wait_for_line(const std::string& line);
  // Waits (at most kPatience) until `count` lines arrived; false when they did not.
  bool wait_for_lines(std::size_t count);
  // Runs `watch` on the reporting thread for each line, before the line is kept (tests look at
  // what else holds at the moment a line is written). Set it before anything reports.
  void watch_lines(std::function<void(const std::string& line)> watch);
  // The same for each status (a test acts at the moment the engine reports a step).
  void watch_statuses(std::function<void(const SyncStatus& status)> watch);
  void clear();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::function<void(const std::string&)> watch_;
  std::function<void(const SyncStatus&)> watch_statuses_;
  std::vector<std::string> lines_;    // guarded by mutex_
  std::vector<SyncStatus> statuses_;  // guarded by mutex_
};

// The account every fixture signs in.
inline constexpr std::string_view kTestUser = "camille";
inline constexpr std::string_view kTestPassword = "mot de passe de Camille";
// The recycle-bin address the fixture registers its root with.
inline constexpr std::string_view kTestRecycleBin = "https://web.test/";

// The development service with the test account, and its drive opened.
class ServiceDrive {
 public:
  // Fails the current test (and leaves `drive()` null) when the service or the sign-in fails.
  explicit ServiceDrive(devservice::StoreSettings store = {}, drive::DriveSettings settings = {});
  ~ServiceDrive();

  devservice::DevService& service() { return *service_; }
  [[nodiscard]] const std::shared_ptr<drive::Drive>& drive() const { return drive_; }
  // Another sign-in of the same account, as a second computer makes it: its own client, token
  // and key caches. Null (the test failed) when the sign-in fails.
  [[nodiscard]] std::shared_ptr<drive::Drive> sign_in_again(drive::DriveSettings settings = {});

 private:
  std::unique_ptr<devservice::DevService> service_;
  std::shared_ptr<drive::Drive> drive_;
};

// The whole context of a connected sync root, made in SetUp:
//   the layer's data folder (XDG_DATA_HOME) in a scratch folder;
//   the service and the drive;
//   the root "Velto-Drive" of the scratch folder, registered and connected;
//   the state database "state.db" of the scratch folder;
//   a provider with recording sinks, a fresh control and an inbox whose receiver the test holds.
class SyncRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Connection options of the fixture (a short no-progress time-out).
  virtual cloudfiles::ConnectOptions connect_options() const;
  // The service's store settings (its defaults).
  virtual devservice::StoreSettings store_settings() const { return {}; }
  // The drive's settings: transfer retries wait no time (a stop still ends them).
  virtual drive::DriveSettings drive_settings() const;
  // How long delete and rename answers wait for the service: 7.5 s, below the fixture's
  // no-progress time-out as the real deadline is below the layer's.
  virtual std::chrono::milliseconds callback_deadline() const;
  // The provider's upload settings: copies up to 1 MiB, in the scratch folder's "tmp".
  virtual UploadSettings upload_settings() const;
  // The most folders and files a full listing may hold: the provider's default.
  virtual std::size_t max_tree_entries() const { return drive::kDefaultMaxTreeEntries; }
  // Bytes of a listing's records held in memory before they go to the database: the provider's
  // default.
  virtual std::size_t listing_memory() const { return drive::kListingMemoryBudget; }

  SyncProvider& provider() { return *provider_; }
  const drive::Drive& drive() const { return *drive_->drive(); }
  // An absolute path below the root.
  [[nodiscard]] fs::path at(std::string_view relative) const;

  // The commands received until `done` holds over them, or until kPatience passed.
  std::vector<SyncCommand> receive_until(
      const std::function<bool(const std::vector<SyncCommand>&)>& done);

  devservice::DevService& service() { return drive_->service(); }
  // A new remote folder in `parent_id`; its id. Fails the test when the service refuses.
  std::string remote_folder(std::string_view parent_id, std::string_view name);
  // A new remote file of `content` in `parent_id`, modified at `modified`; its id.
  std::string remote_file(std::string_view parent_id, std::string_view name, ByteView content,
                          std::uint64_t modified = 1'700'000'000);
  // The same from another computer of the account (`other_device`), optionally as a new
  // version of `replaces`; its id, empty when the service refused (the test failed).
  std::string remote_file_from_other_device(std::string_view parent_id, std::string_view name,
                                            ByteView content, std::uint64_t modified,
                                            std::optional<std::string> replaces = std::nullopt);
  // The second computer, signed in at its first use.
  const drive::Drive& other_device();
  // The whole remote tree as the second computer lists it, by path ("a\\b.txt"): "dossier", or
  // "{content}" for a file (its first 64 bytes when longer, then "… ({size} o)"), with "#{id}"
  // in front when `with_ids`.
  std::map<std::string, std::string> remote_tree(bool with_ids = false);

  velto::testing::ScratchFolder scratch_;
  std::optional<ServiceDrive> drive_;
  std::shared_ptr<drive::Drive> other_device_;
  fs::path root_;
  std::shared_ptr<SyncControl> control_ = new_sync_control();
  std::shared_ptr<RecordingSinks> sinks_ = std::make_shared<RecordingSinks>();
  std::optional<Receiver> inbox_;
  std::shared_ptr<SyncProvider> provider_;
  std::unique_ptr<cloudfiles::SyncConnection> connection_;
};

}  // namespace velto::sync::testing
