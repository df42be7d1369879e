// The bearer token, the account, the hand-off, the tree and the folder endpoints, over HTTP.
#include <gtest/gtest.h>

#include <set>

#include "drive-core/api/endpoints.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "store_fixture.h"

namespace velto::devservice {
namespace {

using api::Method;
using testing::outcome;
using testing::Outcome;
namespace ep = api::endpoints;

// Runs the account, hand-off, tree and folder endpoints through the fixture's HTTP client and
// compares the outcome of each refusal, status plus error code, with a literal. SetUp ends with
// ready(), after which the tests use root() and the client's token, so a test that calls start()
// again has to call ready() again too. Most tests build a small tree with folder(), act on it
// through call(), then read it back over HTTP. Request bodies are made for a given parent, and
// folder_keys_ is the shared map that holds a key per folder id. Tests that aim at a parent the
// client never opened put a random key there first.
class Folders : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ready();
  }
  // Creates a folder and returns its id. A failure is recorded without stopping the test and
  // yields an empty id, so later failures in the same test may only follow from this one. The
  // error text is read only when the expectation fails, because gtest evaluates the streamed part
  // on failure alone.
  std::string folder(const std::string& parent, std::string_view name) {
    auto id = create_folder(parent, name);
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or("");
  }
};

TEST_F(Folders, EveryEndpointWantsAValidToken) {
  // An id that names nothing. Getting 401 for it, and for the empty bodies below, shows that the
  // token is judged before the path and the body.
  const std::string some = crypto::new_uuid_string();
  const std::pair<Method, std::string> requests[] = {
      {Method::Get, std::string(ep::kMe)},       {Method::Get, std::string(ep::kTree)},
      {Method::Post, std::string(ep::kHandoff)}, {Method::Get, ep::folder(root())},
      {Method::Post, std::string(ep::kFolders)}, {Method::Patch, ep::folder(some)},
      {Method::Post, ep::folder_move(some)},     {Method::Delete, ep::folder(some)},
      {Method::Post, std::string(ep::kUploads)}, {Method::Put, std::string(ep::kUploadChunk)},
      {Method::Put, ep::upload_chunk(some, 0)},  {Method::Post, ep::upload_commit(some)},
      {Method::Delete, ep::upload(some)},        {Method::Get, ep::file(some)},
      {Method::Patch, ep::file(some)},           {Method::Post, ep::file_move(some)},
      {Method::Delete, ep::file(some)},          {Method::Get, std::string(ep::kFileChunk)},
  };
  const std::string token = *client().current_token();
  struct Case {
    std::string name;
    std::optional<std::string> token;  // none: no Authorization header
    // Zero keeps the token of the case; any other value replaces it with one from a fresh sign-in
    // and then moves the clock by this much.
    std::uint64_t clock_ahead = 0;
    Outcome expected;
  };
  // The last case advances by exactly token_ttl, not one more, so the test pins the boundary: a
  // token whose whole lifetime has passed already counts as expired.
  const Case cases[] = {
      {"no token", std::nullopt, 0, {401, "AUTH_REQUIRED"}},
      {"unknown token", std::string(43, 'A'), 0, {401, "TOKEN_INVALID"}},
      {"expired token", token, service().store().settings().token_ttl, {401, "TOKEN_EXPIRED"}},
  };
  for (const Case& c : cases) {
    // Sets the same start time for each case, so an advance made by one case cannot reach the
    // next.
    service().clock().set(1'800'000'000);
    // A new client per case: the "no token" case must not inherit a token from the fixture's
    // client or from an earlier round.
    auto probe = api::build_http_client(service().instance_urls());
    if (c.token) probe->store_token(*c.token, UINT64_MAX);
    if (c.clock_ahead) {
      // A token taken now, then the clock moves past its expiry.
      probe->store_token(
          sign_in(*probe, "alice", crypto::signing_key_from_seed(alice_->bundle.sign_seed))->token,
          UINT64_MAX);
      service().clock().advance(c.clock_ahead);
    }
    for (const auto& [method, path] : requests) {
      auto answer = api::request_json(*probe, method, path, api::RequestBody(), api::Auth::Bearer);
      EXPECT_EQ(outcome(answer), c.expected) << c.name << " " << path;
    }
  }
}

// The root is the one folder without a parent and without a sealed name, so both optional members
// must be absent from its record.
TEST_F(Folders, TheRootFolderOpensWithTheBundle) {
  auto record = call(Method::Get, ep::folder(root()));
  ASSERT_TRUE(record);
  auto folder = api::FolderJson::from_value(*record);
  ASSERT_TRUE(folder) << folder.error().chain_text();
  EXPECT_EQ(folder->folder_id, root());
  EXPECT_FALSE(folder->parent_id);
  EXPECT_FALSE(folder->name_enc);
  EXPECT_TRUE(folder_keys_.contains(root()));  // open_root unwrapped it with the root key

  // Another account's folder is not found, and nothing can be made inside it.
  const SeededAccount bob = seed("bob");
  EXPECT_EQ(outcome(call(Method::Get, ep::folder(bob.root_folder_id))),
            (Outcome{404, "FOLDER_NOT_FOUND"}));
  // Puts a key under bob's root so that create_folder has one for that parent and the refusal
  // comes from the service. The expected code is the one for a missing folder, which does not tell
  // alice that the id exists.
  folder_keys_.insert_or_assign(bob.root_folder_id, crypto::random_key());
  EXPECT_EQ(outcome(create_folder(bob.root_folder_id, "intrus")),
            (Outcome{404, "FOLDER_NOT_FOUND"}));
}

TEST_F(Folders, NamesAreUniqueAmongSiblings) {
  const std::string docs = folder(root(), "Documents");
  EXPECT_EQ(outcome(create_folder(root(), "Documents")), (Outcome{409, "NAME_EXISTS"}));
  // The digest ignores case and composition, so does the clash.
  EXPECT_EQ(outcome(create_folder(root(), "DOCUMENTS")), (Outcome{409, "NAME_EXISTS"}));
  EXPECT_TRUE(create_folder(docs, "Documents")) << "another folder, another name space";

  const std::string photos = folder(root(), "Photos");
  // Renames through PATCH. The parent passed in has to be the folder that holds `id` at that
  // moment, because name_fields makes the name's fields for that parent.
  auto rename = [&](const std::string& id, const std::string& parent, std::string_view name) {
    return call(Method::Patch, ep::folder(id), name_fields(parent, id, name));
  };
  EXPECT_EQ(outcome(rename(photos, root(), "documents")), (Outcome{409, "NAME_EXISTS"}));
  EXPECT_TRUE(rename(photos, root(), "Photos")) << "its own name is no clash";
  // An assertion, since the last step of the test relies on "Photos" being free under the root.
  ASSERT_TRUE(rename(photos, root(), "Images"));
  // A move carries a name as well as a parent. "Documents" is already taken inside docs by the
  // folder made above, so the clash is looked for in the destination and not in the folder being
  // left.
  EXPECT_EQ(outcome(call(Method::Post, ep::folder_move(photos),
                         folder_move_body(photos, docs, "Documents"))),
            (Outcome{409, "NAME_EXISTS"}));
  // The freed name can be taken again.
  EXPECT_TRUE(create_folder(root(), "Photos"));
}

// The start is root > a > b > c, with "ailleurs" beside a. A folder may not go below itself at any
// depth, otherwise the branch would be cut off from the root and form a loop.
TEST_F(Folders, MovesKeepTheTreeATree) {
  const std::string a = folder(root(), "a");
  const std::string b = folder(a, "b");
  const std::string c = folder(b, "c");
  const std::string other = folder(root(), "ailleurs");
  struct Case {
    std::string name;
    std::string id, parent;
    Outcome expected;
  };
  // The order matters, as all cases act on one tree. The three subtree cases need the chain a > b
  // > c intact, and the refused moves must leave it so. Then b goes under "ailleurs", taking c
  // along, and c goes up to the root. Both successful moves use the same name, which does not
  // clash because the two destinations differ.
  const Case cases[] = {
      {"into itself", a, a, {409, "MOVE_INTO_SUBTREE"}},
      {"into its child", a, b, {409, "MOVE_INTO_SUBTREE"}},
      {"into its grandchild", a, c, {409, "MOVE_INTO_SUBTREE"}},
      {"the root", root(), other, {403, "ROOT_FOLDER"}},
      {"into a folder that does not exist",
       b,
       crypto::new_uuid_string(),
       {404, "FOLDER_NOT_FOUND"}},
      {"a folder that does not exist", crypto::new_uuid_string(), other, {404, "FOLDER_NOT_FOUND"}},
      {"sideways", b, other, {200, ""}},
      {"back under the root", c, root(), {200, ""}},
  };
  for (const Case& c : cases) {
    // The move body needs a key for the destination. try_emplace keeps the real key of a known
    // folder and adds a random one only for the parent that does not exist, so that this case too
    // gets as far as the service.
    folder_keys_.try_emplace(c.parent, crypto::random_key());
    auto moved =
        call(Method::Post, ep::folder_move(c.id), folder_move_body(c.id, c.parent, "déplacé"));
    EXPECT_EQ(outcome(moved), c.expected) << c.name;
    if (moved) {
      EXPECT_EQ((*moved)["parent_id"], c.parent) << c.name;
    }
  }
  // Reads b back after the whole series: its move was stored, and moving its child c out
  // afterwards did not change its parent.
  auto record = call(Method::Get, ep::folder(b));
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["parent_id"], other);
  // The root is neither renamed nor deleted either.
  EXPECT_EQ(outcome(call(Method::Patch, ep::folder(root()), name_fields(root(), root(), "x"))),
            (Outcome{403, "ROOT_FOLDER"}));
  EXPECT_EQ(outcome(call(Method::Delete, ep::folder(root()))), (Outcome{403, "ROOT_FOLDER"}));
}

// Each case spoils one member of a body that is otherwise good. The same body is accepted at the
// end, which proves that the spoiled member caused the refusal.
TEST_F(Folders, MalformedFolderBodiesAreRefused) {
  const std::string id = crypto::new_uuid_string();
  json::Value good = name_fields(root(), id, "neuf");
  good["folder_id"] = id;
  good["parent_id"] = root();
  good["wrapped_key"] = wrapped_key_for(root(), id, crypto::random_key());
  struct Case {
    std::string name;
    std::string member;
    json::Value value;  // null: the member is left out
  };
  // The short values are well-formed base64, so only a check of the decoded length can refuse
  // them. Overwriting the first eight characters with ABCDEF01 gives the id capital letters
  // whatever the random UUID holds.
  const Case cases[] = {
      {"no parent", "parent_id", nullptr},
      {"id not a UUID", "folder_id", "../../etc"},
      {"id in capitals", "folder_id", crypto::new_uuid_string().replace(0, 8, "ABCDEF01")},
      {"short wrapped key", "wrapped_key", crypto::b64_encode(Bytes(71, 0))},
      {"wrapped key not base64", "wrapped_key", "!!!!"},
      {"short digest", "name_hmac", crypto::b64_encode(Bytes(31, 0))},
      {"short sealed name", "name_enc", crypto::b64_encode(Bytes(39, 0))},
      {"digest as a number", "name_hmac", 5},
  };
  for (const Case& c : cases) {
    // A fresh copy per case, so that changes do not add up.
    json::Value body = good;
    if (c.value.is_null()) {
      body.erase(c.member);
    } else {
      body[c.member] = c.value;
    }
    EXPECT_EQ(outcome(call(Method::Post, ep::kFolders, body)), (Outcome{400, "BAD_REQUEST"}))
        << c.name;
  }
  // Success here also shows that the refused attempts left nothing behind, since they used the
  // same folder id or the same name.
  ASSERT_TRUE(call(Method::Post, ep::kFolders, good));
  // Only the digest changes, to that of another name. With the old one the request would clash on
  // the name as well as on the id, and the test could not tell which conflict is reported.
  good["name_hmac"] = name_fields(root(), id, "autre")["name_hmac"];
  EXPECT_EQ(outcome(call(Method::Post, ep::kFolders, good)), (Outcome{409, "FOLDER_EXISTS"}));
}

TEST_F(Folders, DeletingAFolderTakesItsSubtree) {
  const std::string a = folder(root(), "a");
  const std::string b = folder(a, "b");
  const std::string c = folder(b, "c");
  const std::string kept = folder(root(), "gardé");
  // One request for the top of the chain; b and c are never deleted by name, so their 404 below
  // proves that the whole subtree went.
  ASSERT_TRUE(call(Method::Delete, ep::folder(a)));
  for (const auto& gone : {a, b, c}) {
    EXPECT_EQ(outcome(call(Method::Get, ep::folder(gone))), (Outcome{404, "FOLDER_NOT_FOUND"}));
  }
  EXPECT_TRUE(call(Method::Get, ep::folder(kept)));
  // Deletion is not idempotent: a second one answers 404 like any unknown id.
  EXPECT_EQ(outcome(call(Method::Delete, ep::folder(a))), (Outcome{404, "FOLDER_NOT_FOUND"}));
  // The name of the deleted folder is free again.
  EXPECT_TRUE(create_folder(root(), "a"));
}

TEST_F(Folders, TheTreeComesInPagesThroughNext) {
  // Starts with a page size of three, then prepares the account again. The root and six folders
  // make seven entries, hence pages of 3, 3 and 1.
  start({.tree_page_size = 3});
  ready();
  // The root belongs in the expected set because the listing includes it.
  std::set<std::string> made = {root()};
  for (int i = 0; i < 6; ++i) made.insert(folder(root(), "dossier " + std::to_string(i)));

  std::set<std::string> listed;
  std::vector<std::size_t> page_sizes;
  std::string path(ep::kTree);
  std::optional<std::uint64_t> cursor;
  // The bound ends the walk even if the service kept handing out a `next`; the page sizes would
  // then fail the test.
  for (int page = 0; page < 10; ++page) {
    auto answer = call(Method::Get, path);
    ASSERT_TRUE(answer) << answer.error().display();
    if (page == 0) {
      cursor = json::u64_member(*answer, "cursor");
    } else {
      EXPECT_FALSE(answer->contains("cursor")) << "the cursor of a listing is its first page's";
    }
    // Folders and files count together against the page size.
    page_sizes.push_back((*answer)["folders"].size() + (*answer)["files"].size());
    for (const auto& f : (*answer)["folders"]) {
      auto record = api::FolderJson::from_value(f);
      ASSERT_TRUE(record) << record.error().chain_text();
      listed.insert(record->folder_id);
    }
    // A `next` that is not an object marks the last page.
    if (!(*answer)["next"].is_object()) break;
    path = ep::tree_page((*answer)["next"]);
  }
  // A set hides repeated entries, but the sizes checked next add up to seven, the number of
  // folders made, so an entry listed twice would still show.
  EXPECT_EQ(listed, made);
  EXPECT_EQ(page_sizes, (std::vector<std::size_t>{3, 3, 1}));
  ASSERT_TRUE(cursor);
  EXPECT_GT(*cursor, 0u) << "six folders were logged";

  // In turn: a kind without its position, an unknown kind, a negative position, a leading zero and
  // an unknown parameter.
  for (std::string bad : {"?kind=folders", "?kind=tout&after=1", "?kind=files&after=-1",
                          "?kind=files&after=01", "?inconnu=1"}) {
    EXPECT_EQ(outcome(call(Method::Get, std::string(ep::kTree) + bad)),
              (Outcome{400, "BAD_REQUEST"}))
        << bad;
  }
}

TEST_F(Folders, AccountAndHandoff) {
  auto me = call(Method::Get, ep::kMe);
  ASSERT_TRUE(me);
  EXPECT_EQ((*me)["username"], "alice");
  EXPECT_EQ((*me)["usage"], (json::Value{{"used_bytes", 0}, {"file_count", 0}}));
  EXPECT_EQ((*me)["plan"]["name"], service().store().settings().plan_name);
  EXPECT_EQ((*me)["plan"]["max_bytes"], service().store().settings().max_bytes);

  // Fixes the time so that the expiry below can be compared exactly.
  service().clock().set(1'700'000'000);
  const std::string id = crypto::new_uuid_string();
  // 137 bytes are accepted here and 136 are refused below, which pins the shortest sealed bundle.
  const std::string sealed = crypto::b64_encode(Bytes(137, 7));
  EXPECT_TRUE(call(Method::Post, ep::kHandoff, {{"handoff_id", id}, {"sealed", sealed}}));
  // Two layers are tested before use: the store call itself, then whether it found a record.
  auto stored = service().store().handoff(id);
  ASSERT_TRUE(stored && *stored);
  // The body names no user, so the owner must have come from the bearer token.
  EXPECT_EQ((*stored)->user_id, alice_->user_id);
  EXPECT_EQ((*stored)->sealed, sealed);
  EXPECT_EQ((*stored)->expires_at, 1'700'000'000 + service().store().settings().handoff_ttl);

  struct Case {
    std::string name;
    json::Value body;
    Outcome expected;
  };
  // Repeating an id is a conflict even when the sealed text is identical.
  const Case cases[] = {
      {"same id again", {{"handoff_id", id}, {"sealed", sealed}}, {409, "HANDOFF_EXISTS"}},
      {"id not a UUID", {{"handoff_id", "abc"}, {"sealed", sealed}}, {400, "BAD_REQUEST"}},
      {"sealed bundle too short",
       {{"handoff_id", crypto::new_uuid_string()}, {"sealed", crypto::b64_encode(Bytes(136, 7))}},
       {400, "BAD_REQUEST"}},
      {"no sealed bundle", {{"handoff_id", crypto::new_uuid_string()}}, {400, "BAD_REQUEST"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(call(Method::Post, ep::kHandoff, c.body)), c.expected) << c.name;
  }
}

TEST_F(Folders, FaultsAndTheLogCoverTheStoreEndpoints) {
  // Two rules for the same path, added in the order the test expects them to apply: the first GET
  // gets the 503, the second the store's own answer with an extra header.
  service().faults().add({.method = "GET",
                          .path = "/v1/me",
                          .instance = 0,
                          .fault = {.status = 503, .code = "STORAGE_BUSY"}});
  service().faults().add(
      {.method = "GET", .path = "/v1/me", .fault = {.headers = {{"x-server-usage", "90"}}}});
  auto busy = call(Method::Get, ep::kMe);
  EXPECT_EQ(outcome(busy), (Outcome{503, "STORAGE_BUSY"}));
  // The second rule lets the store answer and only adds the load report.
  EXPECT_TRUE(call(Method::Get, ep::kMe));
  EXPECT_EQ(client().current(), 1u) << "the busy report moved the client on";
  auto logged = service().log().matching("GET", "/v1/me");
  // A request answered by a fault is logged like any other. The count of two also means that
  // ready() must not ask for this path on the same service.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].header("authorization"), "Bearer " + *client().current_token());
}

}  // namespace
}  // namespace velto::devservice
