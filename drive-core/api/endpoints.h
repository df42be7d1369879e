// Paths of the service's endpoints. Identifiers handed out by the service are inserted into
// paths and queries percent-encoded: every byte but ASCII letters, digits, "-", "_" and "~" is
// written as %XX, so "/", "..", "?", "#", spaces and CR/LF never retarget a request. A UUID text
// (hex digits and hyphens) goes out unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "drive-core/base/json.h"

namespace velto::api::endpoints {

inline constexpr std::string_view kPrelogin = "/v1/auth/prelogin";
inline constexpr std::string_view kChallenge = "/v1/auth/challenge";
inline constexpr std::string_view kVerify = "/v1/auth/verify";
inline constexpr std::string_view kHandoff = "/v1/auth/handoff";
inline constexpr std::string_view kMe = "/v1/me";
inline constexpr std::string_view kTree = "/v1/tree";
inline constexpr std::string_view kFolders = "/v1/folders";
inline constexpr std::string_view kFileChunk = "/v1/files/chunk";  // X-File-Id, X-Chunk-Index
inline constexpr std::string_view kUploads = "/v1/uploads";
inline constexpr std::string_view kUploadChunk =
    "/v1/uploads/chunk";  // X-Upload-Token, X-Chunk-Index

// One path segment or query component, percent-encoded as above.
std::string encode_component(std::string_view text);

// True when `text` is a usable chunk reference: non-empty, ASCII letters, digits, "-", "/" and
// "_" only.
bool is_chunk_reference(std::string_view text);

// "/v1/tree" followed by the query made of the members of `next` in byte order of their keys:
// "?k=v&k2=v2", a value being the member's text when it is a string, else empty. Keys and
// values are percent-encoded. Without members (or for a `next` that is no object): "/v1/tree".
std::string tree_page(const json::Value& next);

std::string changes_since(std::uint64_t cursor);  // /v1/changes?since={cursor}
std::string folder(std::string_view id);          // /v1/folders/{id}
std::string folder_move(std::string_view id);     // /v1/folders/{id}/move
std::string file(std::string_view id);            // /v1/files/{id}
std::string file_move(std::string_view id);       // /v1/files/{id}/move
// /v1/files/c/{ref}; none for a reference that is not usable (it is then skipped).
std::optional<std::string> chunk_by_reference(std::string_view ref);
std::string upload(std::string_view upload_id);  // /v1/uploads/{upload_id}
std::string upload_chunk(std::string_view upload_id, std::uint32_t index);  // …/chunks/{index}
std::string upload_commit(std::string_view upload_id);  // /v1/uploads/{upload_id}/commit

}  // namespace velto::api::endpoints
