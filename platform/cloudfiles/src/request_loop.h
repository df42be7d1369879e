// The threads that read the FUSE session's requests and run them. A request may block for
// minutes (a fetch, an acknowledgement), so whenever every thread is busy a new one starts;
// idle threads beyond a few end. Threads wait with epoll on the session's descriptor (set
// non-blocking, one waiter woken per request) and on a stop event.
#pragma once

#include <memory>

#include "drive-core/base/error.h"

struct fuse_session;

namespace velto::cloudfiles::detail {

class RequestLoop {
 public:
  static Result<std::unique_ptr<RequestLoop>> start(fuse_session* session);
  RequestLoop(const RequestLoop&) = delete;
  RequestLoop& operator=(const RequestLoop&) = delete;
  // Stops and waits for every thread (running requests finish first).
  ~RequestLoop();

 private:
  struct State;
  explicit RequestLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}
  static void spawn_locked(const std::shared_ptr<State>& state);
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;  // shared with the threads, which may outlive a wait
};

}  // namespace velto::cloudfiles::detail
