// A running service with one seeded account ("alice", known keys) and the project's API client
// on its instances, for the tests that drive the store's endpoints over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devservice/dev_service.h"
#include "drive-core/api/api_client.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/api/typed_requests.h"
#include "drive-core/api/wire_records.h"
#include "drive-core/crypto/file_index.h"
#include "drive-core/crypto/secret_key.h"
#include "drive-core/crypto/signing.h"

namespace velto::devservice::testing {

inline constexpr std::string_view kPassword = "mot de passe d'essai";

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  // (Re)starts the service with these settings and seeds alice.
  void start(StoreSettings settings = {}, std::filesystem::path data_dir = {});

  DevService& service() { return *service_; }
  const api::ApiClient& client() { return *client_; }

  // Seeds another account with fresh keys.
  SeededAccount seed(std::string_view username);

  // `key`'s signature, in base64, over the sign-in proof text for `origin` and `challenge`.
  static std::string proof_signature(const crypto::SigningKey& key, std::string_view origin,
                                     std::string_view challenge);
  // Challenge and verify on `client` with `key`'s signature over the proof text for the
  // origin of the client's preferred server; the token goes into the client.
  std::expected<api::Verified, api::ApiError> sign_in(api::ApiClient& client,
                                                      std::string_view username,
                                                      const crypto::SigningKey& key);
  // Alice signs in on the test's client.
  api::Verified sign_in_alice();
  // Alice signs in and the root folder's key is unwrapped: ready to make folders and files.
  void ready() {
    sign_in_alice();
    open_root();
  }

  // A JSON request with the client's token.
  std::expected<json::Value, api::ApiError> call(api::Method method, std::string_view path,
                                                 json::Value body = nullptr);

  // The drive as the client sees it, built on the project's crypto: folder keys by id (the root
  // key once `open_root` has run), name fields and folder creation.
  void open_root();
  json::Value name_fields(const std::string& parent_id, const std::string& item_id,
                          std::string_view name);
  std::string wrapped_key_for(const std::string& parent_id, const std::string& item_id,
                              const crypto::SecretKey& key);
  std::expected<std::string, api::ApiError> create_folder(const std::string& parent_id,
                                                          std::string_view name);
  // The body of a move of folder `id` into `parent` (or of file `id` into folder `parent`)
  // under `name`, the item's key wrapped anew under the destination's.
  json::Value folder_move_body(const std::string& id, const std::string& parent,
                               std::string_view name);
  json::Value file_move_body(const std::string& id, const std::string& folder,
                             std::string_view name);
  std::string root() { return alice_->root_folder_id; }

  // A file sealed for an upload session the service opened: what the client sends.
  struct SealedFile {
    std::string folder_id{}, upload_id{}, file_id{};
    std::optional<std::string> upload_token{};
    crypto::SecretKey file_key{};
    std::vector<Bytes> chunks{};  // sealed containers
    crypto::FileIndex index{};    // signed with alice's key
  };
  // Opens the session for `content` in `folder` and seals it; only the session is sent.
  std::expected<SealedFile, api::ApiError> begin_upload(const std::string& folder_id,
                                                        ByteView content);
  // PUT of one chunk body, by token when the session gave one, else by path.
  std::expected<api::HttpResponse, api::ApiError> put_chunk(const SealedFile& file,
                                                            std::uint32_t index, Bytes body);
  // The commit body of `file` under `name`.
  json::Value commit_body(const SealedFile& file, std::string_view name,
                          std::optional<std::string> replaces = std::nullopt);
  std::expected<json::Value, api::ApiError> commit(const SealedFile& file, json::Value body);
  // The whole upload: session, every chunk, commit. The new file's id.
  std::expected<std::string, api::ApiError> upload_file(
      const std::string& folder_id, std::string_view name, ByteView content,
      std::optional<std::string> replaces = std::nullopt);

  std::map<std::string, crypto::SecretKey> folder_keys_;
  std::unique_ptr<DevService> service_;
  std::shared_ptr<api::ApiClient> client_;
  std::optional<SeededAccount> alice_;
};

// The status and code of an `Http` error ("" and 0 for a success or another kind).
struct Outcome {
  int status = 0;
  std::string code;
  friend bool operator==(const Outcome&, const Outcome&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << o.status << " " << o.code;
  }
};
template <class T>
Outcome outcome(const std::expected<T, api::ApiError>& result) {
  if (result) return {200, ""};
  if (const auto* http = result.error().http()) return {http->status, http->code};
  return {-1, result.error().display()};
}

}  // namespace velto::devservice::testing
