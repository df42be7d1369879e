// Scripted faults of the local development service, for tests: "the next 2 calls to
// POST /v1/auth/verify on instance 0 answer 503 with code STORAGE_BUSY and retry-after 7".
// Rules are tried in the order they were added; the first one that matches a request and still
// has calls left applies to it and uses up one call. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devservice/path_pattern.h"
#include "devservice/route_table.h"

namespace velto::devservice {

struct Fault {
  // Answer with this status instead of the route. Without a status the route answers and the
  // fault only adds its headers and its delay (a 200 carrying "x-server-usage", a slow answer).
  std::optional<int> status{};
  std::string code = "FAULT";             // of the error body
  std::string message = "Panne simulée";  // of the error body
  // The exact body instead of the error body: "" for an empty one, "<html>" for one that is
  // not JSON.
  std::optional<std::string> body{};
  std::string content_type = "application/json";
  HeaderList headers{};  // added to the answer: "retry-after", "x-server-usage", ...
  // Waits this long before answering (cut short when the service stops).
  std::chrono::milliseconds delay{0};
  // After the delay, waits until this is set (cut short when the service stops): a test lets
  // the answer go once it has looked at what the waiting request leaves, however slow it is.
  std::shared_ptr<const std::atomic<bool>> until_released{};
  // Closes the connection without any answer (after the delay).
  bool drop_connection = false;
  // Sends the head, announcing the whole body, and half of the body; then closes the
  // connection. An answer of fewer than two bytes goes out whole.
  bool cut_body = false;
  // The route answers first (what it changes is done), then the delay, the wait for the release
  // and the dropped connection apply to its answer: a commit that took effect and whose answer
  // comes late, or never. Ignored with a status, which answers instead of the route.
  bool after_route = false;
};

struct FaultRule {
  std::string method;  // "GET", "POST", ...
  std::string path;    // a path pattern, as for routes
  // The API instance it applies to; none for every API instance; `kMaster` for the master.
  std::optional<InstanceIndex> instance{};
  // Number of calls it applies to; none for every call.
  std::optional<std::size_t> times = 1;
  Fault fault{};
};

class FaultScript {
 public:
  void add(FaultRule rule);
  void clear();

  // The fault for one request, using up one of its calls; none when no rule applies.
  std::optional<Fault> take(std::string_view method, std::string_view path, InstanceIndex instance);

 private:
  struct Entry {
    FaultRule rule;
    PathPattern pattern;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace velto::devservice
