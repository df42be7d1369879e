// The drive operation tests' fixture: one development service per test, its account seeded with
// the root folder created at `kRootCreatedAt` (the service's clock frozen while it is seeded),
// and a drive opened on it whose retry waits are recorded instead of slept. Records the
// endpoints refuse are written with the service's test library; faults are scripted on the
// service itself, and its request log tells what the drive sent.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/dev_service.h"
#include "devservice/testing/store_records.h"
#include "drive-core/api/api_client.h"
#include "drive-core/base/json.h"
#include "drive-core/crypto/secret_key.h"
#include "drive-core/drive/drive.h"

namespace velto::drive::testing {

namespace ds = velto::devservice;

inline constexpr std::string_view kUser = "alice";
inline constexpr std::string_view kPassword = "correct horse";
inline constexpr std::uint64_t kRootCreatedAt = 1000;
// How long a test waits for an event before it fails: a guard against a hang only.
inline constexpr std::chrono::seconds kPatience{30};

// `key` wrapped under `kek` for item `id`, in base64, as records carry it.
std::string b64_wrap(const crypto::SecretKey& kek, const crypto::SecretKey& key,
                     const std::string& id);
// `name` of item `id` sealed under the name key of its parent's key, in base64.
std::string b64_name(const crypto::SecretKey& parent_key, const std::string& id,
                     std::string_view name);

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // The drive first: its kept-alive connections would hold the service's threads.
  void TearDown() override;

  ds::DevService& service() { return *service_; }
  // The seeded account: its ids, its key bundle and its root folder's key.
  const ds::SeededAccount& seeded() const { return *seeded_; }
  const std::string& root_id() const { return seeded_->root_folder_id; }
  const crypto::SecretKey& root_folder_key() const { return seeded_->root_folder_key; }
  ds::testing::StoreRecords& records() { return *records_; }
  const Drive& drive() { return *drive_; }

  // The records as the service answers them; the test fails when it holds none.
  json::Value stored_folder(std::string_view id);
  json::Value stored_file(std::string_view id);

  // A new client of both instances, whose clock is `clock_` when set.
  std::shared_ptr<api::ApiClient> new_client();
  // Opens a drive on a new client.
  std::shared_ptr<Drive> open();

  // Every call of `method` `path` on `instance` (every instance when none), `times` times.
  void fault(std::string method, std::string path, ds::Fault f, std::size_t times = 1,
             std::optional<std::size_t> instance = std::nullopt);
  std::size_t count(std::string_view method, std::string_view path) {
    return service().log().matching(method, path).size();
  }
  // Waits until `n` requests of `method` `path` have reached the service; false after
  // kPatience.
  [[nodiscard]] bool wait_for_requests(std::string_view method, std::string_view path,
                                       std::size_t n = 1) {
    return service().log().wait_for_matching(method, path, n, kPatience);
  }
  // Looks at `done` until it holds, for a state no event announces (callers parked on a lock or
  // a gate, descriptors closed); false after kPatience.
  [[nodiscard]] static bool eventually(const std::function<bool()>& done);

  std::unique_ptr<ds::DevService> service_;
  std::optional<ds::SeededAccount> seeded_;
  std::optional<ds::testing::StoreRecords> records_;
  std::shared_ptr<Drive> drive_;
  std::vector<std::chrono::milliseconds> waits_;  // the retry waits asked for
  std::mutex waits_mutex_;
  std::optional<std::uint64_t> clock_;  // a fixed clock for token freshness
};

}  // namespace velto::drive::testing
