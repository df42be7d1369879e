#include "devservice/dev_service.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <exception>

#include "drive-core/api/plain_loopback.h"
#include "drive-core/base/utf8.h"
#include "listening.h"
#include "store_endpoints.h"

namespace velto::devservice {
namespace {

// Set while a request is answered by the service's own code, so that the error handler only
// fills in the bodies of errors that the HTTP library raised by itself (malformed requests,
// bodies over the limit). Cleared by the logger once the answer is written.
thread_local bool answered_here = false;

constexpr std::size_t kPayloadLimit = 64u << 20;

// Closes the TCP connection of a request without answering it: the connection is found among
// the process's sockets by its two loopback ports, and shut down. The HTTP library closes the
// descriptor itself afterwards.
void shut_down_connection(int local_port, int remote_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) continue;
    if (local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) continue;
    if (ntohs(peer.sin_port) != remote_port) continue;
    shutdown(fd, SHUT_RDWR);
    return;
  }
}

Request to_request(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.target = in.target;
  r.path = in.target.substr(0, in.target.find('?'));
  r.query.insert(in.params.begin(), in.params.end());
  r.headers.assign(in.headers.begin(), in.headers.end());
  r.body = in.body;
  return r;
}

void write_response(Response r, httplib::Response& out) {
  out.status = r.status;
  for (const auto& [name, value] : r.headers) out.set_header(name, value);
  const bool bodiless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (bodiless) return;
  if (r.chunked) {
    out.set_chunked_content_provider(
        r.content_type, [body = std::move(r.body)](std::size_t offset, httplib::DataSink& sink) {
          if (offset < body.size()) {
            sink.write(body.data() + offset, std::min<std::size_t>(body.size() - offset, 65536));
          } else {
            sink.done();
          }
          return true;
        });
    return;
  }
  out.set_content(std::move(r.body), r.content_type);
}

// The head with the whole length announced, half of the body, then the connection closes: the
// content provider's refusal makes the HTTP library abandon the connection.
void write_cut_response(Response r, httplib::Response& out) {
  if (r.body.size() < 2) return write_response(std::move(r), out);
  out.status = r.status;
  for (const auto& [name, value] : r.headers) out.set_header(name, value);
  const std::size_t length = r.body.size();
  out.set_content_provider(
      length, r.content_type,
      [body = std::move(r.body)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        sink.write(body.data(), body.size() / 2);
        return true;
      });
}

std::string http_error_code(int status) { return fmt::format("HTTP_{}", status); }

bool is_chunked(const httplib::Request& in) {
  return strcasecmp(in.get_header_value("Transfer-Encoding").c_str(), "chunked") == 0;
}

// The refusal of a request whose body the HTTP library could not delimit, before it reads any
// of it: without a Content-Length (and not chunked) the library would read until the client
// closes or its read time-out passes, and a length that is no plain decimal number it would
// read as some other length. Nothing tells where a next request would start, so the answer
// asks the client to close the connection.
std::optional<Response> refusal_of_framing(const httplib::Request& in) {
  const bool carries_body = in.method == "POST" || in.method == "PUT" || in.method == "PATCH";
  if (is_chunked(in)) return std::nullopt;
  if (!in.has_header("Content-Length")) {
    if (!carries_body) return std::nullopt;
    return Response::error(400, "BAD_REQUEST", "Corps sans longueur : Content-Length attendu");
  }
  const std::string length = in.get_header_value("Content-Length");
  const bool digits = !length.empty() && length.size() <= 19 &&
                      std::ranges::all_of(length, [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || in.get_header_value_count("Content-Length") != 1) {
    return Response::error(
        400, "BAD_REQUEST",
        fmt::format("Longueur de corps invalide : {}", utf8::excerpt(length, 40)));
  }
  // The library refuses it too, but only after its read time-out.
  if (std::stoull(length) > kPayloadLimit) {
    return Response::error(413, http_error_code(413), "Requête refusée (HTTP 413)");
  }
  return std::nullopt;
}

}  // namespace

struct DevService::Endpoint {
  Instance instance;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  std::atomic<bool> listen_ended{false};  // set by `thread` when the listen returns
};

DevService::DevService(ServiceOptions options) : options_(std::move(options)) {
  master_.index = kMaster;
  master_routes_.add("GET", "/api/servers/available", [this](const Request&, const Instance&) {
    json::Value servers = json::Value::array();
    for (const auto& url : instance_urls()) servers.push_back({{"base_url", url}});
    return Response::json(200, {{"servers", servers}});
  });
}

DevService::~DevService() { stop(); }

Result<std::unique_ptr<DevService>> DevService::start(ServiceOptions options) {
  // The service answers in plain http on loopback: the clients of this process talk to it so.
  api::allow_plain_loopback(true);
  std::unique_ptr<DevService> service(new DevService(std::move(options)));
  const ServiceOptions& opts = service->options_;
  service->store_ = VELTO_TRY(Store::open(opts.data_dir, opts.store, service->clock_));
  for (const SeedAccount& seed : opts.seeds) {
    if (VELTO_TRY(service->store_->has_account(seed.username))) continue;
    VELTO_TRY(service->store_->seed_account(seed.username, seed.password));
  }
  add_store_endpoints(service->store_routes_, *service->store_);
  VELTO_TRY(service->bind_all());
  for (auto& endpoint : service->endpoints_) {
    Endpoint* self = endpoint.get();
    self->thread = std::thread([self] {
      self->server->listen_after_bind();
      self->listen_ended = true;
    });
    // stop() only takes effect once the server runs, so wait for it here.
    VELTO_TRY(wait_until_listening(*self->server, self->listen_ended, self->instance.base_url));
  }
  return service;
}

Result<void> DevService::bind_all() {
  const std::size_t threads = std::max<std::size_t>(options_.threads_per_endpoint, 1);
  auto make_endpoint = [&](Instance instance, int wanted_port) -> Result<void> {
    auto endpoint = std::make_unique<Endpoint>();
    endpoint->server = std::make_unique<httplib::Server>();
    httplib::Server& server = *endpoint->server;
    server.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    server.set_payload_max_length(kPayloadLimit);
    // Head and body go out in separate writes: without this, Nagle's algorithm holds the body
    // back until the client acknowledges the head.
    server.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which lets a second server bind a port that
    // is already taken; the instances must find out when their port is busy.
    server.set_socket_options([](int sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    int port = -1;
    if (wanted_port > 0 && server.bind_to_port("127.0.0.1", wanted_port)) {
      port = wanted_port;
    } else if (wanted_port > 0 && instance.is_master()) {
      return fail(fmt::format("Port {} indisponible pour le point d'entrée maître", wanted_port));
    } else {
      port = server.bind_to_any_port("127.0.0.1");
      if (port < 0) return fail("Aucun port libre sur 127.0.0.1");
    }
    instance.base_url = fmt::format("http://127.0.0.1:{}", port);
    if (instance.is_master()) {
      master_ = instance;
    } else {
      instances_.push_back(instance);
    }
    endpoint->instance = std::move(instance);

    const Instance* self = &endpoint->instance;
    auto handler = [this, self](const httplib::Request& in, httplib::Response& out) {
      serve(*self, in, out);
    };
    server.Get(".*", handler);
    server.Post(".*", handler);
    server.Put(".*", handler);
    server.Patch(".*", handler);
    server.Delete(".*", handler);
    server.Options(".*", handler);
    server.set_pre_routing_handler([](const httplib::Request& in, httplib::Response& out) {
      auto refusal = refusal_of_framing(in);
      if (!refusal) return httplib::Server::HandlerResponse::Unhandled;
      answered_here = true;
      refusal->headers.emplace_back("Connection", "close");
      write_response(std::move(*refusal), out);
      return httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& out) {
          if (answered_here) return httplib::Server::HandlerResponse::Unhandled;
          write_response(Response::error(out.status, http_error_code(out.status),
                                         fmt::format("Requête refusée (HTTP {})", out.status)),
                         out);
          return httplib::Server::HandlerResponse::Handled;
        }));
    server.set_logger(
        [](const httplib::Request&, const httplib::Response&) { answered_here = false; });
    endpoints_.push_back(std::move(endpoint));
    return {};
  };

  VELTO_TRY(make_endpoint(Instance{kMaster, {}}, options_.master_port));
  for (std::size_t i = 0; i < options_.instances; ++i) {
    int wanted = options_.master_port ? options_.master_port + 1 + static_cast<int>(i) : 0;
    if (wanted > 65535) wanted = 0;
    VELTO_TRY(make_endpoint(Instance{i, {}}, wanted));
  }
  return {};
}

void DevService::stop() {
  {
    std::lock_guard lock(stop_mutex_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  for (auto& endpoint : endpoints_) {
    if (!endpoint->thread.joinable()) continue;
    endpoint->server->stop();
    endpoint->thread.join();
  }
}

std::vector<std::string> DevService::instance_urls() const {
  std::vector<std::string> urls;
  for (const auto& i : instances_) urls.push_back(i.base_url);
  return urls;
}

bool DevService::wait_or_stop(std::chrono::milliseconds delay) {
  std::unique_lock lock(stop_mutex_);
  return stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void DevService::serve(const Instance& instance, const httplib::Request& in,
                       httplib::Response& out) {
  answered_here = true;
  Request request = to_request(in);

  if (options_.keep_request_log) {
    LoggedRequest entry;
    entry.instance = instance.index;
    entry.method = request.method;
    entry.target = request.target;
    entry.path = request.path;
    entry.headers = request.headers;
    entry.body_size = request.body.size();
    entry.body = request.body.substr(0, RequestLog::kBodyKept);
    log_.append(std::move(entry));
  }

  std::optional<Fault> fault = faults_.take(request.method, request.path, instance.index);
  const auto stopping = [&] {
    write_response(Response::error(503, "SERVICE_STOPPING", "Service en cours d'arrêt"), out);
  };
  if (fault && fault->delay.count() > 0 && wait_or_stop(fault->delay)) return stopping();
  if (fault && fault->until_released) {
    while (!fault->until_released->load()) {
      if (wait_or_stop(std::chrono::milliseconds(5))) return stopping();
    }
  }
  if (fault && fault->drop_connection) {
    shut_down_connection(in.local_port, in.remote_port);
    return;
  }

  Response response;
  if (fault && fault->status) {
    response.status = *fault->status;
    response.content_type = fault->content_type;
    response.body = fault->body ? *fault->body
                                : Response::error(*fault->status, fault->code, fault->message).body;
  } else {
    response = answer(instance, request);
  }
  if (fault) {
    response.headers.insert(response.headers.end(), fault->headers.begin(), fault->headers.end());
  }
  if (fault && fault->cut_body) {
    write_cut_response(std::move(response), out);
  } else {
    write_response(std::move(response), out);
  }
}

Response DevService::answer(const Instance& instance, Request& request) {
  std::optional<RouteTable::Found> found;
  bool path_known = false;
  if (instance.is_master()) {
    found = master_routes_.find(request.method, request.path);
    path_known = found || master_routes_.knows_path(request.path);
  } else {
    found = routes_.find(request.method, request.path);
    if (!found) found = store_routes_.find(request.method, request.path);
    path_known =
        found || routes_.knows_path(request.path) || store_routes_.knows_path(request.path);
  }
  if (!found) {
    if (path_known) {
      return Response::error(
          405, "METHOD_NOT_ALLOWED",
          fmt::format("Méthode {} refusée pour {}", request.method, request.path));
    }
    return Response::error(404, "NO_ROUTE",
                           fmt::format("Aucune route pour {} {}", request.method, request.path));
  }
  request.params = std::move(found->params);
  try {
    return found->handler(request, instance);
  } catch (const std::exception& e) {
    return Response::error(500, "INTERNAL_ERROR", e.what());
  }
}

}  // namespace velto::devservice
