// Origins of absolute http and https URLs, as the WHATWG URL Standard serializes them. The URL
// is read by libcurl, a host that is not ASCII is mapped by ICU (UTS #46). Pure functions: any
// thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto::api {

struct UrlOrigin {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // ASCII, lower case, IDNs in punycode (UTS #46), IPv6 in brackets
  std::string port;    // empty when it is the scheme's default
  // scheme "://" host, and ":" port when the port is not the default.
  [[nodiscard]] std::string serialize() const;
  // localhost, 127.0.0.0/8 or [::1].
  [[nodiscard]] bool is_loopback() const;
  friend bool operator==(const UrlOrigin&, const UrlOrigin&) = default;
};

// None for a text that is not an absolute http or https URL with a host, and for a host that,
// once its escapes are decoded, holds "%" or a control character, or whose ASCII form holds a
// character no domain may hold. Every origin it gives reads back as itself:
// parse_origin(origin->serialize()) == origin.
[[nodiscard]] std::optional<UrlOrigin> parse_origin(std::string_view url);

// `location` (absolute or relative) resolved against the absolute URL `base`.
[[nodiscard]] std::optional<std::string> resolve_url(std::string_view base,
                                                     std::string_view location);

}  // namespace velto::api
