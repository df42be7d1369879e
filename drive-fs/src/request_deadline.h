// The stop of a drive request made from a layer callback: it ends when the provider stops, or
// when the callback's time is up, so that the callback answers before the layer gives up on it.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <stop_token>
#include <thread>

namespace velto::sync::detail {

class RequestDeadline {
 public:
  // Starts counting `limit` now. A stop of `outer` stops `token()` at once.
  RequestDeadline(std::stop_token outer, std::chrono::milliseconds limit);
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;
  ~RequestDeadline();  // ends the count

  [[nodiscard]] std::stop_token token() const { return source_.get_token(); }
  // True once the time was up (not after a stop of `outer` alone).
  [[nodiscard]] bool expired() const { return expired_.load(); }

 private:
  struct Forward {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };

  std::stop_source source_;
  std::atomic<bool> expired_{false};
  std::optional<std::stop_callback<Forward>> forward_;
  std::jthread timer_;  // last: it goes first
};

}  // namespace velto::sync::detail
