// The client of one signed-in period: the API servers' base URLs, one HTTP client with its
// connections, the preferred-server counter and the session token. Shared by `std::shared_ptr`
// and used by many threads at once (window commands, the sync engine, eight chunk uploads and
// eight chunk downloads); every operation here is thread-safe. The token lock is the innermost
// lock of the system: it is held only for one copy or comparison.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive-core/api/api_error.h"
#include "drive-core/api/build_settings.h"

namespace velto::api {

class HttpTransport;

// Sent as User-Agent on every API request.
inline constexpr std::string_view kUserAgent = build::kUserAgent;
// A token is fresh while the clock plus this margin is less than its expiry.
inline constexpr std::uint64_t kTokenRefreshMargin = 60;

// The system clock as whole seconds since 1970-01-01 00:00:00 UTC; 0 for a clock set before.
std::uint64_t unix_now();

struct ClientSettings {
  // PEM bundle of the trust anchors; none for the set compiled into the program. The operating
  // system's store is never read.
  std::optional<std::string> trust_anchors{};
  // The clock of token freshness; `unix_now` unless a test moves its own.
  std::function<std::uint64_t()> clock{};
};

class ApiClient {
 public:
  // Use `build_http_client`.
  ApiClient(std::vector<std::string> servers, ClientSettings settings);
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;
  ~ApiClient();

  // Base URLs in the order the master endpoint gave them; fixed for the client's life.
  [[nodiscard]] const std::vector<std::string>& servers() const { return servers_; }

  // The preferred server: the entry at `current() % servers().size()`. The list must not be
  // empty (discovery refuses an empty one).
  [[nodiscard]] const std::string& current_server() const;

  // The WHATWG origin of the preferred server's base URL (scheme "://" host, and ":" port when
  // it is not the scheme's default); the text signed at sign-in. `Other` when the entry has no
  // origin.
  [[nodiscard]] std::expected<std::string, ApiError> server_base_url() const;

  // The preferred-server counter: starts at 0, only ever increased by one.
  [[nodiscard]] std::uint64_t current() const { return current_.load(); }
  // Moves the preferred server on by one. Called by the request sender.
  void advance() const { current_.fetch_add(1); }

  // Replaces the held token and its expiry (Unix seconds).
  void store_token(std::string token, std::uint64_t expires_at);
  void clear_token();
  // A token is held and the clock plus 60 s is strictly less than its expiry.
  [[nodiscard]] bool token_is_fresh() const;
  // A copy of the held token, expired or not; none when the cell is empty.
  [[nodiscard]] std::optional<std::string> current_token() const;

  // The HTTP machinery, for the request sender.
  [[nodiscard]] const HttpTransport& transport() const { return *transport_; }

 private:
  std::vector<std::string> servers_;
  std::function<std::uint64_t()> clock_;
  std::unique_ptr<HttpTransport> transport_;
  mutable std::atomic<std::uint64_t> current_{0};
  mutable std::mutex token_mutex_;
  std::optional<std::pair<std::string, std::uint64_t>> token_;  // guarded by token_mutex_
};

// Builds the client of the given servers: `current` 0, no token. Stops the program with
// "client HTTP" when the HTTP library cannot be set up (a broken build).
std::shared_ptr<ApiClient> build_http_client(std::vector<std::string> servers,
                                             ClientSettings settings = {});

}  // namespace velto::api
