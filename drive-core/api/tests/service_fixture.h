// A local development service with two API instances and a client of both, for the tests that
// talk HTTP. Routes answer fixed responses; faults are scripted per instance and call.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "devservice/dev_service.h"
#include "drive-core/api/api_client.h"

namespace velto::api::testing {

namespace ds = velto::devservice;

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ds::DevService::start();
    ASSERT_TRUE(started) << started.error().chain_text();
    service_ = std::move(*started);
    client_ = build_http_client(service_->instance_urls());
  }

  ds::DevService& service() { return *service_; }
  const ApiClient& client() { return *client_; }

  // Every call of `method` `path` answers `response`.
  void route(std::string method, std::string_view path, ds::Response response) {
    service_->routes().add(
        std::move(method), path,
        [response](const ds::Request&, const ds::Instance&) { return response; });
  }

  // The next `times` calls of `method` `path` on `instance` (every API instance when none) meet
  // `fault`.
  void fault(std::string method, std::string path, ds::Fault f,
             std::optional<std::size_t> instance = std::nullopt, std::size_t times = 1) {
    service_->faults().add({.method = std::move(method),
                            .path = std::move(path),
                            .instance = instance,
                            .times = times,
                            .fault = std::move(f)});
  }

  // Instances that received the logged requests, in order.
  std::vector<std::size_t> instances_hit() {
    std::vector<std::size_t> out;
    for (const auto& e : service_->log().entries()) out.push_back(e.instance);
    return out;
  }

  std::unique_ptr<ds::DevService> service_;
  std::shared_ptr<ApiClient> client_;
};

}  // namespace velto::api::testing
