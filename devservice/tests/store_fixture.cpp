/*
 * Gives service tests a running service with an account for alice, and plays the client's side of
 * the protocol against it. A test normally signs in, which stores the token that call() and
 * put_chunk() send, then runs open_root() to obtain the root folder's key. From then on
 * folder_keys_ ties the helpers together: names and keys of new items are encrypted under the
 * parent's entry, and create_folder() adds an entry for each folder it creates. Uploads go through
 * a session, encrypted chunks and a signed index before the commit.
 */
#include "store_fixture.h"

#include "drive-core/api/endpoints.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/encrypted_name.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/file_meta.h"
#include "drive-core/crypto/name_digest.h"
#include "drive-core/crypto/name_keys.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/sign_in_proof.h"
#include "drive-core/crypto/uuid.h"

namespace velto::devservice::testing {

// May be called again within a test to restart with other settings or on an existing folder.
// Everything learned from the previous service is dropped, including the folder keys, so a test
// must sign in and call open_root() again.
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
  // On a kept data folder alice_ stays empty, because her secret seeds come only from seeding. A
  // test that still needs them must save the account beforehand and put it back.
  if (auto existing = service_->store().has_account("alice"); existing && *existing) return;
  alice_ = seed("alice");
}

SeededAccount StoreTest::seed(std::string_view username) {
  auto account = service_->store().seed_account(username, kPassword);
  EXPECT_TRUE(account) << account.error().chain_text();
  return std::move(*account);
}

// Signs a text built from both the origin and the challenge, so the result is good for one
// challenge on one instance only.
std::string StoreTest::proof_signature(const crypto::SigningKey& key, std::string_view origin,
                                       std::string_view challenge) {
  const std::string proof = crypto::sign_in_proof_text(origin, challenge);
  return crypto::b64_encode(crypto::sign_message(key, as_bytes(proof)));
}

// Runs the whole exchange of challenge, signature and verify, and returns the first error as it
// came. The token is stored only after verify succeeds, so a failed attempt leaves the client's
// token as it was.
std::expected<api::Verified, api::ApiError> StoreTest::sign_in(api::ApiClient& client,
                                                               std::string_view username,
                                                               const crypto::SigningKey& key) {
  auto body = api::RequestBody::json({{"username", username}});
  auto challenge = api::request_json(client, api::Method::Post, api::endpoints::kChallenge, body,
                                     api::Auth::None);
  if (!challenge) return std::unexpected(challenge.error());
  const std::string text = (*challenge)["challenge"].get<std::string>();
  // The signed origin is the address the client reports at this moment. Verify must reach that
  // same instance, or the signature is refused.
  const std::string signature = proof_signature(key, client.server_base_url().value(), text);
  auto verified = api::request_json<api::Verified>(
      client, api::Method::Post, api::endpoints::kVerify,
      api::RequestBody::json({{"challenge", text}, {"signature", signature}}), api::Auth::None);
  if (!verified) return std::unexpected(verified.error());
  client.store_token(verified->token, verified->expires_at);
  return verified;
}

api::Verified StoreTest::sign_in_alice() {
  auto verified =
      sign_in(*client_, "alice", crypto::signing_key_from_seed(alice_->bundle.sign_seed));
  EXPECT_TRUE(verified) << verified.error().display();
  // After a failure this gives an empty record, so the test goes on with the failure already
  // noted.
  return verified.value_or(api::Verified{});
}

// Needs a signed-in client, since it sends the bearer token. A null body means a request without a
// body, as in the Get of open_root().
std::expected<json::Value, api::ApiError> StoreTest::call(api::Method method, std::string_view path,
                                                          json::Value body) {
  auto request_body = body.is_null() ? api::RequestBody() : api::RequestBody::json(std::move(body));
  return api::request_json(*client_, method, path, request_body, api::Auth::Bearer);
}

void StoreTest::open_root() {
  auto record = call(api::Method::Get, api::endpoints::folder(root()));
  ASSERT_TRUE(record) << record.error().display();
  auto wrapped = crypto::b64_decode((*record)["wrapped_key"].get<std::string>());
  ASSERT_TRUE(wrapped);
  // The root has no parent folder, so its key is wrapped under the root key of alice's bundle.
  // Every other folder key here is wrapped under its parent's.
  auto key = crypto::unwrap_key(alice_->bundle.root_key, root(), *wrapped);
  ASSERT_TRUE(key) << key.error().chain_text();
  folder_keys_.insert_or_assign(root(), *key);
}

// The parent must already be in folder_keys_, otherwise at() throws. The encrypted name depends on
// the item's identifier while the digest does not, so two items with one name in the same folder
// share a digest.
json::Value StoreTest::name_fields(const std::string& parent_id, const std::string& item_id,
                                   std::string_view name) {
  const crypto::NameKeys keys = crypto::derive_name_keys(folder_keys_.at(parent_id));
  return {{"name_enc", crypto::b64_encode(crypto::encrypt_name(keys.enc_key, item_id, name))},
          {"name_hmac", crypto::b64_encode(crypto::name_hmac(keys, name))}};
}

// Wraps under the parent's key and passes the item's own identifier along, so the result is made
// for this item in this folder.
std::string StoreTest::wrapped_key_for(const std::string& parent_id, const std::string& item_id,
                                       const crypto::SecretKey& key) {
  return crypto::b64_encode(crypto::wrap_key(folder_keys_.at(parent_id), key, item_id));
}

std::expected<std::string, api::ApiError> StoreTest::create_folder(const std::string& parent_id,
                                                                   std::string_view name) {
  // The identifier is chosen before the request because both the encrypted name and the wrapped
  // key are computed with it.
  const std::string id = crypto::new_uuid_string();
  const crypto::SecretKey key = crypto::random_key();
  json::Value body = name_fields(parent_id, id, name);
  body["folder_id"] = id;
  body["parent_id"] = parent_id;
  body["wrapped_key"] = wrapped_key_for(parent_id, id, key);
  auto answer = call(api::Method::Post, api::endpoints::kFolders, body);
  if (!answer) return std::unexpected(answer.error());
  // Recorded only once the service has accepted the folder, so a refused creation leaves no key
  // behind.
  folder_keys_.insert_or_assign(id, key);
  return id;
}

json::Value StoreTest::folder_move_body(const std::string& id, const std::string& parent,
                                        std::string_view name) {
  json::Value body = name_fields(parent, id, name);
  body["new_parent_id"] = parent;
  // Wraps a fresh random key, not the one folder_keys_ holds for this folder, and leaves the map
  // alone. Such a body serves to test how the service answers a move, not to read the folder's
  // contents afterwards.
  body["wrapped_key"] = wrapped_key_for(parent, id, crypto::random_key());
  return body;
}

json::Value StoreTest::file_move_body(const std::string& id, const std::string& folder,
                                      std::string_view name) {
  json::Value body = name_fields(folder, id, name);
  body["new_folder_id"] = folder;
  // As for folders, the wrapped key is random and unrelated to the key that encrypted the file's
  // chunks.
  body["wrapped_fek"] = wrapped_key_for(folder, id, crypto::random_key());
  return body;
}

// Opens the session, then encrypts and signs everything in memory without sending a chunk. Tests
// can therefore skip, repeat or alter chunks before the commit.
std::expected<StoreTest::SealedFile, api::ApiError> StoreTest::begin_upload(
    const std::string& folder_id, ByteView content) {
  const crypto::EncryptedSize sizes = crypto::encrypted_size(content.size());
  // The service is told the encrypted size, not the size of the content, and its answer supplies
  // the identifiers that the encryption below depends on.
  auto session = call(api::Method::Post, api::endpoints::kUploads,
                      {{"folder_id", folder_id},
                       {"chunk_count", sizes.chunk_count},
                       {"total_size", sizes.encrypted_size}});
  if (!session) return std::unexpected(session.error());
  SealedFile file{.folder_id = folder_id,
                  .upload_id = (*session)["upload_id"].get<std::string>(),
                  .file_id = (*session)["file_id"].get<std::string>(),
                  .upload_token = json::text_member(*session, "upload_token"),
                  .file_key = crypto::random_key()};
  file.index.file_id = file.file_id;
  file.index.upload_id = file.upload_id;
  file.index.chunk_count = static_cast<std::uint32_t>(sizes.chunk_count);
  file.index.total_size = sizes.encrypted_size;
  for (std::uint32_t i = 0; i < sizes.chunk_count; ++i) {
    // The last chunk may be short. With content of two and a half chunk sizes, chunk 2 starts at
    // two chunk sizes and min() picks the remaining half.
    const ByteView plain = content.subspan(
        i * crypto::chunk_plain_size,
        std::min(crypto::chunk_plain_size, content.size() - i * crypto::chunk_plain_size));
    file.chunks.push_back(crypto::encrypt_chunk(file.file_key, file.file_id, i, plain).value());
    // Records the encrypted length, which is what put_chunk() sends.
    file.index.chunks.push_back({i, file.chunks.back().size()});
  }
  const crypto::FileMeta meta{.name = "fichier",
                              .mime = "application/octet-stream",
                              .size = content.size(),
                              .modified = 1'700'000'000};
  file.index.meta_enc =
      crypto::b64_encode(crypto::encrypt_meta(file.file_key, file.file_id, meta).value());
  const crypto::SigningKey key = crypto::signing_key_from_seed(alice_->bundle.sign_seed);
  file.index.author_pk = crypto::b64_encode(key.public_key);
  // Signing comes last, when the chunk list, the metadata and the author's key are all in place. A
  // later change to the index would need a new signature.
  file.index = crypto::sign_index(file.index, key);
  return file;
}

std::expected<api::HttpResponse, api::ApiError> StoreTest::put_chunk(const SealedFile& file,
                                                                     std::uint32_t index,
                                                                     Bytes body) {
  api::HeaderPairs headers;
  std::string path;
  // The session's answer decides the route. With an upload token, a fixed path is used and the
  // token and chunk index travel in headers; without one, the upload identifier and the index are
  // part of the path.
  if (file.upload_token) {
    path = api::endpoints::kUploadChunk;
    headers = {{"X-Upload-Token", *file.upload_token}, {"X-Chunk-Index", std::to_string(index)}};
  } else {
    path = api::endpoints::upload_chunk(file.upload_id, index);
  }
  return api::send_api_request(*client_, api::Method::Put, path, headers,
                               api::RequestBody::raw(std::move(body)), api::Auth::Bearer);
}

json::Value StoreTest::commit_body(const SealedFile& file, std::string_view name,
                                   std::optional<std::string> replaces) {
  json::Value body = name_fields(file.folder_id, file.file_id, name);
  body["index"] = crypto::serialize_file_index(file.index);
  body["wrapped_fek"] = wrapped_key_for(file.folder_id, file.file_id, file.file_key);
  // The member is left out entirely when nothing is replaced, rather than sent as null.
  if (replaces) body["replaces"] = *replaces;
  return body;
}

// Takes the body separately from commit_body(), so that a test can alter a valid body before
// sending it.
std::expected<json::Value, api::ApiError> StoreTest::commit(const SealedFile& file,
                                                            json::Value body) {
  return call(api::Method::Post, api::endpoints::upload_commit(file.upload_id), std::move(body));
}

std::expected<std::string, api::ApiError> StoreTest::upload_file(
    const std::string& folder_id, std::string_view name, ByteView content,
    std::optional<std::string> replaces) {
  auto file = begin_upload(folder_id, content);
  if (!file) return std::unexpected(file.error());
  for (std::uint32_t i = 0; i < file->chunks.size(); ++i) {
    // put_chunk() takes its bytes by value, so the chunk is copied and the sealed file stays
    // complete. The first refused chunk ends the upload with its error, and no commit is sent.
    auto sent = put_chunk(*file, i, file->chunks[i]);
    if (!sent) return std::unexpected(sent.error());
  }
  auto committed = commit(*file, commit_body(*file, name, std::move(replaces)));
  if (!committed) return std::unexpected(committed.error());
  // A file's identifier comes from the service through the session, unlike a folder's, which
  // create_folder() makes itself.
  return file->file_id;
}

}  // namespace velto::devservice::testing
