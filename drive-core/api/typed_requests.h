// The two readings every caller puts on top of the request sender: `request_json` reads a 2xx
// answer as one JSON document (a wire record or a generic value), `request_bytes` as raw bytes
// with progress. Neither retries nor changes servers; they add only the reading of the answer.
// Blocking, cancellable through `stop` like the sender.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "drive-core/api/api_client.h"
#include "drive-core/api/api_error.h"
#include "drive-core/api/request_body.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/base/json.h"

namespace velto::api {

// Characters of an unreadable answer quoted in the error text.
inline constexpr std::size_t kExcerptScalars = 200;

namespace detail {

// The decoded text of a JSON answer (invalid UTF-8 replaced by U+FFFD); none for a 204.
[[nodiscard]] std::expected<std::optional<std::string>, ApiError> fetch_json_text(
    const ApiClient& client, Method method, std::string_view path, const RequestBody& body,
    Auth auth, std::stop_token stop);

// "Réponse inattendue de {path} : {reader's message} ({excerpt})". The excerpt is the first 200
// characters of the text, except for the sign-in answers (paths under /v1/auth/), whose text may
// carry a token and is never quoted.
ApiError unexpected_answer(std::string_view path, const Error& reader_error, std::string_view text);

}  // namespace detail

// Reads the answer as `T`: `json::Value` (a generic value, the later of two equal member names
// kept) or a wire record with `from_text` / `from_value` (a member given twice refused). A 204
// answer is read as JSON null: a generic value gives null, a record `Other` with the reader's
// message alone. `body` is absent or `Json`.
template <class T = json::Value>
[[nodiscard]] std::expected<T, ApiError> request_json(const ApiClient& client, Method method,
                                                      std::string_view path,
                                                      const RequestBody& body, Auth auth,
                                                      std::stop_token stop = {}) {
  auto text = detail::fetch_json_text(client, method, path, body, auth, stop);
  if (!text) return std::unexpected(std::move(text).error());
  if constexpr (std::is_same_v<T, json::Value>) {
    if (!*text) return json::Value(nullptr);
    auto value = json::parse_value(**text);
    if (!value) return std::unexpected(detail::unexpected_answer(path, value.error(), **text));
    return std::move(*value);
  } else {
    if (!*text) {
      auto refused = T::from_value(json::Value(nullptr));
      return std::unexpected(ApiError::Other{refused.error().chain_text()});
    }
    auto record = T::from_text(**text);
    if (!record) return std::unexpected(detail::unexpected_answer(path, record.error(), **text));
    return std::move(*record);
  }
}

// Reads the answer as bytes. `progress` hears the length of each piece before it is kept; the
// lengths add up to the size returned. A body over `max_bytes` fails with `Network`. With
// `storage`, the body is read into that buffer's memory (AnswerReading::storage).
[[nodiscard]] std::expected<Bytes, ApiError> request_bytes(
    const ApiClient& client, Method method, std::string_view path, const HeaderPairs& headers,
    Auth auth, ByteProgress progress = {}, std::stop_token stop = {},
    std::size_t max_bytes = kMaxChunkAnswerBytes, Bytes* storage = nullptr);

}  // namespace velto::api
