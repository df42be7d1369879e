// The local development service: one master endpoint and N API instances on loopback ports,
// sharing one route table, one fault script and one request log. Tests start it on free ports
// and stop it; the program `velto-devservice` runs it until interrupted.
//
// The master endpoint answers GET /api/servers/available with the instances' base URLs. The API
// instances answer every endpoint of the service from one store (accounts, folders, files,
// uploads, the change feed); routes that a test adds answer before the store's, so a test can
// script an endpoint. Every failure, an unknown route included, carries the body
// {"error": {"code", "message"}}.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devservice/fault_script.h"
#include "devservice/request_log.h"
#include "devservice/route_table.h"
#include "devservice/service_clock.h"
#include "devservice/store.h"
#include "devservice/store_settings.h"
#include "drive-core/base/error.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace velto::devservice {

// An account to create when the service starts (user name and password).
struct SeedAccount {
  std::string username;
  std::string password;
};

struct ServiceOptions {
  std::size_t instances = 2;
  // 0: every endpoint on a free port. Otherwise the master listens on this port and instance i
  // on the port + 1 + i when that port is free, else on a free one.
  std::uint16_t master_port = 0;
  // Folder of the store's records and sealed chunks; empty for a temporary one, removed when
  // the service is destroyed (tests).
  std::filesystem::path data_dir{};
  // Accounts to create at the start; a user name the store already holds keeps its account.
  std::vector<SeedAccount> seeds{};
  StoreSettings store{};
  // Worker threads of each endpoint (an idle kept-alive connection holds one for a few seconds).
  std::size_t threads_per_endpoint = 16;
  // Every request goes into `log()` for tests to assert on. The program, which nothing reads the
  // log of, turns this off: a long run would otherwise keep every request in memory.
  bool keep_request_log = true;
};

class DevService {
 public:
  // Opens the store, seeds the accounts, binds every endpoint on 127.0.0.1 and starts serving.
  // Fails when the store cannot be opened, an account cannot be seeded or a port cannot be
  // bound.
  [[nodiscard]] static Result<std::unique_ptr<DevService>> start(ServiceOptions options = {});

  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;
  ~DevService();  // stops

  // Stops every endpoint and waits for their threads; requests held by a fault's delay end at
  // once. Idempotent.
  void stop();

  [[nodiscard]] const std::string& master_url() const { return master_.base_url; }
  [[nodiscard]] std::size_t instance_count() const { return instances_.size(); }
  [[nodiscard]] const Instance& instance(std::size_t i) const { return instances_.at(i); }
  // The base URLs of the API instances, in order (as the master lists them).
  [[nodiscard]] std::vector<std::string> instance_urls() const;

  // Routes that answer before the store's endpoints.
  RouteTable& routes() { return routes_; }
  Store& store() { return *store_; }
  // The clock of challenges, tokens and hand-offs.
  ServiceClock& clock() { return clock_; }
  FaultScript& faults() { return faults_; }
  RequestLog& log() { return log_; }
  [[nodiscard]] const ServiceOptions& options() const { return options_; }

 private:
  struct Endpoint;
  explicit DevService(ServiceOptions options);
  [[nodiscard]] Result<void> bind_all();
  void serve(const Instance& instance, const httplib::Request& in, httplib::Response& out);
  Response answer(const Instance& instance, Request& request);
  // Waits for `delay` or until the service stops; true when it stops.
  bool wait_or_stop(std::chrono::milliseconds delay);

  ServiceOptions options_;
  ServiceClock clock_;
  std::unique_ptr<Store> store_;
  Instance master_;
  std::vector<Instance> instances_;
  RouteTable routes_;
  RouteTable store_routes_;
  RouteTable master_routes_;
  FaultScript faults_;
  RequestLog log_;
  std::vector<std::unique_ptr<Endpoint>> endpoints_;  // the master first

  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
};

}  // namespace velto::devservice
