// Upload sessions, chunks, commits, file records and chunk downloads, over HTTP with sealed
// chunks and signed indexes made by the project's crypto.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <tuple>

#include "drive-core/api/endpoints.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "store_fixture.h"

namespace velto::devservice {
namespace {

using api::Method;
using testing::outcome;
using testing::Outcome;
namespace ep = api::endpoints;

// The sealed size of a chunk whose plaintext is full, which is the size of every chunk of a file
// but the last.
constexpr std::uint64_t kFullChunk = crypto::chunk_container_size(crypto::chunk_plain_size);

// Byte i is (31 * i + 7) mod 256, so 7, 38, 69 and so on. The same size gives the same bytes each
// time, and neighbouring bytes differ, so a shifted or truncated download does not compare equal.
Bytes content_of(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

// The helpers here record a failure and return a fallback where a request has to succeed. Tests
// that expect a refusal use the fixture's own calls, which hand back the error.
class Files : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ready();
  }
  // For uploads that must succeed; a failure gives an empty id. With `replaces`, the new file
  // takes the place of the one named.
  std::string upload(const std::string& folder, std::string_view name, ByteView content,
                     std::optional<std::string> replaces = std::nullopt) {
    auto id = upload_file(folder, name, content, std::move(replaces));
    EXPECT_TRUE(id) << id.error().display();
    return id.value_or("");
  }
  json::Value file_record(const std::string& id) {
    auto record = call(Method::Get, ep::file(id));
    EXPECT_TRUE(record) << record.error().display();
    return record.value_or(json::Value());
  }
  // The plaintext of a stored file, its chunks fetched by reference without any token.
  Bytes download_by_reference(const json::Value& record) {
    // This client never signs in, so the chunks it gets are served on the strength of their
    // reference alone.
    auto anonymous = api::build_http_client(service().instance_urls());
    const std::string id = record["file_id"];
    const std::string folder = record["folder_id"];
    // The folder's key opens the file's key, and that opens each chunk. The file id goes into both
    // steps and the chunk's number into the second, so both must be those the file was sealed
    // with.
    auto file_key =
        crypto::unwrap_key(folder_keys_.at(folder), id,
                           crypto::b64_decode(record["wrapped_fek"].get<std::string>()).value());
    EXPECT_TRUE(file_key);
    Bytes plain;
    for (std::uint32_t i = 0; i < record["chunk_refs"].size(); ++i) {
      // An entry of chunk_refs is itself an array, whose first element is a reference to the
      // chunk.
      auto path = ep::chunk_by_reference(record["chunk_refs"][i][0].get<std::string>());
      EXPECT_TRUE(path);
      auto sealed = api::request_bytes(*anonymous, Method::Get, *path, {}, api::Auth::None);
      EXPECT_TRUE(sealed) << sealed.error().display();
      auto opened = crypto::decrypt_chunk(*file_key, id, i, *sealed);
      EXPECT_TRUE(opened) << opened.error().chain_text();
      plain.insert(plain.end(), opened->begin(), opened->end());
    }
    return plain;
  }
  // The index is text, so that a test can send forms that no number would produce, such as "01".
  std::expected<Bytes, api::ApiError> chunk_by_index(const std::string& id, std::string index) {
    return api::request_bytes(client(), Method::Get, ep::kFileChunk,
                              {{"X-File-Id", id}, {"X-Chunk-Index", std::move(index)}},
                              api::Auth::Bearer);
  }
  // Counts what lies in the store's chunk folder, including chunks of uploads that are still open
  // or were refused at commit.
  std::size_t chunk_files_on_disk() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(service().store().data_dir() / "chunks")) {
      ++n;
    }
    return n;
  }
  crypto::SigningKey alice_key() { return crypto::signing_key_from_seed(alice_->bundle.sign_seed); }
};

TEST_F(Files, SmallFilesGoUpAndComeBackOnBothChunkRoutes) {
  for (bool tokens : {true, false}) {
    // Starts the service anew for each round, with and without upload tokens. Each round begins
    // with an empty account, which is why three files are expected both times.
    start({.upload_tokens = tokens});
    ready();
    std::uint64_t stored = 0;
    // An empty file still has one chunk, which holds nothing but the container's overhead.
    const std::size_t sizes[] = {0, 1, 4096};
    for (std::size_t size : sizes) {
      const Bytes content = content_of(size);
      const std::string id = upload(root(), fmt::format("f{}", size), content);
      const json::Value record = file_record(id);
      EXPECT_EQ(record["folder_id"], root());
      // Sizes are those of the sealed data: with 45 bytes of overhead per chunk, the three files
      // count 45, 46 and 4141 bytes.
      EXPECT_EQ(record["size"], size + crypto::kChunkOverhead);
      EXPECT_EQ(record["chunk_count"], 1);
      EXPECT_EQ(record["author_username"], "alice");
      auto index = crypto::deserialize_file_index(record["index"]);
      ASSERT_TRUE(index) << index.error().chain_text();
      // The index must come back exactly as signed; a field changed or dropped on the way through
      // the store would break the signature.
      EXPECT_TRUE(crypto::verify_index_signature(*index, alice_key().public_key));
      EXPECT_EQ(index->file_id, id);
      ASSERT_EQ(record["chunk_refs"].size(), 1u);
      EXPECT_TRUE(ep::is_chunk_reference(record["chunk_refs"][0][0].get<std::string>()));

      EXPECT_EQ(download_by_reference(record), content) << size;
      auto by_index = chunk_by_index(id, "0");
      ASSERT_TRUE(by_index) << by_index.error().display();
      EXPECT_EQ(by_index->size(), size + crypto::kChunkOverhead);
      stored += size + crypto::kChunkOverhead;
    }
    auto me = call(Method::Get, ep::kMe);
    ASSERT_TRUE(me);
    // Usage is the sum of the sealed sizes, 45 + 46 + 4141 = 4232 bytes in three files.
    EXPECT_EQ((*me)["usage"], (json::Value{{"used_bytes", stored}, {"file_count", 3}}));
    // With tokens the chunks go to one fixed path, without them to a path that names the upload
    // and the chunk's number. All three must have taken the route that this round is about.
    const auto puts = service().log().matching(
        "PUT", tokens ? "/v1/uploads/chunk" : "/v1/uploads/{u}/chunks/{i}");
    EXPECT_EQ(puts.size(), 3u) << "tokens " << tokens;
  }
}

TEST_F(Files, ATwoChunkFileHasAFullFirstChunk) {
  // One byte more than a full chunk, so the second chunk holds a single byte and 46 bytes once
  // sealed.
  const Bytes content = content_of(crypto::chunk_plain_size + 1);
  auto file = begin_upload(root(), content);
  ASSERT_TRUE(file) << file.error().display();
  ASSERT_EQ(file->chunks.size(), 2u);
  // Sends the 46-byte last chunk in place of the first. It is a proper container, so only its
  // length for that position can be the reason for the refusal.
  EXPECT_EQ(outcome(put_chunk(*file, 0, file->chunks[1])), (Outcome{400, "INVALID_CHUNK"}))
      << "only the last chunk may be short";
  ASSERT_TRUE(put_chunk(*file, 0, file->chunks[0]));
  ASSERT_TRUE(put_chunk(*file, 1, file->chunks[1]));

  // The index must list the chunks in order.
  SealedFile swapped = *file;
  // The entries keep their numbers, so the list now reads 1, 0. The index is signed again
  // afterwards, or the commit would fail on the signature before the order is looked at.
  std::swap(swapped.index.chunks[0], swapped.index.chunks[1]);
  swapped.index = crypto::sign_index(swapped.index, alice_key());
  EXPECT_EQ(outcome(commit(*file, commit_body(swapped, "deux"))), (Outcome{400, "INDEX_MISMATCH"}));

  // The refused commit has left the session and its chunks in place, so the right index still goes
  // through.
  ASSERT_TRUE(commit(*file, commit_body(*file, "deux")));
  const json::Value record = file_record(file->file_id);
  // The overhead is paid once per chunk, hence twice here.
  EXPECT_EQ(record["size"], content.size() + 2 * crypto::kChunkOverhead);
  EXPECT_EQ(record["chunk_refs"].size(), 2u);
  EXPECT_EQ(download_by_reference(record), content);
}

TEST_F(Files, UploadSessionsMustAddUp) {
  // Ten full chunks of room, so that a well-formed upload of eleven is refused for the plan alone.
  start({.max_bytes = 10 * kFullChunk});
  ready();
  struct Case {
    std::string name;
    // Held as JSON rather than as text, because one case sends a number.
    json::Value folder;
    std::uint64_t count, total;
    Outcome expected;
  };
  // For n chunks the total must lie between n - 1 full chunks plus 45 bytes, the size of an empty
  // container, and n full chunks. One chunk allows 45 up to kFullChunk; two need at least
  // kFullChunk + 45. The case of 5001 chunks is over the plan as well but gives INVALID_UPLOAD, so
  // the shape is checked before the quota.
  const Case cases[] = {
      {"no chunk", root(), 0, 45, {400, "INVALID_UPLOAD"}},
      {"beyond 5000 chunks", root(), 5001, 5001 * kFullChunk, {400, "INVALID_UPLOAD"}},
      {"total below one container", root(), 1, 44, {400, "INVALID_UPLOAD"}},
      {"total above full chunks", root(), 1, kFullChunk + 1, {400, "INVALID_UPLOAD"}},
      {"last chunk shorter than a container", root(), 2, kFullChunk + 44, {400, "INVALID_UPLOAD"}},
      {"unknown folder", crypto::new_uuid_string(), 1, 45, {404, "FOLDER_NOT_FOUND"}},
      {"folder as a number", 7, 1, 45, {400, "BAD_REQUEST"}},
      {"over the plan", root(), 11, 11 * kFullChunk, {403, "QUOTA_EXCEEDED"}},
      {"exactly one empty chunk", root(), 1, 45, {201, ""}},
      {"two chunks, the last of one container", root(), 2, kFullChunk + 45, {201, ""}},
  };
  for (const Case& c : cases) {
    auto answer =
        call(Method::Post, ep::kUploads,
             {{"folder_id", c.folder}, {"chunk_count", c.count}, {"total_size", c.total}});
    Outcome got = outcome(answer);
    // A success brings no status of its own to compare here, so 201 in the table just marks a
    // session that was accepted.
    if (answer) got.status = 201;
    EXPECT_EQ(got, c.expected) << c.name;
    if (answer) {
      EXPECT_TRUE(crypto::parse_uuid((*answer)["upload_id"].get<std::string>()));
      EXPECT_TRUE(crypto::parse_uuid((*answer)["file_id"].get<std::string>()));
      EXPECT_EQ((*answer)["upload_token"].get<std::string>().size(), 43u);
    }
  }
}

TEST_F(Files, ChunksMustFitTheirSession) {
  auto file = begin_upload(root(), content_of(100));
  ASSERT_TRUE(file);
  // The length stays right, so only the damaged first byte can be the reason for the refusal.
  Bytes headless = file->chunks[0];
  headless[0] = 'X';
  SealedFile stranger = *file;
  // As long as the tokens the service hands out, so it is refused as unknown and not for its form.
  stranger.upload_token = std::string(43, 'A');
  SealedFile by_path = *file;
  // Without a token the chunk goes to the route that names the upload by its id.
  by_path.upload_token.reset();
  SealedFile unknown = by_path;
  unknown.upload_id = crypto::new_uuid_string();
  // The pointers refer to the sessions declared above, which must outlive the table.
  struct Case {
    std::string name;
    const SealedFile* file;
    std::uint32_t index;
    Bytes body;
    Outcome expected;
  };
  // The refusals come first and must leave the session usable, since the last two cases store the
  // chunk in that same session.
  const Case cases[] = {
      {"one byte short",
       &*file,
       0,
       Bytes(file->chunks[0].begin(), file->chunks[0].end() - 1),
       {400, "INVALID_CHUNK"}},
      {"one byte more",
       &*file,
       0,
       [&] {
         Bytes b = file->chunks[0];
         b.push_back(0);
         return b;
       }(),
       {400, "INVALID_CHUNK"}},
      {"no container header", &*file, 0, headless, {400, "INVALID_CHUNK"}},
      {"index beyond the count", &*file, 1, file->chunks[0], {400, "INVALID_CHUNK"}},
      {"unknown upload token", &stranger, 0, file->chunks[0], {404, "UPLOAD_NOT_FOUND"}},
      {"unknown upload id", &unknown, 0, file->chunks[0], {404, "UPLOAD_NOT_FOUND"}},
      {"by token", &*file, 0, file->chunks[0], {200, ""}},
      {"again, by path: replaces it", &by_path, 0, file->chunks[0], {200, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(put_chunk(*c.file, c.index, c.body)), c.expected) << c.name;
  }
  EXPECT_EQ(chunk_files_on_disk(), 1u) << "a chunk sent again replaces the first copy";
  // Another account's session is not found.
  const SeededAccount bob = seed("bob");
  // Signs the same client in as bob, so the request below carries his token. The session is still
  // open, but it is alice's, and the answer is the one given for an id that does not exist.
  ASSERT_TRUE(sign_in(*client_, "bob", crypto::signing_key_from_seed(bob.bundle.sign_seed)));
  EXPECT_EQ(outcome(put_chunk(by_path, 0, file->chunks[0])), (Outcome{404, "UPLOAD_NOT_FOUND"}));
}

TEST_F(Files, TheCommitChecksChunksIndexSignatureAndName) {
  // Needed by the last case of the table, where the file takes the name of a folder beside it.
  ASSERT_TRUE(create_folder(root(), "Documents"));
  auto file = begin_upload(root(), content_of(100));
  ASSERT_TRUE(file);
  // Tried before any chunk is sent; the same body is accepted at the end, so the missing chunk is
  // the only reason for this refusal.
  EXPECT_EQ(outcome(commit(*file, commit_body(*file, "rapport"))),
            (Outcome{409, "UPLOAD_INCOMPLETE"}));
  ASSERT_TRUE(put_chunk(*file, 0, file->chunks[0]));

  // A valid key pair, but not the one that belongs to alice's account.
  const crypto::SigningKey mallory = crypto::signing_key_from_seed(crypto::random_key());
  // Changes the index, then signs it again with alice's key unless told otherwise.
  auto with_index = [&](std::function<void(crypto::FileIndex&)> change, bool resign = true) {
    // Works on a copy, so each case starts from the correct index and carries one change only.
    crypto::FileIndex index = file->index;
    change(index);
    // Signing again makes the changed field the only thing wrong. Without it such cases would stop
    // at INDEX_SIGNATURE_INVALID and say nothing about the comparison with the session.
    if (resign) index = crypto::sign_index(index, alice_key());
    SealedFile changed = *file;
    changed.index = index;
    return commit_body(changed, "rapport");
  };
  auto with_body = [&](std::function<void(json::Value&)> change) {
    json::Value body = commit_body(*file, "rapport");
    change(body);
    return body;
  };
  struct Case {
    std::string name;
    json::Value body;
    Outcome expected;
  };
  // Each body has one thing wrong, so the code tells which check refused it. Every case runs
  // against the same open session, so the refusals must not consume it.
  const Case cases[] = {
      {"signed by another key",
       with_index(
           [&](crypto::FileIndex& i) {
             // The index names the key that really signed it, so the signature holds in itself. It
             // is refused because that key is not alice's.
             i.author_pk = crypto::b64_encode(mallory.public_key);
             i = crypto::sign_index(i, mallory);
           },
           false),
       {400, "INDEX_SIGNATURE_INVALID"}},
      {"alice's key named, another key's signature",
       with_index([&](crypto::FileIndex& i) { i = crypto::sign_index(i, mallory); }, false),
       {400, "INDEX_SIGNATURE_INVALID"}},
      {"altered after signing",
       with_index([](crypto::FileIndex& i) { i.meta_enc = crypto::b64_encode(Bytes(60, 1)); },
                  false),
       {400, "INDEX_SIGNATURE_INVALID"}},
      {"another file id",
       with_index([](crypto::FileIndex& i) { i.file_id = crypto::new_uuid_string(); }),
       {400, "INDEX_MISMATCH"}},
      {"another upload id",
       with_index([](crypto::FileIndex& i) { i.upload_id = crypto::new_uuid_string(); }),
       {400, "INDEX_MISMATCH"}},
      {"chunk size",
       with_index([](crypto::FileIndex& i) { i.chunks[0].size += 1; }),
       {400, "INDEX_MISMATCH"}},
      {"total size",
       with_index([](crypto::FileIndex& i) { i.total_size += 1; }),
       {400, "INDEX_MISMATCH"}},
      {"a second entry",
       with_index([](crypto::FileIndex& i) {
         // The added entry is well formed and the count agrees with the list, so only the session,
         // opened for one chunk, contradicts it.
         i.chunks.push_back({1, 45});
         i.chunk_count = 2;
       }),
       {400, "INDEX_MISMATCH"}},
      {"entry numbered 1",
       with_index([](crypto::FileIndex& i) { i.chunks[0].i = 1; }),
       {400, "INDEX_MISMATCH"}},
      {"version 2", with_index([](crypto::FileIndex& i) { i.v = 2; }), {400, "INDEX_MISMATCH"}},
      {"no index", with_body([](json::Value& b) { b.erase("index"); }), {400, "INVALID_INDEX"}},
      {"index as text",
       with_body([](json::Value& b) { b["index"] = "{}"; }),
       {400, "INVALID_INDEX"}},
      {"short wrapped key",
       with_body([](json::Value& b) { b["wrapped_fek"] = crypto::b64_encode(Bytes(40, 0)); }),
       {400, "BAD_REQUEST"}},
      {"replaces a file that never was",
       with_body([](json::Value& b) { b["replaces"] = crypto::new_uuid_string(); }),
       {404, "FILE_NOT_FOUND"}},
      {"replaces as null",
       with_body([](json::Value& b) { b["replaces"] = nullptr; }),
       {400, "BAD_REQUEST"}},
      {"name of a folder there", commit_body(*file, "documents"), {409, "NAME_EXISTS"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(commit(*file, c.body)), c.expected) << c.name;
  }
  // None of the refusals used the upload up.
  auto committed = commit(*file, commit_body(*file, "rapport"));
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ((*committed)["file_id"], file->file_id);
  // A commit that succeeds closes the session: the same body sent again finds no upload and
  // creates no second file.
  EXPECT_EQ(outcome(commit(*file, commit_body(*file, "rapport"))),
            (Outcome{404, "UPLOAD_NOT_FOUND"}));
  // Names clash whatever their case, here against the file just committed as "rapport".
  EXPECT_EQ(outcome(upload_file(root(), "RAPPORT", content_of(3))), (Outcome{409, "NAME_EXISTS"}));
}

TEST_F(Files, ANewVersionReplacesTheCurrentOneOnly) {
  const std::string v1 = upload(root(), "notes.txt", content_of(10));
  // The name is already taken in the folder, by v1. That is allowed only because the upload names
  // v1 as the file it replaces.
  const std::string v2 = upload(root(), "notes.txt", content_of(20), v1);
  EXPECT_EQ(outcome(call(Method::Get, ep::file(v1))), (Outcome{404, "FILE_NOT_FOUND"}));
  EXPECT_EQ(file_record(v2)["size"], 20 + crypto::kChunkOverhead);
  // A replaced file is remembered: naming it again gives FILE_CHANGED, whereas an id that never
  // existed gives FILE_NOT_FOUND, as the commit test shows.
  EXPECT_EQ(outcome(upload_file(root(), "notes.txt", content_of(30), v1)),
            (Outcome{409, "FILE_CHANGED"}))
      << "v1 has a newer version";
  EXPECT_TRUE(upload_file(root(), "notes.txt", content_of(30), v2));

  // A file moved away since the upload began has changed as well.
  const std::string elsewhere = *create_folder(root(), "ailleurs");
  const std::string moving = upload(root(), "mobile", content_of(5));
  ASSERT_TRUE(
      call(Method::Post, ep::file_move(moving), file_move_body(moving, elsewhere, "mobile")));
  // The file still exists under the same id and name, but in another folder than the one the
  // upload is for.
  EXPECT_EQ(outcome(upload_file(root(), "mobile", content_of(6), moving)),
            (Outcome{409, "FILE_CHANGED"}));
  // The last version, "mobile" and the two refused uploads (never aborted here) are left: the
  // replaced versions' chunks are gone.
  EXPECT_EQ(chunk_files_on_disk(), 4u);
}

TEST_F(Files, RenameMoveAndDeleteOfFiles) {
  const std::string docs = *create_folder(root(), "Documents");
  const std::string id = upload(root(), "a.txt", content_of(10));
  ASSERT_TRUE(upload_file(root(), "b.txt", content_of(10)));
  // Returns the answer unchecked, since two of the three renames must be refused.
  auto rename = [&](std::string_view name) {
    return call(Method::Patch, ep::file(id), name_fields(root(), id, name));
  };
  EXPECT_EQ(outcome(rename("B.TXT")), (Outcome{409, "NAME_EXISTS"}));
  EXPECT_EQ(outcome(rename("documents")), (Outcome{409, "NAME_EXISTS"})) << "a folder's name";
  // The two refusals above left the file as it was, so its new name is the one the moves below
  // send.
  ASSERT_TRUE(rename("c.txt"));

  auto move = [&](const std::string& to) {
    // The move's body is sealed for the target folder and needs a key for it. A folder created by
    // the test keeps its own key, while an id the service does not know gets a random one, so that
    // the request can be built at all.
    folder_keys_.try_emplace(to, crypto::random_key());
    return call(Method::Post, ep::file_move(id), file_move_body(id, to, "c.txt"));
  };
  EXPECT_EQ(outcome(move(crypto::new_uuid_string())), (Outcome{404, "FOLDER_NOT_FOUND"}));
  auto moved = move(docs);
  ASSERT_TRUE(moved);
  EXPECT_EQ((*moved)["folder_id"], docs);
  // Read again, to see that the move was stored and not merely echoed in the answer.
  EXPECT_EQ(file_record(id)["folder_id"], docs);

  // Taken before the deletion, because afterwards no record is left to read the reference from.
  const std::string ref = file_record(id)["chunk_refs"][0][0];
  ASSERT_TRUE(call(Method::Delete, ep::file(id)));
  EXPECT_EQ(outcome(call(Method::Get, ep::file(id))), (Outcome{404, "FILE_NOT_FOUND"}));
  EXPECT_EQ(outcome(call(Method::Delete, ep::file(id))), (Outcome{404, "FILE_NOT_FOUND"}));
  // The reference was valid a moment ago; once the file is deleted it must stop working, even
  // though this route asks for no token.
  EXPECT_EQ(outcome(api::request_bytes(client(), Method::Get, *ep::chunk_by_reference(ref), {},
                                       api::Auth::None)),
            (Outcome{404, "CHUNK_NOT_FOUND"}));
  EXPECT_EQ(outcome(chunk_by_index(id, "0")), (Outcome{404, "FILE_NOT_FOUND"}));
  EXPECT_EQ(chunk_files_on_disk(), 1u) << "b.txt's chunk only";
}

TEST_F(Files, ChunkReferencesNeedNoTokenAndNameOnlyStoredChunks) {
  const std::string id = upload(root(), "a", content_of(10));
  const std::string ref = file_record(id)["chunk_refs"][0][0];
  // Empties the log, so that the anonymous download below is its first entry.
  service().log().clear();
  auto anonymous = api::build_http_client(service().instance_urls());
  EXPECT_TRUE(api::request_bytes(*anonymous, Method::Get, *ep::chunk_by_reference(ref), {},
                                 api::Auth::None));
  // Makes sure the request truly went without a token; a client that sent one anyway would prove
  // nothing about the route.
  EXPECT_FALSE(service().log().entries().at(0).header("authorization"));

  // A well-formed reference that names nothing, one character too many, a dot, an encoded slash,
  // encoded dots, and a segment too many. All get the same 404, so a path can reach neither
  // service.db nor anything else beside the chunk folder.
  const std::string paths[] = {"/v1/files/c/" + std::string(43, 'A'),
                               "/v1/files/c/" + ref + "x",
                               "/v1/files/c/a.b",
                               "/v1/files/c/..%2Fservice.db",
                               "/v1/files/c/%2E%2E/service.db",
                               "/v1/files/c/" + ref + "/x"};
  for (const std::string& path : paths) {
    EXPECT_EQ(outcome(api::request_bytes(*anonymous, Method::Get, path, {}, api::Auth::None)),
              (Outcome{404, "CHUNK_NOT_FOUND"}))
        << path;
  }
  // The fallback route wants the token, a file of the account and an index it has.
  for (auto [file, index, expected] :
       {std::tuple{id, std::string("1"), Outcome{404, "CHUNK_NOT_FOUND"}},
        std::tuple{id, std::string("01"), Outcome{400, "BAD_REQUEST"}},
        std::tuple{crypto::new_uuid_string(), std::string("0"), Outcome{404, "FILE_NOT_FOUND"}}}) {
    // The file has one chunk, so index 1 is well formed but absent and gives 404, while "01" is
    // not a number in the accepted form and gives 400.
    EXPECT_EQ(outcome(chunk_by_index(file, index)), expected) << index;
  }
  // Asks for a token to be sent, but this client never signed in and has none, so the fallback
  // route must refuse where the route by reference would answer.
  EXPECT_EQ(
      outcome(api::request_bytes(*anonymous, Method::Get, ep::kFileChunk,
                                 {{"X-File-Id", id}, {"X-Chunk-Index", "0"}}, api::Auth::Bearer)),
      (Outcome{401, "AUTH_REQUIRED"}));
}

TEST_F(Files, AbortsAndFolderDeletionsLeaveNoChunkBehind) {
  auto aborted = begin_upload(root(), content_of(10));
  ASSERT_TRUE(aborted);
  ASSERT_TRUE(put_chunk(*aborted, 0, aborted->chunks[0]));
  // The abort must remove the chunk already sent, not only the session: the count below is zero.
  ASSERT_TRUE(call(Method::Delete, ep::upload(aborted->upload_id)));
  EXPECT_EQ(outcome(call(Method::Delete, ep::upload(aborted->upload_id))),
            (Outcome{404, "UPLOAD_NOT_FOUND"}));
  EXPECT_EQ(outcome(commit(*aborted, commit_body(*aborted, "x"))),
            (Outcome{404, "UPLOAD_NOT_FOUND"}));
  EXPECT_EQ(chunk_files_on_disk(), 0u);

  const std::string a = *create_folder(root(), "a");
  const std::string b = *create_folder(a, "b");
  const std::string in_b = upload(b, "f", content_of(10));
  // An upload left open in folder a. Deleting a must end it as well, or its chunk would stay on
  // disk with no folder to commit it to.
  auto pending = begin_upload(a, content_of(10));
  ASSERT_TRUE(pending);
  ASSERT_TRUE(put_chunk(*pending, 0, pending->chunks[0]));
  const std::string kept = upload(root(), "gardé", content_of(10));
  // One chunk each for the file in b, the open upload and the file in the root.
  EXPECT_EQ(chunk_files_on_disk(), 3u);
  // Reaches down the whole subtree: b lies inside a, and its file goes too.
  ASSERT_TRUE(call(Method::Delete, ep::folder(a)));
  EXPECT_EQ(outcome(call(Method::Get, ep::file(in_b))), (Outcome{404, "FILE_NOT_FOUND"}));
  EXPECT_EQ(outcome(put_chunk(*pending, 0, pending->chunks[0])),
            (Outcome{404, "UPLOAD_NOT_FOUND"}));
  // Only the chunk of the file in the root is left.
  EXPECT_EQ(chunk_files_on_disk(), 1u);
  EXPECT_TRUE(call(Method::Get, ep::file(kept)));
}

TEST_F(Files, TheTreeListsFilesAfterTheFolders) {
  // Two entries a page, so that the listing has to cross from folders to files and go on over
  // several pages.
  start({.tree_page_size = 2});
  ready();
  const std::string docs = *create_folder(root(), "Documents");
  std::set<std::string> files;
  // The first file goes into the root and the other two into Documents, so the listing must cover
  // subfolders too.
  for (int i = 0; i < 3; ++i)
    files.insert(upload(i ? docs : root(), fmt::format("f{}", i), content_of(i)));
  std::set<std::string> folders_seen, files_seen;
  std::string path(ep::kTree);
  int pages = 0;
  // The bound ends a listing that never stops giving a next page. The loop leaves by the break on
  // the last page, so `pages` then equals the number of pages read.
  while (pages++ < 10) {
    auto page = call(Method::Get, path);
    ASSERT_TRUE(page) << page.error().display();
    for (const auto& f : (*page)["folders"]) folders_seen.insert(f["folder_id"].get<std::string>());
    for (const auto& f : (*page)["files"]) {
      auto record = api::FileJson::from_value(f);
      ASSERT_TRUE(record) << record.error().chain_text();
      files_seen.insert(record->file_id);
    }
    if (!(*page)["next"].is_object()) break;
    // The `next` object is handed back as received; the test does not look inside it.
    path = ep::tree_page((*page)["next"]);
  }
  // Two folders and three files make five entries, so at two a page there are three pages.
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(folders_seen, (std::set<std::string>{root(), docs}));
  EXPECT_EQ(files_seen, files);
}

}  // namespace
}  // namespace velto::devservice
