#include "store_fixture.h"

#include <fmt/format.h>

#include "drive-core/api/endpoints.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/encrypted_name.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/name_digest.h"
#include "drive-core/crypto/name_keys.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"

namespace velto::devservice::testing {

void StoreTest::start(StoreSettings settings, std::filesystem::path data_dir) {
  // The client's kept-alive connections go first, or stopping would wait for them to idle out.
  client_.reset();
  service_.reset();
  auto started = DevService::start({.data_dir = std::move(data_dir), .store = std::move(settings)});
  ASSERT_TRUE(started) << started.error().chain_text();
  service_ = std::move(*started);
  client_ = api::build_http_client(service_->instance_urls());
  alice_.reset();
  folder_keys_.clear();
  if (auto existing = service_->store().has_account("alice"); existing && *existing) return;
  alice_ = seed("alice");
}

SeededAccount StoreTest::seed(std::string_view username) {
  auto account = service_->store().seed_account(username, kPassword);
  EXPECT_TRUE(account) << account.error().chain_text();
  return std::move(*account);
}

std::expected<api::Verified, api::ApiError> StoreTest::sign_in(api::ApiClient& client,
                                                               std::string_view username,
                                                               const crypto::SigningKey& key) {
  auto body = api::RequestBody::json({{"username", username}});
  auto challenge =
      api::request_json(client, api::Method::Post, api::endpoints::kChallenge, body, false);
  if (!challenge) return std::unexpected(challenge.error());
  const std::string text = (*challenge)["challenge"].get<std::string>();
  const std::string proof =
      fmt::format("{}\n{}\n{}", crypto::kSignInProofLabel, client.server_base_url().value(), text);
  const auto signature = crypto::sign_message(key, as_bytes(proof));
  auto verified = api::request_json<api::Verified>(
      client, api::Method::Post, api::endpoints::kVerify,
      api::RequestBody::json({{"challenge", text}, {"signature", crypto::b64_encode(signature)}}),
      false);
  if (!verified) return std::unexpected(verified.error());
  client.store_token(verified->token, verified->expires_at);
  return verified;
}

api::Verified StoreTest::sign_in_alice() {
  auto verified =
      sign_in(*client_, "alice", crypto::signing_key_from_seed(alice_->bundle.sign_seed));
  EXPECT_TRUE(verified) << verified.error().display();
  return verified.value_or(api::Verified{});
}

std::expected<json::Value, api::ApiError> StoreTest::call(api::Method method, std::string_view path,
                                                          json::Value body) {
  auto request_body = body.is_null() ? api::RequestBody() : api::RequestBody::json(std::move(body));
  return api::request_json(*client_, method, path, request_body, true);
}

void StoreTest::open_root() {
  auto record = call(api::Method::Get, api::endpoints::folder(root()));
  ASSERT_TRUE(record) << record.error().display();
  auto wrapped = crypto::b64_decode((*record)["wrapped_key"].get<std::string>());
  ASSERT_TRUE(wrapped);
  auto key = crypto::unwrap_key(alice_->bundle.root_key, root(), *wrapped);
  ASSERT_TRUE(key) << key.error().chain_text();
  folder_keys_.insert_or_assign(root(), *key);
}

json::Value StoreTest::name_fields(const std::string& parent_id, const std::string& item_id,
                                   std::string_view name) {
  const crypto::NameKeys keys = crypto::derive_name_keys(folder_keys_.at(parent_id));
  return {{"name_enc", crypto::b64_encode(crypto::encrypt_name(keys.enc_key, item_id, name))},
          {"name_hmac", crypto::b64_encode(crypto::name_hmac(keys, name))}};
}

std::string StoreTest::wrapped_key_for(const std::string& parent_id, const std::string& item_id,
                                       const crypto::SecretKey& key) {
  return crypto::b64_encode(crypto::wrap_key(folder_keys_.at(parent_id), key, item_id));
}

std::expected<std::string, api::ApiError> StoreTest::create_folder(const std::string& parent_id,
                                                                   std::string_view name) {
  const std::string id = crypto::new_uuid_string();
  const crypto::SecretKey key = crypto::random_key();
  json::Value body = name_fields(parent_id, id, name);
  body["folder_id"] = id;
  body["parent_id"] = parent_id;
  body["wrapped_key"] = wrapped_key_for(parent_id, id, key);
  auto answer = call(api::Method::Post, api::endpoints::kFolders, body);
  if (!answer) return std::unexpected(answer.error());
  folder_keys_.insert_or_assign(id, key);
  return id;
}

}  // namespace velto::devservice::testing
