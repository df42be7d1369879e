#include "drive-core/api/url_origin.h"

#include <curl/curl.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

namespace velto::api {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  const CURLUcode code = curl_url_get(url, part, &text, flags);
  // A text handed out is freed whatever the outcome, a failure's included.
  const std::unique_ptr<char, CurlTextDeleter> owned(text);
  if (code != CURLUE_OK || !text) return std::nullopt;
  return std::string(text);
}

bool is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }

// The characters the URL Standard forbids in a domain, besides the controls.
bool is_forbidden_in_domain(char c) {
  return is_control(c) || std::string_view(" #%/:<>?@[\\]^|").find(c) != std::string_view::npos;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

struct IdnaDeleter {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The WHATWG "domain to ASCII" of a host: UTS #46 processing, non-transitional (so "ß" stays
// "ß" and becomes punycode), with the bidi and joiner checks, and without the hyphen and DNS
// length checks. None when the host is not a valid domain. It never depends on the locale.
std::optional<std::string> domain_to_ascii(std::string_view host) {
  UErrorCode status = U_ZERO_ERROR;
  static const std::unique_ptr<UIDNA, IdnaDeleter> idna(uidna_openUTS46(
      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status));
  if (!idna) return std::nullopt;
  // Checks the standard leaves out (CheckHyphens and VerifyDnsLength are false).
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(host.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length == 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

// One reading of the text. It may give an origin whose text reads differently: libcurl decodes
// the escapes of a host after its check for an IPv4 number, so "http://1%36/" gives the host
// "16", which read again is the number 16, "0.0.0.16".
std::optional<UrlOrigin> read_origin_once(std::string_view text) {
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlOrigin origin;
  auto scheme = get_part(url.get(), CURLUPART_SCHEME, 0);
  // The host as written (UTF-8 for a name that is not ASCII): the conversion to ASCII is ours,
  // since libcurl's own needs a UTF-8 locale that the program does not set.
  auto host = get_part(url.get(), CURLUPART_HOST, 0);
  if (!scheme || !host || host->empty()) return std::nullopt;
  origin.scheme = ascii_lower(*scheme);
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  if (host->starts_with('[')) {
    origin.host = ascii_lower(*host);  // IPv6, which curl has already checked
  } else {
    // A "%" left after decoding would be decoded once more by the next reading, and a control
    // character names no server.
    if (std::ranges::any_of(*host, [](char c) { return c == '%' || is_control(c); })) {
      return std::nullopt;
    }
    auto ascii = domain_to_ascii(*host);
    if (!ascii || std::ranges::any_of(*ascii, is_forbidden_in_domain)) return std::nullopt;
    origin.host = std::move(*ascii);
  }
  origin.port = get_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  return origin;
}

}  // namespace

std::string UrlOrigin::serialize() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  return out;
}

bool UrlOrigin::is_loopback() const {
  if (host == "localhost" || host == "[::1]") return true;
  // curl has normalized IPv4 forms to dotted decimal.
  if (!host.starts_with("127.")) return false;
  int dots = 0;
  for (char c : host) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots == 3;
}

std::optional<UrlOrigin> parse_origin(std::string_view text) {
  // The origin is read once more from its own text, and that second reading must read back as
  // itself: an origin is only ever given in the form it keeps.
  auto first = read_origin_once(text);
  if (!first) return std::nullopt;
  auto second = read_origin_once(first->serialize());
  if (!second || *second == *first) return second;
  auto third = read_origin_once(second->serialize());
  if (!third || *third != *second) return std::nullopt;
  return second;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view location) {
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  std::string owned_base(base), owned_location(location);
  if (curl_url_set(url.get(), CURLUPART_URL, owned_base.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  if (curl_url_set(url.get(), CURLUPART_URL, owned_location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return get_part(url.get(), CURLUPART_URL, 0);
}

}  // namespace velto::api
