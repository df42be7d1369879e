/*
 * Turns the master's address into an ApiClient: one GET fetches the server list, each address in
 * it is checked, and the accepted list goes with the settings to build_http_client. The transport
 * made here serves this request alone. Nothing is retried: the first failure ends the discovery
 * with an ApiError.
 */
#include "drive-core/api/server_discovery.h"

#include <fmt/format.h>

#include "drive-core/api/plain_loopback.h"
#include "drive-core/api/url_origin.h"
#include "drive-core/api/wire_records.h"
#include "http_transport.h"

namespace velto::api {
namespace {

// The master's list is a few servers; anything far beyond is no legitimate answer.
constexpr std::size_t kMaxListBytes = 1u << 20;

bool acceptable_server_address(std::string_view url) {
  auto origin = parse_origin(url);
  if (!origin) return false;
  return origin->scheme == "https" || (plain_loopback_allowed() && origin->is_loopback());
}

}  // namespace

std::expected<std::shared_ptr<ApiClient>, ApiError> discover_servers(std::string_view master,
                                                                     std::stop_token stop,
                                                                     ClientSettings settings) {
  // The trust anchors are copied, since the settings are still needed whole at the end.
  HttpTransport transport(TransportSettings{.trust_anchors = settings.trust_anchors});

  Exchange exchange;
  exchange.url = std::string(master) + std::string(kServersAvailablePath);
  exchange.on_success = {BodyPolicy::Mode::Keep, kMaxListBytes};
  // A refusal is judged by its status alone, so its body is not read.
  exchange.on_error = {BodyPolicy::Mode::Skip};
  ExchangeResult answer = transport.perform(exchange, stop);

  switch (answer.outcome) {
    case ExchangeResult::Outcome::Cancelled:
      return std::unexpected(request_cancelled());
    case ExchangeResult::Outcome::Transport:
      return std::unexpected(ApiError::Network{std::move(answer.error_text)});
    case ExchangeResult::Outcome::Answered:
      break;
  }
  // A redirect that the transport did not follow ends here too, as its 3xx status.
  if (answer.status < 200 || answer.status > 299) {
    return std::unexpected(ApiError::Other{"Compte maître injoignable"});
  }
  // A list cut short or beyond kMaxListBytes is not parsed at all.
  if (answer.body_state != ExchangeResult::BodyState::Complete) {
    return std::unexpected(ApiError::Network{std::move(answer.error_text)});
  }
  auto available = Available::from_text(as_text(answer.body));
  if (!available) return std::unexpected(ApiError::Network{available.error().chain_text()});
  if (available->servers.empty()) {
    return std::unexpected(ApiError::Other{"Aucun serveur disponible"});
  }
  std::vector<std::string> servers;
  for (auto& server : available->servers) {
    // One unacceptable address fails the whole discovery; it is not just left out of the list.
    if (!acceptable_server_address(server.base_url)) {
      return std::unexpected(
          ApiError::Other{fmt::format("Adresse de serveur refusée : {}", server.base_url)});
    }
    servers.push_back(std::move(server.base_url));
  }
  return build_http_client(std::move(servers), std::move(settings));
}

}  // namespace velto::api
