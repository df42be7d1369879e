/*
 * Runs discover_servers against the master of a local development service and checks the client it
 * builds or the error it returns. The list comes from the service itself, or from a fault queued
 * on the same path just before the call. Transport trouble and unreadable JSON are expected as
 * network() errors; an error status, an empty list or a refused address as other() errors.
 */
#include "drive-core/api/server_discovery.h"

#include <gtest/gtest.h>

#include "drive-core/api/plain_loopback.h"
#include "service_fixture.h"

namespace velto::api {
namespace {

using testing::ServiceTest;
namespace ds = velto::devservice;

class Discovery : public ServiceTest {
 protected:
  // The master answers `body` (status 200) once.
  void master_answers(int status, std::string body) {
    // The fault serves one call by default, so it must be queued again before each discovery. The
    // master is named because a fault without an instance applies to the API instances.
    fault("GET", "/api/servers/available", {.status = status, .body = std::move(body)},
          ds::kMaster);
  }
};

TEST_F(Discovery, BuildsTheClientFromTheMastersList) {
  auto client = discover_servers(service().master_url());
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ((*client)->servers(), service().instance_urls());
  EXPECT_EQ((*client)->current_server(), service().instance(0).base_url);
  EXPECT_EQ((*client)->current(), 0u);
  EXPECT_EQ((*client)->current_token(), std::nullopt);

  // A single logged request also shows that building the client contacts none of the listed
  // servers.
  auto entries = service().log().entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].target, "/api/servers/available");
  EXPECT_EQ(entries[0].header("user-agent"), std::nullopt);  // the discovery client sends none
  EXPECT_EQ(entries[0].header("authorization"), std::nullopt);
}

// Servers in plain http on loopback are a development service's: refused unless allowed (a
// build driven by tests), like every other plain http server.
TEST_F(Discovery, LoopbackHttpServersAreRefusedUnlessAllowed) {
  // This setting lives outside the fixture, so it is switched back on before the first assertion:
  // an ASSERT that returned early would otherwise leave the refusal in force for later tests.
  allow_plain_loopback(false);
  auto refused = discover_servers(service().master_url());
  allow_plain_loopback(true);
  ASSERT_FALSE(refused);
  // The address refused is that of the first listed instance, not that of the master, which is
  // itself reached over plain http here.
  EXPECT_NE(refused.error().display().find("Adresse de serveur refusée : " +
                                           service().instance_urls().front()),
            std::string::npos)
      << refused.error().display();
  EXPECT_TRUE(discover_servers(service().master_url()));
}

TEST_F(Discovery, Failures) {
  struct Case {
    int status;
    std::string body;
    std::string display;  // of the error, or a fragment of a Network text
    bool network;
  };
  // The status is judged before the body, so the 503 row fails despite its usable list. A repeated
  // "servers" member is an error rather than the later one winning. One bad address refuses the
  // whole list, even after a good one. The last host merely begins like a loopback address, so
  // comparing prefixes would wrongly let it through.
  const Case cases[] = {
      {200, R"({"servers":[]})", "Aucun serveur disponible", false},
      {503, R"({"servers":[{"base_url":"https://a"}]})", "Compte maître injoignable", false},
      {404, "", "Compte maître injoignable", false},
      {200, "<html>maintenance</html>", "JSON illisible", true},
      {200, R"({"servers":[{"base_url":"https://a"}],"servers":[]})", "servers", true},
      {200, R"({"servers":[{"url":"https://a"}]})", "base_url", true},
      {200, R"({"servers":[{"base_url":"https://a"},{"base_url":"http://api.example"}]})",
       "Adresse de serveur refusée : http://api.example", false},
      {200, R"({"servers":[{"base_url":"ftp://files.example"}]})",
       "Adresse de serveur refusée : ftp://files.example", false},
      {200, R"({"servers":[{"base_url":"pas une adresse"}]})",
       "Adresse de serveur refusée : pas une adresse", false},
      {200, R"({"servers":[{"base_url":"http://127.0.0.2.example.com"}]})",
       "Adresse de serveur refusée : http://127.0.0.2.example.com", false},
  };
  for (const auto& c : cases) {
    master_answers(c.status, c.body);
    auto client = discover_servers(service().master_url());
    ASSERT_FALSE(client) << c.body;
    if (c.network) {
      ASSERT_NE(client.error().network(), nullptr) << c.body;
      EXPECT_NE(client.error().display().find(c.display), std::string::npos)
          << client.error().display();
    } else {
      ASSERT_NE(client.error().other(), nullptr) << c.body << " " << client.error().display();
      EXPECT_EQ(client.error().display(), c.display);
    }
  }
}

// Plain http passes for localhost, IPv4 loopback and bracketed IPv6 loopback, whatever the port,
// next to an https host.
TEST_F(Discovery, AcceptedAddresses) {
  master_answers(200, R"({"servers":[{"base_url":"https://api.example"},)"
                      R"({"base_url":"http://localhost:8080"},{"base_url":"http://127.0.0.1:9"},)"
                      R"({"base_url":"http://[::1]:9000"}]})");
  auto client = discover_servers(service().master_url());
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ((*client)->servers().size(), 4u);
}

TEST_F(Discovery, TransportFailures) {
  // A master that drops the connection, and one that is not listening at all.
  fault("GET", "/api/servers/available", {.drop_connection = true}, ds::kMaster);
  // The fault drops one connection only, so this failure also shows that discovery does not try
  // again: a second attempt would have met the normal answer.
  auto dropped = discover_servers(service().master_url());
  ASSERT_FALSE(dropped);
  EXPECT_NE(dropped.error().network(), nullptr);

  // The address is copied first because the service is stopped before it is used.
  std::string url = service().master_url();
  service().stop();
  auto closed = discover_servers(url);
  ASSERT_FALSE(closed);
  ASSERT_NE(closed.error().network(), nullptr);
  EXPECT_TRUE(closed.error().display().starts_with("Échec réseau : "));
}

}  // namespace
}  // namespace velto::api
