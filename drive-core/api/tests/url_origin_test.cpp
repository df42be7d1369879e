#include "drive-core/api/url_origin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "drive-core/api/api_client.h"

namespace velto::api {
namespace {

TEST(UrlOrigin, EveryOriginReadsBackAsItself) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://api.example.com/v1", "https://api.example.com"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"https://bücher.example/", "https://xn--bcher-kva.example"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      // libcurl decodes the escapes of a host after its check for an IPv4 number: "16" is the
      // number 16 once the origin's own text is read.
      {"http://1%36/", "http://0.0.0.16"},
      {"http://0x7f.1/", "http://127.0.0.1"},
      {"https://%41pi.example/", "https://api.example"},
      // A "%" left after decoding would be decoded again by the next reading.
      {"https://a%2525b.example/", std::nullopt},
      {"https://a%25b.example/", std::nullopt},
      // Control characters, escaped or mapped from a full-width form, and the characters no
      // domain may hold once mapped to ASCII.
      {"http://0%7f.1/", std::nullopt},
      {"http://a%01b.example/", std::nullopt},
      {"http://a%09b.example/", std::nullopt},
      {"https://a\xEF\xBC\x85"
       "b.example/",
       std::nullopt},  // U+FF05, a full-width "%"
      {"https://a\xEF\xBC\x8F"
       "b.example/",
       std::nullopt},  // U+FF0F, a full-width "/"
      {"https://a%7Cb.example/", std::nullopt},
      {"https://a%5Eb.example/", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto origin = parse_origin(c.url);
    ASSERT_EQ(origin.has_value(), c.origin.has_value());
    if (!origin) continue;
    EXPECT_EQ(origin->serialize(), *c.origin);
    EXPECT_EQ(parse_origin(origin->serialize()), origin);
  }
}

TEST(UrlOrigin, TheClientRefusesAServerWhoseOriginDoesNotReadBack) {
  auto client = build_http_client({"https://a%2525b.example/"});
  auto origin = client->server_base_url();
  ASSERT_FALSE(origin);
  EXPECT_EQ(origin.error().display(), "Adresse de serveur invalide : https://a%2525b.example/");
}

}  // namespace
}  // namespace velto::api
