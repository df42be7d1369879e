// The route table of the service's API instances: method and path pattern to a handler. The
// store layer fills it; the harness looks routes up for every request that no fault answers.
// Thread-safe: routes may be added while the instances serve.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devservice/path_pattern.h"
#include "drive-core/base/json.h"

namespace velto::devservice {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name` (compared without regard to case).
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name);

// Index of an API instance (0, 1, ...); the master endpoint has `kMaster`.
using InstanceIndex = std::size_t;
inline constexpr InstanceIndex kMaster = std::numeric_limits<std::size_t>::max();

// The endpoint that received a request.
struct Instance {
  InstanceIndex index = 0;
  std::string base_url{};  // "http://127.0.0.1:{port}", also the origin of the instance
  [[nodiscard]] bool is_master() const { return index == kMaster; }
};

struct Request {
  std::string method{};                             // "GET", "POST", ...
  std::string target{};                             // raw path and query as received
  std::string path{};                               // raw path, without the query
  std::map<std::string, std::string> params{};      // captures of the route's pattern
  std::multimap<std::string, std::string> query{};  // decoded query parameters
  HeaderList headers{};
  std::string body{};

  [[nodiscard]] std::optional<std::string> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct Response {
  int status = 200;
  HeaderList headers{};
  std::string body{};
  std::string content_type = "application/json";
  bool chunked = false;  // sent with chunked transfer coding instead of a Content-Length

  // A JSON answer, written compactly.
  static Response json(int status, const json::Value& value);
  // The service's error body {"error": {"code", "message"}}.
  static Response error(int status, std::string_view code, std::string_view message);
  // An answer without body (for instance 204).
  static Response empty(int status);
  // Raw bytes, "application/octet-stream".
  static Response bytes(int status, std::string body);
};

using Handler = std::function<Response(const Request&, const Instance&)>;

class RouteTable {
 public:
  // Adds a route; a later route never shadows an earlier one that matches the same request.
  void add(std::string method, std::string_view pattern, Handler handler);

  struct Found {
    Handler handler;
    std::map<std::string, std::string> params;
  };
  // The first route whose method and pattern match `path` (raw, without query).
  [[nodiscard]] std::optional<Found> find(std::string_view method, std::string_view path) const;

  // True when some route matches the path with another method.
  [[nodiscard]] bool knows_path(std::string_view path) const;

 private:
  struct Route {
    std::string method;
    PathPattern pattern;
    Handler handler;
  };
  mutable std::shared_mutex mutex_;
  std::vector<Route> routes_;
};

}  // namespace velto::devservice
