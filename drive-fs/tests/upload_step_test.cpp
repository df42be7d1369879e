// The engine's upload of one file on a real mount against the development service: what reaches
// the service (sizes, types, retries, cancels), what the file, its row, the status, the transfer
// and the folder of copies show afterwards, and the conflicts another computer causes.
#include "drive-fs/upload_step.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>

#include "drive-core/api/api_error.h"
#include "drive-core/base/json.h"
#include "drive-core/drive/download.h"
#include "drive-core/drive/remote_items.h"
#include "drive-core/drive/remote_tree.h"
#include "drive-core/drive/upload.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/push.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/root_files.h"
#include "drive-fs/testing/sync_fixture.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
namespace ds = velto::devservice;
using namespace std::chrono_literals;
using cloudfiles::testing::pattern_bytes;
using cloudfiles::testing::read_file;
using cloudfiles::testing::same_bytes;
using cloudfiles::testing::write_file;
using testing::ok;
using testing::SyncRootTest;

// The plain bytes that fit in one chunk. Sealing adds 45 bytes, so a full chunk is sent as
// 19'922'899 + 45 = 19'922'944 bytes.
constexpr std::uint64_t kChunk = 19'922'899;

// Conflict copies carry the computer's name and the minute: "a (conflit).txt" stands for all.
std::string without_conflict_details(const std::string& text) {
  // The match stops at the first closing parenthesis, so a number that follows the details, as in
  // " (2)", would stay in the name.
  static const std::regex details(R"( \(conflit [^)]*\))");
  return std::regex_replace(text, details, " (conflit)");
}

void write_bytes(const fs::path& path, const Bytes& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(content.data()),
            static_cast<std::streamsize>(content.size()));
}

// The waits the drive was asked for, in order, from every thread.
struct RecordedSleeps {
  // Guards the list, since the drive may ask for a wait from its upload threads while the test
  // reads or clears it.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
};

// Runs upload_file against a mounted root and a development service. Tests look at both sides: the
// service's request log and tree, and the local placeholder, database row, reported lines and
// folder of copies.
class UploadStep : public SyncRootTest {
 protected:
  void SetUp() override {
    SyncRootTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The provider needs the remote listing before it can place uploads. What that produced in the
    // sinks and the request log is then dropped, so each test counts its own requests alone.
    ok(list_remote_tree(provider()));
    sinks_->clear();
    service().log().clear();
  }

  // Chunks addressed by upload id and index, so that one chunk can be singled out.
  devservice::StoreSettings store_settings() const override {
    devservice::StoreSettings settings;
    settings.upload_tokens = false;
    return settings;
  }
  drive::DriveSettings drive_settings() const override {
    // The hook notes the wait and returns at once, so retries take no real time. Its result tells
    // whether to go on: false once a stop is requested. It holds the record through a shared
    // pointer, so the drive can call it as long as it keeps the hook.
    return {
        .retry_sleep = [sleeps = sleeps_](std::chrono::milliseconds delay, std::stop_token stop) {
          std::lock_guard lock(sleeps->mutex);
          sleeps->waits.push_back(delay);
          return !stop.stop_requested();
        }};
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(sleeps_->mutex);
    return sleeps_->waits;
  }

  std::string root_id() const { return drive().root_folder_id(); }

  // `replaced` is the id of the version this upload is to replace. Without it the file is sent as
  // a new one, and the service's refusals are handled differently in the two cases.
  Result<void> upload(std::string_view relative,
                      std::optional<std::string_view> replaced = std::nullopt) {
    return upload_file(provider(), at(relative), relative, replaced);
  }

  std::vector<ds::LoggedRequest> requests(std::string_view method, std::string_view path) {
    return service().log().matching(method, path);
  }
  // Waits on the request log until `count` requests of `method` to `path` arrived.
  bool wait_for_requests(std::string_view method, std::string_view path, std::size_t count = 1) {
    // One deadline covers the whole wait, so a stream of unrelated requests cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + testing::kPatience;
    while (requests(method, path).size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Any new request wakes this wait, after which the matching ones are counted again. The
      // count after a failed wait also catches a request that arrived between the check above and
      // this call.
      if (left <= 0ms || !service().log().wait_for_size(service().log().size() + 1, left)) {
        return requests(method, path).size() >= count;
      }
    }
    return true;
  }
  // Sets `flag` when it goes, so that a case that ends early lets its held request answer.
  struct Release {
    std::atomic<bool>& flag;
    // The flag is held by reference, so it must outlive this object.
    ~Release() { flag.store(true); }
  };
  // The requests to `path` (each of them, or the next only) wait for the flag this returns
  // (unset) to be set.
  std::shared_ptr<std::atomic<bool>> hold(std::string method, std::string path,
                                          std::optional<std::size_t> times) {
    // The test and the fault share ownership of the flag, so a request still being held can look
    // at it even after the test has let go of its pointer.
    auto released = std::make_shared<std::atomic<bool>>(false);
    service().faults().add({.method = std::move(method),
                            .path = std::move(path),
                            .times = times,
                            .fault = {.until_released = released}});
    return released;
  }
  // With no number of times given, each commit is held for as long as the flag is unset, including
  // those of later uploads in the same test.
  std::shared_ptr<std::atomic<bool>> hold_commits() {
    return hold("POST", "/v1/uploads/{id}/commit", std::nullopt);
  }

  // Spelled out here and not asked from the upload code, so that a change of the place shows up as
  // a failure.
  fs::path copies_folder() const {
    return scratch_.path() / "tmp" / fmt::format("velto-drive-{}", ::geteuid());
  }
  std::vector<fs::path> copies() const {
    std::vector<fs::path> found;
    // The folder is made for the first copy, so a missing folder means no copies and is not an
    // error.
    if (!fs::exists(copies_folder())) return found;
    for (const auto& entry : fs::directory_iterator(copies_folder())) found.push_back(entry.path());
    return found;
  }

  // "placeholder {id} sync|modifié plein|nuage", "fichier", or "absent".
  std::string local_state(std::string_view relative) {
    // The existence check comes first because placeholder_info gives an error for a missing path.
    // A freshly uploaded file with id X reads "fantôme X sync plein"; after a local edit, "fantôme
    // X modifié plein"; a version not downloaded yet, "fantôme X sync nuage".
    if (!fs::exists(at(relative))) return "absent";
    const auto info = ok(placeholder_info(at(relative)));
    if (!info) return "fichier";
    return fmt::format("fantôme {} {} {}", info->item_id.value_or("?"),
                       info->in_sync ? "sync" : "modifié", info->hydrated ? "plein" : "nuage");
  }
  std::string text_of(std::string_view relative) {
    const Bytes bytes = read_file(at(relative));
    return std::string(bytes.begin(), bytes.end());
  }
  // The local entries of the root folder, conflict details left out.
  std::vector<std::string> root_names() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(root_)) {
      names.push_back(without_conflict_details(entry.path().filename().native()));
    }
    // Directory order is not fixed, so the names are sorted to allow comparison with a written-out
    // list.
    std::ranges::sort(names);
    return names;
  }

  // The new id the last commit got.
  std::string last_new_id(std::string_view relative) {
    // The id comes from the local database and not from the service, so this also depends on the
    // upload having stored its row. No row gives an empty string.
    const auto row = ok(provider().resolve_path(relative));
    return row ? row->id : "";
  }

  std::shared_ptr<RecordedSleeps> sleeps_ = std::make_shared<RecordedSleeps>();
};

TEST_F(UploadStep, ANewFileBecomesAnInSyncPlaceholderWithItsRow) {
  write_file(at("notes.txt"), "mes notes");
  // Taken before the upload, so the row and the metadata are compared with the time of the user's
  // own write. An upload that touched the file's time would fail here.
  const auto stamp = ok(file_stamp(root_, "notes.txt"));
  ok(upload("notes.txt"));

  const auto row = ok(provider().resolve_path("notes.txt"));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->parent_id, root_id());  // a file at the top goes to the remote root
  EXPECT_EQ(row->size, 9);
  // The synced copy records size and whole seconds of what was sent; later comparisons with the
  // disk decide from it whether the file has changed.
  EXPECT_EQ(row->synced,
            (state::SyncedCopy{
                .size = 9, .mtime = static_cast<std::int64_t>(unix_seconds(stamp.last_write))}));
  EXPECT_EQ(local_state("notes.txt"), "fantôme " + row->id + " sync plein");
  EXPECT_EQ(text_of("notes.txt"), "mes notes");
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"envoyé : notes.txt"});
  EXPECT_EQ(sinks_->statuses(), std::vector<SyncStatus>{status::Syncing{"Envoi de notes.txt"}});
  EXPECT_TRUE(control_->transfers_snapshot().empty());
  // The total outlives the finished transfer. It exceeds the 9 bytes of text because sealed bytes
  // are what goes out.
  EXPECT_GT(control_->uploaded_bytes(), 9u);
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"notes.txt", "mes notes"}}));
  // The modification second rides in the sealed metadata.
  const auto meta = ok(drive::fetch_file_meta(drive(), row->id));
  EXPECT_EQ(meta.modified, unix_seconds(stamp.last_write));
  EXPECT_EQ(meta.size, 9u);
}

TEST_F(UploadStep, SizesAroundTheChunkBoundaryReachTheServiceSealed) {
  struct Case {
    std::string name;
    std::uint64_t size;
    std::vector<std::size_t> sealed;
  };
  // An empty file still sends one chunk, 0 + 45 = 45 bytes. A file of exactly kChunk bytes fills
  // one chunk without opening a second, and one byte more makes a second chunk of 1 + 45 = 46
  // bytes.
  const Case cases[] = {
      {"vide", 0, {45}},
      {"un-morceau", kChunk, {19'922'944}},
      {"deux-morceaux", kChunk + 1, {19'922'944, 46}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().log().clear();
    const Bytes content = pattern_bytes(c.size, 7);
    write_bytes(at(c.name), content);
    ok(upload(c.name));
    const auto sessions = requests("POST", "/v1/uploads");
    ASSERT_EQ(sessions.size(), 1u);
    const auto body = ok(json::parse_value(sessions[0].body));
    EXPECT_EQ(body["chunk_count"], c.sealed.size());
    std::uint64_t total = 0;
    for (std::size_t size : c.sealed) total += size;
    // The session announces the sealed total and not the file's size: for the last case 19'922'944
    // + 46 = 19'922'990 bytes.
    EXPECT_EQ(body["total_size"], total);
    std::vector<std::size_t> sent;
    for (const auto& put : requests("PUT", "/v1/uploads/{id}/chunks/{i}")) {
      sent.push_back(put.body_size);
    }
    // Chunks may reach the service in any order, so the sizes are sorted from large to small, the
    // order in which the cases list them.
    std::ranges::sort(sent, std::greater<>());
    EXPECT_EQ(sent, c.sealed);
    const std::string id = last_new_id(c.name);
    // The sizes alone would not show a wrong order or a wrong seal, so the file is downloaded
    // again and compared byte for byte.
    Bytes back;
    ok(drive::download_file(
        drive(), id, [&](ByteView piece) { back.insert(back.end(), piece.begin(), piece.end()); }));
    EXPECT_TRUE(same_bytes(back, content));
    EXPECT_EQ(local_state(c.name), "fantôme " + id + " sync plein");
  }
}

TEST_F(UploadStep, AFileOverTheLimitIsRefusedBeforeAnyReadStatusCopyOrTransfer) {
  ok(create_folders(root_, "films"));
  {
    const int fd = ::open(at("films\\nuit.mkv").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Setting the length without writing gives a file one byte over the limit that takes almost no
    // disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(drive::kUploadLimit + 1)), 0);  // sparse
    ::close(fd);
  }
  auto refused = upload("films\\nuit.mkv");
  ASSERT_FALSE(refused);
  const auto* too_large = refused.error().find<api::TooLarge>();
  ASSERT_TRUE(too_large) << refused.error().chain_text();
  // The first number is the file's size and the second the limit, which equals 5'000 chunks of
  // kChunk bytes. The limit itself is still allowed.
  EXPECT_EQ(*too_large, (api::TooLarge{99'614'495'001, 99'614'495'000}));
  // Its folder was still made remotely.
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{"dossier créé dans le cloud : films"});
  // The parent folder is created before the size is checked, so it remains in the cloud after the
  // refusal.
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"films", "dossier"}}));
  EXPECT_TRUE(requests("POST", "/v1/uploads").empty());
  EXPECT_TRUE(sinks_->statuses().empty());
  EXPECT_FALSE(fs::exists(copies_folder()));
  // No transfer ever began: the next one is the process's first.
  EXPECT_EQ(control_->begin_transfer("x", TransferDirection::Upload, 0).id(), 1u);
  EXPECT_EQ(local_state("films\\nuit.mkv"), "fichier");
}

TEST_F(UploadStep, FilesUpToTheLimitAreSentFromAPrivateCopyThatGoesAfterwards) {
  const auto released = hold_commits();
  struct Case {
    std::string name;
    std::uint64_t size;
    bool copied;
  };
  // The limit is inclusive: a file of exactly this size is copied first, and one byte more is read
  // in place.
  const std::uint64_t limit = upload_settings().snapshot_size_limit;
  const Case cases[] = {{"juste.bin", limit, true}, {"trop.bin", limit + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().log().clear();
    // The previous case left the flag set, and the same fault serves both cases, so it has to be
    // cleared before the next commit.
    released->store(false);
    const Bytes content = pattern_bytes(c.size, 3);
    write_bytes(at(c.name), content);
    // The upload runs on its own thread because its commit stays blocked while the checks below
    // are made.
    auto running = std::async(std::launch::async, [&] { return upload(c.name); });
    // Declared after the future on purpose: it is destroyed first and sets the flag. The other way
    // round, a failed assertion would leave the future's destructor waiting for a commit that
    // nobody releases.
    const Release release{*released};
    ASSERT_TRUE(wait_for_requests("POST", "/v1/uploads/{id}/commit"));
    // While the commit is held: the copy, if any, is there, private.
    const auto held = copies();
    ASSERT_EQ(held.size(), c.copied ? 1u : 0u);
    if (c.copied) {
      struct stat st {};
      ASSERT_EQ(::stat(held[0].c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      ASSERT_EQ(::stat(copies_folder().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
      EXPECT_EQ(fs::file_size(held[0]), c.size);
      EXPECT_TRUE(held[0].filename().native().starts_with("veltodrive-envoi-"));
    }
    // The transfer stays listed until the commit is answered, also when every chunk has been sent.
    EXPECT_EQ(control_->transfers_snapshot().size(), 1u);
    // The commit must be released before get(), which would otherwise wait for it without end.
    released->store(true);
    ok(running.get());
    EXPECT_TRUE(copies().empty());
    EXPECT_TRUE(control_->transfers_snapshot().empty());
  }

  // A failed upload leaves no copy either.
  service().faults().clear();
  // A 404 on a chunk ends the upload at once, after the copy has been taken. The copy and the
  // transfer must then go on the error path too, and the local file stays a plain one.
  service().faults().add({.method = "PUT",
                          .path = "/v1/uploads/{id}/chunks/{i}",
                          .fault = {.status = 404, .code = "UPLOAD_NOT_FOUND"}});
  write_file(at("échoue.txt"), "x");
  auto failed = upload("échoue.txt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(api::api_error_code(failed.error()), "UPLOAD_NOT_FOUND");
  EXPECT_TRUE(copies().empty());
  EXPECT_TRUE(control_->transfers_snapshot().empty());
  EXPECT_EQ(local_state("échoue.txt"), "fichier");
}

TEST_F(UploadStep, TheTypeComesFromTheExtensionAndTheFolderFromThePath) {
  ok(create_folders(root_, "docs\\2024"));
  // Three edge cases: an upper-case extension must be recognised, a name without a dot has no
  // type, and a leading dot as in ".profile" does not start an extension.
  for (std::string_view name : {"report.PDF", "notes", ".profile"}) {
    write_file(at(fmt::format("docs\\2024\\{}", name)), "contenu");
    ok(upload(fmt::format("docs\\2024\\{}", name)));
  }
  const std::map<std::string, std::string> expected = {{"report.PDF", "application/pdf"},
                                                       {"notes", "application/octet-stream"},
                                                       {".profile", "application/octet-stream"}};
  for (const auto& [name, type] : expected) {
    const std::string id = last_new_id("docs\\2024\\" + name);
    const auto meta = ok(drive::fetch_file_meta(drive(), id));
    EXPECT_EQ(meta.mime, type) << name;
    EXPECT_EQ(meta.name, name);
  }
  EXPECT_EQ(remote_tree().size(), 5u);  // two folders, three files
  // Three uploads into the same nested folder cause two creations, one per level: the later
  // uploads find the folders that the first one made.
  EXPECT_EQ(requests("POST", "/v1/folders").size(), 2u);
}

TEST_F(UploadStep, TheSessionRequestIsRetriedAsTheServiceAsks) {
  struct Case {
    std::string what;
    std::vector<ds::Fault> faults;
    std::vector<std::chrono::milliseconds> waits;
    std::optional<std::string> code;  // none: the upload succeeds
  };
  const auto unavailable = [] { return ds::Fault{.status = 503, .code = "STORAGE_UNAVAILABLE"}; };
  // Each case lists the answers given first and the waits they cause. Waits double from one
  // second: 1, 2, 4, 8. A retry-after of 120 seconds is cut down to 30. A 404 is not retried, and
  // the fifth 503 is final, so five attempts make four waits.
  const Case cases[] = {
      {"503 puis succès", {unavailable()}, {1s}, std::nullopt},
      {"429 avec retry-after 120",
       {ds::Fault{.status = 429, .code = "RATE_LIMITED", .headers = {{"retry-after", "120"}}}},
       {30s},
       std::nullopt},
      {"404 sans nouvel essai",
       {ds::Fault{.status = 404, .code = "FOLDER_NOT_FOUND"}},
       {},
       "FOLDER_NOT_FOUND"},
      {"cinq 503",
       {unavailable(), unavailable(), unavailable(), unavailable(), unavailable()},
       {1s, 2s, 4s, 8s},
       "STORAGE_UNAVAILABLE"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service().faults().clear();
    service().log().clear();
    {
      // The list is cleared under its lock, the same one that the drive's hook takes.
      std::lock_guard lock(sleeps_->mutex);
      sleeps_->waits.clear();
    }
    for (const auto& fault : c.faults) {
      // Added without a number of times, each fault answers a single request, so the number of
      // faults is the number of refused attempts.
      service().faults().add({.method = "POST", .path = "/v1/uploads", .fault = fault});
    }
    // A fresh name for each case, so that every upload is a new file and no earlier result gets in
    // the way.
    const std::string name = fmt::format("essai-{}.txt", ++n);
    write_file(at(name), c.what);
    auto sent = upload(name);
    EXPECT_EQ(sleeps(), c.waits);
    // One request for the first attempt and one after each wait. This ties the count to the
    // recorded waits.
    EXPECT_EQ(requests("POST", "/v1/uploads").size(), c.waits.size() + 1);
    if (c.code) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(api::api_error_code(sent.error()), *c.code);
      // No session was opened, so there is nothing to cancel at the service.
      EXPECT_TRUE(requests("DELETE", "/v1/uploads/{id}").empty());
      EXPECT_EQ(local_state(name), "fichier");
    } else {
      ok(std::move(sent));
      // The word has 7 letters but 8 bytes in UTF-8, because "ô" takes two.
      EXPECT_EQ(local_state(name).substr(0, 8), "fantôme");
    }
    EXPECT_TRUE(copies().empty());
  }
}

// An expired token at the last step must not cost the chunks already sent: one sign-in, then the
// same commit again, with no cancel in between.
TEST_F(UploadStep, ACommitAnswered401SignsInOnceAndIsSentOnceMore) {
  service().faults().add({.method = "POST",
                          .path = "/v1/uploads/{id}/commit",
                          .fault = {.status = 401, .code = "TOKEN_EXPIRED"}});
  write_file(at("a.txt"), "a");
  ok(upload("a.txt"));
  EXPECT_EQ(requests("POST", "/v1/uploads/{id}/commit").size(), 2u);
  EXPECT_EQ(requests("POST", "/v1/auth/verify").size(), 1u);
  EXPECT_TRUE(requests("DELETE", "/v1/uploads/{id}").empty());
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"a.txt", "a"}}));
}

TEST_F(UploadStep, AThirdChunkThatFailsCancelsTheUploadOnce) {
  // Chunks are numbered from 0, so index 2 is the third. The file of 2 * kChunk + 10 bytes is cut
  // into two full chunks and one of 10 bytes, which is the one refused.
  service().faults().add({.method = "PUT",
                          .path = "/v1/uploads/{id}/chunks/2",
                          .fault = {.status = 404, .code = "UPLOAD_NOT_FOUND"}});
  const Bytes content = pattern_bytes(2 * kChunk + 10, 5);
  write_bytes(at("trois.bin"), content);
  auto failed = upload("trois.bin");
  ASSERT_FALSE(failed);
  EXPECT_EQ(api::api_error_code(failed.error()), "UPLOAD_NOT_FOUND");
  const auto sessions = requests("POST", "/v1/uploads");
  ASSERT_EQ(sessions.size(), 1u);
  const auto cancels = requests("DELETE", "/v1/uploads/{id}");
  ASSERT_EQ(cancels.size(), 1u);
  // The cancel comes after every chunk request has ended.
  const auto entries = service().log().entries();
  // The search for a chunk request starts at the cancel and must reach the end of the log. A
  // cancel sent while chunks were still under way could be followed by one of them.
  const auto cancel_at = std::ranges::find_if(
      entries, [](const ds::LoggedRequest& r) { return r.method == "DELETE"; });
  EXPECT_EQ(std::find_if(cancel_at, entries.end(),
                         [](const ds::LoggedRequest& r) { return r.method == "PUT"; }),
            entries.end());
  EXPECT_TRUE(requests("POST", "/v1/uploads/{id}/commit").empty());
  EXPECT_EQ(local_state("trois.bin"), "fichier");
  // A failed upload leaves no database row, so the file is still seen as new at the next attempt.
  EXPECT_TRUE(ok(provider().resolve_path("trois.bin")) == std::nullopt);
}

TEST_F(UploadStep, ACopyFolderPlantedAsALinkIsRefused) {
  const fs::path elsewhere = scratch_.path() / "ailleurs";
  fs::create_directories(elsewhere);
  // The link takes the place of the copy folder before the first upload would create it. Following
  // it would put a readable copy of the file in a folder of someone else's choosing.
  fs::create_directory_symlink(elsewhere, copies_folder());
  write_file(at("secret.txt"), "secret");
  auto refused = upload("secret.txt");
  ASSERT_FALSE(refused);
  // The outer message is the general one for a file that could not be read; the actual reason, the
  // refused folder, is found in the chain.
  EXPECT_EQ(refused.error().message(), "fichier ouvert par une autre application");
  EXPECT_EQ(refused.error().chain_text(),
            fmt::format("fichier ouvert par une autre application: Dossier des copies {} refusé "
                        ": c'est un lien symbolique",
                        copies_folder().native()));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // The copy is taken before the session is opened, so a refused copy costs no request.
  EXPECT_TRUE(requests("POST", "/v1/uploads").empty());
  EXPECT_EQ(control_->begin_transfer("x", TransferDirection::Upload, 0).id(), 1u);
}

TEST_F(UploadStep, AFileWrittenBeforeItsCopyIsDoneIsNotSent) {
  write_file(at("brouillon.txt"), "première");
  // Written between the first read of its stamp and the copy: the engine reports its step in
  // between.
  sinks_->watch_statuses([&](const SyncStatus&) {
    // The stream closes at the end of the callback, so the added text is on disk before the engine
    // goes on to take its copy.
    std::ofstream out(at("brouillon.txt"), std::ios::binary | std::ios::app);
    out << " et suite";
  });
  auto refused = upload("brouillon.txt");
  // The callback is removed before the second upload, which would otherwise be changed in the same
  // way and refused again.
  sinks_->watch_statuses({});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Fichier modifié pendant l'envoi : " + at("brouillon.txt").native());
  // The stamp is compared before the session is opened, so the service sees nothing of this
  // attempt.
  EXPECT_TRUE(requests("POST", "/v1/uploads").empty());
  EXPECT_TRUE(copies().empty());
  EXPECT_EQ(control_->begin_transfer("x", TransferDirection::Upload, 0).id(), 1u);
  EXPECT_EQ(local_state("brouillon.txt"), "fichier");

  // Settled, it goes.
  ok(upload("brouillon.txt"));
  EXPECT_EQ(remote_tree(),
            (std::map<std::string, std::string>{{"brouillon.txt", "première et suite"}}));
}

TEST_F(UploadStep, AFileWrittenWhileItsCommitIsHeldIsSentAgainAsANewVersion) {
  const auto released = hold_commits();
  write_file(at("journal.log"), "ligne 1\n");
  // The stamp of the first version, kept because the row must later describe what was sent and not
  // what the disk holds by then.
  const auto first = ok(file_stamp(root_, "journal.log"));
  auto running = std::async(std::launch::async, [&] { return upload("journal.log"); });
  {
    const Release release{*released};
    ASSERT_TRUE(wait_for_requests("POST", "/v1/uploads/{id}/commit"));
    // Declared after `release`, so it is destroyed first: the added line is written out before the
    // commit is let through.
    std::ofstream out(at("journal.log"), std::ios::binary | std::ios::app);
    out << "ligne 2\n";
  }
  ok(running.get());
  const std::string sent = last_new_id("journal.log");
  // The new id, not in sync: what it holds now was never sent.
  EXPECT_EQ(local_state("journal.log"), "fantôme " + sent + " modifié plein");
  const auto row = ok(provider().get_item(sent));
  ASSERT_TRUE(row);
  // Size 8 is "ligne 1\n" alone, while the disk holds 16 bytes. This difference, along with the
  // placeholder not being in sync, is what lets a later push see that there is something to send.
  EXPECT_EQ(row->synced,
            (state::SyncedCopy{
                .size = 8, .mtime = static_cast<std::int64_t>(unix_seconds(first.last_write))}));

  service().faults().clear();
  service().log().clear();
  // The push is given only the path: it must find out by itself that the file changed and which
  // version it replaces.
  ok(push_local_changes(provider(), at("journal.log")));
  const auto commits = requests("POST", "/v1/uploads/{id}/commit");
  ASSERT_EQ(commits.size(), 1u);
  // The second commit names the id of the first, which makes it a new version of the same file and
  // not a second file of that name.
  EXPECT_EQ(ok(json::parse_value(commits[0].body))["replaces"], sent);
  EXPECT_EQ(remote_tree(),
            (std::map<std::string, std::string>{{"journal.log", "ligne 1\nligne 2\n"}}));
  EXPECT_EQ(local_state("journal.log"), "fantôme " + last_new_id("journal.log") + " sync plein");
}

TEST_F(UploadStep, AFileWrittenAboveTheCopyLimitBetweenChunksIsNotCommitted) {
  // Read in place: the drive notices the change after the last chunk.
  const auto released = hold("PUT", "/v1/uploads/{id}/chunks/1", 1);
  const Bytes content = pattern_bytes(kChunk + 100, 9);
  write_bytes(at("gros.bin"), content);
  auto running = std::async(std::launch::async, [&] { return upload("gros.bin"); });
  {
    const Release release{*released};
    ASSERT_TRUE(wait_for_requests("PUT", "/v1/uploads/{id}/chunks/1"));
    std::ofstream out(at("gros.bin"), std::ios::binary | std::ios::app);
    // The text goes to the disk when the stream closes, before the release at the end of the
    // block. The held chunk is therefore answered after the file has changed.
    out << "fin";
  }
  auto first = running.get();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "Fichier modifié pendant l'envoi : " + at("gros.bin").native());
  EXPECT_TRUE(requests("POST", "/v1/uploads/{id}/commit").empty());
  // The session was already open when the change was noticed, so it has to be cancelled, and once
  // is enough.
  EXPECT_EQ(requests("DELETE", "/v1/uploads/{id}").size(), 1u);
  EXPECT_EQ(local_state("gros.bin"), "fichier");

  ok(upload("gros.bin"));
  // The second attempt must send the file as it is now: the first content plus the three added
  // bytes.
  Bytes expected = content;
  for (char c : std::string_view("fin")) expected.push_back(static_cast<std::uint8_t>(c));
  Bytes back;
  ok(drive::download_file(drive(), last_new_id("gros.bin"), [&](ByteView piece) {
    back.insert(back.end(), piece.begin(), piece.end());
  }));
  EXPECT_TRUE(same_bytes(back, expected));
}

// --- Conflicts with another computer of the account ---

class UploadConflicts : public UploadStep {
 protected:
  // `name` at the top of the root, uploaded from here with `text`, then edited here to `edit`.
  std::string synced_then_edited(const std::string& name, const std::string& text,
                                 const std::string& edit) {
    // After the upload the file is an in-sync placeholder. The second write, made through the
    // mount, takes away its in-sync mark, which the check below confirms before the conflict is
    // set up.
    write_file(at(name), text);
    ok(upload(name));
    const std::string id = last_new_id(name);
    write_file(at(name), edit);
    EXPECT_EQ(local_state(name), "fantôme " + id + " modifié plein");
    // Lines and requests of this preparation are dropped, so that a test sees those of the
    // conflict alone.
    sinks_->clear();
    service().log().clear();
    return id;
  }
  std::vector<std::string> logged() {
    std::vector<std::string> lines;
    for (const auto& line : sinks_->lines()) lines.push_back(without_conflict_details(line));
    return lines;
  }
};

TEST_F(UploadConflicts, AVersionReplacedElsewhereKeepsTheLocalEditInOneCopy) {
  // Both sides start from the same version: the edit here stays local, while the other computer
  // replaces `old` at the service. The upload then names an id that is no longer the current one,
  // and the service refuses it.
  const std::string old = synced_then_edited("plan.txt", "v1", "édition locale");
  const std::string theirs = remote_file_from_other_device(
      root_id(), "plan.txt", as_bytes("v2 d'ailleurs"), 1'700'000'500, old);
  ok(upload("plan.txt", old));

  EXPECT_EQ(logged(), std::vector<std::string>{
                          fmt::format("conflit : version locale de plan.txt gardée sous {}",
                                      (root_ / "plan (conflit).txt").native())});
  EXPECT_EQ(root_names(), (std::vector<std::string>{"plan (conflit).txt", "plan.txt"}));
  // The name now belongs to the other computer's version, left in the cloud: its 13 bytes are
  // known from the metadata without a download.
  EXPECT_EQ(local_state("plan.txt"), "fantôme " + theirs + " sync nuage");
  EXPECT_EQ(fs::file_size(at("plan.txt")), 13u);
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().filename() == "plan.txt") continue;
    EXPECT_EQ(ok(placeholder_info(entry.path())), std::nullopt);  // a plain file, pushed later
    const Bytes kept = read_file(entry.path());
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "édition locale");
  }
  // The kept copy is not sent by this call. As a plain file it goes up like any new file, when it
  // is pushed in its turn.
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"plan.txt", "v2 d'ailleurs"}}));
}

TEST_F(UploadConflicts, AProgramWritingThroughItsDescriptorKeepsWritingIntoTheKeptVersion) {
  const std::string old = synced_then_edited("carnet.txt", "v1", "édition 1");
  const std::string theirs = remote_file_from_other_device(
      root_id(), "carnet.txt", as_bytes("leur version"), 1'700'000'600, old);
  // A program holds the file open and writes again at the moment the local version is kept
  // aside (its line is logged between the move and the new version's placeholder).
  const int fd = ::open(at("carnet.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The callback runs inside the upload, which gives the test a write at an exact point between
  // two of its steps.
  sinks_->watch_lines([&](const std::string& line) {
    if (!line.starts_with("conflit : version locale de carnet.txt")) return;
    EXPECT_EQ(::write(fd, " puis 2", 7), 7);
  });
  ok(upload("carnet.txt", old));
  sinks_->watch_lines({});
  // A descriptor follows the file and not its name, so this text must also land in the kept
  // version. That holds because the local version is moved aside; if it were copied and the
  // original replaced, the later writes would be lost.
  EXPECT_EQ(::write(fd, " puis 3", 7), 7);
  ASSERT_EQ(::close(fd), 0);

  EXPECT_EQ(local_state("carnet.txt"), "fantôme " + theirs + " sync nuage");
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().filename() == "carnet.txt") continue;
    EXPECT_EQ(ok(placeholder_info(entry.path())), std::nullopt);  // a plain file, pushed later
    const Bytes bytes = read_file(entry.path());
    kept.emplace_back(bytes.begin(), bytes.end());
  }
  // One kept file holds all three pieces, so nothing was written into the new placeholder.
  EXPECT_EQ(kept, (std::vector<std::string>{"édition 1 puis 2 puis 3"}));
  EXPECT_EQ(remote_tree(), (std::map<std::string, std::string>{{"carnet.txt", "leur version"}}));
}

TEST_F(UploadConflicts, AVersionOfAFileRemovedElsewhereLeavesOnlyTheCopy) {
  const std::string old = synced_then_edited("note.md", "v1", "à garder");
  // There is no newer version to put in place here. The local edit is still moved aside, and the
  // original name ends up free on disk, in the database and in the cloud.
  ok(drive::delete_file(other_device(), old));
  ok(upload("note.md", old));
  EXPECT_EQ(logged(), std::vector<std::string>{
                          fmt::format("conflit : version locale de note.md gardée sous {}",
                                      (root_ / "note (conflit).md").native())});
  EXPECT_EQ(root_names(), std::vector<std::string>{"note (conflit).md"});
  EXPECT_EQ(ok(provider().resolve_path("note.md")), std::nullopt);
  EXPECT_TRUE(remote_tree().empty());
}

TEST_F(UploadConflicts, AFileRemovedElsewhereAndAlreadyForgottenHereIsRemovedToo) {
  // The removal reached the database, not the disk, before the push: the feed brings nothing
  // more.
  const std::string old = synced_then_edited("vieux.txt", "v1", "édité");
  // Takes this computer's own upload out of the feed first, so the batch read below starts after
  // it.
  ok(poll_changes(provider()));  // this computer's own upload
  ok(drive::delete_file(other_device(), old));
  // The feed is read directly and not through poll_changes, which would also act on the disk. A
  // feed can answer with something other than a batch, hence the check that follows.
  const auto feed = ok(drive::changes_since(drive(), ok(provider().get_cursor()).value_or(0)));
  ASSERT_TRUE(std::holds_alternative<drive::ChangeBatch>(feed));
  // Removing the row and moving the cursor forward together gives the state in question: the
  // database has taken in the removal, while the old placeholder is still on disk and the feed
  // will not mention it again.
  ok(provider().with_db([&](state::StateDb& db) -> Result<void> {
    VELTO_TRY(db.delete_subtree(old));
    return db.set_cursor(std::get<drive::ChangeBatch>(feed).cursor);
  }));
  ok(upload("vieux.txt", old));
  // The old name must be gone as well, although no change from the service asks for it any more.
  EXPECT_EQ(root_names(), std::vector<std::string>{"vieux (conflit).txt"});
}

TEST_F(UploadConflicts, ANameTakenElsewhereMovesTheNewFileAsideWithoutALine) {
  // The other computer takes the name first and this one has not polled, so the clash comes to
  // light when the service refuses the commit.
  const std::string theirs =
      remote_file_from_other_device(root_id(), "liste.txt", as_bytes("la leur"), 1'700'000'000);
  write_file(at("liste.txt"), "la mienne");
  ok(upload("liste.txt"));
  // A new file that gives way is not reported, unlike a replaced version, for which a line is
  // logged.
  EXPECT_TRUE(sinks_->lines().empty());
  EXPECT_EQ(root_names(), (std::vector<std::string>{"liste (conflit).txt", "liste.txt"}));
  EXPECT_EQ(local_state("liste.txt"), "fantôme " + theirs + " sync nuage");
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().filename() == "liste.txt") continue;
    const Bytes kept = read_file(entry.path());
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "la mienne");
  }
}

TEST_F(UploadConflicts, ANameTakenByAFileAlreadyKnownHereGetsItsPlaceholderOnceFree) {
  // The feed brought the remote file while the local one held its name: no placeholder then,
  // and nothing new in the feed after the move.
  write_file(at("bilan.txt"), "le mien");
  const std::string theirs =
      remote_file_from_other_device(root_id(), "bilan.txt", as_bytes("le leur"), 1'700'000'000);
  // The poll records the remote file but must not touch the local one that holds its name, so the
  // disk still shows a plain file.
  ok(poll_changes(provider()));
  EXPECT_EQ(local_state("bilan.txt"), "fichier");
  ok(upload("bilan.txt"));
  EXPECT_EQ(root_names(), (std::vector<std::string>{"bilan (conflit).txt", "bilan.txt"}));
  EXPECT_EQ(local_state("bilan.txt"), "fantôme " + theirs + " sync nuage");
  // The 7 bytes of "le leur". "le mien" is just as long, so it is the placeholder state above that
  // tells the two apart.
  EXPECT_EQ(fs::file_size(at("bilan.txt")), 7u);
}

// A taken name is a conflict for a new file, and a changed version is one for a replacement. With
// the codes crossed, neither rule applies: the error goes back to the caller and no file is moved.
TEST_F(UploadConflicts, TheCodesInTheOtherCaseAreReturnedWithoutACopy) {
  // A new version refused because the name is taken, a new file refused as changed.
  const std::string old = synced_then_edited("a.txt", "v1", "édité");
  remote_file_from_other_device(root_id(), "b.txt", as_bytes("b"), 1'700'000'000);
  service().faults().add({.method = "POST",
                          .path = "/v1/uploads/{id}/commit",
                          .fault = {.status = 409, .code = "NAME_EXISTS"}});
  auto version = upload("a.txt", old);
  ASSERT_FALSE(version);
  EXPECT_EQ(api::api_error_code(version.error()), "NAME_EXISTS");

  service().faults().add({.method = "POST",
                          .path = "/v1/uploads/{id}/commit",
                          .fault = {.status = 409, .code = "FILE_CHANGED"}});
  write_file(at("c.txt"), "c");
  auto fresh = upload("c.txt");
  ASSERT_FALSE(fresh);
  EXPECT_EQ(api::api_error_code(fresh.error()), "FILE_CHANGED");
  // Both local files keep their names, and b.txt is absent because the feed was not polled.
  EXPECT_EQ(root_names(), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_TRUE(sinks_->lines().empty());
}

TEST_F(UploadConflicts, TwoConflictsOfOneFileKeepBothLocalVersionsOnce) {
  const std::string old = synced_then_edited("journal.txt", "v1", "local 1");
  // `first` becomes the version that the local placeholder stands for after the first conflict. It
  // is therefore the id that the second local edit claims to replace.
  const std::string first = remote_file_from_other_device(
      root_id(), "journal.txt", as_bytes("distant 1"), 1'700'000'100, old);
  ok(upload("journal.txt", old));
  // Edited again here (emptied first: nothing to fetch), replaced again there.
  write_file(at("journal.txt"), "local 2");
  // The other computer replaces `first` in its turn, so the second upload is refused for the same
  // reason as the first one.
  const std::string second = remote_file_from_other_device(
      root_id(), "journal.txt", as_bytes("distant 2"), 1'700'000'200, first);
  ok(upload("journal.txt", first));

  EXPECT_EQ(local_state("journal.txt"), "fantôme " + second + " sync nuage");
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(root_)) {
    if (entry.path().filename() == "journal.txt") continue;
    const Bytes bytes = read_file(entry.path());
    kept.emplace_back(bytes.begin(), bytes.end());
    // The copies go up as new files of their own.
    const auto relative = entry.path().filename().native();
    // Sent without an id to replace, under the conflict name, so each copy becomes a file of its
    // own in the cloud.
    ok(upload(relative));
  }
  std::ranges::sort(kept);
  // Each local version was kept exactly once: the second conflict neither overwrote the first copy
  // nor made another of it.
  EXPECT_EQ(kept, (std::vector<std::string>{"local 1", "local 2"}));
  std::vector<std::string> remote;
  for (const auto& [path, content] : remote_tree()) remote.push_back(content);
  std::ranges::sort(remote);
  // "distant 1" is missing because "distant 2" replaced it; the two local texts stand beside it as
  // separate files.
  EXPECT_EQ(remote, (std::vector<std::string>{"distant 2", "local 1", "local 2"}));
}

}  // namespace
}  // namespace velto::sync
