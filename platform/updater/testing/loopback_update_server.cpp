#include "platform/updater/testing/loopback_update_server.h"

#include <nlohmann/json.hpp>

#include "drive-core/api/plain_loopback.h"

namespace velto::updater::testing {

LoopbackUpdateServer::LoopbackUpdateServer() {
  // Its addresses are plain http on loopback.
  api::allow_plain_loopback(true);
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      // Counted before the lookup, so a path without an answer, which gets 404, counts too.
      ++hits_[request.path];
      auto found = answers_.find(request.path);
      if (found == answers_.end()) {
        response.status = 404;
        return;
      }
      // Copied so that the response is built after the lock is released and a later serve cannot
      // change it midway.
      answer = found->second;
    }
    response.status = answer.status;
    if (!answer.cut) {
      response.set_content(answer.body, "application/octet-stream");
      return;
    }
    // After serve_cut(path, 100, 40) the client is told to expect 100 bytes and receives 40.
    response.set_content_provider(
        answer.announced, "application/octet-stream",
        [body = std::move(answer.body)](std::size_t, std::size_t, httplib::DataSink& sink) {
          sink.write(body.data(), body.size());
          return false;  // closes the connection before the announced end
        });
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  // listen_after_bind blocks until stop, hence the thread. Binding came first, so port_ is already
  // known, and the wait below means requests can be sent once the constructor returns.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

LoopbackUpdateServer::~LoopbackUpdateServer() {
  // Ends listen_after_bind; without it the join would wait forever.
  server_.stop();
  thread_.join();
}

std::string LoopbackUpdateServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackUpdateServer::serve(const std::string& path, std::string body, int status) {
  std::lock_guard lock(mutex_);
  answers_[path] = Answer{.status = status, .body = std::move(body)};
}

void LoopbackUpdateServer::serve_cut(const std::string& path, std::size_t announced,
                                     std::size_t sent) {
  std::lock_guard lock(mutex_);
  answers_[path] = Answer{.body = std::string(sent, 'x'), .announced = announced, .cut = true};
}

std::size_t LoopbackUpdateServer::hits(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = hits_.find(path);
  return found == hits_.end() ? 0 : found->second;
}

std::string manifest_json(std::string_view version, std::string_view url,
                          std::string_view signature, std::string_view platform) {
  nlohmann::json package = {{"url", url}, {"signature", signature}};
  // nlohmann::json reads a list of pairs that start with a string as an object, so the inner
  // braces give {platform: package}, not an array.
  nlohmann::json manifest = {{"version", version},
                             {"notes", "Corrections"},
                             {"pub_date", "2026-12-16T10:00:00Z"},
                             {"platforms", {{std::string(platform), package}}}};
  return manifest.dump();
}

}  // namespace velto::updater::testing
