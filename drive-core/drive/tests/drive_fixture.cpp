/*
 * Starts a seeded development service for each test, opens a drive on it and offers helpers to
 * read stored records, script faults and poll for a state. The service must be up before the
 * account is seeded, and the account seeded before the drive opens with its key bundle.
 */
#include "drive_fixture.h"

#include <thread>

#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/encrypted_name.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/name_keys.h"

namespace velto::drive::testing {

std::string b64_wrap(const crypto::SecretKey& kek, const crypto::SecretKey& key,
                     const std::string& id) {
  return crypto::b64_encode(crypto::wrap_key(kek, key, id));
}

std::string b64_name(const crypto::SecretKey& parent_key, const std::string& id,
                     std::string_view name) {
  return crypto::b64_encode(
      crypto::encrypt_name(crypto::derive_name_keys(parent_key).enc_key, id, name));
}

void DriveTest::SetUp() {
  ds::ServiceOptions options;
  // Cheap Argon2 settings: the tests are about the protocol, not the cost.
  options.store.argon2_memory_kib = 8;
  // Chunks go to /v1/uploads/{upload_id}/chunks/{index}; the token route has a test of its own.
  options.store.upload_tokens = false;
  auto started = ds::DevService::start(std::move(options));
  ASSERT_TRUE(started) << started.error().chain_text();
  service_ = std::move(*started);

  service_->clock().set(kRootCreatedAt);
  auto seeded = service_->store().seed_account(kUser, kPassword);
  // Back to system time before the result is checked, so the clock does not stay frozen whichever
  // way the seeding went.
  service_->clock().use_system();
  ASSERT_TRUE(seeded) << seeded.error().chain_text();
  seeded_ = std::move(*seeded);
  records_.emplace(service_->store(), seeded_->user_id);

  drive_ = open();
  ASSERT_TRUE(drive_);
  // Drops whatever opening the drive sent, so a test counts its own requests from zero.
  service_->log().clear();
}

void DriveTest::TearDown() {
  drive_.reset();
  service_.reset();
}

json::Value DriveTest::stored_folder(std::string_view id) {
  auto record = records().folder(id);
  // EXPECT, since a fatal assertion cannot be used in a function that returns a value; the test
  // fails and the caller goes on with an empty Value.
  EXPECT_TRUE(record) << record.error().chain_text();
  return record.value_or(json::Value());
}

json::Value DriveTest::stored_file(std::string_view id) {
  auto record = records().file(id);
  EXPECT_TRUE(record) << record.error().chain_text();
  return record.value_or(json::Value());
}

std::shared_ptr<api::ApiClient> DriveTest::new_client() {
  api::ClientSettings settings;
  // Whether the clock is replaced is decided here, so `clock_` must be set before the client is
  // built. Its value is read at each call, so a test can move the time later.
  if (clock_) settings.clock = [this] { return *clock_; };
  return api::build_http_client(service_->instance_urls(), std::move(settings));
}

std::shared_ptr<Drive> DriveTest::open() {
  DriveSettings settings;
  settings.retry_sleep = [this](std::chrono::milliseconds d, std::stop_token stop) {
    // Chunk workers of one upload can wait at the same time from several threads, hence the lock.
    std::lock_guard lock(waits_mutex_);
    waits_.push_back(d);
    // False ends the retries, as a real wait cut short by a stop would.
    return !stop.stop_requested();
  };
  auto opened = open_drive(new_client(), std::string(kUser), seeded().bundle, {}, settings);
  if (!opened) {
    ADD_FAILURE() << opened.error().chain_text();
    return nullptr;
  }
  return *opened;
}

void DriveTest::fault(std::string method, std::string path, ds::Fault f, std::size_t times,
                      std::optional<std::size_t> instance) {
  service().faults().add({.method = std::move(method),
                          .path = std::move(path),
                          .instance = instance,
                          .times = times,
                          .fault = std::move(f)});
}

bool DriveTest::eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The condition is tested before the deadline, so one that already holds returns at once,
  // without a sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace velto::drive::testing
