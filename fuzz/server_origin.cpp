// The origin reader over server addresses: `url` or `base` "\n" `location`.
// parse_origin(url) must give an origin that reads back as itself, with a scheme, a host and a
// port of the forms it promises; the URL that resolve_url(base, location) gives must do the same.
#include <string>

#include "drive-core/api/url_origin.h"
#include "drive-core/base/fatal.h"
#include "fuzz/fuzz_target.h"

namespace {

using velto::check_invariant;

// Decimal, without leading zeros, at most 65535.
bool plain_port(std::string_view port) {
  if (port.empty()) return true;
  if (port.size() > 5 || (port.front() == '0' && port.size() > 1)) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoi(std::string(port)) <= 65535;
}

void check_origin_of(std::string_view url) {
  const auto origin = velto::api::parse_origin(url);
  if (!origin) return;
  check_invariant(origin->scheme == "http" || origin->scheme == "https", "schéma de l'origine");
  check_invariant(!origin->host.empty(), "hôte vide");
  const bool ipv6 = origin->host.front() == '[';
  for (char c : origin->host) {
    const auto byte = static_cast<unsigned char>(c);
    check_invariant(byte > 0x20 && byte < 0x7F && c != '%', "caractère interdit dans l'hôte");
    check_invariant(ipv6 || std::string_view("#/:<>?@[\\]^|").find(c) == std::string_view::npos,
                    "caractère interdit dans l'hôte");
  }
  check_invariant(plain_port(origin->port), "port de l'origine");
  check_invariant(origin->port != (origin->scheme == "https" ? "443" : "80"), "port par défaut");
  check_invariant(velto::api::parse_origin(origin->serialize()) == origin,
                  "l'origine ne se relit pas à l'identique");
  (void)origin->is_loopback();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fields = velto::fuzz::split_fields(velto::fuzz::input_text(data, size), '\n', 2);
  check_origin_of(fields[0]);
  if (!fields[1].empty()) {
    if (auto resolved = velto::api::resolve_url(fields[0], fields[1])) check_origin_of(*resolved);
  }
  return 0;
}

void velto::fuzz::write_seeds(Seeds& seeds) {
  const std::pair<std::string, std::string> urls[] = {
      {"https", "https://api.velto-drive.example/v1"},
      {"https-port", "https://api.example.com:8443/x?y#z"},
      {"https-default-port", "https://api.example.com:443/"},
      {"http-loopback", "http://127.0.0.1:5173"},
      {"http-localhost", "http://localhost:8080/"},
      {"ipv6", "http://[::1]:9000/"},
      {"ipv6-zone", "http://[fe80::1%25eth0]/"},
      {"ipv4-hex", "http://0x7f.1/"},
      {"upper-case", "HTTPS://API.Example.COM/"},
      {"idn", "https://bücher.example/"},
      {"idn-sharp-s", "https://faß.de/"},
      {"idn-trailing-dot", "https://bücher.example./"},
      {"combining-mark", "https://\u0301x.example/"},
      {"user-info", "https://user:secret@api.example/"},
      {"escaped-letter", "https://%41pi.example/"},
      {"ftp", "ftp://files.example.com"},
      {"not-a-url", "pas une adresse"},
      {"resolve-relative", "https://api.example/v1/a\n../b?c"},
      {"resolve-absolute", "https://api.example/v1\nhttp://127.0.0.1:9/x"},
      {"resolve-scheme-relative", "https://api.example/v1\n//other.example/"},
  };
  for (const auto& [name, url] : urls) seeds.add(name, url);
  // Written by the reader itself: the origins of a few of the addresses above.
  for (std::string_view url : {"https://BÜCHER.Example:8443/x", "http://[::1]:80/"}) {
    seeds.add("serialized-" + std::to_string(url.size()), api::parse_origin(url)->serialize());
  }
}
