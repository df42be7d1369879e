/*
 * Plays the drive service in memory, behind the route table of a development service, so that
 * drive operations run against it through the ordinary API client. The constructor creates the
 * account's keys and root folder, then registers the routes; the handlers share folders, files,
 * uploads, tokens and the change list under one mutex. Sign-in goes through prelogin, challenge
 * and verify, which issues the bearer token the remaining routes ask for. An upload goes from its
 * session through its chunks to the commit, which turns it into a stored file. The fixture at the
 * end opens a drive on this service and records retry waits instead of sleeping.
 */
#include "fake_drive_service.h"

#include <fmt/format.h>

#include "drive-core/api/api_client.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/domain_labels.h"
#include "drive-core/crypto/encrypted_name.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/name_keys.h"
#include "drive-core/crypto/password_key.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/session.h"

namespace velto::drive::testing {
namespace {

using ds::Request;
using ds::Response;

// Cheap Argon2 settings: the tests are about the protocol, not the cost.
const crypto::KdfParams kTestKdf{.alg = "argon2id", .v = 19, .m = 8, .t = 1, .p = 1};

// A body that does not parse becomes an empty Value rather than an error, which leaves the answer
// to the handler's own checks.
json::Value body_of(const Request& r) {
  auto parsed = json::parse_value(r.body);
  return parsed ? *parsed : json::Value();
}

Response not_found(std::string_view code) { return Response::error(404, code, "Introuvable"); }

}  // namespace

// Takes its arguments in the order the upload's commit uses for `wrapped_fek`: the parent's key,
// the item's key, the item's id.
std::string b64_wrap(const crypto::SecretKey& kek, const crypto::SecretKey& key,
                     const std::string& id) {
  return crypto::b64_encode(crypto::wrap_key(kek, key, id));
}

std::string b64_name(const crypto::SecretKey& parent_key, const std::string& id,
                     std::string_view name) {
  // The parent's key does not seal the name itself: a separate encryption key is derived from it
  // first.
  return crypto::b64_encode(
      crypto::encrypt_name(crypto::derive_name_keys(parent_key).enc_key, id, name));
}

FakeDriveService::FakeDriveService() {
  auto started = ds::DevService::start();
  if (!started) {
    // A constructor cannot use a fatal assertion, so a failed start is reported here and leaves
    // `service_` null, with no keys and no routes.
    ADD_FAILURE() << started.error().chain_text();
    return;
  }
  service_ = std::move(*started);

  bundle_ = crypto::KeyBundle{crypto::random_key(), crypto::random_key(), crypto::random_key()};
  // The client signs with the seed in its bundle; verify checks against the public half of the key
  // derived here from that same seed.
  signing_key_ = crypto::signing_key_from_seed(bundle_.sign_seed);
  salt_.resize(16);
  crypto::fill_random(salt_);
  // Salt, `kTestKdf` and sealed bundle belong together: prelogin hands out all three, and the
  // bundle opens only with the key derived from the same password, salt and settings. Changing one
  // means sealing again.
  auto password_key = crypto::derive_password_key(as_bytes(kPassword), salt_, kTestKdf);
  Bytes plain = crypto::bundle_to_bytes(bundle_);
  sealed_bundle_ = crypto::seal_random(*password_key, plain, as_bytes(crypto::kBundleLabel));

  root_id_ = crypto::new_uuid_string();
  root_folder_key_ = crypto::random_key();
  // The root has no parent folder, so its key is wrapped under the bundle's root key and its
  // record has no `parent_id` or `name_enc`. No lock is needed, because no handler is registered
  // before `add_routes`.
  folders_[root_id_] = {{"folder_id", root_id_},
                        {"wrapped_key", b64_wrap(bundle_.root_key, root_folder_key_, root_id_)},
                        {"created_at", 1000u}};
  add_routes();
}

// The handlers hold `this`, so the service is stopped before the members they use are destroyed.
// It is null when the start failed.
FakeDriveService::~FakeDriveService() {
  if (service_) service_->stop();
}

// Applies to tokens issued from now on. With 60 seconds and a `now` of 1000, verify answers an
// `expires_at` of 1060; a `now` of 0 means system time. The expiry is only told to the client: a
// request is accepted as long as its token is in `tokens_`.
void FakeDriveService::set_token_lifetime(std::uint64_t seconds, std::uint64_t now) {
  std::lock_guard lock(mutex_);
  token_lifetime_ = seconds;
  token_clock_ = now;
}

// Requests with an already issued token get 401 from here on, whatever expiry the client was told,
// until it signs in again.
void FakeDriveService::revoke_tokens() {
  std::lock_guard lock(mutex_);
  tokens_.clear();
}

// Hands out a copy, so the caller can read it after the lock is released. An unknown id throws
// from `at`.
json::Value FakeDriveService::folder(const std::string& id) {
  std::lock_guard lock(mutex_);
  return folders_.at(id);
}

// Adds or replaces the record without touching the change list; a test that wants the change
// announced also calls `add_change`.
void FakeDriveService::put_folder(const std::string& id, json::Value record) {
  std::lock_guard lock(mutex_);
  folders_[id] = std::move(record);
}

StoredFile FakeDriveService::file(const std::string& id) {
  std::lock_guard lock(mutex_);
  return files_.at(id);
}

void FakeDriveService::put_file(const std::string& id, StoredFile file) {
  std::lock_guard lock(mutex_);
  files_[id] = std::move(file);
}

// A session leaves the map on a successful commit or a DELETE, so those counted here were neither
// finished nor aborted.
std::size_t FakeDriveService::open_uploads() {
  std::lock_guard lock(mutex_);
  return uploads_.size();
}

// The cursor is the length of this list, so each entry added moves it forward by one.
void FakeDriveService::add_change(json::Value change) {
  std::lock_guard lock(mutex_);
  changes_.push_back(std::move(change));
}

// Checks the token, then runs the handler. "Bearer " is 7 characters long, so "Bearer jeton-1" is
// looked up as "jeton-1".
Response FakeDriveService::authorized_or(const Request& r, const std::function<Response()>& f) {
  auto header = r.header("authorization");
  {
    std::lock_guard lock(mutex_);
    if (!header || !header->starts_with("Bearer ") || !tokens_.contains(header->substr(7))) {
      return Response::error(401, "UNAUTHORIZED", "Session expirée");
    }
  }
  // Called once the lock is released, because the handlers lock `mutex_` themselves.
  return f();
}

void FakeDriveService::add_routes() {
  ds::RouteTable& routes = service_->routes();
  // Registers a handler behind the token check. The handler is captured by copy because the
  // parameter is gone by the time a request arrives; the request can be captured by reference
  // since `authorized_or` runs the handler before it returns.
  auto authed = [this](std::string method, std::string_view pattern,
                       std::function<Response(const Request&)> handler) {
    service_->routes().add(std::move(method), pattern,
                           [this, handler](const Request& r, const ds::Instance&) {
                             return authorized_or(r, [&] { return handler(r); });
                           });
  };

  // The three sign-in routes are added directly, without the token check: the client has no token
  // yet.
  routes.add("POST", "/v1/auth/prelogin", [this](const Request& r, const ds::Instance&) {
    if (json::text_member(body_of(r), "username") != kUser) return not_found("USER_NOT_FOUND");
    return Response::json(200, {{"salt", crypto::b64_encode(salt_)},
                                {"kdf_params",
                                 {{"alg", kTestKdf.alg},
                                  {"v", kTestKdf.v},
                                  {"m", kTestKdf.m},
                                  {"t", kTestKdf.t},
                                  {"p", kTestKdf.p}}},
                                {"bundle_enc", crypto::b64_encode(sealed_bundle_)}});
  });
  routes.add("POST", "/v1/auth/challenge", [this](const Request& r, const ds::Instance&) {
    if (json::text_member(body_of(r), "username") != kUser) return not_found("USER_NOT_FOUND");
    // The accented letter and the newline have to come through JSON encoding and decoding
    // unchanged, since the client signs the challenge and verify rebuilds the message from the
    // stored text.
    std::string challenge = "défi\n" + crypto::new_uuid_string();
    std::lock_guard lock(mutex_);
    challenges_.insert(challenge);
    return Response::json(200, {{"challenge", challenge}});
  });
  routes.add("POST", "/v1/auth/verify", [this](const Request& r, const ds::Instance& in) {
    json::Value body = body_of(r);
    auto challenge = json::text_member(body, "challenge");
    auto signature = crypto::b64_decode(json::text_member(body, "signature").value_or(""));
    std::lock_guard lock(mutex_);
    // The erase is part of the test: a known challenge is used up by its first verify, even when
    // the signature is then refused, and a second try needs a new challenge.
    if (!challenge || !challenges_.erase(*challenge) || !signature) {
      return Response::error(401, "BAD_CHALLENGE", "Défi inconnu");
    }
    // The message is rebuilt with the base URL of the instance that received the request, so the
    // client has to sign for the instance it is calling.
    if (!crypto::verify_signature(signing_key_.public_key, *signature,
                                  as_bytes(sign_in_message(in.base_url, *challenge)))) {
      return Response::error(401, "BAD_SIGNATURE", "Signature refusée");
    }
    std::string token = fmt::format("jeton-{}", next_token_++);
    // Earlier tokens stay valid beside the new one until `revoke_tokens`.
    tokens_.insert(token);
    const std::uint64_t now = token_clock_ ? token_clock_ : api::unix_now();
    return Response::json(200, {{"token", token},
                                {"expires_at", now + token_lifetime_},
                                {"user_id", "u-1"},
                                {"root_folder_id", root_id_}});
  });

  authed("GET", "/v1/me", [](const Request&) {
    return Response::json(200, {{"usage", {{"used_bytes", 10}, {"file_count", 1}}}});
  });
  authed("POST", "/v1/auth/handoff", [](const Request&) { return Response::json(200, {}); });

  authed("GET", "/v1/folders/{id}", [this](const Request& r) {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(r.params.at("id"));
    if (it == folders_.end()) return not_found("FOLDER_NOT_FOUND");
    return Response::json(200, it->second);
  });
  authed("POST", "/v1/folders", [this](const Request& r) {
    json::Value body = body_of(r);
    std::string id = json::text_member(body, "folder_id").value_or("");
    std::lock_guard lock(mutex_);
    // The parent is looked up before anything is written, so a refused creation leaves neither a
    // folder nor a change.
    if (!folders_.contains(json::text_member(body, "parent_id").value_or(""))) {
      return not_found("FOLDER_NOT_FOUND");
    }
    folders_[id] = {{"folder_id", id},
                    {"parent_id", body["parent_id"]},
                    {"wrapped_key", body["wrapped_key"]},
                    {"name_enc", body["name_enc"]},
                    {"created_at", 2000u}};
    // The entry holds a copy of the record as it is now; a later rename or move adds its own entry
    // and does not alter this one.
    changes_.push_back({{"type", "folder"}, {"op", "create"}, {"folder", folders_[id]}});
    return Response::json(200, {{"folder_id", id}});
  });
  authed("PATCH", "/v1/folders/{id}", [this](const Request& r) {
    json::Value body = body_of(r);
    std::lock_guard lock(mutex_);
    auto it = folders_.find(r.params.at("id"));
    if (it == folders_.end()) return not_found("FOLDER_NOT_FOUND");
    it->second["name_enc"] = body["name_enc"];
    changes_.push_back({{"type", "folder"}, {"op", "update"}, {"folder", it->second}});
    return Response::json(200, {});
  });
  authed("POST", "/v1/folders/{id}/move", [this](const Request& r) {
    json::Value body = body_of(r);
    std::lock_guard lock(mutex_);
    auto it = folders_.find(r.params.at("id"));
    if (it == folders_.end()) return not_found("FOLDER_NOT_FOUND");
    // Parent, wrapped key and sealed name change together: the key is wrapped under the parent's
    // key and the name sealed under a key derived from it, so the old values could not be opened
    // through the new parent.
    it->second["parent_id"] = body["new_parent_id"];
    it->second["wrapped_key"] = body["wrapped_key"];
    it->second["name_enc"] = body["name_enc"];
    changes_.push_back({{"type", "folder"}, {"op", "move"}, {"folder", it->second}});
    return Response::json(200, {});
  });
  authed("DELETE", "/v1/folders/{id}", [this](const Request& r) {
    std::lock_guard lock(mutex_);
    if (!folders_.erase(r.params.at("id"))) return not_found("FOLDER_NOT_FOUND");
    // The record is gone by now, so the change carries only the id.
    changes_.push_back({{"type", "folder"}, {"op", "delete"}, {"id", r.params.at("id")}});
    return Response::json(200, {});
  });

  // The file and the chunk index come in headers here, not in the path. Indexes start at 0: a file
  // of 3 chunks answers 0 to 2, and 3 gets CHUNK_NOT_FOUND.
  authed("GET", "/v1/files/chunk", [this](const Request& r) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(r.header("x-file-id").value_or(""));
    if (it == files_.end()) return not_found("FILE_NOT_FOUND");
    std::size_t i = std::stoul(r.header("x-chunk-index").value_or("0"));
    if (i >= it->second.chunks.size()) return not_found("CHUNK_NOT_FOUND");
    return Response::bytes(200, it->second.chunks[i]);
  });
  authed("GET", "/v1/files/{id}", [this](const Request& r) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(r.params.at("id"));
    if (it == files_.end()) return not_found("FILE_NOT_FOUND");
    return Response::json(200, it->second.record);
  });
  authed("PATCH", "/v1/files/{id}", [this](const Request& r) {
    json::Value body = body_of(r);
    std::lock_guard lock(mutex_);
    auto it = files_.find(r.params.at("id"));
    if (it == files_.end()) return not_found("FILE_NOT_FOUND");
    it->second.record["name_enc"] = body["name_enc"];
    return Response::json(200, {});
  });
  authed("POST", "/v1/files/{id}/move", [this](const Request& r) {
    json::Value body = body_of(r);
    std::lock_guard lock(mutex_);
    auto it = files_.find(r.params.at("id"));
    if (it == files_.end()) return not_found("FILE_NOT_FOUND");
    // As with a folder, the wrapped file key and the sealed name depend on the folder's key and
    // must be replaced along with it.
    it->second.record["folder_id"] = body["new_folder_id"];
    it->second.record["wrapped_fek"] = body["wrapped_fek"];
    it->second.record["name_enc"] = body["name_enc"];
    return Response::json(200, {});
  });
  authed("DELETE", "/v1/files/{id}", [this](const Request& r) {
    std::lock_guard lock(mutex_);
    if (!files_.erase(r.params.at("id"))) return not_found("FILE_NOT_FOUND");
    return Response::json(200, {});
  });

  // Records and cursor are read under one lock, so a client that later asks for changes from this
  // cursor gets what was appended after this listing, with no gap in between.
  authed("GET", "/v1/tree", [this](const Request&) {
    std::lock_guard lock(mutex_);
    json::Value folders = json::Value::array();
    for (const auto& [id, f] : folders_) folders.push_back(f);
    json::Value files = json::Value::array();
    for (const auto& [id, f] : files_) {
      // Stripped on a copy, as the full record must stay available to GET /v1/files/{id}. The
      // commit below sets no `chunk_refs`, but a record stored through `put_file` may carry it.
      json::Value entry = f.record;
      entry.erase("index");
      entry.erase("author_username");
      entry.erase("chunk_refs");
      files.push_back(entry);
    }
    return Response::json(200,
                          {{"cursor", changes_.size()}, {"folders", folders}, {"files", files}});
  });
  authed("GET", "/v1/changes", [this](const Request& r) {
    std::size_t since = std::stoul(r.query.find("since")->second);
    std::lock_guard lock(mutex_);
    json::Value changes = json::Value::array();
    // The cursor counts the entries already seen. With 5 changes, a `since` of 3 returns entries 3
    // and 4 and the cursor 5; a `since` of 5 returns an empty list and the same cursor.
    for (std::size_t i = since; i < changes_.size(); ++i) changes.push_back(changes_[i]);
    return Response::json(200, {{"changes", changes}, {"cursor", changes_.size()}});
  });

  // Both ids are chosen here. The client needs the file id before its first chunk, since the chunk
  // sealer and the key wrapping take it, and the commit stores the file under that same id.
  authed("POST", "/v1/uploads", [this](const Request& r) {
    json::Value body = body_of(r);
    std::string upload_id = crypto::new_uuid_string();
    StoredUpload upload{.folder_id = json::text_member(body, "folder_id").value_or(""),
                        .chunk_count = json::u64_member(body, "chunk_count").value_or(0),
                        .total_size = json::u64_member(body, "total_size").value_or(0),
                        .file_id = crypto::new_uuid_string(),
                        .chunks = {}};
    std::lock_guard lock(mutex_);
    if (!folders_.contains(upload.folder_id)) return not_found("FOLDER_NOT_FOUND");
    // Built before `upload` is moved into the map. It carries no `upload_token`, so `send_file`
    // puts its chunks on the route that names upload and index in the path.
    json::Value answer = {{"upload_id", upload_id}, {"file_id", upload.file_id}};
    uploads_[upload_id] = std::move(upload);
    return Response::json(200, answer);
  });
  authed("PUT", "/v1/uploads/{upload}/chunks/{index}", [this](const Request& r) {
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(r.params.at("upload"));
    if (it == uploads_.end()) return not_found("UPLOAD_NOT_FOUND");
    std::uint64_t i = std::stoull(r.params.at("index"));
    if (i >= it->second.chunk_count) return Response::error(400, "BAD_CHUNK", "Morceau refusé");
    // Stored by index, so a chunk sent again after a retry or a pause replaces the earlier body
    // and still counts once.
    it->second.chunks[i] = r.body;
    return Response::empty(204);
  });
  authed("POST", "/v1/uploads/{upload}/commit", [this](const Request& r) {
    json::Value body = body_of(r);
    std::lock_guard lock(mutex_);
    auto it = uploads_.find(r.params.at("upload"));
    if (it == uploads_.end()) return not_found("UPLOAD_NOT_FOUND");
    StoredUpload& up = it->second;
    // Stored indexes are all below `chunk_count` and distinct, so equal sizes mean that none is
    // missing. With a count of 3 and only chunks 0 and 2 stored, 2 differs from 3 and the commit
    // is refused while the session stays open.
    if (up.chunks.size() != up.chunk_count) {
      return Response::error(409, "CHUNKS_MISSING", "Morceaux manquants");
    }
    // Done after the chunk check, so a commit refused for missing chunks leaves the file to be
    // replaced in place.
    if (auto replaces = json::text_member(body, "replaces")) {
      if (!files_.erase(*replaces)) return not_found("FILE_NOT_FOUND");
    }
    StoredFile file;
    // Relies on the chunks being visited in ascending index order, because downloads find a chunk
    // by its position in `file.chunks`. The bodies are moved out, as the session is erased below.
    for (auto& [i, chunk] : up.chunks) file.chunks.push_back(std::move(chunk));
    file.record = {{"file_id", up.file_id},
                   {"folder_id", up.folder_id},
                   {"wrapped_fek", body["wrapped_fek"]},
                   {"name_enc", body["name_enc"]},
                   {"size", up.total_size},
                   {"chunk_count", up.chunk_count},
                   {"created_at", 3000u},
                   {"index", body["index"]},
                   {"author_username", kUser}};
    json::Value listed = file.record;
    listed.erase("index");
    listed.erase("author_username");
    changes_.push_back({{"type", "file"}, {"op", "create"}, {"file", listed}});
    files_[up.file_id] = std::move(file);
    // Last, because `up` refers into this entry. A commit sent again then gets UPLOAD_NOT_FOUND
    // although the file exists, the case `fill_and_commit` settles by looking the file up.
    uploads_.erase(it);
    return Response::json(200, {});
  });
  // The abort `send_file` sends when an upload fails without the caller having asked to stop.
  authed("DELETE", "/v1/uploads/{upload}", [this](const Request& r) {
    std::lock_guard lock(mutex_);
    if (!uploads_.erase(r.params.at("upload"))) return not_found("UPLOAD_NOT_FOUND");
    return Response::json(200, {});
  });
}

void DriveTest::SetUp() {
  service_ = std::make_unique<FakeDriveService>();
  drive_ = open();
  ASSERT_TRUE(drive_);
  // Forgets the requests made while opening the drive, so a test sees only its own.
  harness().log().clear();
}

std::shared_ptr<api::ApiClient> DriveTest::new_client() {
  api::ClientSettings settings;
  // `clock_` has to be set before the client is built for it to be used; its value is then read at
  // each call.
  if (clock_) settings.clock = [this] { return *clock_; };
  return api::build_http_client(service_->urls(), std::move(settings));
}

std::shared_ptr<Drive> DriveTest::open() {
  DriveSettings settings;
  settings.retry_sleep = [this](std::chrono::milliseconds d, std::stop_token stop) {
    // Chunk workers can ask for a wait from several threads at once.
    std::lock_guard lock(waits_mutex_);
    waits_.push_back(d);
    return !stop.stop_requested();
  };
  auto opened = open_drive(new_client(), std::string(kUser), service_->bundle(), {}, settings);
  if (!opened) {
    ADD_FAILURE() << opened.error().chain_text();
    return nullptr;
  }
  return *opened;
}

void DriveTest::fault(std::string method, std::string path, ds::Fault f, std::size_t times,
                      std::optional<std::size_t> instance) {
  harness().faults().add({.method = std::move(method),
                          .path = std::move(path),
                          .instance = instance,
                          .times = times,
                          .fault = std::move(f)});
}

}  // namespace velto::drive::testing
