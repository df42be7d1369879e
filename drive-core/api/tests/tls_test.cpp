// HTTPS against a loopback server whose certificate is a test fixture: trust anchors come from
// the client's settings only, and redirects are followed only within the request's origin.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "drive-core/api/request_sender.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/api/trust_anchors.h"
#include "tls_server.h"

namespace velto::api {
namespace {

using testing::read_fixture;
using testing::TlsServer;

// Both servers present the same certificate but listen on different ports, which makes them
// different origins. They are members, so each test starts with new servers and empty request
// records.
class Tls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(primary_.server().is_valid());
    // The handler keeps its own copies of status and location, since it runs long after this call
    // has returned.
    auto redirect = [](int status, std::string location) {
      return [status, location](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", location);
      };
    };
    auto& s = primary_.server();
    s.Get("/target", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"at":"target"})", "application/json");
    });
    // Echoing the body lets a test see whether it survived the redirect.
    s.Post("/post-target", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, "application/json");
    });
    s.Get("/relative", redirect(302, "/target"));
    s.Get("/absolute", redirect(301, primary_.url() + "/target"));
    s.Get("/other-origin", redirect(302, other_.url() + "/target"));
    s.Get("/downgrade", redirect(302, "http://127.0.0.1" + primary_.url().substr(17) + "/target"));
    s.Get("/loop", redirect(302, "/loop"));
    s.Post("/post", redirect(307, "/post-target"));
  }

  // The certificate the servers present is itself the anchor. Each call builds another client, so
  // a test that inspects client state afterwards must hold on to the pointer.
  std::shared_ptr<ApiClient> trusting_client() {
    return build_http_client({primary_.url()},
                             {.trust_anchors = read_fixture("loopback-cert.pem")});
  }

  TlsServer primary_;
  TlsServer other_;
};

// Three clients make the same request and differ only in their anchors. The last one succeeds,
// which shows that the server works and that the first two failed over trust.
TEST_F(Tls, OnlyTheConfiguredAnchorsAreTrusted) {
  EXPECT_NE(compiled_trust_anchors().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
  auto stranger = build_http_client({primary_.url()});  // the compiled-in public roots
  auto refused = send_api_request(*stranger, Method::Get, "/target", {}, RequestBody(), Auth::None);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().network(), nullptr) << refused.error().debug();

  auto none =
      build_http_client({primary_.url()}, {.trust_anchors = read_fixture("other-cert.pem")});
  EXPECT_FALSE(send_api_request(*none, Method::Get, "/target", {}, RequestBody(), Auth::None));

  auto trusted =
      send_api_request(*trusting_client(), Method::Get, "/target", {}, RequestBody(), Auth::None);
  ASSERT_TRUE(trusted) << trusted.error().debug();
  EXPECT_EQ(trusted->status, 200);
}

TEST_F(Tls, RedirectsStayWithinTheOrigin) {
  struct Case {
    std::string path;
    std::optional<std::uint16_t> refused_status;  // none: followed to /target
  };
  const Case cases[] = {
      {"/relative", std::nullopt},
      {"/absolute", std::nullopt},
      {"/other-origin", 302},
      {"/downgrade", 302},
  };
  // primary_ keeps its record across rows, so the checks look at the last request instead of an
  // exact count. After a refused redirect, that last request is still the redirecting path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto client = trusting_client();
    client->store_token("jeton", 1);
    // The request carries both a bearer token and a custom header, since each must survive a hop
    // within the origin and neither may leave it.
    auto r = send_api_request(*client, Method::Get, c.path, {{"X-Upload-Token", "secret"}},
                              RequestBody(), Auth::Bearer);
    auto seen = primary_.seen();
    if (!c.refused_status) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(as_text(r->body), R"({"at":"target"})");
      ASSERT_GE(seen.size(), 2u);
      EXPECT_EQ(seen.back().path, "/target");
      EXPECT_EQ(seen.back().get_header_value("X-Upload-Token"), "secret");
      EXPECT_EQ(seen.back().get_header_value("Authorization"), "Bearer jeton");
    } else {
      ASSERT_FALSE(r);
      // A refused redirect surfaces as an ordinary HTTP error with the redirect's own status, here
      // "HTTP 302", and not as a transport failure.
      EXPECT_EQ(r.error(),
                ApiError(ApiError::Http{*c.refused_status, "HTTP_ERROR",
                                        fmt::format("HTTP {}", *c.refused_status), std::nullopt}));
      EXPECT_NE(seen.back().path, "/target");
    }
  }
  // other_ presents a certificate this client trusts, so a redirect followed by mistake would have
  // connected and been recorded here.
  EXPECT_TRUE(other_.seen().empty());  // nothing, the upload token least of all, left the origin
}

// A 307 must be repeated with the same method and body. The target is registered for POST only and
// echoes what it gets, so a switch to GET or a lost body would fail the test.
TEST_F(Tls, FollowedRedirectKeepsMethodAndBody) {
  auto r = send_api_request(*trusting_client(), Method::Post, "/post", {},
                            RequestBody::json({{"k", "v"}}), Auth::None);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(as_text(r->body), R"({"k":"v"})");
}

TEST_F(Tls, EndlessRedirectsAreATransportFailure) {
  auto client = trusting_client();
  auto r = send_api_request(*client, Method::Get, "/loop", {}, RequestBody(), Auth::None);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().network(), nullptr) << r.error().debug();
  EXPECT_EQ(primary_.seen().size(), 11u);  // the request and ten redirects
  // The client has one server, yet its position goes from 0 to 1: a transport failure advances it,
  // and the value is not wrapped to the length of the list.
  EXPECT_EQ(client->current(), 1u);
}

TEST_F(Tls, DiscoveryUsesTheSameAnchors) {
  primary_.server().Get(
      "/api/servers/available", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({"servers":[{"base_url":")" + primary_.url() + R"("}]})",
                        "application/json");
      });
  // Without the fixture anchor the TLS connection to the master already fails, hence a network()
  // error and no complaint about the list.
  auto refused = discover_servers(primary_.url());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().network(), nullptr);

  auto client =
      discover_servers(primary_.url(), {}, {.trust_anchors = read_fixture("loopback-cert.pem")});
  ASSERT_TRUE(client) << client.error().debug();
  EXPECT_EQ((*client)->servers(), std::vector<std::string>{primary_.url()});
  // The client built keeps the anchors it was given.
  EXPECT_TRUE(send_api_request(**client, Method::Get, "/target", {}, RequestBody(), Auth::None));
}

}  // namespace
}  // namespace velto::api
