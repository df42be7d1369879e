// The test library's rows: read as the endpoints answer them, written past their checks, and
// chunks replaced on disk as both chunk routes then serve them.
#include "devservice/testing/store_records.h"

#include <gtest/gtest.h>

#include "drive-core/api/endpoints.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/uuid.h"
#include "store_fixture.h"

namespace velto::devservice {
namespace {

using api::Method;
using testing::outcome;
using testing::Outcome;
namespace ep = api::endpoints;

// Looks at one store from two sides: `records_` works directly on `service().store()` under
// alice's user id, while `answer`, `chunk_by_index` and `chunk_by_reference` ask over HTTP through
// `client()`. A test writes or reads on one side and compares with the other.
class StoreRecordsTest : public testing::StoreTest {
 protected:
  // The order matters: the base starts the service and seeds alice, `ready()` signs her in and
  // unwraps the root key that names and item keys are wrapped under, and only then do the store
  // and `alice_->user_id` exist for `records_`.
  void SetUp() override {
    StoreTest::SetUp();
    ready();
    records_.emplace(service().store(), alice_->user_id);
  }
  // A failed call is reported here and yields a null value, so the test goes on; `record.error()`
  // is evaluated only when the expectation fails.
  json::Value answer(std::string_view path) {
    auto record = call(Method::Get, path);
    EXPECT_TRUE(record) << record.error().display();
    return record.value_or(json::Value());
  }
  std::string chunk_by_index(const std::string& id, std::uint32_t index) {
    auto bytes = api::request_bytes(client(), Method::Get, ep::kFileChunk,
                                    {{"X-File-Id", id}, {"X-Chunk-Index", std::to_string(index)}},
                                    api::Auth::Bearer);
    EXPECT_TRUE(bytes) << bytes.error().display();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }
  // Goes out without a token, unlike the route by index. `ref` must be a usable chunk reference,
  // since the optional path is dereferenced unchecked.
  std::string chunk_by_reference(const std::string& ref) {
    auto bytes = api::request_bytes(client(), Method::Get, *ep::chunk_by_reference(ref), {},
                                    api::Auth::None);
    EXPECT_TRUE(bytes) << bytes.error().display();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
  }

  testing::StoreRecords& records() { return *records_; }

  // Optional because the store exists only once `SetUp` has started the service. As a member of
  // the derived class it is destroyed before the base's `service_`.
  std::optional<testing::StoreRecords> records_;
};

TEST_F(StoreRecordsTest, RecordsReadAsTheEndpointsAnswerThem) {
  // The seeded root key is the one the bundle unwraps from the root's record.
  EXPECT_EQ(alice_->root_folder_key, folder_keys_.at(root()));

  const std::string folder = create_folder(root(), "Documents").value();
  // One byte more than a full chunk holds, so the content spills into a second chunk and the order
  // of chunks is tested too.
  const std::string file =
      upload_file(folder, "deux.bin", Bytes(crypto::chunk_plain_size + 1, 3)).value();
  for (const std::string& id : {root(), folder}) {
    EXPECT_EQ(records().folder(id).value(), answer(ep::folder(id))) << id;
  }
  EXPECT_EQ(records().file(file).value(), answer(ep::file(file)));
  const std::vector<std::string> chunks = records().chunks(file).value();
  // Stops the test on a wrong count, before the loop indexes `chunks`.
  ASSERT_EQ(chunks.size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) EXPECT_EQ(chunks[i], chunk_by_index(file, i)) << i;

  const std::string unknown = crypto::new_uuid_string();
  EXPECT_EQ(records().folder(unknown).error().message(), "Dossier " + unknown + " introuvable");
  EXPECT_EQ(records().file(unknown).error().message(), "Fichier " + unknown + " introuvable");
  // Another account's rows are not this account's.
  testing::StoreRecords others(service().store(), seed("bob").user_id);
  // Both ids exist in this same store, so the refusal comes from the account and not from an
  // unknown id.
  EXPECT_FALSE(others.folder(folder));
  EXPECT_FALSE(others.file(file));
}

TEST_F(StoreRecordsTest, RowsAreWrittenPastTheEndpointsChecks) {
  // Parents that loop, and keys that are not base64: stored and answered as given.
  const std::string a = crypto::new_uuid_string(), b = crypto::new_uuid_string();
  // `b` has no row yet when `a` names it as parent; the next write closes the loop a -> b -> a.
  ASSERT_TRUE(records().put_folder({.folder_id = a, .parent_id = b, .wrapped_key = "AAAA"}));
  ASSERT_TRUE(records().put_folder(
      {.folder_id = b, .parent_id = a, .wrapped_key = "clé", .created_at = 5}));
  EXPECT_EQ(
      answer(ep::folder(b)),
      (json::Value{{"folder_id", b}, {"parent_id", a}, {"wrapped_key", "clé"}, {"created_at", 5}}));

  // A file of ten stored bytes, which the account's usage counts, and whose index and chunk
  // references are the test's own.
  testing::StoredFile file{.file_id = crypto::new_uuid_string(),
                           .folder_id = root(),
                           .wrapped_fek = "AAAA",
                           .name_enc = "",
                           .name_hmac = "",
                           .size = 10,
                           .chunk_count = 2,
                           .created_at = 3,
                           .index = {{"chunks", 2}},
                           .chunk_refs = {"r0", "r1"}};
  ASSERT_TRUE(records().put_file(file));
  // This is alice's only file here, so the row's size of 10 is her whole usage.
  EXPECT_EQ(answer(ep::kMe)["usage"], (json::Value{{"used_bytes", 10}, {"file_count", 1}}));
  json::Value record = answer(ep::file(file.file_id));
  EXPECT_EQ(record["index"], file.index);
  // Each stored reference is answered as a list of its own: {"r0", "r1"} becomes [["r0"],["r1"]].
  EXPECT_EQ(record["chunk_refs"], json::parse_value(R"([["r0"],["r1"]])").value());
  EXPECT_EQ(record["author_username"], "alice");

  // Read back, changed and written again: the row and its references are replaced.
  testing::StoredFile row = records().file_row(file.file_id).value();
  EXPECT_EQ(row.index, file.index);
  EXPECT_EQ(row.chunk_refs, file.chunk_refs);
  EXPECT_EQ(row.size, 10u);
  // One reference where there were two: a leftover "r1" would show in the answer below.
  row.chunk_refs = {"r9"};
  row.index = json::Value::array();
  ASSERT_TRUE(records().put_file(row));
  record = answer(ep::file(file.file_id));
  EXPECT_EQ(record["index"], json::Value::array());
  EXPECT_EQ(record["chunk_refs"], json::parse_value(R"([["r9"]])").value());
  // Still 1, because writing the same `file_id` again replaces the row instead of adding one.
  EXPECT_EQ(answer(ep::kMe)["usage"]["file_count"], 1);

  // Open upload sessions, until aborted.
  EXPECT_EQ(records().open_uploads().value(), 0u);
  // Only the session is opened; with no commit it stays open until the DELETE.
  auto upload = begin_upload(root(), Bytes(10, 1));
  ASSERT_TRUE(upload);
  EXPECT_EQ(records().open_uploads().value(), 1u);
  ASSERT_TRUE(call(Method::Delete, ep::upload(upload->upload_id)));
  EXPECT_EQ(records().open_uploads().value(), 0u);
}

TEST_F(StoreRecordsTest, AReplacedChunkIsWhatBothChunkRoutesServe) {
  const std::string file = upload_file(root(), "a.bin", Bytes(100, 1)).value();
  // Taken before the replacement, to show that the same reference then serves the new bytes.
  const std::string ref = records().file(file).value()["chunk_refs"][0][0];
  std::string altered = records().chunks(file).value().at(0);
  // Flipping one bit keeps the length and guarantees that the content differs from what was
  // uploaded.
  altered[60] ^= 1;
  ASSERT_TRUE(records().replace_chunk(file, 0, altered));
  EXPECT_EQ(chunk_by_index(file, 0), altered);
  EXPECT_EQ(chunk_by_reference(ref), altered);
  EXPECT_EQ(records().chunks(file).value(), std::vector<std::string>{altered});

  // The file's 100 bytes fit in chunk 0, so index 1 is the first one past the end.
  auto missing = records().replace_chunk(file, 1, altered);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Morceau 1 du fichier " + file + " introuvable");
  // The refused replacement must not have created the chunk: the route still answers 404.
  EXPECT_EQ(
      outcome(api::request_bytes(client(), Method::Get, ep::kFileChunk,
                                 {{"X-File-Id", file}, {"X-Chunk-Index", "1"}}, api::Auth::Bearer)),
      (Outcome{404, "CHUNK_NOT_FOUND"}));
}

}  // namespace
}  // namespace velto::devservice
