// Every request the local development service received, in arrival order, for tests to assert
// on. A request is logged as soon as it has been read, before any fault or route answers it.
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/route_table.h"

namespace velto::devservice {

struct LoggedRequest {
  InstanceIndex instance = 0;  // `kMaster` for the master endpoint
  std::string method{};
  std::string target{};  // raw path and query
  std::string path{};    // raw path
  HeaderList headers{};
  std::string body{};  // the first `RequestLog::kBodyKept` bytes
  std::size_t body_size = 0;

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

class RequestLog {
 public:
  // Bodies are kept up to this size, so that chunk uploads do not fill memory.
  static constexpr std::size_t kBodyKept = 1 << 20;

  void append(LoggedRequest entry);
  void clear();

  [[nodiscard]] std::vector<LoggedRequest> entries() const;
  [[nodiscard]] std::size_t size() const;
  // The entries whose method is `method` and whose path matches the pattern `path`.
  [[nodiscard]] std::vector<LoggedRequest> matching(std::string_view method,
                                                    std::string_view path) const;

  // Waits until at least `count` requests have been logged; false when `timeout` passes first.
  bool wait_for_size(std::size_t count, std::chrono::milliseconds timeout) const;
  // Waits until at least `count` logged requests have method `method` and a path matching the
  // pattern `path`; false when `timeout` passes first.
  [[nodiscard]] bool wait_for_matching(std::string_view method, std::string_view path,
                                       std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable grown_;
  std::vector<LoggedRequest> entries_;
};

}  // namespace velto::devservice
