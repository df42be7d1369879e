/*
 * Two thin layers over send_api_request: one returns the answer's body as text for a JSON reader,
 * the other as raw bytes. Both pass its errors on unchanged and drop the status and headers. A
 * third function words the error for an answer that could not be read, and holds back the content
 * when the path is an authentication one.
 */
#include "drive-core/api/typed_requests.h"

#include <fmt/format.h>

#include "drive-core/base/utf8.h"

namespace velto::api {
namespace detail {

std::expected<std::optional<std::string>, ApiError> fetch_json_text(
    const ApiClient& client, Method method, std::string_view path, const RequestBody& body,
    Auth auth, std::stop_token stop) {
  auto answer = send_api_request(client, method, path, {}, body, auth, {}, stop);
  if (!answer) return std::unexpected(std::move(answer).error());
  // Nullopt stands for a 204 alone; any other success gives a text, even when its body is empty.
  if (answer->status == 204) return std::optional<std::string>{};
  return std::optional<std::string>(utf8::decode_lossy(as_text(answer->body)));
}

ApiError unexpected_answer(std::string_view path, const Error& reader_error,
                           std::string_view text) {
  std::string message = reader_error.chain_text();
  std::string excerpt;
  if (path.starts_with("/v1/auth/")) {
    // The JSON reader quotes the last token it read ("; last read: '...'"), which may be the
    // session token itself: keep only its description of the fault.
    if (auto quoted = message.find("; last read:"); quoted != std::string::npos) {
      message.resize(quoted);
    }
    // The answer may hold the token as well, so none of its text is quoted.
    excerpt = "contenu masqué";
  } else {
    excerpt = std::string(utf8::prefix_scalars(text, kExcerptScalars));
  }
  return ApiError::Other{fmt::format("Réponse inattendue de {} : {} ({})", path, message, excerpt)};
}

}  // namespace detail

std::expected<Bytes, ApiError> request_bytes(const ApiClient& client, Method method,
                                             std::string_view path, const HeaderPairs& headers,
                                             Auth auth, ByteProgress progress, std::stop_token stop,
                                             std::size_t max_bytes, Bytes* storage) {
  // No sink is set, so the body is collected; one beyond max_bytes comes back as a Network error,
  // not as shortened bytes.
  AnswerReading reading{
      .keep = true, .max_bytes = max_bytes, .progress = std::move(progress), .storage = storage};
  auto answer = send_api_request(client, method, path, headers, RequestBody(), auth, reading, stop);
  if (!answer) return std::unexpected(std::move(answer).error());
  return std::move(answer->body);
}

}  // namespace velto::api
