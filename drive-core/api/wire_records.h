// The fixed-shape JSON records of the service's answers. Every reader accepts the object form
// (members in any order, unknown members skipped, a member given twice refused when read from
// text) and the array form (values in declared order). Integers must be plain non-negative
// JSON integers within the member's width. Nothing is decoded or validated beyond that: byte
// members stay base64 text for the layers that use them.
//
// Each record has `from_value` (a generic value already parsed, whose objects keep the later of
// two equal names) and `from_text` (exactly one JSON document, white space around allowed).
// Errors carry the JSON reader's own description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/base/error.h"
#include "drive-core/base/json.h"

namespace velto::api {

// One remote folder.
struct FolderJson {
  std::string folder_id;
  std::optional<std::string> parent_id;  // none for the root folder; null reads as none
  std::string wrapped_key;               // base64
  std::optional<std::string> name_enc;   // base64; null reads as none
  std::uint64_t created_at = 0;          // absent reads as 0; null is refused

  [[nodiscard]] static Result<FolderJson> from_value(const json::Value& value);
  [[nodiscard]] static Result<FolderJson> from_text(std::string_view text);
  friend bool operator==(const FolderJson&, const FolderJson&) = default;
};

// One remote file.
struct FileJson {
  std::string file_id;
  std::string folder_id;
  std::string wrapped_fek;  // base64
  std::string name_enc;     // base64
  std::uint64_t size = 0;   // stored size of all chunk containers
  std::uint32_t chunk_count = 0;
  std::uint64_t created_at = 0;

  [[nodiscard]] static Result<FileJson> from_value(const json::Value& value);
  [[nodiscard]] static Result<FileJson> from_text(std::string_view text);
  friend bool operator==(const FileJson&, const FileJson&) = default;
};

// The answer of POST /v1/auth/verify.
struct Verified {
  std::string token;  // the bearer token: a secret, never shown
  std::uint64_t expires_at = 0;
  std::string user_id;
  std::string root_folder_id;

  [[nodiscard]] static Result<Verified> from_value(const json::Value& value);
  [[nodiscard]] static Result<Verified> from_text(std::string_view text);
  friend bool operator==(const Verified&, const Verified&) = default;
};

// Key-derivation parameters inside `Prelogin`; their values are checked by the password step.
struct KdfParams {
  std::string alg;
  std::uint32_t v = 0;
  std::uint32_t m = 0;  // KiB
  std::uint32_t t = 0;
  std::uint32_t p = 0;

  [[nodiscard]] static Result<KdfParams> from_value(const json::Value& value);
  [[nodiscard]] static Result<KdfParams> from_text(std::string_view text);
  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// The answer of POST /v1/auth/prelogin.
struct Prelogin {
  std::string salt;  // base64
  KdfParams kdf_params;
  std::string bundle_enc;  // base64

  [[nodiscard]] static Result<Prelogin> from_value(const json::Value& value);
  [[nodiscard]] static Result<Prelogin> from_text(std::string_view text);
  friend bool operator==(const Prelogin&, const Prelogin&) = default;
};

// One API server of the master endpoint's list.
struct Server {
  std::string base_url;

  [[nodiscard]] static Result<Server> from_value(const json::Value& value);
  [[nodiscard]] static Result<Server> from_text(std::string_view text);
  friend bool operator==(const Server&, const Server&) = default;
};

// The master endpoint's answer. An empty list reads; discovery refuses it.
struct Available {
  std::vector<Server> servers;

  [[nodiscard]] static Result<Available> from_value(const json::Value& value);
  [[nodiscard]] static Result<Available> from_text(std::string_view text);
  friend bool operator==(const Available&, const Available&) = default;
};

// A JSON array of records in either form; the first element that fails fails the list.
template <class Record>
[[nodiscard]] Result<std::vector<Record>> read_list(const json::Value& value,
                                                    std::string_view member) {
  return json::to_list(value, member, &Record::from_value);
}

}  // namespace velto::api
