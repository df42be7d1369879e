/*
 * Checks request_json and request_bytes, which send a request through a client and turn the answer
 * into a JSON value, a record or raw bytes. A route gives a path a lasting answer, while a fault
 * replaces the answer of a single call and takes precedence over a route. Errors fall into three
 * groups: those of the sender pass through as they are, an unreadable body gives an other() error,
 * and a body over its limit gives a network() error. The service is started anew for each test, so
 * no route or fault carries over.
 */
#include "drive-core/api/typed_requests.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>

#include "drive-core/api/wire_records.h"
#include "service_fixture.h"

namespace velto::api {
namespace {

using testing::ServiceTest;
namespace ds = velto::devservice;

class Typed : public ServiceTest {
 protected:
  // The next GET of `path` answers `status` with exactly `body`.
  void answer(std::string path, int status, std::string body, bool chunked = false) {
    ds::Response r;
    r.status = status;
    r.body = std::move(body);
    r.chunked = chunked;
    // A route stays in place for the rest of the test, so repeated requests to the path get the
    // same answer.
    route("GET", path, r);
  }

  // The default type takes any well-formed JSON; naming a record type adds the check of its shape.
  template <class T = json::Value>
  std::expected<T, ApiError> get(std::string_view path) {
    return request_json<T>(client(), Method::Get, path, RequestBody(), Auth::None);
  }
};

// A 204 is read as JSON null, whereas an empty 200 body is an error. A generic value accepts the
// null and a record does not. The record's message then stands alone, with neither path nor
// excerpt.
TEST_F(Typed, NoContentReadsAsNull) {
  answer("/v1/me", 204, "");
  answer("/v1/folders/r", 204, "");
  auto value = get("/v1/me");
  ASSERT_TRUE(value) << value.error().debug();
  EXPECT_TRUE(value->is_null());

  auto folder = get<FolderJson>("/v1/folders/r");
  ASSERT_FALSE(folder);
  ASSERT_NE(folder.error().other(), nullptr);
  EXPECT_EQ(folder.error().display(), "type invalide : null, FolderJson attendu");
}

TEST_F(Typed, UnreadableAnswersQuoteAnExcerpt) {
  // Six characters of tag and 4994 letters make 5000, well past the 200 that are quoted.
  const std::string html = "<html>" + std::string(4994, 'h');
  std::string accents;
  for (int i = 0; i < 300; ++i) accents += "é";
  struct Case {
    std::string body;
    std::string excerpt;
  };
  // The excerpt is cut by characters, not bytes: 300 accented letters take 600 bytes, and the
  // first 400 bytes are kept. A cut at 200 bytes would keep only 100 letters. Two JSON values in a
  // row are refused because the body must hold exactly one.
  const Case cases[] = {
      {"", ""},
      {html, html.substr(0, 200)},
      {accents, accents.substr(0, 400)},  // 200 characters of two bytes each
      {"{\"a\":1} {\"b\":2}", "{\"a\":1} {\"b\":2}"},
      {"\xEF\xBB\xBF{}", "\xEF\xBB\xBF{}"},  // a byte-order mark is no white space
      {"line 1\nline 2", "line 1\nline 2"},
  };
  for (const auto& c : cases) {
    // One call uses up the fault, so each row can script the same path again.
    fault("GET", "/v1/tree", {.status = 200, .body = c.body});
    auto r = get("/v1/tree");
    ASSERT_FALSE(r) << c.body.substr(0, 40);
    ASSERT_NE(r.error().other(), nullptr);
    const std::string& text = r.error().other()->text;
    // Only the two ends are compared, which leaves the wording of the parser's message between
    // them free.
    EXPECT_TRUE(text.starts_with("Réponse inattendue de /v1/tree : ")) << text;
    EXPECT_TRUE(text.ends_with(" (" + c.excerpt + ")")) << text;
  }
}

TEST_F(Typed, InvalidUtf8IsReplacedBeforeParsing) {
  // The byte FF cannot occur in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The literal is
  // split after it because "b" is a hex digit and would otherwise become part of the escape.
  answer("/v1/me", 200,
         "{\"name\":\"a\xFF"
         "b\"}");
  auto r = get("/v1/me");
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ((*r)["name"],
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(Typed, RecordsInBothFormsAndDuplicates) {
  answer("/v1/folders/a", 200, R"(["a",null,"k"])");
  answer("/v1/folders/b", 200, R"({"folder_id":"b","folder_id":"b","wrapped_key":"k"})");
  answer("/v1/tree", 200, R"({"cursor":1,"cursor":2})");

  // The array form fills fields by position: three elements set the first three, null reads as
  // nullopt, and the remaining two keep their defaults.
  auto array_form = get<FolderJson>("/v1/folders/a");
  ASSERT_TRUE(array_form) << array_form.error().debug();
  EXPECT_EQ(*array_form, (FolderJson{"a", std::nullopt, "k", std::nullopt, 0}));

  // A record refuses a repeated member even when both values are equal.
  auto twice = get<FolderJson>("/v1/folders/b");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().display().find("folder_id"), std::string::npos);
  EXPECT_TRUE(twice.error().display().starts_with("Réponse inattendue de /v1/folders/b : "));

  auto generic = get("/v1/tree");  // a generic value keeps the later member
  ASSERT_TRUE(generic);
  EXPECT_EQ((*generic)["cursor"], 2);
}

TEST_F(Typed, SignInAnswersAreNeverQuoted) {
  const std::string secret = "eyJhbGciOiJFZERTQSJ9.secret-token";
  // The two answers fail differently: this one is complete JSON that does not fit the record, the
  // next breaks off inside a string. Both ways of failing must keep the body out of the error.
  route("POST", "/v1/auth/verify",
        ds::Response{.status = 200, .body = R"({"token":")" + secret + R"(","expires_at":"x"})"});
  route("POST", "/v1/auth/prelogin", ds::Response{.status = 200, .body = "{\"salt\":\"" + secret});
  auto verified = request_json<Verified>(client(), Method::Post, "/v1/auth/verify",
                                         RequestBody::json({{"challenge", "c"}}), Auth::None);
  auto prelogin = request_json<Prelogin>(client(), Method::Post, "/v1/auth/prelogin",
                                         RequestBody::json({{"username", "u"}}), Auth::None);
  ASSERT_FALSE(verified);
  ASSERT_FALSE(prelogin);
  for (const auto& [path, error] : {std::pair{"/v1/auth/verify", verified.error()},
                                    std::pair{"/v1/auth/prelogin", prelogin.error()}}) {
    // The whole text is searched, not just its end, since a parser's message can quote its input
    // as well.
    const std::string text = error.display();
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with(fmt::format("Réponse inattendue de {} : ", path))) << text;
    EXPECT_TRUE(text.ends_with(" (contenu masqué)")) << text;
  }
}

// The status, code and message of the answer arrive intact, without the path prefix that
// unreadable bodies get.
TEST_F(Typed, SenderErrorsPassUnchanged) {
  fault("GET", "/v1/me", {.status = 404, .code = "NOT_HERE", .message = "absent"});
  auto r = get("/v1/me");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ApiError(ApiError::Http{404, "NOT_HERE", "absent", std::nullopt}));
}

TEST_F(Typed, BytesWithProgress) {
  std::string payload(1'000'003, 'x');
  route("GET", "/v1/files/chunk", ds::Response::bytes(200, payload));
  route("GET", "/v1/files/c/{ref*}", ds::Response::empty(204));
  std::mutex mutex;
  std::vector<std::uint64_t> pieces;
  // Each call receives the size of one piece, not a running total, which is why the sum below must
  // equal the payload of 1,000,003 bytes. The vector is read without the lock once the request has
  // returned, so no call may come after that.
  auto progress = [&](std::uint64_t n) {
    std::lock_guard lock(mutex);
    pieces.push_back(n);
  };
  client_->store_token("t", 1);
  auto bytes = request_bytes(client(), Method::Get, "/v1/files/chunk",
                             {{"X-File-Id", "f"}, {"X-Chunk-Index", "0"}}, Auth::Bearer, progress);
  ASSERT_TRUE(bytes) << bytes.error().debug();
  EXPECT_EQ(bytes->size(), payload.size());
  std::uint64_t sum = 0;
  for (auto n : pieces) sum += n;
  EXPECT_EQ(sum, payload.size());
  EXPECT_GT(pieces.size(), 1u);
  auto sent = service().log().entries().at(0);
  EXPECT_EQ(sent.header("authorization"), "Bearer t");
  EXPECT_EQ(sent.header("x-file-id"), "f");

  // An answer without a body makes no progress call at all, not even one with zero.
  pieces.clear();
  auto empty = request_bytes(client(), Method::Get, "/v1/files/c/ab", {}, Auth::None, progress);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(pieces.empty());
}

TEST_F(Typed, ABodyIsReadIntoTheMemoryOfAGivenBuffer) {
  const std::string payload(300'000, 'y');
  route("GET", "/v1/files/c/{ref*}", ds::Response::bytes(200, payload));
  route("GET", "/v1/files/chunk", ds::Response::bytes(200, "court"));
  // The buffer is larger than the payload, 500,000 bytes against 300,000, so the body fits without
  // a new allocation. The result's length must come from the answer, not from the buffer.
  Bytes storage(500'000, 0x5a);
  const std::uint8_t* memory = storage.data();
  auto bytes = request_bytes(client(), Method::Get, "/v1/files/c/ab", {}, Auth::None, {}, {},
                             kMaxChunkAnswerBytes, &storage);
  ASSERT_TRUE(bytes) << bytes.error().debug();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), payload);
  // The same address shows that the buffer's memory was moved into the result. The caller's vector
  // is left empty and must be given the memory back before it can be reused.
  EXPECT_EQ(bytes->data(), memory);
  EXPECT_TRUE(storage.empty());

  // Handed back, the same memory serves a shorter body; an error answer leaves it alone.
  storage = std::move(*bytes);
  fault("GET", "/v1/files/c/cd", {.status = 404, .code = "CHUNK_NOT_FOUND", .message = "absent"});
  EXPECT_FALSE(request_bytes(client(), Method::Get, "/v1/files/c/cd", {}, Auth::None, {}, {},
                             kMaxChunkAnswerBytes, &storage));
  EXPECT_EQ(storage.data(), memory);
  auto shorter = request_bytes(client(), Method::Get, "/v1/files/chunk", {}, Auth::None, {}, {},
                               kMaxChunkAnswerBytes, &storage);
  ASSERT_TRUE(shorter);
  // Only the five new bytes remain; nothing of the earlier 300,000 shows through.
  EXPECT_EQ(std::string(shorter->begin(), shorter->end()), "court");
  EXPECT_EQ(shorter->data(), memory);
}

TEST_F(Typed, AnswersBeyondTheirLimitFail) {
  // The first route announces its length, so the excess can be known before reading. The chunked
  // one announces none, so the limit has to hold while the body arrives.
  route("GET", "/announced", ds::Response::bytes(200, std::string(5000, 'a')));
  route("GET", "/streamed",
        ds::Response{.status = 200, .body = std::string(5000, 'a'), .chunked = true});
  // The body is one byte over the limit and all spaces. Had it reached the parser, the error would
  // be of the other() kind, so the network() error below shows that size was checked first.
  route("GET", "/v1/tree",
        ds::Response{.status = 200, .body = std::string(kMaxJsonAnswerBytes + 1, ' ')});
  for (std::string_view path : {"/announced", "/streamed"}) {
    std::uint64_t heard = 0;
    auto r = request_bytes(
        client(), Method::Get, path, {}, Auth::None, [&](std::uint64_t n) { heard += n; }, {},
        4096);
    ASSERT_FALSE(r) << path;
    ASSERT_NE(r.error().network(), nullptr) << r.error().debug();
    EXPECT_EQ(r.error().display(), "Échec réseau : réponse trop volumineuse : plus de 4096 octets");
    EXPECT_LE(heard, 4096u);
    // The limit is inclusive: 5000 bytes pass a limit of 5000.
    EXPECT_TRUE(request_bytes(client(), Method::Get, path, {}, Auth::None, {}, {}, 5000)) << path;
  }
  auto json = get("/v1/tree");
  ASSERT_FALSE(json);
  EXPECT_NE(json.error().network(), nullptr);
  EXPECT_EQ(client().current(), 0u);  // a 2xx answer never moves on to another server
}

}  // namespace
}  // namespace velto::api
