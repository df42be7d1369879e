// One HTTP exchange on libcurl, cancellable from another thread, with the body reading rules of
// the API client. An HttpTransport owns a curl share handle (DNS cache and TLS sessions, with
// its locks) and a small pool of transfer contexts; each context pairs an easy handle with a
// multi handle of its own, whose connection cache keeps the context's connections alive between
// requests. libcurl does not support one connection cache used by concurrent threads, so
// connections are reused per context rather than through the share handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "drive-core/api/request_body.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/base/bytes.h"

namespace velto::api {

// The first value of the header `name` (lower case) among `headers`.
std::optional<std::string> first_header(const HeaderPairs& headers, std::string_view name);

struct TransportSettings {
  std::optional<std::string> trust_anchors{};  // PEM; none: the set compiled into the program
  std::optional<std::string> user_agent{};     // none: no User-Agent header
};

struct BodyPolicy {
  enum class Mode { Keep, Discard, Skip };  // Skip: the transfer ends once the head has arrived
  Mode mode = Mode::Keep;
  std::size_t limit = 0;  // Keep only
  ByteProgress progress{};
  Bytes* storage = nullptr;  // Keep only: memory to read the body into (AnswerReading::storage)
  // Keep only: takes each piece as it arrives instead of the body, which then stays empty.
  // Returning false ends the transfer with `BodyState::Refused`.
  std::function<bool(ByteView)> sink{};
};

// Where a redirect may lead.
enum class RedirectRule {
  SameOrigin,  // https URLs of the request's own origin: the API servers
  AnyHttps,    // any https URL: a file behind a distribution network
};

struct Exchange {
  Method method = Method::Get;
  std::string url;
  std::vector<std::string> header_lines;  // "Name: value", already checked
  bool has_body = false;
  ByteView body{};
  ByteProgress body_progress{};  // hears each frame of the body as curl takes it
  // A body written into curl's buffer as it takes it (in place of `body`): `produced_size`
  // bytes, `produce` writing the next ones (false ends the transfer), `rewind` before each pass.
  std::function<bool(std::span<std::uint8_t>)> produce{};
  std::function<void()> rewind{};
  std::uint64_t produced_size = 0;
  RedirectRule redirects = RedirectRule::SameOrigin;
  BodyPolicy on_success;  // 2xx answers
  BodyPolicy on_error;    // every other final answer
};

struct ExchangeResult {
  enum class Outcome { Transport, Cancelled, Answered };
  // Refused: the policy's sink refused a piece.
  enum class BodyState { Complete, Failed, TooLarge, Skipped, Refused };

  Outcome outcome = Outcome::Transport;
  std::string error_text;  // Transport, a body that failed or went beyond its limit
  std::uint16_t status = 0;
  HeaderPairs headers;  // lower-case names
  Bytes body;
  BodyState body_state = BodyState::Complete;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

class HttpTransport {
 public:
  explicit HttpTransport(TransportSettings settings);
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;
  ~HttpTransport();

  // Blocking; thread-safe. Redirects are followed only to https URLs that the exchange's rule
  // allows (at most 10); any other redirect ends the exchange as the 3xx answer it is.
  ExchangeResult perform(const Exchange& exchange, std::stop_token stop) const;

 private:
  struct Share;
  struct Context;
  std::unique_ptr<Context> acquire() const;
  void release(std::unique_ptr<Context> context) const;

  std::string trust_anchors_;  // PEM
  std::optional<std::string> user_agent_;
  std::unique_ptr<Share> share_;
  mutable std::mutex pool_mutex_;
  mutable std::vector<std::unique_ptr<Context>> idle_;  // guarded by pool_mutex_
};

}  // namespace velto::api
