#include "url_origin.h"

#include <curl/curl.h>

#include <memory>

namespace velto::api {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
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
  UrlHandle url(curl_url());
  if (!url) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlOrigin origin;
  auto scheme = get_part(url.get(), CURLUPART_SCHEME, 0);
  auto host = get_part(url.get(), CURLUPART_HOST, CURLU_PUNYCODE);
  if (!scheme || !host || host->empty()) return std::nullopt;
  origin.scheme = ascii_lower(*scheme);
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  origin.host = ascii_lower(*host);
  origin.port = get_part(url.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT).value_or("");
  return origin;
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
