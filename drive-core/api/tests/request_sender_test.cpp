/*
 * Exercises send_api_request against several instances of a local test service that share one
 * request log. Tests register routes for normal answers, add faults that spoil a request, send
 * through a client, then check the result, the instances hit and the client's server counter. That
 * counter selects the preferred server, modulo the number of servers, so its final value shows how
 * often the sender moved on. Later tests cover headers, streamed and produced bodies, sinks,
 * cancellation and use from several threads.
 */
#include "drive-core/api/request_sender.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "service_fixture.h"

namespace velto::api {
namespace {

using testing::ServiceTest;
namespace ds = velto::devservice;
using namespace std::chrono_literals;

// Gives the tests below a working /v1/me, so a failure there comes from the fault a test adds and
// not from a missing route.
class Sender : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    route("GET", "/v1/me", ds::Response::json(200, {{"ok", 1}}));
  }

  std::expected<HttpResponse, ApiError> get_me(const ApiClient& c) {
    return send_api_request(c, Method::Get, "/v1/me", {}, RequestBody(), Auth::None);
  }
};

// Builds the expected error for comparison by value. Without a retry argument it expects that no
// usable retry-after was found.
ApiError http(std::uint16_t status, std::string code, std::string message,
              std::optional<std::uint64_t> retry = std::nullopt) {
  return ApiError::Http{status, std::move(code), std::move(message), retry};
}

// Walks the fail-over rules. Transport failures and plain 5xx answers move to the next server,
// until as many attempts were made as there are servers; the last error is then returned. Other
// statuses and the two storage codes end the walk at once. Separately, an x-server-usage of 80 or
// more advances the counter whatever the outcome.
TEST_F(Sender, FailOverAcrossServers) {
  struct Scripted {
    std::size_t instance;
    ds::Fault fault;
  };
  struct Case {
    std::string name;
    std::size_t servers;  // the client knows the first `servers` instances
    std::vector<Scripted> faults;
    std::optional<ApiError> error;  // none: the 200 of the route; Network: only its kind counts
    std::vector<std::size_t> hits;
    std::uint64_t current;
  };
  // The connection drops without an answer, so the sender has no status to judge and must treat it
  // as a transport failure.
  const ds::Fault drop{.drop_connection = true};
  auto status = [](int s, std::string code = "FAULT", std::string message = "Panne simulée",
                   ds::HeaderList headers = {}) {
    return ds::Fault{.status = s, .code = code, .message = message, .headers = headers};
  };
  // With an empty body there is no code to read, so the sender falls back to HTTP_ERROR and "HTTP
  // <status>".
  auto bodyless = [](int s) { return ds::Fault{.status = s, .body = ""}; };
  // The text is a placeholder: the loop below looks only at the kind for this error.
  const ApiError network = ApiError::Network{"?"};
  // A fault is spent by one request, which is why failing on both servers needs two of them. It
  // also explains the "busy 500" row: the failure and the usage header each add one, the counter
  // goes from 0 to 2, 2 modulo 2 is server 0 again, and the second try there gets the normal 200.
  // With a single server the counter still advances after the failure, hence 1 in the first row.
  const Case cases[] = {
      {"one server failing in transport", 1, {{0, drop}}, network, {0}, 1},
      {"transport failure, then the next server", 2, {{0, drop}}, std::nullopt, {0, 1}, 1},
      {"502 with a body, then 200",
       2,
       {{0, status(502, "BAD_GATEWAY", "passerelle")}},
       std::nullopt,
       {0, 1},
       1},
      {"503 without body on both",
       2,
       {{0, bodyless(503)}, {1, bodyless(503)}},
       http(503, "HTTP_ERROR", "HTTP 503"),
       {0, 1},
       2},
      {"STORAGE_BUSY ends the walk",
       2,
       {{0, status(503, "STORAGE_BUSY", "occupé", {{"retry-after", "7"}})}},
       http(503, "STORAGE_BUSY", "occupé", 7),
       {0},
       0},
      {"STORAGE_UNAVAILABLE ends the walk",
       2,
       {{0, status(500, "STORAGE_UNAVAILABLE", "stockage indisponible")}},
       http(500, "STORAGE_UNAVAILABLE", "stockage indisponible"),
       {0},
       0},
      {"a lower-case storage code moves on",
       2,
       {{0, status(503, "storage_busy")}},
       std::nullopt,
       {0, 1},
       1},
      {"404 at once",
       2,
       {{0, status(404, "FILE_NOT_FOUND", "introuvable")}},
       http(404, "FILE_NOT_FOUND", "introuvable"),
       {0},
       0},
      {"401 at once",
       2,
       {{0, status(401, "UNAUTHORIZED", "jeton expiré")}},
       http(401, "UNAUTHORIZED", "jeton expiré"),
       {0},
       0},
      {"429 with an unreadable retry-after",
       2,
       {{0, status(429, "SLOW_DOWN", "doucement", {{"retry-after", "5.0"}})}},
       http(429, "SLOW_DOWN", "doucement"),
       {0},
       0},
      {"a redirect is not followed over http",
       2,
       {{0, ds::Fault{.status = 302, .body = "", .headers = {{"location", "/v1/other"}}}}},
       http(302, "HTTP_ERROR", "HTTP 302"),
       {0},
       0},
      {"busy 200",
       2,
       {{0, ds::Fault{.headers = {{"x-server-usage", "80"}}}}},
       std::nullopt,
       {0},
       1},
      {"79.9 is not busy",
       2,
       {{0, ds::Fault{.headers = {{"x-server-usage", "79.9"}}}}},
       std::nullopt,
       {0},
       0},
      {"abc is not busy",
       2,
       {{0, ds::Fault{.headers = {{"x-server-usage", "abc"}}}}},
       std::nullopt,
       {0},
       0},
      {"NaN is not busy",
       2,
       {{0, ds::Fault{.headers = {{"x-server-usage", "NaN"}}}}},
       std::nullopt,
       {0},
       0},
      {"busy 500 moves by two: the same server again",
       2,
       {{0, status(500, "FAULT", "panne", {{"x-server-usage", "95"}})}},
       std::nullopt,
       {0, 0},
       2},
      {"busy 404 still moves",
       2,
       {{0, status(404, "FILE_NOT_FOUND", "introuvable", {{"x-server-usage", "99"}})}},
       http(404, "FILE_NOT_FOUND", "introuvable"),
       {0},
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Faults not used by the previous case would hit this one, and old log entries would be
    // counted in instances_hit().
    service().faults().clear();
    service().log().clear();
    for (const auto& f : c.faults) fault("GET", "/v1/me", f.fault, f.instance);
    auto urls = service().instance_urls();
    // Keeps the first servers only, so a case with 1 has nowhere else to go even though the other
    // instances run.
    urls.resize(c.servers);
    // A new client for each case starts the counter at 0, which the expected values assume.
    auto c_client = build_http_client(urls);

    auto r = get_me(*c_client);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().debug();
      EXPECT_EQ(r->status, 200);
      // Checks the route's own body, so a success is known to come from the service and not from a
      // fault.
      EXPECT_EQ(json::parse_value(as_text(r->body)).value(), (json::Value{{"ok", 1}}));
    } else if (c.error->network()) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().network(), nullptr) << r.error().debug();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error) << r.error().debug();
    }
    EXPECT_EQ(instances_hit(), c.hits);
    EXPECT_EQ(c_client->current(), c.current);
  }
}

// Code and message fall back separately: a numeric code gives HTTP_ERROR but keeps the message
// "m", and a missing message gives "HTTP 409" but keeps the code "C". Text after the document
// spoils the whole body. Duplicate keys are accepted here, unlike in the strict parse used for
// records, and the later object replaces the earlier one entirely.
TEST_F(Sender, ErrorBodiesThatGiveNoCodeOrMessage) {
  struct Case {
    std::string body;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {R"({"error":{"code":5,"message":"m"}})", "HTTP_ERROR", "m"},
      {R"({"error":{"code":"C"}})", "C", "HTTP 409"},
      {R"({"error":"C"})", "HTTP_ERROR", "HTTP 409"},
      {R"([{"error":{"code":"C"}}])", "HTTP_ERROR", "HTTP 409"},
      {R"({"error":{"code":"C","message":"m"}} trailing)", "HTTP_ERROR", "HTTP 409"},
      {"<html>conflit</html>", "HTTP_ERROR", "HTTP 409"},
      {R"({"error":{"code":"A"},"error":{"code":"B"}})", "B", "HTTP 409"},  // later one kept
      // Beyond what an error body may bring into memory: read as no body at all.
      {R"({"error":{"code":"C","message":"m"},"pad":")" + std::string(100'000, 'x') + "\"}",
       "HTTP_ERROR", "HTTP 409"},
  };
  for (const auto& c : cases) {
    // 409 ends the walk on the first server, so one fault is enough for each pass.
    fault("GET", "/v1/me", {.status = 409, .body = c.body});
    auto r = get_me(client());
    ASSERT_FALSE(r);
    // The body is shortened in the failure message because the last case is over 100,000 bytes
    // long.
    EXPECT_EQ(r.error(), http(409, c.code, c.message)) << c.body.substr(0, 60);
  }
}

TEST_F(Sender, NoServersAtAll) {
  auto empty = build_http_client({});
  auto r = get_me(*empty);
  ASSERT_FALSE(r);
  // Without servers there is no attempt whose error could be returned, so the sender supplies its
  // own, of the Other kind.
  EXPECT_EQ(r.error(), ApiError(ApiError::Other{"Aucun serveur n'a répondu"}));
}

TEST_F(Sender, HeadersOfEveryRequest) {
  route("POST", "/v1/x", ds::Response::json(200, {}));
  route("DELETE", "/v1/x", ds::Response::json(200, {}));
  // The starred parameter spans several segments, as the request for ab/cd below needs.
  route("GET", "/v1/files/c/{ref*}", ds::Response::bytes(200, "c"));
  // Sends one POST and returns it as the service saw it. The log is cleared first, so the last
  // entry belongs to this call; if nothing arrived, an empty record is returned and the checks
  // that follow fail instead of reading from an empty list.
  auto post = [&](const RequestBody& body, Auth auth, HeaderPairs headers = {}) {
    service().log().clear();
    auto r = send_api_request(client(), Method::Post, "/v1/x", headers, body, auth);
    EXPECT_TRUE(r) << r.error().debug();
    auto entries = service().log().entries();
    return entries.empty() ? ds::LoggedRequest{} : entries.back();
  };

  // No token held: `auth` sends nothing, and that is no error.
  auto sent = post(RequestBody::json({{"username", "alice"}}), Auth::Bearer);
  EXPECT_EQ(sent.header("authorization"), std::nullopt);
  EXPECT_EQ(sent.header("user-agent"), "Velto-Orvane/0.2.1");
  EXPECT_EQ(sent.header("accept"), "*/*");
  EXPECT_EQ(sent.header("accept-encoding"), std::nullopt);
  EXPECT_EQ(sent.header("content-type"), "application/json");

  client_->store_token("jeton", 1);  // expired tokens are sent too: freshness is the caller's
  sent = post(RequestBody::json({{"b", 1}, {"a", {{"d", 2}, {"c", "é"}}}}), Auth::Bearer,
              {{"X-Chunk-Index", "3"}, {"X-File-Id", "f"}});
  EXPECT_EQ(sent.header("authorization"), "Bearer jeton");
  EXPECT_EQ(sent.header("x-chunk-index"), "3");
  EXPECT_EQ(sent.header("x-file-id"), "f");
  EXPECT_EQ(sent.body, R"({"a":{"c":"é","d":2},"b":1})");  // compact, members in byte order

  // The body is 2 MiB. An Expect header would make the client wait for a go-ahead before sending
  // it, so none may appear.
  sent = post(RequestBody::raw(Bytes(2 << 20, 0x41)), Auth::None);  // large enough for 100-continue
  EXPECT_EQ(sent.header("authorization"), std::nullopt);
  EXPECT_EQ(sent.header("expect"), std::nullopt);
  EXPECT_EQ(sent.header("content-type"), "application/octet-stream");
  EXPECT_EQ(sent.body_size, 2u << 20);

  sent = post(RequestBody(), Auth::Bearer);  // no body: still a length, and no content type
  EXPECT_EQ(sent.header("content-length"), "0");
  EXPECT_EQ(sent.header("content-type"), std::nullopt);
  EXPECT_EQ(sent.header("authorization"), "Bearer jeton");

  // Cleared because the check reads entry 0, which would otherwise be a POST from above.
  service().log().clear();
  ASSERT_TRUE(send_api_request(client(), Method::Delete, "/v1/x", {}, RequestBody(), Auth::Bearer));
  EXPECT_EQ(service().log().entries().at(0).method, "DELETE");

  // The content-addressed chunk goes without the token even while one is held.
  service().log().clear();
  ASSERT_TRUE(
      send_api_request(client(), Method::Get, "/v1/files/c/ab/cd", {}, RequestBody(), Auth::None));
  EXPECT_EQ(service().log().entries().at(0).header("authorization"), std::nullopt);
}

// Once a successful head has arrived, a broken body does not send the request to another server. A
// caller that wants the body gets a network error; one that discards it gets success. Both
// requests stay on instance 0 and the counter does not move.
TEST_F(Sender, AnAnswerCutAfterItsHeadDoesNotMoveOn) {
  route("GET", "/v1/files/chunk", ds::Response::bytes(200, std::string(10'000, 'c')));
  route("PUT", "/v1/uploads/chunk", ds::Response::json(200, {{"stored", std::string(500, 's')}}));
  fault("GET", "/v1/files/chunk", {.cut_body = true});
  fault("PUT", "/v1/uploads/chunk", {.cut_body = true});

  auto kept =
      send_api_request(client(), Method::Get, "/v1/files/chunk", {}, RequestBody(), Auth::Bearer);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().network(), nullptr) << kept.error().debug();

  // An answer that is not read succeeds on its status alone.
  auto dropped = send_api_request(client(), Method::Put, "/v1/uploads/chunk", {},
                                  RequestBody::stream(std::make_shared<Bytes>(10, 1)), Auth::Bearer,
                                  AnswerReading::discard());
  EXPECT_TRUE(dropped) << dropped.error().debug();
  EXPECT_EQ(instances_hit(), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(client().current(), 0u);
}

TEST_F(Sender, MalformedRequestsAreRefusedBeforeSending) {
  // Covers a CR LF pair, a NUL, a lone line feed, a space in a name and an empty name. The NUL
  // value is built with an explicit length, since a plain literal would end at the NUL and leave a
  // valid "t".
  for (const auto& headers : {HeaderPairs{{"X-Upload-Token", "t\r\nX-Evil: 1"}},
                              HeaderPairs{{"X-Upload-Token", std::string("t\0u", 3)}},
                              HeaderPairs{{"X-Upload-Token", "t\nu"}}, HeaderPairs{{"X Bad", "v"}},
                              HeaderPairs{{"", "v"}}}) {
    auto r = send_api_request(client(), Method::Get, "/v1/me", headers, RequestBody(), Auth::None);
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().other(), nullptr);
    EXPECT_TRUE(r.error().display().starts_with("En-tête de requête invalide"));
  }
  // The byte FF cannot occur in UTF-8, so no valid JSON body can be made from it; the error is of
  // the Other kind, as nothing reached the network.
  auto not_utf8 = send_api_request(client(), Method::Post, "/v1/auth/prelogin", {},
                                   RequestBody::json({{"username", "\xFF"}}), Auth::None);
  ASSERT_FALSE(not_utf8);
  EXPECT_NE(not_utf8.error().other(), nullptr);

  // store_token takes the value as it is; the check happens when the header is built. The error
  // text is fixed and does not repeat the token.
  client_->store_token("t\r\nX-Evil: 1", 1);
  auto bad_token =
      send_api_request(client(), Method::Get, "/v1/me", {}, RequestBody(), Auth::Bearer);
  EXPECT_EQ(bad_token.error(), ApiError(ApiError::Other{"Jeton de session invalide"}));
  // Covers all the requests above: none reached the service, and a refusal does not count as a
  // server failure, so the counter stays at 0.
  EXPECT_EQ(service().log().size(), 0u);
  EXPECT_EQ(client().current(), 0u);
}

// Records the progress calls in order. The callback keeps a pointer to this object, so it must
// outlive the request that uses it. The mutex allows for calls from another thread than the
// test's.
struct ProgressLog {
  std::mutex mutex;
  std::vector<std::uint64_t> calls;
  ByteProgress callback() {
    return [this](std::uint64_t n) {
      std::lock_guard lock(mutex);
      calls.push_back(n);
    };
  }
};

TEST_F(Sender, StreamFramesAndProgress) {
  route("PUT", "/v1/uploads/chunk", ds::Response::empty(200));
  struct Case {
    std::size_t length;
    std::vector<std::uint64_t> frames;
  };
  // Progress reports the size of each frame, not a running total, and the last frame holds the
  // remainder. An empty body gives no call at all, yet still goes out with a content-length of 0.
  const Case cases[] = {
      {2 * kStreamFrameSize + 1, {kStreamFrameSize, kStreamFrameSize, 1}},
      {kStreamFrameSize, {kStreamFrameSize}},
      {45, {45}},
      {0, {}},
  };
  for (const auto& c : cases) {
    service().log().clear();
    auto bytes = std::make_shared<Bytes>(c.length);
    // Neighbouring bytes differ, so a lost or shifted byte shows up when the bodies are compared.
    for (std::size_t i = 0; i < c.length; ++i) (*bytes)[i] = static_cast<std::uint8_t>(i * 7);
    ProgressLog progress;
    auto r = send_api_request(client(), Method::Put, "/v1/uploads/chunk", {},
                              RequestBody::stream(bytes, progress.callback()), Auth::Bearer,
                              AnswerReading::discard());
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(progress.calls, c.frames) << c.length;
    auto sent = service().log().entries().at(0);
    EXPECT_EQ(sent.header("content-length"), std::to_string(c.length));
    EXPECT_EQ(sent.header("content-type"), "application/octet-stream");
    EXPECT_EQ(sent.header("transfer-encoding"), std::nullopt);
    EXPECT_EQ(sent.body_size, c.length);
    EXPECT_EQ(sent.body, as_text(*bytes));
  }
}

TEST_F(Sender, StreamStartsAgainOnTheNextServer) {
  route("PUT", "/v1/uploads/u/chunks/0", ds::Response::empty(204));
  // Only instance 0 fails, and it does so after taking the body, so the second server must get the
  // stream from its first byte.
  fault("PUT", "/v1/uploads/u/chunks/0", {.status = 503}, 0);
  auto bytes = std::make_shared<Bytes>(kStreamFrameSize + 10, 1);
  ProgressLog progress;
  auto r = send_api_request(client(), Method::Put, "/v1/uploads/u/chunks/0", {},
                            RequestBody::stream(bytes, progress.callback()), Auth::Bearer,
                            AnswerReading::discard());
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->status, 204);
  // Progress starts over with the body: adding up these calls gives twice the body's size, so a
  // caller that shows a total has to allow for a repeated pass.
  const std::vector<std::uint64_t> twice = {kStreamFrameSize, 10, kStreamFrameSize, 10};
  EXPECT_EQ(progress.calls, twice);
  EXPECT_EQ(instances_hit(), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(service().log().entries().at(1).body_size, bytes->size());
}

// A stream body may be the front of bigger memory its owner keeps: only those bytes go.
TEST_F(Sender, StreamSendsTheBytesItNamesWithinItsOwnersMemory) {
  route("PUT", "/v1/uploads/chunk", ds::Response::empty(200));
  auto memory = std::make_shared<Bytes>(1000);
  for (std::size_t i = 0; i < memory->size(); ++i) (*memory)[i] = static_cast<std::uint8_t>(i);
  // The view covers 45 of 1000 bytes, while the shared pointer passed with it keeps the whole
  // block alive during the transfer.
  const ByteView front = ByteView(*memory).first(45);
  auto r =
      send_api_request(client(), Method::Put, "/v1/uploads/chunk", {},
                       RequestBody::stream(memory, front), Auth::Bearer, AnswerReading::discard());
  ASSERT_TRUE(r) << r.error().debug();
  auto sent = service().log().entries().at(0);
  EXPECT_EQ(sent.header("content-length"), "45");
  EXPECT_EQ(sent.body, as_text(front));
}

// A produced body is written into the client's buffer frame by frame, from its start again on
// every pass (here a second server after a 503); a producer that fails ends the request.
TEST_F(Sender, AProducedBodyStartsAgainOnEveryPass) {
  route("PUT", "/v1/uploads/u/chunks/0", ds::Response::empty(204));
  fault("PUT", "/v1/uploads/u/chunks/0", {.status = 503}, 0);
  const std::size_t size = kStreamFrameSize + 10;
  std::size_t rewinds = 0;
  std::uint64_t at = 0;
  std::uint8_t pass = 0;
  bool failing = false;
  ProgressLog progress;
  // rewind starts a pass and fill continues from where the last frame ended, since at carries on
  // between calls. Adding pass to each byte marks which pass produced it: after two rewinds the
  // body begins 2, 3, 4, so bytes left over from the first pass would not match.
  const auto body = RequestBody::produced({.size = size,
                                           .rewind =
                                               [&] {
                                                 ++rewinds;
                                                 ++pass;
                                                 at = 0;
                                               },
                                           .fill =
                                               [&](std::span<std::uint8_t> out) {
                                                 if (failing) return false;
                                                 for (auto& b : out) {
                                                   b = static_cast<std::uint8_t>(at++ + pass);
                                                 }
                                                 return true;
                                               },
                                           .progress = progress.callback()});
  auto r = send_api_request(client(), Method::Put, "/v1/uploads/u/chunks/0", {}, body, Auth::Bearer,
                            AnswerReading::discard());
  ASSERT_TRUE(r) << r.error().debug();
  // A lower bound, because the client may rewind more than once for a pass. The expected body
  // below uses the final value of pass for the same reason.
  EXPECT_GE(rewinds, 2u);
  EXPECT_EQ(instances_hit(), (std::vector<std::size_t>{0, 1}));
  auto sent = service().log().entries().at(1);
  EXPECT_EQ(sent.header("content-length"), std::to_string(size));
  std::string expected(size, '\0');
  for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>(i + pass);
  EXPECT_EQ(sent.body, expected);
  const std::vector<std::uint64_t> twice = {kStreamFrameSize, 10, kStreamFrameSize, 10};
  EXPECT_EQ(progress.calls, twice);

  // From here on fill gives no bytes at all, and the request has to fail rather than go out short.
  failing = true;
  service().log().clear();
  auto refused = send_api_request(client(), Method::Put, "/v1/uploads/u/chunks/0", {}, body,
                                  Auth::Bearer, AnswerReading::discard());
  EXPECT_FALSE(refused);
}

// A sink takes a 2xx body piece by piece, in order and once, even after a server that failed
// first; the answer's body stays empty. Error answers are still read for their code.
TEST_F(Sender, ASinkTakesTheSuccessfulBodyPieceByPiece) {
  std::string body(300'000, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 13);
  route("GET", "/v1/files/chunk", ds::Response::bytes(200, body));
  // The first server's 503 must leave the sink untouched; anything it delivered would appear in
  // front of the expected bytes in taken.
  fault("GET", "/v1/files/chunk", {.status = 503}, 0);
  std::string taken;
  std::size_t pieces = 0;
  const AnswerReading reading{.sink = [&](ByteView piece) {
    taken.append(as_text(piece));
    ++pieces;
  }};
  auto r = send_api_request(client(), Method::Get, "/v1/files/chunk", {}, RequestBody(),
                            Auth::Bearer, reading);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(taken, body);
  // The body has to arrive in several pieces; collecting it whole and calling the sink once would
  // fail here.
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(instances_hit(), (std::vector<std::size_t>{0, 1}));

  // The same sink is passed again, but a 404 body goes to the error parser: its code is found and
  // taken stays empty.
  route("GET", "/v1/files/missing",
        ds::Response::json(404, {{"error", {{"code", "not_found"}, {"message", "absent"}}}}));
  taken.clear();
  auto missing = send_api_request(client(), Method::Get, "/v1/files/missing", {}, RequestBody(),
                                  Auth::Bearer, reading);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().http(), nullptr) << missing.error().debug();
  EXPECT_EQ(missing.error().http()->code, "not_found");
  EXPECT_TRUE(taken.empty());
}

// Stops a request while the service is holding back its answer, once with a body to send and once
// without. The result is a network error with a fixed text, but unlike other network errors it
// does not lead to a try on the next server.
TEST_F(Sender, AStopAbortsTheTransferInFlight) {
  route("PUT", "/v1/uploads/chunk", ds::Response::empty(200));
  // An hour: if the stop did not end the transfer, the test would exceed its time limit.
  fault("PUT", "/v1/uploads/chunk", {.delay = std::chrono::hours(1)});
  fault("GET", "/v1/me", {.delay = std::chrono::hours(1)});
  auto chunk = std::make_shared<Bytes>(3 * kStreamFrameSize, 9);
  struct Case {
    std::string name;
    std::function<std::expected<HttpResponse, ApiError>(std::stop_token)> call;
  };
  const Case cases[] = {
      {"chunk upload",
       [&](std::stop_token stop) {
         return send_api_request(client(), Method::Put, "/v1/uploads/chunk", {},
                                 RequestBody::stream(chunk), Auth::Bearer, AnswerReading::discard(),
                                 stop);
       }},
      {"download",
       [&](std::stop_token stop) {
         return send_api_request(client(), Method::Get, "/v1/me", {}, RequestBody(), Auth::Bearer,
                                 {}, stop);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().log().clear();
    std::stop_source source;
    // Runs on another thread because the call blocks until it is stopped; this thread has to be
    // free to ask for the stop.
    auto pending = std::async(std::launch::async, [&] { return c.call(source.get_token()); });
    // The stop must wait until the service has logged the request. Asked for earlier, it could
    // fall before the send, which is the separate case at the end of this test.
    ASSERT_TRUE(service().log().wait_for_size(1, 60s));
    source.request_stop();
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ApiError(ApiError::Network{"requête annulée"}));
    EXPECT_EQ(client().current(), 0u);  // no other server tried
    // The log still holds the one request, so the cancelled call was not repeated anywhere.
    EXPECT_EQ(service().log().size(), 1u);
  }

  // A call whose stop was requested before it started sends nothing.
  service().log().clear();
  std::stop_source stopped;
  stopped.request_stop();
  auto r = send_api_request(client(), Method::Get, "/v1/me", {}, RequestBody(), Auth::None, {},
                            stopped.get_token());
  EXPECT_EQ(r.error(), ApiError(ApiError::Network{"requête annulée"}));
  EXPECT_EQ(service().log().size(), 0u);
}

TEST_F(Sender, ManyThreadsShareOneClient) {
  // 8 threads with 25 requests each give 200 in total.
  constexpr int kThreads = 8, kEach = 25;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (get_me(client())) ++ok;
      }
    });
  }
  // Joining first makes the totals final: both the success count and the log are read after the
  // last request has ended.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // The service must have seen exactly as many requests as were made, so none was lost or silently
  // repeated.
  EXPECT_EQ(service().log().size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace velto::api
