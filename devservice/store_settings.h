// Settings of the service's store. The defaults suit the program; tests shrink the pages and
// the lifetimes to reach their edges quickly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "drive-core/crypto/password_key.h"

namespace velto::devservice {

struct StoreSettings {
  // Argon2id costs of the accounts seeded here (version 19, one lane): small, so that seeding
  // and unlocking take milliseconds. Sent with the account's salt in the pre-login record.
  std::uint32_t argon2_memory_kib = 8192;
  std::uint32_t argon2_passes = 1;

  [[nodiscard]] crypto::KdfParams kdf() const {
    return {.alg = "argon2id", .v = 19, .m = argon2_memory_kib, .t = argon2_passes, .p = 1};
  }
  std::uint64_t challenge_ttl = 300;  // seconds a sign-in challenge stays usable
  std::uint64_t token_ttl = 3600;     // seconds a bearer token stays valid
  std::uint64_t handoff_ttl = 300;    // seconds a web hand-off is kept
  std::size_t tree_page_size = 1000;  // folders and files per page of the tree
  std::size_t feed_page_size = 1000;  // changes per answer of the change feed
  // True: upload sessions hand out an upload token, and chunks go to PUT /v1/uploads/chunk.
  // False: chunks go to PUT /v1/uploads/{upload_id}/chunks/{index}. Both routes always work.
  bool upload_tokens = true;
  // The plan of every account, shown in GET /v1/me; an upload session beyond it is refused.
  std::string plan_name = "Développement";
  std::uint64_t max_bytes = std::uint64_t{1} << 40;  // stored bytes (1 TiB)
  std::uint64_t max_files = 1'000'000;
};

}  // namespace velto::devservice
