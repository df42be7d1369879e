/*
 * Holds the HTTP routes, builds the responses and looks up headers. Routes are tried in the order
 * they were added and the first with the right method and path wins. Lookups share the lock, while
 * `add` takes it alone.
 */
#include "devservice/route_table.h"

#include <strings.h>

#include <mutex>

namespace velto::devservice {

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    // Equal sizes are checked first, so the comparison stays within both texts. Case is ignored,
    // and the first of several equal names is returned.
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

Response Response::json(int status, const json::Value& value) {
  Response r;
  r.status = status;
  // Compact output; invalid UTF-8 is replaced, where the default handler would throw.
  r.body = value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return r;
}

Response Response::error(int status, std::string_view code, std::string_view message) {
  return json(status, json::Value{{"error", {{"code", code}, {"message", message}}}});
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::bytes(int status, std::string body) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = "application/octet-stream";
  return r;
}

void RouteTable::add(std::string method, std::string_view pattern, Handler handler) {
  PathPattern parsed(pattern);
  std::unique_lock lock(mutex_);
  routes_.push_back({std::move(method), std::move(parsed), std::move(handler)});
}

std::optional<RouteTable::Found> RouteTable::find(std::string_view method,
                                                  std::string_view path) const {
  std::shared_lock lock(mutex_);
  for (const Route& route : routes_) {
    if (route.method != method) continue;
    // With "/f/{id}" added before "/f/new", a request for "/f/new" takes the first route, with id
    // "new".
    if (auto params = route.pattern.match(path)) return Found{route.handler, std::move(*params)};
  }
  return std::nullopt;
}

// Ignores the method, so after a failed `find` a caller can tell an unknown path from an
// unsupported method.
bool RouteTable::knows_path(std::string_view path) const {
  std::shared_lock lock(mutex_);
  for (const Route& route : routes_) {
    if (route.pattern.match(path)) return true;
  }
  return false;
}

}  // namespace velto::devservice
