// The HTTPS side of the transport tests: the fixture files and a TLS server whose certificate is
// a fixture valid for 127.0.0.1 and localhost.
#pragma once

#include <httplib.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace velto::api::testing {

inline std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(VELTO_TEST_FIXTURES) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A TLS server on a free loopback port that records the paths and headers it receives.
class TlsServer {
 public:
  TlsServer()
      : server_((std::string(VELTO_TEST_FIXTURES) + "/loopback-cert.pem").c_str(),
                (std::string(VELTO_TEST_FIXTURES) + "/loopback-key.pem").c_str()) {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
      std::lock_guard lock(mutex_);
      seen_.push_back(req);
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~TlsServer() {
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  httplib::SSLServer& server() { return server_; }

  std::vector<httplib::Request> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<httplib::Request> seen_;
};

}  // namespace velto::api::testing
