// The signed-in drive of one account: the API client with its token, the account's identity and
// secrets, the folder- and file-key caches and the lock that lets one sign-in run at a time.
// Every drive operation (session.h, item_keys.h, remote_items.h, upload.h, download.h,
// remote_tree.h, account.h) takes it by const reference; the application shares it through
// `std::shared_ptr<Drive>`.
//
// Thread-safe. Its only changing state is the token inside the API client, the two key caches
// (each behind its own mutex, held for one look-up or insertion, never together) and the sign-in
// lock (held across the two requests of one sign-in, never while a cache lock is held).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "drive-core/api/api_client.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/crypto/secret_key.h"
#include "drive-core/crypto/signing.h"
#include "drive-core/drive/chunk_budget.h"

namespace velto::drive {

// Waits `delay` between two attempts of a transfer request; false when `stop` was requested
// first. Tests hand in one that does not wait.
using RetrySleep = std::function<bool(std::chrono::milliseconds delay, std::stop_token stop)>;

// Sleeps on the steady clock, waking early when `stop` is requested.
bool sleep_for(std::chrono::milliseconds delay, std::stop_token stop);

// Keys by item id behind one mutex, held for a single look-up or insertion.
class KeyCache {
 public:
  [[nodiscard]] std::optional<crypto::SecretKey> find(std::string_view id) const;
  // Replaces the value of a known id (an item's key never changes, so it is the same).
  void insert(std::string_view id, const crypto::SecretKey& key);
  [[nodiscard]] std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, crypto::SecretKey, std::less<>> keys_;  // guarded by mutex_
};

// The right to sign in: one holder at a time. A waiter whose stop is requested leaves the queue
// at once, so a paused chunk or a stopped transfer is never held by another task's sign-in.
class SignInLock {
 public:
  // Waits for the permit; false when `stop` was requested first (the permit is not taken).
  [[nodiscard]] bool acquire(std::stop_token stop);
  void release();
  // Callers waiting in `acquire` right now (tests wait for it instead of sleeping).
  [[nodiscard]] std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any released_;
  bool held_ = false;        // guarded by mutex_
  std::size_t waiting_ = 0;  // guarded by mutex_
};

struct DriveSettings {
  // The waits of the transfer retry policy; `sleep_for` when empty.
  RetrySleep retry_sleep{};
  // The chunk buffers all downloads of the drive hold together (chunk_budget.h).
  std::size_t chunk_buffers = kDefaultChunkBuffers;
};

class Drive {
 public:
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  [[nodiscard]] const api::ApiClient& api() const { return *api_; }
  [[nodiscard]] const std::shared_ptr<api::ApiClient>& api_handle() const { return api_; }
  // The user name as handed to `open_drive`.
  [[nodiscard]] const std::string& username() const { return username_; }
  // Both from the opening sign-in; later sign-ins never change them.
  [[nodiscard]] const std::string& user_id() const { return user_id_; }
  [[nodiscard]] const std::string& root_folder_id() const { return root_folder_id_; }
  [[nodiscard]] const crypto::KeyBundle& bundle() const { return bundle_; }
  [[nodiscard]] const crypto::SigningKey& signing_key() const { return signing_key_; }

  // Key caches: only ever grow, for the drive's whole life.
  [[nodiscard]] std::optional<crypto::SecretKey> cached_folder_key(std::string_view id) const {
    return folder_keys_.find(id);
  }
  void remember_folder_key(std::string_view id, const crypto::SecretKey& key) const {
    folder_keys_.insert(id, key);
  }
  [[nodiscard]] std::optional<crypto::SecretKey> cached_file_key(std::string_view id) const {
    return file_keys_.find(id);
  }
  void remember_file_key(std::string_view id, const crypto::SecretKey& key) const {
    file_keys_.insert(id, key);
  }
  // Numbers of entries, for diagnostics and tests.
  [[nodiscard]] std::size_t folder_key_count() const { return folder_keys_.size(); }
  [[nodiscard]] std::size_t file_key_count() const { return file_keys_.size(); }

  // Held by `ensure_session` for the whole of one sign-in.
  SignInLock& sign_in_lock() const { return sign_in_lock_; }

  // Shared by the drive's downloads.
  ChunkBudget& chunk_budget() const { return chunk_budget_; }

  [[nodiscard]] bool retry_sleep(std::chrono::milliseconds delay, std::stop_token stop) const;

 private:
  friend Result<std::shared_ptr<Drive>> open_drive(std::shared_ptr<api::ApiClient>, std::string,
                                                   crypto::KeyBundle, std::stop_token,
                                                   DriveSettings);
  Drive(std::shared_ptr<api::ApiClient> api, std::string username, std::string user_id,
        std::string root_folder_id, crypto::KeyBundle bundle, crypto::SigningKey signing_key,
        DriveSettings settings);

  std::shared_ptr<api::ApiClient> api_;
  std::string username_;
  std::string user_id_;
  std::string root_folder_id_;
  crypto::KeyBundle bundle_;        // wiped with the Drive (SecretKey members)
  crypto::SigningKey signing_key_;  // its seed is wiped with the Drive
  DriveSettings settings_;
  mutable KeyCache folder_keys_;
  mutable KeyCache file_keys_;
  mutable SignInLock sign_in_lock_;
  mutable ChunkBudget chunk_budget_;
};

// Opens the drive: derives the signing key from the bundle, signs in by challenge and signature
// (session.h), fetches the root folder record (GET /v1/folders/{root}, bearer token, no 401
// retry) and unwraps its `wrapped_key` under the bundle's root key. Errors:
//   the sign-in's and the root folder request's, unchanged;
//   "Dossier racine illisible" when `wrapped_key` is missing or not a string;
//   the base64 decoder's and `unwrap_key`'s, unchanged.
// On success the folder-key cache holds the root folder's key and nothing else.
[[nodiscard]] Result<std::shared_ptr<Drive>> open_drive(std::shared_ptr<api::ApiClient> api,
                                                        std::string username,
                                                        crypto::KeyBundle bundle,
                                                        std::stop_token stop = {},
                                                        DriveSettings settings = {});

}  // namespace velto::drive
