/*
 * Downloads one resource by its full address, over a transport made for this call. The address is
 * checked first, then one blocking exchange runs, and its outcome becomes an error or a
 * `FetchedResource`. An answer outside 200-299 isn't an error here: it comes back with its status,
 * its headers and an empty body.
 */
#include "drive-core/api/fetch_url.h"

#include <fmt/format.h>

#include "drive-core/api/api_client.h"
#include "drive-core/api/api_error.h"
#include "drive-core/api/plain_loopback.h"
#include "drive-core/api/url_origin.h"
#include "http_transport.h"

namespace velto::api {

bool fetchable_address(std::string_view url) {
  auto origin = parse_origin(url);
  return origin &&
         (origin->scheme == "https" || (plain_loopback_allowed() && origin->is_loopback()));
}

Result<FetchedResource> fetch_url(std::string_view url, const FetchOptions& options,
                                  std::stop_token stop) {
  if (!fetchable_address(url)) {
    return fail(Error(ApiError(ApiError::Other{fmt::format("Adresse refusée : {}", url)})));
  }
  HttpTransport transport(TransportSettings{.trust_anchors = options.trust_anchors,
                                            .user_agent = std::string(kUserAgent)});

  std::optional<Error> sink_error;
  Exchange exchange;
  exchange.url = std::string(url);
  // Redirects may change origin, but each target must be https, even when the first address is
  // plain loopback.
  exchange.redirects = RedirectRule::AnyHttps;
  exchange.on_success = {BodyPolicy::Mode::Keep, options.max_bytes};
  if (options.sink) {
    exchange.on_success.sink = [&](ByteView piece) {
      auto taken = options.sink(piece);
      // The transport learns just true or false from the sink, so the sink's own error is parked
      // here until the exchange has ended.
      if (!taken) sink_error = std::move(taken).error();
      return taken.has_value();
    };
  }
  exchange.on_error = {BodyPolicy::Mode::Skip};
  ExchangeResult answer = transport.perform(exchange, stop);

  switch (answer.outcome) {
    case ExchangeResult::Outcome::Cancelled:
      return fail(Error(request_cancelled()));
    case ExchangeResult::Outcome::Transport:
      return fail(Error(ApiError(ApiError::Network{std::move(answer.error_text)})));
    case ExchangeResult::Outcome::Answered:
      break;
  }
  const bool success = answer.status >= 200 && answer.status <= 299;
  if (success && answer.body_state == ExchangeResult::BodyState::Refused && sink_error) {
    return fail(std::move(*sink_error));
  }
  // Catches a body over `max_bytes` or cut off midway. The success test is needed because a
  // skipped error body isn't `Complete` either.
  if (success && answer.body_state != ExchangeResult::BodyState::Complete) {
    return fail(Error(ApiError(ApiError::Network{std::move(answer.error_text)})));
  }
  return FetchedResource{answer.status, std::move(answer.headers), std::move(answer.body)};
}

}  // namespace velto::api
