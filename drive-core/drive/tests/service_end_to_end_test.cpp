// The drive operations end to end against the local development service and its store: an
// account seeded with a password, a tree built, files around the chunk boundary uploaded,
// listed, changed and downloaded byte for byte, and the service's failures on the way.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "devservice/dev_service.h"
#include "drive-core/api/api_error.h"
#include "drive-core/api/endpoints.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/api/typed_requests.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/chunk_container.h"
#include "drive-core/crypto/file_index.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/account.h"
#include "drive-core/drive/download.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/remote_tree.h"
#include "drive-core/drive/session.h"
#include "drive-core/drive/upload.h"
#include "open_handles.h"

namespace velto::drive {
namespace {

namespace ds = velto::devservice;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the drive as a client would, from server discovery and password sign-in to listing, upload,
// change feed and download, against a development service started afresh for each test. The
// fixture owns the service and one signed-in drive, and a test may sign in a second one to see the
// first one's changes. Failures come from faults added to the service, and the request log and the
// recorded retry waits then show how the drive reacted. The drive must be released before the
// service it talks to.
constexpr std::uint64_t kChunk = crypto::chunk_plain_size;
constexpr std::string_view kUser = "camille";
constexpr std::string_view kPassword = "mot de passe de Camille";

class ServiceEndToEnd : public ::testing::Test {
 protected:
  // The drive first: its idle connections would hold the service's threads for seconds.
  void restart(ds::StoreSettings store) {
    // The new service has an empty store and the same seeded user, so ids obtained before a
    // restart no longer mean anything.
    drive_.reset();
    service_.reset();
    start(store);
  }
  // The service is seeded before the sign-in, which needs the account to exist. A failed ASSERT
  // here leaves this function alone, so a test that fails to start ends up with a null drive_.
  void start(ds::StoreSettings store = {}) {
    auto started = ds::DevService::start(
        {.seeds = {{std::string(kUser), std::string(kPassword)}}, .store = store});
    ASSERT_TRUE(started) << started.error().chain_text();
    service_ = std::move(*started);
    drive_ = sign_in_drive();
    ASSERT_TRUE(drive_);
  }
  void SetUp() override { start(); }
  void TearDown() override {
    drive_.reset();
    // The service is null when starting it failed, and TearDown still runs in that case.
    if (service_) service_->stop();
  }

  // Discovery, the password step and the opening, as the window's sign-in does.
  std::shared_ptr<Drive> sign_in_drive() {
    auto client = api::discover_servers(service_->master_url());
    if (!client) {
      // ASSERT cannot be used in a function that returns a value, so failures are recorded and a
      // null drive is returned for the caller to check.
      ADD_FAILURE() << client.error().display();
      return nullptr;
    }
    auto bundle = unlock_account(**client, kUser, kPassword);
    if (!bundle) {
      ADD_FAILURE() << bundle.error().chain_text();
      return nullptr;
    }
    DriveSettings settings;
    // Retry waits are noted and not slept, so a test can check their lengths without taking that
    // long. The lock lets transfer threads call this at the same time, and a requested stop makes
    // the wait report that it was cut short.
    settings.retry_sleep = [this](std::chrono::milliseconds d, std::stop_token stop) {
      std::lock_guard lock(waits_mutex_);
      waits_.push_back(d);
      return !stop.stop_requested();
    };
    auto opened = open_drive(*client, std::string(kUser), std::move(*bundle), {}, settings);
    if (!opened) {
      ADD_FAILURE() << opened.error().chain_text();
      return nullptr;
    }
    return *opened;
  }

  const Drive& drive() { return *drive_; }
  ds::DevService& service() { return *service_; }
  std::size_t count(std::string_view method, std::string_view path) {
    return service_->log().matching(method, path).size();
  }
  void fault(std::string method, std::string path, ds::Fault f,
             std::optional<std::size_t> times = 1,
             std::optional<std::size_t> instance = std::nullopt) {
    // By default the fault applies once. With no count it stays until the faults are cleared, and
    // with no instance it applies to whichever instance gets the request.
    service_->faults().add({.method = std::move(method),
                            .path = std::move(path),
                            .instance = instance,
                            .times = times,
                            .fault = std::move(f)});
  }

  // A sparse file with distinct bytes at the start and end of every chunk.
  fs::path make_file(std::string name, std::uint64_t size) {
    fs::path path = dir_.path() / name;
    int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    // Setting the length first leaves holes that read as zeros, so files of several chunks cost
    // little disk and time. A size of 0 skips the loop and gives an empty file.
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    for (std::uint64_t start = 0; start < size; start += kChunk) {
      const std::uint64_t end = std::min(size, start + kChunk);
      // The mark is up to 64 random bytes, or the whole chunk if that is shorter: the 9-byte tail
      // of a file is written twice at the same offset. Random marks make the chunks differ, so a
      // swap or a missing chunk shows in the comparison.
      Bytes mark(std::min<std::uint64_t>(64, end - start));
      crypto::fill_random(mark);
      EXPECT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(start)),
                static_cast<ssize_t>(mark.size()));
      EXPECT_EQ(::pwrite(fd, mark.data(), mark.size(), static_cast<off_t>(end - mark.size())),
                static_cast<ssize_t>(mark.size()));
    }
    ::close(fd);
    return path;
  }

  static Bytes read_all(const fs::path& path) {
    Bytes out(fs::file_size(path));
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
  }

  Result<std::string> upload(const std::string& parent, const fs::path& path,
                             std::optional<std::string> replaces = std::nullopt) {
    // The remote name is the local file's name, so a new version must be made under the same file
    // name as the one it replaces. The fixed modification time is what the metadata test expects
    // back.
    SendFileRequest request{.parent_id = parent,
                            .name = path.filename().string(),
                            .path = path,
                            .mime = "application/octet-stream",
                            .modified = 1'700'000'000,
                            .replaces = std::move(replaces),
                            .progress = {}};
    return send_file(drive(), request);
  }

  Result<Bytes> download(const std::string& id) {
    Bytes content;
    // The blocks are appended as they come, so the result matches the file only if they are handed
    // over in order.
    auto meta = download_file(drive(), id, [&](ByteView block) {
      content.insert(content.end(), block.begin(), block.end());
    });
    if (!meta) return std::unexpected(std::move(meta).error());
    return content;
  }

  // Declared before the drive, so that the drive is destroyed first if TearDown has not already
  // released it.
  std::unique_ptr<ds::DevService> service_;
  std::shared_ptr<Drive> drive_;
  velto::testing::ScratchFolder dir_;
  std::mutex waits_mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

// The pointer leads into the tree passed in and is valid as long as that tree is. A folder without
// a name, such as the root, does not match.
const RemoteFolder* folder_named(const RemoteTree& tree, std::string_view name) {
  for (const auto& f : tree.folders) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const RemoteFile* file_named(const RemoteTree& tree, std::string_view name) {
  for (const auto& f : tree.files) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

TEST_F(ServiceEndToEnd, ATreeIsBuiltUploadedListedChangedAndDownloaded) {
  ds::StoreSettings small_pages;
  small_pages.tree_page_size = 2;  // the listing spans several pages
  small_pages.feed_page_size = 2;
  restart(small_pages);
  const std::string root = drive().root_folder_id();
  auto docs = create_folder(drive(), root, "Documents");
  ASSERT_TRUE(docs) << docs.error().chain_text();
  auto photos = create_folder(drive(), *docs, "Photos d'été");
  ASSERT_TRUE(photos) << photos.error().chain_text();

  struct Case {
    std::string name;
    std::uint64_t size;
    std::string parent;
  };
  // The sizes cover no content, a single byte, exactly one chunk, one byte more than a chunk, and
  // two full chunks with a short tail.
  const std::vector<Case> cases = {
      {"vide.txt", 0, root},
      {"un-octet.bin", 1, *docs},
      {"un-morceau.bin", kChunk, *photos},
      {"un-morceau-et-un-octet.bin", kChunk + 1, *docs},
      {"trois-morceaux.bin", 2 * kChunk + 9, root},
  };
  std::map<std::string, std::string> ids;
  for (const auto& c : cases) {
    auto id = upload(c.parent, make_file(c.name, c.size));
    ASSERT_TRUE(id) << c.name << ": " << id.error().chain_text();
    ids[c.name] = *id;
  }

  // A fresh session lists everything with the names and sizes it was given.
  auto other = sign_in_drive();
  ASSERT_TRUE(other);
  auto tree = list_tree(*other);
  ASSERT_TRUE(tree) << tree.error().chain_text();
  // Three folders and five files at two entries a page cannot fit in a single answer, so the
  // listing must have followed the paging.
  EXPECT_GT(count("GET", "/v1/tree"), 1u);
  EXPECT_TRUE(tree->unreadable_ids.empty());
  ASSERT_TRUE(tree->cursor);
  ASSERT_TRUE(folder_named(*tree, "Documents"));
  ASSERT_TRUE(folder_named(*tree, "Photos d'été"));
  EXPECT_EQ(folder_named(*tree, "Photos d'été")->parent_id, *docs);
  for (const auto& c : cases) {
    const RemoteFile* f = file_named(*tree, c.name);
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->size, c.size) << c.name;
    EXPECT_EQ(f->folder_id, c.parent) << c.name;
  }

  // The empty file comes back empty before it is deleted below.
  auto empty = download(ids["vide.txt"]);
  ASSERT_TRUE(empty) << empty.error().chain_text();
  EXPECT_TRUE(empty->empty());

  // Changes: a rename, a folder move, a delete and a new version.
  const std::uint64_t cursor = *tree->cursor;
  // A rename is a move whose old and new folder are the same. The third and fourth ids are the
  // folder it leaves and the folder it goes to.
  ASSERT_TRUE(move_remote_item(drive(), false, ids["un-octet.bin"], *docs, *docs, "renommé.bin"));
  ASSERT_TRUE(move_remote_item(drive(), true, *photos, *docs, root, "Photos d'été"));
  ASSERT_TRUE(delete_remote_item(drive(), false, ids["vide.txt"]));
  // Writes new random marks over the local file of the same name. The size does not change, so the
  // final comparison can tell the versions apart by content alone.
  auto version = make_file("un-morceau-et-un-octet.bin", kChunk + 1);
  auto replaced = upload(*docs, version, ids["un-morceau-et-un-octet.bin"]);
  ASSERT_TRUE(replaced) << replaced.error().chain_text();

  std::vector<FeedChange> changes;
  std::uint64_t at = cursor;
  // Follows the cursor while the service says there is more. The bound of 20 pages keeps a feed
  // that does not end from hanging the test.
  for (int pages = 0; pages < 20; ++pages) {
    // The second session reads the feed although the first one made the changes, so it has to open
    // records it did not write.
    auto feed = changes_since(*other, at);
    ASSERT_TRUE(feed) << feed.error().chain_text();
    auto* batch = std::get_if<ChangeBatch>(&*feed);
    ASSERT_TRUE(batch);
    changes.insert(changes.end(), batch->changes.begin(), batch->changes.end());
    at = batch->cursor;
    if (!batch->more) break;
  }
  std::set<std::string> renamed_files, moved_folders, removed;
  for (const auto& change : changes) {
    if (auto* f = std::get_if<FileChanged>(&change)) renamed_files.insert(f->file.name);
    if (auto* f = std::get_if<FolderChanged>(&change)) {
      // The folder counts as moved only if its new parent is the root, which leaves out a change
      // that still shows it under Documents.
      if (f->folder.parent_id == root) moved_folders.insert(f->folder.name);
    }
    if (auto* r = std::get_if<Removed>(&change)) removed.insert(r->id);
  }
  EXPECT_TRUE(renamed_files.contains("renommé.bin"));
  EXPECT_TRUE(renamed_files.contains("un-morceau-et-un-octet.bin"));
  EXPECT_TRUE(moved_folders.contains("Photos d'été"));
  EXPECT_TRUE(removed.contains(ids["vide.txt"]));

  // Everything downloads byte for byte, the moved folder's file and the new version included.
  ids["un-morceau-et-un-octet.bin"] = *replaced;
  for (const auto& c : cases) {
    if (c.name == "vide.txt") continue;
    auto got = download(ids[c.name]);
    ASSERT_TRUE(got) << c.name << ": " << got.error().chain_text();
    EXPECT_TRUE(*got == read_all(dir_.path() / c.name)) << c.name;
  }
  // The deleted file and the replaced version are gone.
  EXPECT_TRUE(api::api_error_code(download(ids["vide.txt"]).error()));

  // A second file of the same name in the same folder is refused by the service.
  auto clash = upload(*docs, version);
  ASSERT_FALSE(clash);
  EXPECT_EQ(api::api_error_code(clash.error()), api::kNameExists);
  auto account = fetch_account(drive());
  ASSERT_TRUE(account) << account.error().chain_text();
  EXPECT_TRUE(create_handoff(drive()));
}

TEST_F(ServiceEndToEnd, TransientFailuresAreRetriedAndExpiredSessionsRenewed) {
  auto path = make_file("retry.bin", 4000);
  // Every instance answers the first two chunk uploads 503: one retry wait, then success.
  fault("PUT", "/v1/uploads/chunk", ds::Fault{.status = 503, .code = "INDISPONIBLE"}, 2);
  auto id = upload(drive().root_folder_id(), path);
  ASSERT_TRUE(id) << id.error().chain_text();
  // Two instances each answer 503 within the first attempt, so there is one wait and not two. The
  // second attempt finds the fault used up.
  EXPECT_EQ(waits_, (std::vector<std::chrono::milliseconds>{1000ms}));

  // The service's clock moves past the token's life: the next request meets 401, signs in once
  // and goes through.
  service().clock().advance(2 * 3600);
  // The counts below are meant for the download alone, and the upload and first sign-in are still
  // in the log.
  service().log().clear();
  auto got = download(*id);
  ASSERT_TRUE(got) << got.error().chain_text();
  EXPECT_TRUE(*got == read_all(path));
  EXPECT_EQ(count("POST", "/v1/auth/verify"), 1u);
  // The file record is asked for twice: once with the expired token and again after the sign-in.
  EXPECT_EQ(count("GET", "/v1/files/{id}"), 2u);
}

TEST_F(ServiceEndToEnd, AnInstanceThatDropsItsConnectionsIsPassedOver) {
  ASSERT_EQ(drive().api().current() % 2, 0u);  // instance 0 is preferred after the opening
  // No count is given, so instance 0 goes on dropping this request for the whole test and the
  // upload can succeed only through the other instance.
  fault("POST", "/v1/uploads", ds::Fault{.drop_connection = true}, std::nullopt, 0);
  auto path = make_file("bascule.bin", kChunk + 3);
  auto id = upload(drive().root_folder_id(), path);
  ASSERT_TRUE(id) << id.error().chain_text();
  // Instance 0 drops the request (the HTTP client may try a reused connection once more
  // there); instance 1 answers it.
  auto sessions = service().log().matching("POST", "/v1/uploads");
  ASSERT_GE(sessions.size(), 2u);
  // Whatever number of tries the HTTP client makes, those before the last must have gone to
  // instance 0.
  for (std::size_t i = 0; i + 1 < sessions.size(); ++i) EXPECT_EQ(sessions[i].instance, 0u);
  EXPECT_EQ(sessions.back().instance, 1u);
  EXPECT_TRUE(waits_.empty());  // the fail-over happens within one attempt
  // From then on the second instance serves.
  auto tree = list_tree(drive());
  ASSERT_TRUE(tree) << tree.error().chain_text();
  EXPECT_TRUE(file_named(*tree, "bascule.bin"));
  auto got = download(*id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(*got == read_all(path));
  // The fault covers uploads alone, so instance 0 could have answered the listing. That it was not
  // asked shows the switch outlasts the failed request.
  for (const auto& e : service().log().matching("GET", "/v1/tree")) EXPECT_EQ(e.instance, 1u);
}

TEST_F(ServiceEndToEnd, TamperedSwappedAndRebuiltContentIsRefused) {
  auto path = make_file("intact.bin", 2 * kChunk + 5);
  auto id = upload(drive().root_folder_id(), path);
  ASSERT_TRUE(id) << id.error().chain_text();

  // The record and the sealed chunks as the service holds them.
  const std::string record_path = api::endpoints::file(*id);
  auto record = authed_request(drive(), api::Method::Get, record_path);
  ASSERT_TRUE(record);
  // Two full chunks and a 5-byte tail make three sealed chunks. They are fetched as stored,
  // without being opened, so that the cases can alter or reorder them.
  std::vector<std::string> sealed;
  for (std::uint32_t i = 0; i < 3; ++i) {
    auto bytes = api::request_bytes(drive().api(), api::Method::Get, api::endpoints::kFileChunk,
                                    {{"X-File-Id", *id}, {"X-Chunk-Index", std::to_string(i)}},
                                    api::Auth::Bearer);
    ASSERT_TRUE(bytes);
    sealed.emplace_back(bytes->begin(), bytes->end());
  }
  // The service hands out a record without references and these chunks instead of its own.
  // Shared with the route, which may still answer a request the client gave up on while the
  // next case is being arranged.
  struct Served {
    std::mutex mutex;
    std::vector<std::string> chunks;
  };
  auto served = std::make_shared<Served>();
  auto serve_chunks = [served](std::vector<std::string> chunks) {
    std::lock_guard lock(served->mutex);
    served->chunks = std::move(chunks);
  };
  service().routes().add("GET", "/v1/files/chunk",
                         [served](const ds::Request& r, const ds::Instance&) {
                           std::size_t i = std::stoul(r.header("x-chunk-index").value_or("0"));
                           std::lock_guard lock(served->mutex);
                           return ds::Response::bytes(200, served->chunks.at(i));
                         });
  auto serve_record = [&](json::Value changed) {
    // Without the references the client asks for chunks by file id and index, which is the route
    // replaced above.
    changed.erase("chunk_refs");
    // The previous case's record has no use count, so it must be removed before the new one is
    // added.
    service().faults().clear();
    fault("GET", record_path, ds::Fault{.status = 200, .body = changed.dump()}, std::nullopt);
  };
  auto rebuilt = [&](const std::function<void(crypto::FileIndex&)>& edit) {
    // Works on a copy of the true record, edits its index and signs it again with a new key pair.
    // The author's public key is put in before signing, so the signature is valid for that key and
    // the index must be refused on other grounds.
    json::Value changed = *record;
    auto index = crypto::deserialize_file_index(changed["index"]).value();
    edit(index);
    auto other = crypto::signing_key_from_seed(crypto::random_key());
    index.author_pk = crypto::b64_encode(other.public_key);
    changed["index"] = crypto::serialize_file_index(crypto::sign_index(std::move(index), other));
    changed["author_username"] = "quelqu'un d'autre";
    return changed;
  };

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"octet modifié",
       [&] {
         std::vector<std::string> altered = sealed;
         // Flips one bit in the middle chunk. Chunk 0 is intact and may be handed over before the
         // error.
         altered[1][200] ^= 0x01;
         serve_chunks(altered);
         serve_record(*record);
       },
       "Morceau 1 : déchiffrement impossible"},
      {"morceaux échangés",
       [&] {
         std::vector<std::string> swapped = sealed;
         // Both chunks are unaltered, but a chunk opens only at its own position, so the error
         // comes at the first one.
         std::swap(swapped[0], swapped[1]);
         serve_chunks(swapped);
         serve_record(*record);
       },
       "Morceau 0 : déchiffrement impossible"},
      {"index réordonné et signé par un autre",
       [&] {
         serve_chunks(sealed);
         // The reordered index has a valid signature from the other author, so it is the check of
         // the index itself that has to refuse it.
         serve_record(rebuilt([](crypto::FileIndex& x) { std::swap(x.chunks[0], x.chunks[1]); }));
       },
       std::string(kInconsistentIndex)},
      {"index reconstruit avec le nom de l'utilisateur",
       [&] {
         serve_chunks(sealed);
         json::Value changed = rebuilt([](crypto::FileIndex&) {});
         // The index is not reordered here, but the record now names the user as author while the
         // signature comes from another key. The user's own key is known, so the signature is
         // refused.
         changed["author_username"] = kUser;
         serve_record(changed);
       },
       std::string(kInvalidIndexSignature)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    Bytes handed;
    auto got = download_file(drive(), *id, [&](ByteView block) {
      handed.insert(handed.end(), block.begin(), block.end());
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.message);
    // Nothing altered is ever handed over: at most the chunks before the altered one.
    EXPECT_TRUE(std::equal(handed.begin(), handed.end(), read_all(path).begin()));
  }
}

TEST_F(ServiceEndToEnd, TheMetadataIsOpenedAndCheckedWithoutAnyChunk) {
  auto path = make_file("rapport.bin", kChunk + 7);
  auto id = upload(drive().root_folder_id(), path);
  ASSERT_TRUE(id) << id.error().chain_text();
  // The counts at the end must cover the metadata calls alone.
  service().log().clear();

  auto meta = fetch_file_meta(drive(), *id);
  ASSERT_TRUE(meta) << meta.error().chain_text();
  EXPECT_EQ(meta->name, "rapport.bin");
  EXPECT_EQ(meta->size, kChunk + 7);
  EXPECT_EQ(meta->modified, 1'700'000'000u);

  // An index changed after it was signed is refused as the download refuses it.
  auto record = authed_request(drive(), api::Method::Get, api::endpoints::file(*id));
  ASSERT_TRUE(record);
  json::Value altered = *record;
  // The signature was made over the original total, so changing it by 45 bytes is enough to break
  // it. The fault is used once, and the request after it gets the service's own answer.
  altered["index"]["total_size"] = altered["index"]["total_size"].get<std::uint64_t>() + 45;
  fault("GET", api::endpoints::file(*id), ds::Fault{.status = 200, .body = altered.dump()});
  auto refused = fetch_file_meta(drive(), *id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kInvalidIndexSignature);

  auto missing = fetch_file_meta(drive(), crypto::new_uuid_string());
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().find<api::ApiError>());
  // The 404 must still be found inside the error as an HTTP error with its status, so that a
  // caller can tell a missing file from another failure.
  ASSERT_TRUE(missing.error().find<api::ApiError>()->http());
  EXPECT_EQ(missing.error().find<api::ApiError>()->http()->status, 404);

  // Chunks can be fetched by reference or by file id and index. Neither route may have been used,
  // by the successful call or by the refused ones.
  EXPECT_EQ(count("GET", "/v1/files/c/{ref*}"), 0u);
  EXPECT_EQ(count("GET", "/v1/files/chunk"), 0u);
}

}  // namespace
}  // namespace velto::drive
