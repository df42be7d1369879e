// The one road to the API servers: picks the preferred server of the client, joins its base URL
// and the path, attaches the session token when asked, sends the body, reads the server's load
// report and turns every failure into an `ApiError`. A server that fails in transport, or
// answers 500 or more with a code other than STORAGE_UNAVAILABLE / STORAGE_BUSY, hands over to
// the next one, up to as many attempts as there are servers. It never waits between attempts
// and never signs in: waiting belongs to the transfer retry policy, 401 to the session layer.
//
// Blocking; safe to call from any number of threads on one client. A stop request aborts the
// transfer in flight within a fraction of a second; the call then returns `Network` with
// "requête annulée" at once, without trying another server (callers that stop a request know
// it from their own stop token).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive-core/api/api_client.h"
#include "drive-core/api/api_error.h"
#include "drive-core/api/request_body.h"
#include "drive-core/base/bytes.h"

namespace velto::api {

enum class Method { Get, Post, Put, Delete, Patch };
std::string_view method_name(Method method);

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Whether a request carries the session's bearer token.
enum class Auth {
  None,    // never: sign-in, chunks by reference
  Bearer,  // "Authorization: Bearer {token}" when a token is held
};

// Code and message of an error answer whose body names none ("HTTP {status}").
inline constexpr std::string_view kDefaultErrorCode = "HTTP_ERROR";
// Returned when no attempt produced a better error (no servers at all).
inline constexpr std::string_view kNoServerAnswered = "Aucun serveur n'a répondu";
inline constexpr std::string_view kRequestCancelled = "requête annulée";
// The error of a request whose stop was requested: `Network` "requête annulée".
inline ApiError request_cancelled() { return ApiError::Network{std::string(kRequestCancelled)}; }

// What one answer may bring into memory. A body beyond its limit fails with `Network`
// ("réponse trop volumineuse : plus de {} octets") as soon as it is announced or exceeded.
inline constexpr std::size_t kMaxJsonAnswerBytes = 32u << 20;  // listings, records
inline constexpr std::size_t kMaxChunkAnswerBytes =
    20u << 20;  // one sealed chunk, 19,922,944 bytes at most
inline constexpr std::size_t kMaxErrorBodyBytes = 64u << 10;  // beyond: read as no body

// How the body of a 2xx answer is read during the call.
struct AnswerReading {
  bool keep = true;  // false: received and dropped (the chunk upload)
  std::size_t max_bytes = kMaxJsonAnswerBytes;
  ByteProgress progress{};  // hears each piece as it arrives, before it is kept
  // A buffer of the caller's whose memory a kept 2xx body is read into: its bytes go, its
  // capacity is the body's (moved out of it when the answer's head arrives). Callers that read
  // many large bodies in turn hand each one back, so that no body costs fresh pages.
  Bytes* storage = nullptr;
  // Takes each piece of a kept 2xx body as it arrives, in place of keeping it (the answer's body
  // then stays empty); `max_bytes` still bounds it. Each call of send_api_request hands it at
  // most one body, from its first byte.
  std::function<void(ByteView)> sink{};

  static AnswerReading discard() { return {.keep = false}; }
};

struct HttpResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;  // lower-case names, in arrival order
  Bytes body;           // as the reading asked; empty when dropped
  // The first value of the header `name` (lower case).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

// Sends one request, with fail-over, and returns the 2xx answer or the `ApiError`.
//   `path` begins with "/" and is appended to the base URL unchanged (it may carry a query);
//   `headers` go out in order after the bearer token; a name or value holding CR, LF or NUL is
//   refused with `Other` before anything is sent;
//   `Auth::Bearer` attaches "Authorization: Bearer {token}" when a token is held (read anew for
//   every attempt); without one the request goes without it.
// Once a 2xx head has arrived the call no longer moves to another server: a body that then
// fails to arrive gives `Network` (for a kept body), or still success (for a dropped one).
[[nodiscard]] std::expected<HttpResponse, ApiError> send_api_request(
    const ApiClient& client, Method method, std::string_view path, const HeaderPairs& headers,
    const RequestBody& body, Auth auth, const AnswerReading& reading = {},
    std::stop_token stop = {});

}  // namespace velto::api
