// The store of the local development service: accounts, folders, files, upload sessions and
// their chunks, sign-in challenges, bearer tokens, web hand-offs and the change log of the feed,
// in one SQLite database, and the sealed chunks as files in a folder beside it. The service's
// endpoints work on it; tests use it to seed accounts, move the feed and look at hand-offs.
//
// Layout of the data folder: "service.db" (the records) and "chunks/" (one file per sealed
// chunk, named by its reference). Without a data folder the store lives in a temporary folder
// that is removed with it.
//
// Thread-safe: one lock serialises every use of the database; chunk bodies are written and read
// outside it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devservice/service_clock.h"
#include "devservice/store_settings.h"
#include "drive-core/base/error.h"
#include "drive-core/crypto/key_bundle.h"
#include "drive-core/crypto/secret_key.h"
#include "drive-core/crypto/signing.h"

namespace velto::devservice {

// What seeding an account made, for tests that need the account's secrets or ids.
struct SeededAccount {
  std::string user_id;
  std::string username;
  std::string root_folder_id;
  crypto::KeyBundle bundle;        // the secrets sealed under the password
  crypto::PublicKey public_key{};  // registered; checks sign-ins and file indexes
  // The root folder's key, wrapped under the bundle's root key in the root's record.
  crypto::SecretKey root_folder_key{};
};

// A web hand-off as the service keeps it.
struct StoredHandoff {
  std::string user_id;
  std::string sealed;  // base64, as received
  std::uint64_t expires_at = 0;
};

// The service's refusal of a request: HTTP status, error code and French message. Rides inside
// an Error; the endpoints answer it as the error body {"error": {"code", "message"}}.
struct Refusal {
  int status = 400;
  std::string code;
  std::string message;
  [[nodiscard]] std::string display() const { return message; }
};

class StoreAccess;

class Store {
 public:
  // Opens (or creates) the store in `data_dir`; an empty path makes a temporary one. The clock
  // must outlive the store.
  [[nodiscard]] static Result<std::unique_ptr<Store>> open(const std::filesystem::path& data_dir,
                                                           StoreSettings settings,
                                                           const ServiceClock& clock);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();  // closes the database; a temporary store is removed

  // Creates an account: a fresh key bundle (or the one given), sealed under the password key
  // derived with the settings' Argon2 parameters and a fresh salt; the root folder with its key
  // wrapped under the bundle's root key; the bundle's Ed25519 public key registered. Fails with
  // "Le compte {} existe déjà" for a user name already taken, and for an empty user name or one
  // that is not UTF-8 text.
  [[nodiscard]] Result<SeededAccount> seed_account(std::string_view username,
                                                   std::string_view password);
  [[nodiscard]] Result<SeededAccount> seed_account(std::string_view username,
                                                   std::string_view password,
                                                   const crypto::KeyBundle& bundle);

  [[nodiscard]] Result<bool> has_account(std::string_view username);

  // Makes every change-feed cursor the account holds so far answer `reset`: the next change
  // position starts after a mark, and a fresh listing gives a cursor past it.
  [[nodiscard]] Result<void> force_feed_reset(std::string_view user_id);

  // The hand-off of that id, expired or not; none when unknown.
  [[nodiscard]] Result<std::optional<StoredHandoff>> handoff(std::string_view handoff_id);

  [[nodiscard]] const StoreSettings& settings() const;
  [[nodiscard]] const std::filesystem::path& data_dir() const;

 private:
  friend class StoreAccess;
  struct State;
  explicit Store(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace velto::devservice
