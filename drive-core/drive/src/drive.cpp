/*
 * Opens a drive and provides the thread-shared helpers its requests rely on. Opening runs in a
 * fixed order: derive the signing key, sign in, fetch the root folder, unwrap its key. The Drive
 * is built only once all of these succeeded, so a failure at any step returns an error and no
 * object. The key cache and the sign-in lock each guard their state with their own mutex, and
 * waits end early through a stop token.
 */
#include "drive-core/drive/drive.h"

#include <condition_variable>

#include "drive-core/api/endpoints.h"
#include "drive-core/api/typed_requests.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/drive/session.h"

namespace velto::drive {

// True when the whole delay passed without a stop. Nothing notifies the local condition variable,
// and the constant false predicate keeps a spurious wake-up from ending the wait early.
bool sleep_for(std::chrono::milliseconds delay, std::stop_token stop) {
  if (delay.count() <= 0) return !stop.stop_requested();
  std::mutex mutex;
  std::condition_variable_any cv;
  std::unique_lock lock(mutex);
  cv.wait_for(lock, stop, delay, [] { return false; });  // ends on the delay or the stop
  return !stop.stop_requested();
}

// The budget reads settings_, since the parameter has been moved from; settings_ must therefore
// stay declared before chunk_budget_ in the class.
Drive::Drive(std::shared_ptr<api::ApiClient> api, std::string username, std::string user_id,
             std::string root_folder_id, crypto::KeyBundle bundle, crypto::SigningKey signing_key,
             DriveSettings settings)
    : api_(std::move(api)),
      username_(std::move(username)),
      user_id_(std::move(user_id)),
      root_folder_id_(std::move(root_folder_id)),
      bundle_(std::move(bundle)),
      signing_key_(std::move(signing_key)),
      settings_(std::move(settings)),
      chunk_budget_(settings_.chunk_buffers) {}

// Returns a copy, so the caller's key outlives the lock and a later insert under the same id.
std::optional<crypto::SecretKey> KeyCache::find(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

void KeyCache::insert(std::string_view id, const crypto::SecretKey& key) {
  std::lock_guard lock(mutex_);
  keys_.insert_or_assign(std::string(id), key);
}

std::size_t KeyCache::size() const {
  std::lock_guard lock(mutex_);
  return keys_.size();
}

// The wait returns the predicate's last value: a free lock is taken even if a stop was already
// requested. Each true result needs one release().
bool SignInLock::acquire(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  const bool free = released_.wait(lock, stop, [this] { return !held_; });
  --waiting_;
  if (!free) return false;
  held_ = true;
  return true;
}

std::size_t SignInLock::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void SignInLock::release() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  // One waiter is enough, as only one can hold the lock.
  released_.notify_one();
}

bool Drive::retry_sleep(std::chrono::milliseconds delay, std::stop_token stop) const {
  if (settings_.retry_sleep) return settings_.retry_sleep(delay, stop);
  return sleep_for(delay, stop);
}

Result<std::shared_ptr<Drive>> open_drive(std::shared_ptr<api::ApiClient> api, std::string username,
                                          crypto::KeyBundle bundle, std::stop_token stop,
                                          DriveSettings settings) {
  crypto::SigningKey signing_key = crypto::signing_key_from_seed(bundle.sign_seed);
  api::Verified verified = VELTO_TRY(sign_in(*api, username, signing_key, stop));

  // Not through authed_request: a 401 here ends the opening.
  std::string root_id = std::move(verified.root_folder_id);
  auto root = api::request_json(*api, api::Method::Get, api::endpoints::folder(root_id),
                                api::RequestBody(), api::Auth::Bearer, stop);
  if (!root) return std::unexpected(std::move(root).error());
  auto wrapped_text = json::text_member(*root, "wrapped_key");
  if (!wrapped_text) return fail("Dossier racine illisible");
  Bytes wrapped = VELTO_TRY(crypto::b64_decode(*wrapped_text));
  crypto::SecretKey root_key = VELTO_TRY(crypto::unwrap_key(bundle.root_key, root_id, wrapped));

  // The bundle is moved away here, so the root key had to be unwrapped first; root_id is copied
  // because it is used again below.
  std::shared_ptr<Drive> drive(new Drive(std::move(api), std::move(username),
                                         std::move(verified.user_id), root_id, std::move(bundle),
                                         std::move(signing_key), std::move(settings)));
  drive->remember_folder_key(root_id, root_key);
  return drive;
}

}  // namespace velto::drive
