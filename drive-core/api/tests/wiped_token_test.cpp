// The session token is copied into each request's header lines: every copy the client makes
// is zeroed before its memory goes back. A program of its own (freed_memory_watch.h replaces
// operator delete), against a loopback server written in plain C so that no server copy is seen.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "drive-core/api/api_client.h"
#include "drive-core/api/request_sender.h"
#include "drive-core/base/testing/freed_memory_watch.h"
#include "drive-core/base/unique_fd.h"

namespace velto::api {
namespace {

// Answers one request with 200 and an empty JSON object, reading it into a fixed buffer.
class OneAnswerServer {
 public:
  OneAnswerServer() : listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(listener_.get(), 4), 0);
    EXPECT_EQ(::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneAnswerServer() { thread_.join(); }

  [[nodiscard]] std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer) return;
    char request[16384];
    std::size_t held = 0;
    while (held < sizeof request - 1) {
      const ssize_t n = ::read(peer.get(), request + held, sizeof request - 1 - held);
      if (n <= 0) break;
      held += static_cast<std::size_t>(n);
      request[held] = '\0';
      if (std::strstr(request, "\r\n\r\n") != nullptr) break;
    }
    static const char kAnswer[] =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
        "Connection: close\r\n\r\n{}";
    (void)!::write(peer.get(), kAnswer, sizeof kAnswer - 1);
    ::explicit_bzero(request, sizeof request);
  }

  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

TEST(WipedToken, NoCopyOfTheTokenIsFreedUnwiped) {
  const std::string token = "jeton-de-session-" + std::string(40, 'x') + "-fin";
  OneAnswerServer server;
  auto client = build_http_client({server.url()});
  client->store_token(token, 4'000'000'000);
  {
    testing::FreedMemoryWatch watch(token);
    {
      std::string unwiped(token);  // the watch sees a copy freed as it is
    }
    ASSERT_EQ(watch.hits(), 1u);
    auto answer = send_api_request(*client, Method::Get, "/v1/me", {}, RequestBody(), Auth::Bearer);
    ASSERT_TRUE(answer) << answer.error().debug();
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(watch.hits(), 1u);  // none more
  }
}

}  // namespace
}  // namespace velto::api
