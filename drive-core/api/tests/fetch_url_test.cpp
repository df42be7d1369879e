// GET of one outside address: which addresses may be fetched, which redirects are followed,
// which bodies are read and how far.
#include "drive-core/api/fetch_url.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <stop_token>
#include <string>
#include <thread>

#include "drive-core/api/api_error.h"
#include "drive-core/api/plain_loopback.h"
#include "tls_server.h"

namespace velto::api {
namespace {

using testing::read_fixture;
using testing::TlsServer;

// A plain HTTP server on a free loopback port.
class PlainServer {
 public:
  // Binding happens before the thread starts, so the port is known to url() at once. The
  // constructor then waits until the server runs, so a test's first fetch finds it listening.
  PlainServer() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  // stop() makes listen_after_bind return, which lets join() finish. Destroying a thread that is
  // still joinable would end the program.
  ~PlainServer() {
    server_.stop();
    thread_.join();
  }
  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Server& server() { return server_; }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
};

// Finds the ApiError inside the general Error, or gives null; tests assert on the pointer before
// they ask for its kind.
const ApiError* api_error(const Error& error) { return error.find<ApiError>(); }

// Three servers take part: plain_ over http, tls_ over https, and other_, a second https server
// whose port makes it another origin. Redirects lead from one to another, and the body text tells
// which one finally answered.
class FetchUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    // The permission outlives a single test, so it is set again before each one;
    // LoopbackHttpIsRefusedUnlessAllowed turns it off on its way.
    allow_plain_loopback(true);
    auto& s = plain_.server();
    s.Get("/ok", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("bonjour", "text/plain");
    });
    s.Get("/none", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    // The error carries a body on purpose, so that a test can show it is left unread.
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.status = 500;
      res.set_content("détails du serveur", "text/plain");
    });
    s.Get("/sized/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "application/octet-stream");
    });
    // No Content-Length: the bound is found only while the body arrives.
    s.Get("/chunked/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      // Copied into the provider below, which runs after this handler has returned and can no
      // longer use the request.
      const std::size_t size = std::stoul(req.matches[1]);
      res.set_chunked_content_provider(
          "application/octet-stream", [size](std::size_t, httplib::DataSink& sink) {
            const std::string piece(1000, 'b');
            // The last piece is cut to what remains: for 5001 bytes, five pieces of 1000 and then
            // one of 1. That final byte is what crosses a bound of 5000.
            for (std::size_t sent = 0; sent < size; sent += piece.size()) {
              if (!sink.write(piece.data(), std::min(piece.size(), size - sent))) return false;
            }
            sink.done();
            return true;
          });
    });
    // Announces 10,000 bytes and sends 4,000.
    s.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(10'000, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 const std::string piece(4'000, 'c');
                                 sink.write(piece.data(), piece.size());
                                 // Returning false ends the answer with 6,000 announced bytes
                                 // still owed, which the client sees as a cut connection.
                                 return false;
                               });
    });
    s.Get("/to-https", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(tls_.url() + "/target");
    });

    auto& t = tls_.server();
    // The same path exists on other_ with another body, so "cible" or "ailleurs" names the server
    // reached.
    t.Get("/target", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("cible", "text/plain");
    });
    t.Get("/elsewhere", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(other_.url() + "/target");
    });
    t.Get("/downgrade", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect(plain_.url() + "/ok");
    });
    other_.server().Get("/target", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("ailleurs", "text/plain");
    });
  }

  // Options for fetches that touch the TLS servers. Their certificate is not under the public
  // roots, so without this anchor the handshake would fail. The default bound is 1 MiB, far above
  // the bodies served here.
  FetchOptions trusting(std::size_t max_bytes = 1u << 20) {
    return {.max_bytes = max_bytes, .trust_anchors = read_fixture("loopback-cert.pem")};
  }

  PlainServer plain_;
  TlsServer tls_;
  TlsServer other_;
};

TEST_F(FetchUrl, OnlyHttpsAndLoopbackHttpAreFetched) {
  // Takes the last colon and what follows, such as ":8080", skipping the one after the scheme. The
  // cases can then name other hosts on the port that really listens.
  const std::string port = plain_.url().substr(plain_.url().rfind(':'));
  struct Case {
    std::string url;
    bool refused;
  };
  const Case cases[] = {
      {plain_.url() + "/ok", false},
      {"http://localhost" + port + "/ok", false},
      {tls_.url() + "/target", false},
      {"http://updates.velto-drive.example/latest.json", true},
      {"http://127.0.0.1.example" + port + "/ok", true},
      {"http://10.0.0.1/ok", true},
      {"ftp://127.0.0.1" + port + "/ok", true},
      {"file:///etc/passwd", true},
      {"127.0.0.1" + port + "/ok", true},
      {"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto fetched = fetch_url(c.url, trusting());
    if (c.refused) {
      ASSERT_FALSE(fetched);
      // The whole chain is compared, so the refusal must name the address and carry no further
      // context. It is of the Other kind, not a network failure.
      EXPECT_EQ(fetched.error().chain_text(), "Adresse refusée : " + c.url);
      ASSERT_NE(api_error(fetched.error()), nullptr);
      EXPECT_NE(api_error(fetched.error())->other(), nullptr);
    } else {
      ASSERT_TRUE(fetched) << fetched.error().chain_text();
      EXPECT_EQ(fetched->status, 200);
    }
  }
}

// Plain http to loopback is for builds driven by tests: the program of any other build refuses
// it before anything is sent, as it refuses any other plain http.
TEST_F(FetchUrl, LoopbackHttpIsRefusedUnlessAllowed) {
  allow_plain_loopback(false);
  const std::string port = plain_.url().substr(plain_.url().rfind(':'));
  // The server listens on IPv4 only, yet the [::1] row belongs here, since the refusal comes
  // before a connection is tried.
  for (const std::string& url :
       {plain_.url() + "/ok", "http://localhost" + port + "/ok", "http://[::1]" + port + "/ok"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(fetchable_address(url));
    auto fetched = fetch_url(url, trusting());
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().chain_text(), "Adresse refusée : " + url);
  }
  // The switch concerns plain http alone: https to loopback still works while it is off.
  EXPECT_TRUE(fetch_url(tls_.url() + "/target", trusting()));
  allow_plain_loopback(true);
  EXPECT_TRUE(fetch_url(plain_.url() + "/ok", trusting()));
}

TEST_F(FetchUrl, EveryStatusIsAnsweredAndOnlySuccessBodiesAreRead) {
  struct Case {
    std::string path;
    std::uint16_t status;
    std::string body;
  };
  // Failing statuses are results, not errors: fetch_url succeeds and the caller must look at
  // status. /broken does send text, but its body comes back empty; /missing has no handler, so the
  // server answers 404 by itself.
  const Case cases[] = {
      {"/ok", 200, "bonjour"},
      {"/none", 204, ""},
      {"/broken", 500, ""},
      {"/missing", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fetched = fetch_url(plain_.url() + c.path, {});
    ASSERT_TRUE(fetched) << fetched.error().chain_text();
    EXPECT_EQ(fetched->status, c.status);
    EXPECT_EQ(as_text(fetched->body), c.body);
  }
  auto fetched = fetch_url(plain_.url() + "/ok", {});
  ASSERT_TRUE(fetched);
  bool found = false;
  // The comparison is with the lower-case name, so callers can look headers up without caring how
  // the server spelled them.
  for (const auto& [name, value] : fetched->headers) found |= name == "content-type";
  EXPECT_TRUE(found);
}

TEST_F(FetchUrl, BodiesStayWithinTheBound) {
  struct Case {
    std::string path;
    bool refused;
  };
  // The bound is inclusive: 5000 bytes pass and 5001 do not, whether the length is announced or
  // found on the way. Both refusals give the same message.
  const Case cases[] = {
      {"/sized/5000", false},
      {"/sized/5001", true},  // refused on the announced length
      {"/chunked/5000", false},
      {"/chunked/5001", true},  // refused as it arrives
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto fetched = fetch_url(plain_.url() + c.path, {.max_bytes = 5000});
    if (c.refused) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().chain_text(),
                "Échec réseau : réponse trop volumineuse : plus de 5000 octets");
    } else {
      ASSERT_TRUE(fetched) << fetched.error().chain_text();
      EXPECT_EQ(fetched->body.size(), 5000u);
    }
  }
}

TEST_F(FetchUrl, ACutBodyIsANetworkFailure) {
  auto fetched = fetch_url(plain_.url() + "/cut", {});
  ASSERT_FALSE(fetched);
  ASSERT_NE(api_error(fetched.error()), nullptr);
  // A short body must not pass for a complete one. The kind is checked instead of the text, which
  // comes from the transport.
  EXPECT_NE(api_error(fetched.error())->network(), nullptr) << fetched.error().chain_text();
}

TEST_F(FetchUrl, ASinkTakesTheBodyAndCanEndTheFetch) {
  std::string taken;
  auto fetched =
      fetch_url(plain_.url() + "/chunked/5000", {.sink = [&](ByteView piece) -> Result<void> {
                  taken += as_text(piece);
                  return {};
                }});
  ASSERT_TRUE(fetched) << fetched.error().chain_text();
  EXPECT_EQ(taken, std::string(5000, 'b'));
  // Bytes given to a sink are not kept in the answer as well.
  EXPECT_TRUE(fetched->body.empty());

  auto refused = fetch_url(plain_.url() + "/chunked/5000",
                           {.sink = [](ByteView) -> Result<void> { return fail("disque plein"); }});
  ASSERT_FALSE(refused);
  // The sink's own error comes out unchanged, without the network prefix, so a full disk is not
  // reported as a connection problem.
  EXPECT_EQ(refused.error().chain_text(), "disque plein");

  // The bound holds for a sink as well.
  auto over = fetch_url(plain_.url() + "/chunked/5001",
                        {.max_bytes = 5000, .sink = [](ByteView) -> Result<void> { return {}; }});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().chain_text(),
            "Échec réseau : réponse trop volumineuse : plus de 5000 octets");
}

TEST_F(FetchUrl, RedirectsGoToAnyHttpsAddressButNeverToHttp) {
  struct Case {
    std::string url;
    std::uint16_t status;
    std::string body;
  };
  // The downgrade row runs while loopback http is allowed, so a direct fetch of that target would
  // succeed. It is the step from https to http that is not followed: the caller gets the 302 with
  // an empty body instead of "bonjour".
  const Case cases[] = {
      {tls_.url() + "/elsewhere", 200, "ailleurs"},  // another origin, https
      {plain_.url() + "/to-https", 200, "cible"},    // from loopback http up to https
      {tls_.url() + "/downgrade", 302, ""},          // down to http: the 302 itself
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto fetched = fetch_url(c.url, trusting());
    ASSERT_TRUE(fetched) << fetched.error().chain_text();
    EXPECT_EQ(fetched->status, c.status);
    EXPECT_EQ(as_text(fetched->body), c.body);
  }
}

TEST_F(FetchUrl, TrustsOnlyTheGivenAnchors) {
  auto refused = fetch_url(tls_.url() + "/target", {});  // the compiled-in public roots
  ASSERT_FALSE(refused);
  ASSERT_NE(api_error(refused.error()), nullptr);
  EXPECT_NE(api_error(refused.error())->network(), nullptr);

  // Given anchors that do not match the server fail too, so passing some anchor does not switch
  // the check off.
  auto other = fetch_url(tls_.url() + "/target", {.trust_anchors = read_fixture("other-cert.pem")});
  EXPECT_FALSE(other);
}

TEST_F(FetchUrl, AStoppedFetchIsCancelled) {
  std::stop_source stop;
  // The stop comes before the call, so this covers a fetch that is cancelled from the outset; the
  // address itself would otherwise answer 200.
  stop.request_stop();
  auto fetched = fetch_url(plain_.url() + "/ok", {}, stop.get_token());
  ASSERT_FALSE(fetched);
  EXPECT_EQ(fetched.error().chain_text(), "Échec réseau : requête annulée");
}

}  // namespace
}  // namespace velto::api
