// Server discovery: asks the master endpoint for the list of API servers and builds the
// session's client from it.
#pragma once

#include <expected>
#include <memory>
#include <stop_token>
#include <string_view>

#include "drive-core/api/api_client.h"
#include "drive-core/api/api_error.h"

namespace velto::api {

inline constexpr std::string_view kServersAvailablePath = "/api/servers/available";

// GET `master` + "/api/servers/available" on an HTTP client of its own (no User-Agent, no
// token, the same trust anchors and time-outs as the API client), then `build_http_client` of
// the servers' base URLs in the order given. Blocking; cancellable through `stop`.
//   transport failure, unreadable or undecodable body -> `Network` (the library's text);
//   a status outside 200-299 -> `Other` "Compte maître injoignable" (the body is not read);
//   an empty list -> `Other` "Aucun serveur disponible";
//   a base URL that is not https (plain http to loopback, a development service, only where
//   plain_loopback.h allows it), or no URL at all -> `Other` "Adresse de serveur refusée : {url}".
// `settings` are those of the client built (trust anchors, clock).
[[nodiscard]] std::expected<std::shared_ptr<ApiClient>, ApiError> discover_servers(
    std::string_view master, std::stop_token stop = {}, ClientSettings settings = {});

}  // namespace velto::api
