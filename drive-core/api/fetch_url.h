// One GET of an absolute address outside the API servers (the update manifest, an update
// package), on the same HTTP machinery as the API client: its trust anchors, its time-outs
// (15 s to connect, 300 s for the whole exchange) and its User-Agent. No token, no fail-over.
//
// Blocking; callable from any thread. A stop request aborts the transfer in flight within a
// fraction of a second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "drive-core/api/request_sender.h"
#include "drive-core/base/bytes.h"
#include "drive-core/base/error.h"

namespace velto::api {

struct FetchOptions {
  // The most a 2xx body may hold; beyond, the fetch fails as soon as it is announced or exceeded.
  std::size_t max_bytes = 1u << 20;
  // PEM bundle of the trust anchors; none for the set compiled into the program.
  std::optional<std::string> trust_anchors{};
  // When set, a 2xx body is handed over piece by piece as it arrives and `body` stays empty; a
  // failure of the sink ends the fetch with the sink's error.
  std::function<Result<void>(ByteView)> sink{};
};

struct FetchedResource {
  std::uint16_t status = 0;  // the final answer's, after the redirects followed
  HeaderPairs headers;       // lower-case names, in arrival order
  Bytes body;                // a 2xx answer's body (unless a sink took it); empty otherwise
};

// True for the addresses fetch_url sends to: absolute https, or plain http to a loopback host
// (localhost, 127.0.0.0/8, [::1]) where that is allowed (plain_loopback.h).
[[nodiscard]] bool fetchable_address(std::string_view url);

// GETs `url` and returns the final answer, whatever its status; only a 2xx body is read.
//   `url` must be a fetchable address; anything else fails with `ApiError::Other`
//   "Adresse refusée : {url}" and nothing is sent;
//   redirects are followed to any https address (at most 10), never to plain http: a refused
//   redirect is returned as the 3xx answer it is;
//   a transport failure, a cut body or a body over `max_bytes` fails with `ApiError::Network`;
//   a stop request fails with `Network` "requête annulée".
[[nodiscard]] Result<FetchedResource> fetch_url(std::string_view url, const FetchOptions& options,
                                                std::stop_token stop = {});

}  // namespace velto::api
