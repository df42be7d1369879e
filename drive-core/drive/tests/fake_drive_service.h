// A small in-memory drive service on the development harness, for the drive operation tests:
// one account, sign-in by challenge and signature, folders, files, uploads, chunks, the tree,
// the change feed, the account record and the hand-off. It checks what a test needs checked
// (tokens, the sign-in signature against the account's key and the instance's origin, chunk
// presence at commit) and records nothing else. Faults are scripted on the harness itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "devservice/dev_service.h"
#include "drive-core/api/api_client.h"
#include "drive-core/base/json.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/crypto/secret_key.h"
#include "drive-core/crypto/signing.h"
#include "drive-core/drive/drive.h"

namespace velto::drive::testing {

namespace ds = velto::devservice;

inline constexpr std::string_view kUser = "alice";
inline constexpr std::string_view kPassword = "correct horse";

// `key` wrapped under `kek` for item `id`, in base64, as records carry it.
std::string b64_wrap(const crypto::SecretKey& kek, const crypto::SecretKey& key,
                     const std::string& id);
// `name` of item `id` sealed under the name key of its parent's key, in base64.
std::string b64_name(const crypto::SecretKey& parent_key, const std::string& id,
                     std::string_view name);

struct StoredFile {
  json::Value record;               // folder_id, wrapped_fek, name_enc, index, size, ...
  std::vector<std::string> chunks;  // sealed chunks by index
};

struct StoredUpload {
  std::string folder_id;
  std::uint64_t chunk_count = 0;
  std::uint64_t total_size = 0;
  std::string file_id;
  std::map<std::uint64_t, std::string> chunks;
};

class FakeDriveService {
 public:
  FakeDriveService();
  ~FakeDriveService();

  ds::DevService& harness() { return *service_; }
  std::vector<std::string> urls() const { return service_->instance_urls(); }

  // The account's secrets and the keys the service never sees, for the tests to check with.
  const crypto::KeyBundle& bundle() const { return bundle_; }
  const crypto::SecretKey& root_folder_key() const { return root_folder_key_; }
  const std::string& root_id() const { return root_id_; }

  // Seconds added to the clock for the expiry of the next tokens.
  void set_token_lifetime(std::uint64_t seconds, std::uint64_t now);
  // Every token handed out so far stops being accepted.
  void revoke_tokens();

  // Direct access to the store (under its lock).
  json::Value folder(const std::string& id);
  void put_folder(const std::string& id, json::Value record);
  StoredFile file(const std::string& id);
  void put_file(const std::string& id, StoredFile file);
  std::size_t open_uploads();
  // Appends one record to the change feed.
  void add_change(json::Value change);

 private:
  void add_routes();
  ds::Response authorized_or(const ds::Request& r, const std::function<ds::Response()>& f);

  std::unique_ptr<ds::DevService> service_;
  crypto::KeyBundle bundle_;
  crypto::SigningKey signing_key_;
  crypto::SecretKey root_folder_key_;
  std::string root_id_;
  Bytes salt_;
  Bytes sealed_bundle_;

  std::mutex mutex_;
  std::uint64_t token_lifetime_ = 3600;
  std::uint64_t token_clock_ = 0;  // 0: the system clock
  std::uint64_t next_token_ = 1;
  std::set<std::string> tokens_;
  std::set<std::string> challenges_;
  std::map<std::string, json::Value> folders_;
  std::map<std::string, StoredFile> files_;
  std::map<std::string, StoredUpload> uploads_;
  std::vector<json::Value> changes_;
};

// A fake service and a drive opened on it, with retry waits recorded instead of slept.
class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override;

  FakeDriveService& service() { return *service_; }
  ds::DevService& harness() { return service_->harness(); }
  const Drive& drive() { return *drive_; }

  // A new client of both instances, whose clock is `clock_` when set.
  std::shared_ptr<api::ApiClient> new_client();
  // Opens a drive on a new client.
  std::shared_ptr<Drive> open();

  // Every call of `method` `path` on `instance` (every instance when none), `times` times.
  void fault(std::string method, std::string path, ds::Fault f, std::size_t times = 1,
             std::optional<std::size_t> instance = std::nullopt);
  std::size_t count(std::string_view method, std::string_view path) {
    return harness().log().matching(method, path).size();
  }

  std::unique_ptr<FakeDriveService> service_;
  std::shared_ptr<Drive> drive_;
  std::vector<std::chrono::milliseconds> waits_;  // the retry waits asked for
  std::mutex waits_mutex_;
  std::optional<std::uint64_t> clock_;  // a fixed clock for token freshness
};

}  // namespace velto::drive::testing
