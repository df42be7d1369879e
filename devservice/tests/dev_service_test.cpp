/*
 * Starts the development service inside the test process and checks its HTTP behaviour from
 * outside: the server list, routing, error bodies, scripted faults, the request log, port choice
 * and shutdown. Most tests start a service, add routes or fault rules while it runs, send requests
 * over loopback and compare the answers with exact values. Fault rules are used up as requests
 * match them, so the order of requests in a test is part of what it checks. Tests of held answers
 * run the client on another thread and wait on the log before they release or stop anything.
 */
#include "devservice/dev_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "listening.h"

namespace velto::devservice {
namespace {

// Tests that pass no options use instances 0 and 1, so the default options must give at least two
// instances.
std::unique_ptr<DevService> start_service(ServiceOptions options = {}) {
  auto service = DevService::start(std::move(options));
  if (!service) ADD_FAILURE() << service.error().chain_text();
  return std::move(*service);
}

// Each request opens its own connection, so a connection that a fault dropped or cut is not reused
// by the client's next request.
httplib::Client client_for(const std::string& base_url) {
  httplib::Client client(base_url);
  client.set_keep_alive(false);
  return client;
}

// Needs an answer that arrived: the result is dereferenced unchecked, and a failed request has no
// body to parse.
json::Value body_of(const httplib::Result& r) { return json::parse_value(r->body).value(); }

TEST(DevService, MasterListsTheInstancesOnLoopbackPorts) {
  auto service = start_service({.instances = 3});
  ASSERT_EQ(service->instance_count(), 3u);
  auto r = client_for(service->master_url()).Get("/api/servers/available");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // JSON arrays compare element by element, so the answer must list the instances in the order of
  // instance_urls(), with no entry more.
  json::Value expected = {{"servers", json::Value::array()}};
  for (const auto& url : service->instance_urls()) {
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_NE(url, service->master_url());
    expected["servers"].push_back({{"base_url", url}});
  }
  EXPECT_EQ(body_of(r), expected);
  // The master serves nothing else; the instances do not serve the list.
  EXPECT_EQ(client_for(service->master_url()).Get("/v1/me")->status, 404);
  // The address list belongs to the master alone: a client that asks an instance for it must get a
  // 404.
  EXPECT_EQ(client_for(service->instance(0).base_url).Get("/api/servers/available")->status, 404);
}

TEST(DevService, RoutesReceiveTheRequestAndTheInstance) {
  auto service = start_service();
  // The route is added to a service already running. Its handler echoes its inputs, so one
  // comparison covers the path parameter, query, header, body and instance.
  service->routes().add(
      "POST", "/v1/folders/{id}/move", [](const Request& req, const Instance& in) {
        // The client sends the header as X-Upload-Token and the handler asks for x-upload-token,
        // so the lookup must ignore case.
        return Response::json(201, {{"id", req.params.at("id")},
                                    {"since", req.query.find("since")->second},
                                    {"token", req.header("x-upload-token").value_or("")},
                                    {"body", req.body},
                                    {"instance", in.index},
                                    {"origin", in.base_url}});
      });
  httplib::Headers headers = {{"X-Upload-Token", "t0"}};
  // The path must be split into segments before it is decoded: f%2F1 then fills {id} as one
  // segment and reaches the handler as f/1. Decoded first, it would be two segments and the route
  // would not match.
  auto r = client_for(service->instance(1).base_url)
               .Post("/v1/folders/f%2F1/move?since=4", headers, "{\"a\":1}", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(body_of(r), (json::Value{{"id", "f/1"},
                                     {"since", "4"},
                                     {"token", "t0"},
                                     {"body", "{\"a\":1}"},
                                     {"instance", 1},
                                     {"origin", service->instance(1).base_url}}));
}

TEST(DevService, EveryFailureCarriesTheErrorBody) {
  auto service = start_service();
  // An exception that leaves a handler must come back as a 500 with the usual error body, not end
  // the connection or the process.
  service->routes().add("GET", "/v1/me", [](const Request&, const Instance&) -> Response {
    throw std::runtime_error("panne interne");
  });
  auto api = client_for(service->instance(0).base_url);
  struct Case {
    httplib::Result result;
    int status;
    std::string code;
  };
  // The requests are sent while the array is built. A path without a route gives 404, a path that
  // has a route but not for this method gives 405, and the throwing handler gives 500.
  Case cases[] = {
      {api.Get("/v1/unknown"), 404, "NO_ROUTE"},
      {api.Delete("/v1/me"), 405, "METHOD_NOT_ALLOWED"},
      {api.Get("/v1/me"), 500, "INTERNAL_ERROR"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.result);
    EXPECT_EQ(c.result->status, c.status);
    auto body = body_of(c.result);
    EXPECT_EQ(body["error"]["code"], c.code);
    // Clients go by the code, so the message is only required to be text and its wording stays
    // free.
    EXPECT_TRUE(body["error"]["message"].is_string());
  }
}

TEST(DevService, RequestsTheHttpLibraryRefusesGetTheErrorBodyToo) {
  auto service = start_service();
  // A plain socket, because the HTTP client cannot be made to send a malformed request line.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(
      service->instance(0).base_url.substr(service->instance(0).base_url.rfind(':') + 1))));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // One word where a method, a target and a version are required; the empty line ends the headers,
  // so the server does not wait for more.
  std::string garbage = "NONSENSE\r\n\r\n";
  ASSERT_EQ(send(fd, garbage.data(), garbage.size(), 0), static_cast<ssize_t>(garbage.size()));
  std::string answer;
  char buf[4096];
  // The connection stays open for keep-alive: read until the end of the error body.
  while (answer.find("}}") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A closed connection or an error ends the reading as well; the checks below then fail and
    // print what did arrive.
    if (n <= 0) break;
    answer.append(buf, n);
  }
  close(fd);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  // A search in the raw text, so it relies on compact JSON with `code` as the first member of
  // `error`.
  EXPECT_NE(answer.find(R"({"error":{"code":"HTTP_400")"), std::string::npos) << answer;
}

TEST(DevService, FaultsApplyPerRouteInstanceAndCall) {
  auto service = start_service();
  service->routes().add("POST", "/v1/auth/verify", [](const Request&, const Instance&) {
    return Response::json(200, {{"ok", true}});
  });
  // The rule answers in place of the route when method, path and instance all match, and for two
  // calls only.
  service->faults().add({.method = "POST",
                         .path = "/v1/auth/verify",
                         .instance = 0,
                         .times = 2,
                         .fault = {.status = 503,
                                   .code = "STORAGE_BUSY",
                                   .message = "occupé",
                                   .headers = {{"retry-after", "7"}}}});
  auto first = client_for(service->instance(0).base_url);
  auto second = client_for(service->instance(1).base_url);
  auto post = [](httplib::Client& c) {
    return c.Post("/v1/auth/verify", "{}", "application/json");
  };

  // Sent before the calls to instance 0: it must neither meet the fault nor use up one of its two
  // calls, which the loop below still expects in full.
  auto other_instance = post(second);
  EXPECT_EQ(other_instance->status, 200);
  for (int call = 0; call < 2; ++call) {
    auto r = post(first);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->get_header_value("retry-after"), "7");
    // A fault that sets no body gets the standard error body, built from its code and message.
    EXPECT_EQ(body_of(r),
              (json::Value{{"error", {{"code", "STORAGE_BUSY"}, {"message", "occupé"}}}}));
  }
  EXPECT_EQ(post(first)->status, 200);  // both calls used up
}

TEST(DevService, FaultBodiesAndPassThroughHeaders) {
  auto service = start_service();
  service->routes().add("GET", "/v1/me", [](const Request&, const Instance&) {
    return Response::json(200, {{"usage", 1}});
  });
  // A rule without `times` serves one call, and rules for the same route are used in the order
  // they were added. The five calls below thus script the next five requests, and a sixth reaches
  // the plain route.
  auto add = [&](Fault fault, std::optional<InstanceIndex> instance = std::nullopt) {
    service->faults().add(
        {.method = "GET", .path = "/v1/me", .instance = instance, .fault = std::move(fault)});
  };
  add({.headers = {{"x-server-usage", "95.5"}}});  // the route answers, with the header
  // A body given as empty is sent empty. That differs from a body left out, which gives the error
  // JSON seen in the test above.
  add({.status = 200, .body = ""});
  add({.status = 204, .body = ""});
  add({.status = 503, .body = ""});
  add({.status = 200, .body = "<html>pas du JSON</html>", .content_type = "text/html"});

  auto api = client_for(service->instance(0).base_url);
  auto passed = api.Get("/v1/me");
  EXPECT_EQ(passed->status, 200);
  EXPECT_EQ(passed->get_header_value("x-server-usage"), "95.5");
  EXPECT_EQ(body_of(passed), (json::Value{{"usage", 1}}));

  struct Expected {
    int status;
    std::string body;
  };
  // The order here must follow the order of the add calls: each request takes the next rule.
  for (const Expected& e : {Expected{200, ""}, Expected{204, ""}, Expected{503, ""},
                            Expected{200, "<html>pas du JSON</html>"}}) {
    auto r = api.Get("/v1/me");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, e.status);
    EXPECT_EQ(r->body, e.body);
  }
  EXPECT_EQ(body_of(api.Get("/v1/me")), (json::Value{{"usage", 1}}));  // script used up
}

TEST(DevService, FaultsOnTheMasterAndForEveryCall) {
  auto service = start_service();
  // Without a limit on `times` the rule stays until it is cleared, and kMaster aims it at the
  // master in place of an instance.
  service->faults().add({.method = "GET",
                         .path = "/api/servers/available",
                         .instance = kMaster,
                         .times = std::nullopt,
                         .fault = {.status = 503}});
  auto master = client_for(service->master_url());
  // Three calls, since a rule left at its default would serve only the first.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(master.Get("/api/servers/available")->status, 503);
  service->faults().clear();
  EXPECT_EQ(master.Get("/api/servers/available")->status, 200);

  // A rule without an instance leaves the master alone.
  service->faults().add(
      {.method = "GET", .path = "/api/servers/available", .fault = {.status = 500}});
  EXPECT_EQ(master.Get("/api/servers/available")->status, 200);
}

TEST(DevService, DroppedConnectionGivesNoAnswer) {
  auto service = start_service();
  service->routes().add("GET", "/v1/me",
                        [](const Request&, const Instance&) { return Response::json(200, {}); });
  service->faults().add({.method = "GET", .path = "/v1/me", .fault = {.drop_connection = true}});
  auto api = client_for(service->instance(0).base_url);
  auto dropped = api.Get("/v1/me");
  EXPECT_FALSE(dropped);
  EXPECT_EQ(api.Get("/v1/me")->status, 200);
  // A request is logged even when it gets no answer, so the dropped one counts with the one that
  // succeeded.
  EXPECT_EQ(service->log().matching("GET", "/v1/me").size(), 2u);
}

TEST(DevService, CutBodyEndsTheAnswerHalfWay) {
  auto service = start_service();
  service->routes().add("GET", "/v1/files/chunk", [](const Request&, const Instance&) {
    return Response::bytes(200, std::string(1000, 'c'));
  });
  service->faults().add({.method = "GET", .path = "/v1/files/chunk", .fault = {.cut_body = true}});
  auto api = client_for(service->instance(0).base_url);
  std::string received;
  // The receiver collects the bytes as they come in, because a failed result holds no response
  // whose body could be read.
  auto cut = api.Get("/v1/files/chunk", [&](const char* data, std::size_t n) {
    received.append(data, n);
    return true;
  });
  // A cut answer must show as a failure, not as a complete but shorter body: 500 of the 1000 bytes
  // arrive, and the next call gets all 1000.
  EXPECT_FALSE(cut);
  EXPECT_EQ(received, std::string(500, 'c'));
  EXPECT_EQ(api.Get("/v1/files/chunk")->body.size(), 1000u);
}

TEST(DevService, StoppingCutsAFaultDelayShort) {
  auto service = start_service();
  // An hour: if the stop did not cut it short, the test would exceed its time limit.
  service->faults().add(
      {.method = "GET", .path = "/slow", .fault = {.delay = std::chrono::hours(1)}});
  // The request blocks until it is answered, so it runs on its own thread while the test stops the
  // service.
  auto pending = std::async(std::launch::async, [url = service->instance(0).base_url] {
    auto client = client_for(url);
    // Longer than the fault's delay, so that the client's own timeout cannot end the request in
    // place of the stop.
    client.set_read_timeout(std::chrono::hours(2));
    return client.Get("/slow");
  });
  // The stop must find the request already held. Without this wait it could come before the client
  // has connected, and no answer would be sent at all.
  ASSERT_TRUE(service->log().wait_for_size(1, std::chrono::seconds(30)));
  service->stop();
  auto r = pending.get();
  // The stop answers a held request with a 503 instead of just closing its connection.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(body_of(r)["error"]["code"], "SERVICE_STOPPING");
  service->stop();  // idempotent
}

TEST(DevService, AHeldAnswerGoesOnlyOnceReleasedAndAStopCutsTheHoldShort) {
  auto service = start_service();
  // The test and the fault rule share ownership of the flag, so it lives as long as either still
  // needs it.
  auto released = std::make_shared<std::atomic<bool>>(false);
  service->faults().add({.method = "GET",
                         .path = "/v1/me",
                         .times = 2,
                         .fault = {.status = 200, .body = "{}", .until_released = released}});
  // Holds a copy of the address and builds a client per call, so the threads that run it share
  // nothing.
  const auto get = [url = service->instance(0).base_url] {
    auto client = client_for(url);
    client.set_read_timeout(std::chrono::hours(2));
    return client.Get("/v1/me");
  };
  auto first = std::async(std::launch::async, get);
  ASSERT_TRUE(service->log().wait_for_matching("GET", "/v1/me", 1, std::chrono::seconds(30)));
  // Held, however long the test looks: the answer has not come.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // Setting the flag is all that is needed; the held request notices it without a further call to
  // the service.
  released->store(true);
  auto answered = first.get();
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "{}");

  // A flag already set lets the next one through at once; a new one holds until the stop.
  auto again = std::async(std::launch::async, get);
  ASSERT_TRUE(again.get());
  auto still = std::make_shared<std::atomic<bool>>(false);
  // The first rule has served its two calls, so the third request meets this one, whose flag is
  // never set.
  service->faults().add({.method = "GET", .path = "/v1/me", .fault = {.until_released = still}});
  auto held = std::async(std::launch::async, get);
  // The log keeps the two requests already answered, so the held one is the third.
  ASSERT_TRUE(service->log().wait_for_matching("GET", "/v1/me", 3, std::chrono::seconds(30)));
  service->stop();
  auto stopped = held.get();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 503);
  EXPECT_EQ(body_of(stopped)["error"]["code"], "SERVICE_STOPPING");
}

TEST(DevService, LogRecordsEveryRequest) {
  auto service = start_service();
  auto api = client_for(service->instance(1).base_url);
  httplib::Headers headers = {{"Authorization", "Bearer t"}};
  // The answer is not looked at: the test is about what the log kept of the request.
  api.Put("/v1/uploads/u/chunks/0?x=1", headers, std::string(10, 'z'), "application/octet-stream");
  client_for(service->master_url()).Get("/api/servers/available");

  auto entries = service->log().entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].instance, 1u);
  EXPECT_EQ(entries[0].method, "PUT");
  // `target` keeps the query as it was sent, while `path` stops before the question mark.
  EXPECT_EQ(entries[0].target, "/v1/uploads/u/chunks/0?x=1");
  EXPECT_EQ(entries[0].path, "/v1/uploads/u/chunks/0");
  EXPECT_EQ(entries[0].header("authorization"), "Bearer t");
  EXPECT_EQ(entries[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(entries[0].body, std::string(10, 'z'));
  EXPECT_EQ(entries[0].body_size, 10u);
  EXPECT_EQ(entries[1].instance, kMaster);
  // Takes a route pattern: {u} and {i} each stand for one segment, and the query plays no part in
  // the match.
  EXPECT_EQ(service->log().matching("PUT", "/v1/uploads/{u}/chunks/{i}").size(), 1u);
  service->log().clear();
  EXPECT_EQ(service->log().size(), 0u);

  // The program keeps no log: a long run must not hold every request it served.
  auto unlogged = start_service({.keep_request_log = false});
  EXPECT_EQ(client_for(unlogged->master_url()).Get("/api/servers/available")->status, 200);
  EXPECT_EQ(unlogged->log().size(), 0u);
}

TEST(DevService, TheLogCanBeWaitedOnForMatchingRequests) {
  auto service = start_service();
  // Held until the service stops: logged on arrival, long before it is answered.
  service->faults().add(
      {.method = "GET", .path = "/v1/files/{id}", .fault = {.delay = std::chrono::hours(1)}});
  auto held = std::async(std::launch::async, [url = service->instance(0).base_url] {
    auto client = client_for(url);
    client.set_read_timeout(std::chrono::hours(2));
    return client.Get("/v1/files/f1");
  });
  // One segment more than the pattern /v1/files/{id}, so the hour-long fault must not apply; if it
  // did, this call would hang. The request also serves as the one that must not be counted below.
  EXPECT_EQ(client_for(service->instance(1).base_url).Get("/v1/files/c/r")->status, 404);
  ASSERT_TRUE(
      service->log().wait_for_matching("GET", "/v1/files/{id}", 1, std::chrono::seconds(30)));
  // Only requests of that method and path count; a count not reached yet times out.
  EXPECT_FALSE(
      service->log().wait_for_matching("GET", "/v1/files/{id}", 2, std::chrono::milliseconds(0)));
  EXPECT_FALSE(
      service->log().wait_for_matching("PUT", "/v1/files/{id}", 1, std::chrono::milliseconds(0)));
  // The same log entry does count under the pattern that has its number of segments.
  EXPECT_TRUE(service->log().wait_for_matching("GET", "/v1/files/c/{ref}", 1,
                                               std::chrono::milliseconds(0)));
  // Ends the hour-long delay, without which the get() below would not return.
  service->stop();
  EXPECT_EQ(held.get()->status, 503);
}

TEST(DevService, FixedMasterPortAndFollowingInstances) {
  // A port found free may be taken by another program before the service binds it: a few
  // tries, each on a port found free just before.
  std::uint16_t port = 0;
  std::unique_ptr<DevService> service;
  for (int attempt = 0; attempt < 5 && !service; ++attempt) {
    {
      // Started without a port of its own choosing, the probe gets a free one. It is destroyed at
      // the end of this block, which frees the port for the start that follows.
      auto probe = start_service({.instances = 0});
      ASSERT_TRUE(probe);
      port = static_cast<std::uint16_t>(std::stoi(probe->master_url().substr(17)));
    }
    // Calls start directly, since a failure here only leads to another attempt, while the helper
    // would record it as a test failure.
    auto started = DevService::start({.instances = 2, .master_port = port});
    if (started) service = std::move(*started);
  }
  ASSERT_TRUE(service);
  EXPECT_EQ(service->master_url(), "http://127.0.0.1:" + std::to_string(port));
  // The next ports when they are free, else free ones: never the master's.
  for (const auto& url : service->instance_urls()) EXPECT_NE(url, service->master_url());

  // The port is still held by `service`. A master port that was asked for must be obtained or the
  // start fails, whereas instances may move to other ports.
  auto clash = DevService::start({.instances = 0, .master_port = port});
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().message().find(std::to_string(port)), std::string::npos);
}

TEST(DevService, AnEndpointThatDoesNotListenFailsTheStartInsteadOfHanging) {
  // A listen that returns at once (nothing bound): the server never shows as running.
  httplib::Server server;
  std::atomic<bool> ended{false};
  // Joined at once, so `ended` is already set when the wait begins and the outcome does not depend
  // on timing.
  std::thread([&] {
    server.listen_after_bind();
    ended = true;
  }).join();
  auto failed = wait_until_listening(server, ended, "http://127.0.0.1:9");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Le point d'entrée http://127.0.0.1:9 n'écoute pas : son écoute a échoué");

  // A listen that never starts: the bound ends the wait.
  const std::atomic<bool> never{false};
  // The bound is cut to 20 ms to keep the test quick, and the message must repeat the bound that
  // was given.
  auto timed_out =
      wait_until_listening(server, never, "http://127.0.0.1:9", std::chrono::milliseconds(20));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(),
            "Le point d'entrée http://127.0.0.1:9 n'écoute pas après 20 ms");
}

}  // namespace
}  // namespace velto::devservice
