#include "drive-core/api/api_client.h"

#include <gtest/gtest.h>

#include <atomic>

#include "drive-core/api/build_settings.h"

namespace velto::api {
namespace {

TEST(ApiClient, PreferredServerFollowsTheCounter) {
  auto client = build_http_client({"https://a.example", "https://b.example"});
  EXPECT_EQ(client->current(), 0u);
  EXPECT_EQ(client->current_server(), "https://a.example");
  client->advance();
  EXPECT_EQ(client->current_server(), "https://b.example");
  client->advance();
  EXPECT_EQ(client->current_server(), "https://a.example");
  EXPECT_EQ(client->current(), 2u);  // not bounded by the number of servers
}

TEST(ApiClient, ServerBaseUrlIsTheOrigin) {
  struct Case {
    std::string base;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://api.example.com/base/path", "https://api.example.com"},
      {"https://api.example.com:443/v1", "https://api.example.com"},
      {"https://api.example.com", "https://api.example.com"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://api.example.com:8443/x?y#z", "https://api.example.com:8443"},
      {"http://127.0.0.1:5173", "http://127.0.0.1:5173"},
      {"HTTPS://API.Example.COM/", "https://api.example.com"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      // Hosts that are not ASCII take their WHATWG ASCII form, whatever the locale.
      {"https://bücher.example/", "https://xn--bcher-kva.example"},
      {"https://BÜCHER.Example:8443/x", "https://xn--bcher-kva.example:8443"},
      {"https://faß.de/", "https://xn--fa-hia.de"},  // non-transitional: not "fass.de"
      {"https://bücher.example./", "https://xn--bcher-kva.example."},
      {"https://\u0301x.example/", std::nullopt},  // a label that starts with a combining mark
      {"not a url", std::nullopt},
      {"ftp://files.example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    auto client = build_http_client({c.base});
    auto origin = client->server_base_url();
    if (c.origin) {
      ASSERT_TRUE(origin) << c.base << " : " << origin.error().display();
      EXPECT_EQ(*origin, *c.origin) << c.base;
    } else {
      ASSERT_FALSE(origin) << c.base;
      EXPECT_NE(origin.error().other(), nullptr);
    }
  }
}

TEST(ApiClient, TokenFreshnessUsesTheClock) {
  auto now = std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000);
  auto client = build_http_client({"https://a.example"}, {.clock = [now] { return now->load(); }});
  EXPECT_FALSE(client->token_is_fresh());  // no token, whatever the clock says
  EXPECT_EQ(client->current_token(), std::nullopt);

  client->store_token("t1", *now + 61);
  EXPECT_TRUE(client->token_is_fresh());
  client->store_token("t2", *now + 60);    // replaced without a clear
  EXPECT_FALSE(client->token_is_fresh());  // exactly 60 s left is already stale
  EXPECT_EQ(client->current_token(), "t2");

  now->store(now->load() + 3600);  // long expired: still held until cleared
  EXPECT_EQ(client->current_token(), "t2");
  EXPECT_FALSE(client->token_is_fresh());
  client->clear_token();
  EXPECT_EQ(client->current_token(), std::nullopt);

  client->store_token("t3", 5);  // an expiry before the clock
  EXPECT_FALSE(client->token_is_fresh());
}

TEST(ApiClient, UnixNowIsCurrentSeconds) {
  // Between two readings of the system clock in whole seconds.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto value = unix_now();
  auto after = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  EXPECT_GE(value, static_cast<std::uint64_t>(before));
  EXPECT_LE(value, static_cast<std::uint64_t>(after));
}

TEST(BuildSettings, AddressesAreAbsoluteWithoutTrailingSlash) {
  // Request paths are appended to these by plain concatenation.
  for (std::string_view url : {build::kMasterUrl, build::kWebUrl}) {
    EXPECT_TRUE(url.starts_with("https://") || url.starts_with("http://")) << url;
    EXPECT_FALSE(url.ends_with('/')) << url;
  }
  EXPECT_TRUE(build::kUpdateManifestUrl.starts_with("https://")) << build::kUpdateManifestUrl;
}

}  // namespace
}  // namespace velto::api
