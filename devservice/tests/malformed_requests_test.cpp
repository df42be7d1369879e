// Malformed requests at the HTTP level, sent as raw bytes: every one is answered with a 4xx
// status and the service's error body, and the service goes on answering.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store_fixture.h"

namespace velto::devservice::testing {
namespace {

// Sends deliberately broken HTTP requests over plain loopback sockets, because a regular client
// library would refuse or repair them. Most tests gather Raw entries, largely built by request(),
// and hand them to expect_refused, which sends each one through send_raw on its own connection and
// wants a 4xx with a JSON error body. expect_still_serving then checks that the service survived
// the batch. The last test calls send_raw directly because it pins one exact answer. The token and
// port are read in SetUp after ready(), and request() and the helpers depend on them.
struct Answer {
  int status = 0;
  std::string head;  // the status line and the headers
  std::string body;
};

// The value of header `name` in `head` (compared without regard to case), if any.
std::optional<std::string> head_value(const std::string& head, std::string_view name) {
  // The search starts at the first line break, which skips the status line. A head without any
  // header has no line break and gives nothing.
  std::size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const std::size_t start = line + 2;
    // send_raw cuts the head before the blank line, so the last header has no line break after it.
    // `end` is then npos, the text runs to the end of the head, and the loop stops after this
    // round.
    const std::size_t end = head.find("\r\n", start);
    const std::string_view text(head.data() + start,
                                (end == head.npos ? head.size() : end) - start);
    const std::size_t colon = text.find(':');
    // The colon must sit exactly where the name ends: for "Content-Length: 5" it is at 14, the
    // length of the name. This rules out longer names with the same beginning and lines without a
    // colon, and it guarantees that the comparison stays inside the line.
    if (colon == name.size() && strncasecmp(text.data(), name.data(), name.size()) == 0) {
      // Only leading blanks are dropped; anything after the value is kept. The first matching
      // header wins.
      std::string_view value = text.substr(colon + 1);
      while (value.starts_with(' ')) value.remove_prefix(1);
      return std::string(value);
    }
    line = end;
  }
  return std::nullopt;
}

// Sends `request` on a connection of its own and reads the answer: the head, then as many bytes
// of body as it announces. With `end_writing` the sending side is shut down once the request is
// out. A connection that gives no whole answer within the guard time gives none (the guard only
// keeps a broken service from hanging the test).
std::optional<Answer> send_raw(int port, std::string_view request, bool end_writing = false) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return std::nullopt;
  // The limit applies to each recv, not to the whole exchange, so an answer that keeps arriving in
  // pieces may take longer.
  timeval guard{.tv_sec = 60, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::optional<Answer> answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::size_t sent = 0;
    // send may take only part of the data, so the loop goes on from the first byte not yet
    // accepted.
    while (sent < request.size()) {
      // Without MSG_NOSIGNAL, writing to a connection the service has already closed would raise
      // SIGPIPE and end the whole test program.
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      // A failed send does not give up on the exchange: the answer may already be waiting to be
      // read.
      if (n <= 0) break;  // the service may answer and close before reading everything
      sent += static_cast<std::size_t>(n);
    }
    // Closes only the sending direction; the service sees the end of the input while the answer
    // can still be received.
    if (end_writing) shutdown(fd, SHUT_WR);
    std::string received;
    char buffer[16384];
    // Stays empty until the blank line after the head has arrived, because the total is not known
    // before that.
    std::optional<std::size_t> wanted;  // head and body
    while (!wanted || received.size() < *wanted) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
      // Searches everything received so far, since the blank line may be split between two reads.
      const std::size_t head_end = received.find("\r\n\r\n");
      if (!wanted && head_end != std::string::npos) {
        const std::string head = received.substr(0, head_end);
        const auto length = head_value(head, "Content-Length");
        // The 4 is the length of the blank line's "\r\n\r\n". A head of 100 bytes announcing 20
        // gives 124. Without a Content-Length the body counts as empty.
        wanted = head_end + 4 + (length ? std::stoul(*length) : 0);
      }
    }
    const std::size_t head_end = received.find("\r\n\r\n");
    // Accepts only a complete answer. The prefix check also fixes the offsets: "HTTP/1.1 " has
    // nine characters, so in "HTTP/1.1 404 Not Found" the three characters from position 9 are
    // 404. Bytes beyond the announced length are dropped.
    if (wanted && received.size() >= *wanted && received.starts_with("HTTP/1.1 ")) {
      answer = Answer{std::stoi(received.substr(9, 3)), received.substr(0, head_end),
                      received.substr(head_end + 4, *wanted - head_end - 4)};
    }
  }
  // Also reached when connect fails, so the descriptor is released and the answer stays empty.
  close(fd);
  return answer;
}

struct Raw {
  std::string what;     // for the failure messages
  std::string request;  // the bytes sent
  bool end_writing = false;
};

// Supplies the raw tests with a valid token and the service's port, so that a refusal is not
// simply due to a missing sign-in.
class MalformedRequests : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ready();
    // Must follow ready(). Without a token value() throws and the test fails in SetUp.
    token_ = client().current_token().value();
    const std::string& url = service().instance(0).base_url;
    port_ = std::stoi(url.substr(url.rfind(':') + 1));
  }

  // A request with the account's token, "Connection: close" and, unless `length` is false, the
  // body's Content-Length.
  [[nodiscard]] std::string request(std::string_view method, std::string_view target,
                                    std::string_view body = {}, std::string_view headers = {},
                                    bool length = true) const {
    // `headers` is pasted in as it stands, so each header in it must bring its own "\r\n"; a
    // missing one would run into the next line. Nothing is escaped, which lets callers place
    // arbitrary bytes in the target and the headers.
    std::string text = fmt::format(
        "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Authorization: Bearer {}\r\n{}",
        method, target, token_, headers);
    // Counts bytes, so "{}" gives 2 and an empty body an explicit 0. Callers that pass false put
    // their own framing header in `headers`, or none at all.
    if (length) text += fmt::format("Content-Length: {}\r\n", body.size());
    text += "\r\n";
    text += body;
    return text;
  }

  // Every answer is a 4xx with the error body.
  void expect_refused(const std::vector<Raw>& requests) {
    for (const Raw& raw : requests) {
      // Adds the description to each failure below, as the loop would otherwise not show which
      // request failed.
      SCOPED_TRACE(raw.what);
      const auto answer = send_raw(port_, raw.request, raw.end_writing);
      ASSERT_TRUE(answer) << "no answer";
      EXPECT_GE(answer->status, 400) << answer->head;
      EXPECT_LT(answer->status, 500) << answer->head << "\n" << answer->body;
      const auto body = json::parse_strict(answer->body);
      // A body that is not strict JSON and one without an "error" member both end up as a null
      // pointer, so a single assertion covers both before the pointer is used.
      const json::Value* error = body ? json::member(*body, "error") : nullptr;
      ASSERT_NE(error, nullptr) << answer->body;
      // Only the presence of the two texts is checked, since the code differs from one kind of
      // request to another.
      EXPECT_TRUE(json::text_member(*error, "code")) << answer->body;
      EXPECT_TRUE(json::text_member(*error, "message")) << answer->body;
    }
  }

  // The service still answers a well-formed request.
  void expect_still_serving() {
    // Uses the same token and port as the broken requests, so a 200 also shows that the token
    // still works.
    const auto answer = send_raw(port_, request("GET", "/v1/me"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << answer->body;
  }

  std::string token_;
  int port_ = 0;
};

// Ids that no item has, in every malformed form a path segment can take.
const std::vector<std::pair<std::string, std::string>>& hostile_ids() {
  // Pairs of a description and the id exactly as it is sent. Percent escapes go out undecoded, so
  // decoding them is left to the service. The list is built once and serves both the path test and
  // the header test.
  static const std::vector<std::pair<std::string, std::string>> ids = {
      {"raw bytes that are not UTF-8", "\xff\xfe"},
      {"escaped bytes that are not UTF-8", "%FF%FE"},
      {"an escaped lone lead byte", "%C3"},
      {"an escaped NUL", "a%00b"},
      {"an escaped slash", "a%2Fb"},
      {"an escaped slash alone", "%2F"},
      {"dot dot", ".."},
      {"escaped dot dot", "%2E%2E"},
      {"a climb out", "..%2F..%2Fetc%2Fpasswd"},
      {"a lone percent", "%"},
      {"a malformed escape", "%G1"},
      {"DEL", "\x7f"},
      {"a very long segment", std::string(6000, 'a')},
      {"letters that are not a UUID", "pas-un-uuid"},
      {"an upper-case UUID", "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0"},
  };
  return ids;
}

// Crosses 12 routes with 15 ids, which with the extra request makes 181 connections.
TEST_F(MalformedRequests, HostileIdsInPathsAreRefused) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/v1/folders/{}"},         {"DELETE", "/v1/folders/{}"},
      {"PATCH", "/v1/folders/{}"},       {"POST", "/v1/folders/{}/move"},
      {"GET", "/v1/files/{}"},           {"DELETE", "/v1/files/{}"},
      {"PATCH", "/v1/files/{}"},         {"POST", "/v1/files/{}/move"},
      {"DELETE", "/v1/uploads/{}"},      {"PUT", "/v1/uploads/{}/chunks/0"},
      {"POST", "/v1/uploads/{}/commit"}, {"GET", "/v1/files/c/{}"},
  };
  std::vector<Raw> requests;
  for (const auto& [method, pattern] : routes) {
    for (const auto& [what, id] : hostile_ids()) {
      // The pattern is only known at run time, hence fmt::runtime. "/v1/folders/{}/move" with ".."
      // becomes "/v1/folders/../move".
      const std::string target = fmt::format(fmt::runtime(pattern), id);
      // Methods that expect a body get a minimal JSON object, so that an empty body is not one
      // more thing wrong with the request.
      const bool with_body = method != "GET" && method != "DELETE";
      // Here the pattern is an argument and not a format, so its braces appear unchanged in the
      // failure message.
      requests.push_back({fmt::format("{} {} ({})", method, pattern, what),
                          request(method, target, with_body ? "{}" : "")});
    }
  }
  // The routes above fix the chunk index at 0; this request puts an escaped byte that is not UTF-8
  // in its place.
  requests.push_back({"a chunk index that is no number",
                      request("PUT", "/v1/uploads/pas-un-envoi/chunks/%FF", "QMV1\x01")});
  expect_refused(requests);
  expect_still_serving();
}

// The same ids, now in headers, where percent escapes and slashes have no special meaning and the
// value reaches the service by another way than the path.
TEST_F(MalformedRequests, HostileHeadersAreRefused) {
  std::vector<Raw> requests;
  for (const auto& [what, id] : hostile_ids()) {
    if (id.size() > 1000) continue;  // the header form of a long id is below
    requests.push_back(
        {"X-File-Id: " + what, request("GET", "/v1/files/chunk", "",
                                       fmt::format("X-File-Id: {}\r\nX-Chunk-Index: 0\r\n", id))});
    requests.push_back({"X-Upload-Token: " + what,
                        request("PUT", "/v1/uploads/chunk", "QMV1\x01",
                                fmt::format("X-Upload-Token: {}\r\nX-Chunk-Index: 0\r\n", id))});
  }
  // The two large values probe integer widths: 4294967296 is 2^32, one more than 32 bits can hold,
  // and the twenty nines exceed the 64-bit maximum of 18446744073709551615. The file id beside
  // them is a well-formed UUID, so its form is no reason for refusal.
  for (std::string_view index :
       {"", "-1", "+1", "01", "1.5", " 1", "abc", "\xff", "99999999999999999999", "4294967296"}) {
    requests.push_back({fmt::format("X-Chunk-Index: {}", index),
                        request("GET", "/v1/files/chunk", "",
                                fmt::format("X-File-Id: 0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0\r\n"
                                            "X-Chunk-Index: {}\r\n",
                                            index))});
  }
  // The opposite of the cases above: nothing is malformed, but a required header is absent.
  requests.push_back({"X-File-Id without X-Chunk-Index",
                      request("GET", "/v1/files/chunk", "",
                              "X-File-Id: 0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0\r\n")});
  requests.push_back({"a very long X-File-Id", request("GET", "/v1/files/chunk", "",
                                                       "X-File-Id: " + std::string(6000, 'f') +
                                                           "\r\nX-Chunk-Index: 0\r\n")});
  for (std::string_view authorization :
       {"Bearer", "Bearer ", "Basic YWxpY2U6c2VjcmV0", "bearer x", "Bearer \xff\xfe", "Token x"}) {
    // Starts from a request with a valid token and swaps that header line out. Adding a second
    // Authorization header would leave the good one in place.
    std::string text = request("GET", "/v1/me");
    // Must match the line written by request() byte for byte. If that format changes, find returns
    // npos and replace throws.
    const std::string ours = "Authorization: Bearer " + token_ + "\r\n";
    text.replace(text.find(ours), ours.size(), fmt::format("Authorization: {}\r\n", authorization));
    requests.push_back({fmt::format("Authorization: {}", authorization), text});
  }
  expect_refused(requests);
  expect_still_serving();
}

// Crosses 9 routes with 18 bodies. A crash or a 5xx on one of them fails the test as surely as an
// accepted body.
TEST_F(MalformedRequests, MalformedBodiesAreRefused) {
  // Deep nesting exhausts the stack of a recursive parser that sets no limit. It is tried cut off
  // and also with its closing brackets, where the text is grammatical JSON.
  const std::string deep(5000, '[');
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {"empty", ""},
      {"cut short", "{\"folder_id\":"},
      {"an array", "[]"},
      {"null", "null"},
      {"a number", "1"},
      {"a member twice", R"({"folder_id":"a","folder_id":"b"})"},
      {"a byte-order mark", "\xEF\xBB\xBF{}"},
      {"a text that is not UTF-8", "{\"folder_id\":\"\xff\xfe\"}"},
      {"an escaped lone surrogate", R"({"folder_id":"\ud800"})"},
      {"an escaped NUL", R"({"folder_id":"a\u0000b","parent_id":"\u0000"})"},
      {"nested too deeply", deep + std::string(5000, ']')},
      {"nested too deeply and cut", deep},
      {"a huge number", R"({"chunk_count":1e999999,"total_size":-1})"},
      {"members of the wrong type", R"({"folder_id":1,"parent_id":[],"name_enc":{}})"},
      {"base64 with bytes above 0x7F",
       "{\"name_enc\":\"\xff\xff\xff\xff\",\"name_hmac\":\"\xfe\xfe\xfe\xfe\"}"},
      {"base64 of the wrong length",
       R"({"name_enc":"Zg==","name_hmac":"Zg==","wrapped_key":"Zg=="})"},
      {"trailing text", "{} {}"},
      {"comments", "/* */ {}"},
  };
  // The UUIDs in these paths are well formed, so the form of the path is no reason for refusal.
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/v1/auth/prelogin"},
      {"POST", "/v1/auth/challenge"},
      {"POST", "/v1/auth/verify"},
      {"POST", "/v1/auth/handoff"},
      {"POST", "/v1/folders"},
      {"PATCH", "/v1/folders/0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"},
      {"POST", "/v1/folders/0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0/move"},
      {"POST", "/v1/uploads"},
      {"PATCH", "/v1/files/0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0"},
  };
  std::vector<Raw> requests;
  for (const auto& [method, target] : routes) {
    for (const auto& [what, body] : bodies) {
      // The framing is right throughout: Content-Length matches the bytes sent even for the
      // cut-off texts, so the service receives each body in full.
      requests.push_back({fmt::format("{} {} ({})", method, target, what),
                          request(method, target, body, "Content-Type: application/json\r\n")});
    }
  }
  expect_refused(requests);
  expect_still_serving();
}

TEST_F(MalformedRequests, MalformedFramingIsRefused) {
  // Entries that pass false to request() write their own framing header. The length of 70000000
  // comes with no body at all, so it has to be refused on the number alone. The size of 21 f
  // digits needs 84 bits. The chunked "2", "{}", "0" is correct framing; what is left to refuse is
  // the empty object, which lacks the members a folder needs.
  std::vector<Raw> requests = {
      {"a request line of nonsense", "NONSENSE\r\n\r\n"},
      {"a request line without version", "GET /v1/me\r\n\r\n"},
      {"an unknown method", request("BREW", "/v1/me")},
      {"a target without slash", request("GET", "v1/me")},
      {"a header line without colon",
       "GET /v1/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nno colon here\r\n\r\n"},
      {"a target beyond the library's limit",
       request("GET", "/v1/folders/" + std::string(20000, 'a'))},
      {"a Content-Length that is no number",
       request("POST", "/v1/folders", "{}", "Content-Length: abc\r\n", false)},
      {"a negative Content-Length",
       request("POST", "/v1/folders", "{}", "Content-Length: -1\r\n", false)},
      {"a Content-Length beyond the limit",
       request("POST", "/v1/folders", "", "Content-Length: 70000000\r\n", false)},
      {"a Content-Length beyond 64 bits",
       request("POST", "/v1/folders", "{}", "Content-Length: 99999999999999999999999\r\n", false)},
      {"a chunked body with a size that is no number",
       request("POST", "/v1/folders", "zz\r\n{}\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n",
               false)},
      {"a chunked body with a size beyond 64 bits",
       request("POST", "/v1/folders", "fffffffffffffffffffff\r\n{}\r\n0\r\n\r\n",
               "Transfer-Encoding: chunked\r\n", false)},
      {"a chunked body holding an empty object",
       request("POST", "/v1/folders", "2\r\n{}\r\n0\r\n\r\n", "Transfer-Encoding: chunked\r\n",
               false)},
      {"two Content-Length headers",
       request("POST", "/v1/folders", "{}", "Content-Length: 2\r\nContent-Length: 3\r\n", false)},
      {"a PUT of a chunk with an empty body", request("PUT", "/v1/uploads/chunk", "")},
  };
  expect_refused(requests);
  expect_still_serving();
}

// A body without length is refused as soon as the head is in: nothing would tell where it ends.
TEST_F(MalformedRequests, ABodyWithoutLengthIsRefusedAtOnce) {
  // PATCH and PUT go to "/v1/folders/x", whose id is no UUID. The answer must still be the one
  // about the length, so that check has to come before the path is judged.
  for (std::string_view method : {"POST", "PATCH", "PUT"}) {
    SCOPED_TRACE(method);
    // The request stays open for writing: only an answer given without waiting for the body's
    // end comes back.
    const auto answer =
        send_raw(port_, request(method, fmt::format("/v1/folders{}", method == "POST" ? "" : "/x"),
                                "{}", "", false));
    // This is what proves "at once": a service waiting for more input would let the 60-second
    // guard run out, and send_raw would return nothing.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << answer->head;
    // The connection cannot be reused, because leftover body bytes could be taken for the start of
    // another request.
    EXPECT_EQ(head_value(answer->head, "Connection"), "close");
    const auto body = json::parse_strict(answer->body).value();
    EXPECT_EQ(body["error"]["code"], "BAD_REQUEST");
    // Pins the exact wording, so a change to the service's message has to be made here as well.
    EXPECT_EQ(body["error"]["message"], "Corps sans longueur : Content-Length attendu");
  }
  expect_still_serving();
}

}  // namespace
}  // namespace velto::devservice::testing
