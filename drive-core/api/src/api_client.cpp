/*
 * Keeps what the requests of one client share: the servers with the index of the preferred one,
 * the session token with its expiry, the clock and the HTTP transport. The index is atomic and the
 * token sits behind a mutex, so one thread can read them while another changes them. Token text
 * leaves as a copy, whereas the preferred server is a reference into the list.
 */
#include "drive-core/api/api_client.h"

#include <chrono>

#include "drive-core/api/url_origin.h"
#include "drive-core/base/fatal.h"
#include "http_transport.h"

namespace velto::api {

// A clock set before 1970 gives 0, not the huge number a negative count would become once
// unsigned.
std::uint64_t unix_now() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

ApiClient::ApiClient(std::vector<std::string> servers, ClientSettings settings)
    : servers_(std::move(servers)),
      clock_(settings.clock ? std::move(settings.clock)
                            : std::function<std::uint64_t()>(unix_now)) {
  transport_ = std::make_unique<HttpTransport>(TransportSettings{
      .trust_anchors = std::move(settings.trust_anchors), .user_agent = std::string(kUserAgent)});
}

ApiClient::~ApiClient() = default;

const std::string& ApiClient::current_server() const {
  check_invariant(!servers_.empty(), "liste de serveurs vide");
  // The index may run past the list, as the modulo wraps it: with 3 servers, index 4 picks the
  // second.
  return servers_[current_.load() % servers_.size()];
}

std::expected<std::string, ApiError> ApiClient::server_base_url() const {
  const std::string& base = current_server();
  auto origin = parse_origin(base);
  if (!origin) {
    return std::unexpected(ApiError::Other{"Adresse de serveur invalide : " + base});
  }
  return origin->serialize();
}

void ApiClient::store_token(std::string token, std::uint64_t expires_at) {
  std::optional<std::pair<std::string, std::uint64_t>> old;
  {
    std::lock_guard lock(token_mutex_);
    old = std::exchange(token_, std::pair{std::move(token), expires_at});
  }
  // The old text is released outside the lock.
}

void ApiClient::clear_token() {
  // Declared before the lock, so it is destroyed after the unlock and the old text is freed
  // outside the mutex.
  std::optional<std::pair<std::string, std::uint64_t>> old;
  std::lock_guard lock(token_mutex_);
  old = std::exchange(token_, std::nullopt);
}

// With a margin of 60 and the clock at 1000, an expiry of 1061 is fresh and 1060 is not.
bool ApiClient::token_is_fresh() const {
  const std::uint64_t now = clock_();  // the clock first, then the lock
  std::lock_guard lock(token_mutex_);
  // now + 60 < expires_at, without overflow for a clock near the end of time.
  return token_ && now < token_->second && token_->second - now > kTokenRefreshMargin;
}

std::optional<std::string> ApiClient::current_token() const {
  std::lock_guard lock(token_mutex_);
  if (!token_) return std::nullopt;
  return token_->first;
}

std::shared_ptr<ApiClient> build_http_client(std::vector<std::string> servers,
                                             ClientSettings settings) {
  return std::make_shared<ApiClient>(std::move(servers), std::move(settings));
}

}  // namespace velto::api
