// An update server on a free loopback port (plain http) for tests: serves what the test puts
// at each path, counts the requests, and can cut a body short or announce one it never sends.
// Stopped when the object goes. Thread-safe.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace velto::updater::testing {

class LoopbackUpdateServer {
 public:
  LoopbackUpdateServer();
  LoopbackUpdateServer(const LoopbackUpdateServer&) = delete;
  LoopbackUpdateServer& operator=(const LoopbackUpdateServer&) = delete;
  ~LoopbackUpdateServer();

  // "http://127.0.0.1:{port}{path}"
  [[nodiscard]] std::string url(std::string_view path) const;
  [[nodiscard]] std::string manifest_url() const { return url("/latest.json"); }

  // GET `path` answers `status` with `body`, from now on.
  void serve(const std::string& path, std::string body, int status = 200);
  // GET `path` announces `announced` bytes, sends `sent` of them and closes the connection.
  void serve_cut(const std::string& path, std::size_t announced, std::size_t sent);
  // How many GETs `path` received.
  [[nodiscard]] std::size_t hits(const std::string& path) const;

 private:
  struct Answer {
    int status = 200;
    std::string body;
    std::size_t announced = 0;  // cut answers only
    bool cut = false;
  };

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Answer, std::less<>> answers_;    // guarded by mutex_
  std::map<std::string, std::size_t, std::less<>> hits_;  // guarded by mutex_
};

// A manifest for one platform: {"version", "notes", "pub_date", "platforms": {platform: {url,
// signature}}}.
std::string manifest_json(std::string_view version, std::string_view url,
                          std::string_view signature, std::string_view platform = "linux-x86_64");

}  // namespace velto::updater::testing
