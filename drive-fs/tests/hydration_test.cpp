// Cloud-only files filled on a real mount from the development service: read by another
// program, or hydrated by the engine, with the service failing in every way a peer can.
#include "drive-fs/hydration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "drive-core/api/endpoints.h"
#include "drive-core/drive/session.h"
#include "drive-fs/placeholders.h"
#include "drive-fs/push.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/testing/sync_fixture.h"
#include "engine_commands.h"
#include "result_checks.h"

namespace velto::sync {
namespace {

namespace fs = std::filesystem;
namespace ds = velto::devservice;
using cloudfiles::testing::kPatience;
using cloudfiles::testing::pattern_bytes;
using cloudfiles::testing::quoted;
using cloudfiles::testing::read_file;
using cloudfiles::testing::run_program;
using cloudfiles::testing::same_bytes;
using testing::hydrated_paths;
using testing::ok;
using testing::SyncRootTest;

constexpr std::uint64_t kChunk = 19'922'899;

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What a reader of a file whose download failed got: at most the start that had arrived, never
// zeros or other bytes.
::testing::AssertionResult is_start_of(const Bytes& part, const Bytes& whole) {
  if (part.size() >= whole.size()) {
    return ::testing::AssertionFailure() << part.size() << " octets lus sur " << whole.size();
  }
  return same_bytes(part,
                    Bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(part.size())));
}

class Hydration : public SyncRootTest {
 protected:
  // A cloud-only file `name` of `content` in the root; its item's id.
  std::string cloud_file(const std::string& name, const Bytes& content) {
    const std::string id = remote_file(drive().root_folder_id(), name, content);
    ok(create_placeholder(root_, name, id, state::ItemKind::File, content.size(), 1'700'000'000));
    return id;
  }

  // Another program reads `name` whole, into a scratch file; its exit status.
  int read_elsewhere(const std::string& name) {
    return run_program("cat " + quoted(at(name)) + " > " + quoted(read_copy())).status;
  }
  // The same without the page cache. A buffered reader's failed read-ahead page is asked for
  // once more by the kernel, which the layer takes as a second fetch; direct reads ask once.
  int read_directly(const std::string& name) {
    return run_program("dd status=none bs=1M iflag=direct if=" + quoted(at(name)) +
                       " of=" + quoted(read_copy()))
        .status;
  }
  fs::path read_copy() { return scratch_.path() / "lu.bin"; }
  Bytes last_read() { return read_file(read_copy()); }

  bool is_hydrated(const std::string& name) {
    const auto info = ok(placeholder_info(at(name)));
    EXPECT_TRUE(info) << name;
    return info && info->hydrated;
  }

  // The commands already queued, without waiting.
  std::vector<SyncCommand> queued_commands() {
    std::vector<SyncCommand> queued;
    for (;;) {
      auto next = inbox_->receive_until(std::chrono::steady_clock::now());
      if (next.outcome != Receiver::Outcome::Command) return queued;
      queued.push_back(std::move(*next.command));
    }
  }

  // The commands queued once one has arrived (waiting for it at most kPatience): the provider
  // sends its command as its callback ends, which may come just after the reader got its bytes.
  std::vector<SyncCommand> commands_once_one_queued() {
    std::vector<SyncCommand> queued;
    auto first = inbox_->receive_until(std::chrono::steady_clock::now() + kPatience);
    if (first.outcome == Receiver::Outcome::Command) queued.push_back(std::move(*first.command));
    for (auto& more : queued_commands()) queued.push_back(std::move(more));
    return queued;
  }

  // The id the next transfer will get: two probes with nothing between them differ by one.
  std::uint64_t next_transfer_id() {
    return control_->begin_transfer("sonde", TransferDirection::Download, 0).id() + 1;
  }

  // Waits (at most kPatience) until `ready` holds, looking again every few milliseconds.
  static bool eventually(const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  void fault(std::string method, std::string path, ds::Fault f) {
    service().faults().add(
        {.method = std::move(method), .path = std::move(path), .times = std::nullopt, .fault = f});
  }

  // The references of a file's chunks, as the service lists them.
  std::vector<std::string> chunk_refs(const std::string& id) {
    const auto record =
        ok(drive::authed_request(drive(), api::Method::Get, api::endpoints::file(id)));
    std::vector<std::string> refs;
    for (const auto& list : record["chunk_refs"]) refs.push_back(list[0].get<std::string>());
    return refs;
  }
};

TEST_F(Hydration, AnotherProgramReadsExactBytesOfEverySize) {
  const std::vector<std::size_t> sizes = {0, 1, 827, 4095, 4096, 4097, (8u << 20) + 1, 19'922'900};
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::size_t size = sizes[i];
    SCOPED_TRACE(size);
    const std::string name = "fichier-" + std::to_string(size) + ".bin";
    const Bytes content = pattern_bytes(size, static_cast<unsigned>(i));
    cloud_file(name, content);
    sinks_->clear();
    ASSERT_EQ(read_elsewhere(name), 0);
    EXPECT_TRUE(same_bytes(last_read(), content));
    if (size == 0) {
      // Nothing to read, nothing asked of the provider: the file stays as it is.
      EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
      EXPECT_EQ(queued_commands(), std::vector<SyncCommand>{});
      continue;
    }
    // The read ends with the last byte; the provider's callback logs its end just after.
    const std::string done =
        "téléchargé : " + at(name).native() + " (" + std::to_string(size) + " o)";
    ASSERT_TRUE(sinks_->wait_for_line(done));
    EXPECT_EQ(sinks_->lines(), (std::vector<std::string>{"téléchargement de " + at(name).native(),
                                                         "téléchargé : " + at(name).native() +
                                                             " (" + std::to_string(size) + " o)"}));
    EXPECT_EQ(hydrated_paths(commands_once_one_queued()), std::vector<fs::path>{at(name)});
    EXPECT_TRUE(is_hydrated(name));
    EXPECT_TRUE(control_->transfers_snapshot().empty());
  }
}

TEST_F(Hydration, AnAppendMadeAsTheFetchEndsIsNoPartOfTheSyncedCopyAndIsSent) {
  const std::string id = remote_file(drive().root_folder_id(), "journal.log", as_bytes("début"));
  ok(list_remote_tree(provider()));
  // The layer lets the writer go at the fetch's last byte: the append is made before the
  // engine hears of the hydration.
  ASSERT_EQ(run_program("printf ' et la suite' >> " + quoted(at("journal.log"))).status, 0);
  const auto commands = commands_once_one_queued();
  ASSERT_EQ(commands.size(), 1u);
  const auto* done = std::get_if<command::Hydrated>(&commands[0]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->item_id, id);
  EXPECT_EQ(done->size, std::string("début").size());
  detail::PendingPaths pending;
  ok(detail::handle_command(provider(), commands[0], pending, std::chrono::steady_clock::now()));
  const auto row = ok(provider().get_item(id));
  ASSERT_TRUE(row && row->synced);
  EXPECT_EQ(row->synced->size, static_cast<std::int64_t>(std::string("début").size()));

  ok(push_local_changes(provider(), at("journal.log")));
  EXPECT_EQ(remote_tree(),
            (std::map<std::string, std::string>{{"journal.log", "début et la suite"}}));
}

TEST_F(Hydration, TheTransferIsListedWhileTheDownloadRunsAndGoneBeforeItsLastLine) {
  const Bytes content = pattern_bytes(100'000, 3);
  const std::string id = cloud_file("lent.bin", content);
  // The chunk is held until the test has looked, then served as the store holds it.
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    void release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  };
  auto held = std::make_shared<Held>();
  const std::string ref = chunk_refs(id)[0];
  const std::string chunk = as_string(read_file(service().store().data_dir() / "chunks" / ref));
  service().routes().add("GET", "/v1/files/c/" + ref,
                         [held, chunk](const ds::Request&, const ds::Instance&) {
                           std::unique_lock lock(held->mutex);
                           held->changed.wait(lock, [&] { return held->released; });
                           return ds::Response::bytes(200, chunk);
                         });
  std::atomic<bool> listed_at_end{true};
  sinks_->watch_lines([&](const std::string& line) {
    if (line.starts_with("téléchargé : ")) listed_at_end = !control_->transfers_snapshot().empty();
  });
  std::jthread reader([&] { EXPECT_EQ(read_elsewhere("lent.bin"), 0); });
  struct ReleaseAtEnd {
    std::shared_ptr<Held> held;
    ~ReleaseAtEnd() { held->release(); }
  } release_at_end{held};
  ASSERT_TRUE(eventually([&] { return !control_->transfers_snapshot().empty(); }));
  const auto listed = control_->transfers_snapshot();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "lent.bin");
  EXPECT_FALSE(listed[0].upload);
  // Until the download reports, the total is the larger of the file's size and the read's end.
  EXPECT_GE(listed[0].total, content.size());
  held->release();
  reader.join();
  EXPECT_TRUE(same_bytes(last_read(), content));
  EXPECT_FALSE(listed_at_end);
  EXPECT_TRUE(control_->transfers_snapshot().empty());
  EXPECT_EQ(control_->downloaded_bytes(), content.size());
}

TEST_F(Hydration, TheEndOfAFileIsReadWhileItsFirstChunksAreStillOnTheWay) {
  const std::string name = "trois-morceaux.bin";
  const Bytes content = pattern_bytes(2 * kChunk + 10'000, 5);
  const std::string id = cloud_file(name, content);
  const auto refs = chunk_refs(id);
  ASSERT_EQ(refs.size(), 3u);
  // The first two chunks are held until the test has read the end; then served as stored.
  struct Held {
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    void release() {
      std::lock_guard lock(mutex);
      released = true;
      changed.notify_all();
    }
  };
  auto held = std::make_shared<Held>();
  for (std::size_t j = 0; j < 2; ++j) {
    const std::string chunk =
        as_string(read_file(service().store().data_dir() / "chunks" / refs[j]));
    service().routes().add("GET", "/v1/files/c/" + refs[j],
                           [held, chunk](const ds::Request&, const ds::Instance&) {
                             std::unique_lock lock(held->mutex);
                             held->changed.wait(lock, [&] { return held->released; });
                             return ds::Response::bytes(200, chunk);
                           });
  }
  struct ReleaseAtEnd {
    std::shared_ptr<Held> held;
    ~ReleaseAtEnd() { held->release(); }
  } release_at_end{held};

  // The last 100 bytes come from the third chunk alone, checked; the file is not hydrated yet.
  const fs::path tail = scratch_.path() / "fin.bin";
  ASSERT_EQ(run_program("tail -c 100 " + quoted(at(name)) + " > " + quoted(tail)).status, 0);
  EXPECT_TRUE(same_bytes(read_file(tail), Bytes(content.end() - 100, content.end())));
  EXPECT_FALSE(is_hydrated(name));
  EXPECT_EQ(queued_commands(), std::vector<SyncCommand>{});

  held->release();
  ASSERT_EQ(read_elsewhere(name), 0);
  EXPECT_TRUE(same_bytes(last_read(), content));
  EXPECT_EQ(hydrated_paths(commands_once_one_queued()), std::vector<fs::path>{at(name)});
  EXPECT_TRUE(is_hydrated(name));
}

TEST_F(Hydration, AFailedDownloadHandsNothingOverAndTheNextReadStartsAgain) {
  const std::string name = "deux-morceaux.bin";
  const Bytes content = pattern_bytes(kChunk + 5000, 7);
  const std::string id = cloud_file(name, content);
  const auto refs = chunk_refs(id);
  ASSERT_EQ(refs.size(), 2u);
  const fs::path stored_chunk = service().store().data_dir() / "chunks" / refs[1];
  const Bytes intact_chunk = read_file(stored_chunk);
  ASSERT_FALSE(intact_chunk.empty());
  // The second chunk fails both by reference and through the chunk endpoint.
  const auto second_chunk_fails = [&](ds::Fault f) {
    fault("GET", "/v1/files/c/" + refs[1], f);
    fault("GET", "/v1/files/chunk", f);
  };

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string cause;  // empty: whatever the transport says
  };
  const std::vector<Case> cases = {
      {"503 jusqu'au bout des essais", [&] { second_chunk_fails({.status = 503}); },
       "Panne simulée"},
      {"connexion coupée", [&] { second_chunk_fails({.drop_connection = true}); }, ""},
      {"corps tronqué", [&] { second_chunk_fails({.cut_body = true}); }, ""},
      {"morceau altéré dans le magasin",
       [&] {
         Bytes altered = intact_chunk;
         altered[altered.size() / 2] ^= 0x01;
         cloudfiles::testing::write_file(stored_chunk, as_text(altered));
       },
       "Morceau 1 : déchiffrement impossible"},
  };
  const std::string failed = "échec du téléchargement de " + at(name).native() + " : ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    sinks_->clear();
    const std::uint64_t before = next_transfer_id();
    EXPECT_NE(read_directly(name), 0);
    EXPECT_TRUE(is_start_of(last_read(), content));
    EXPECT_FALSE(is_hydrated(name));
    const auto lines = sinks_->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "téléchargement de " + at(name).native());
    if (c.cause.empty()) {
      EXPECT_TRUE(lines[1].starts_with(failed)) << lines[1];
    } else {
      EXPECT_EQ(lines[1], failed + c.cause);
    }
    EXPECT_EQ(queued_commands(), std::vector<SyncCommand>{});
    EXPECT_TRUE(control_->transfers_snapshot().empty());
    EXPECT_EQ(next_transfer_id(), before + 2);  // the probe, the download, the probe

    // Nor is a buffered reader.
    EXPECT_NE(read_elsewhere(name), 0);
    EXPECT_TRUE(is_start_of(last_read(), content));

    service().faults().clear();
    cloudfiles::testing::write_file(stored_chunk, as_text(intact_chunk));
    ASSERT_EQ(read_directly(name), 0);
    EXPECT_TRUE(same_bytes(last_read(), content));
    EXPECT_EQ(hydrated_paths(commands_once_one_queued()), std::vector<fs::path>{at(name)});
    ok(dehydrate_placeholder(at(name)));
  }
}

TEST_F(Hydration, ADownloadOfAnotherLengthThanThePlaceholderIsRefusedAtOnce) {
  const Bytes content = pattern_bytes(10'000, 9);
  const std::string id = remote_file(drive().root_folder_id(), "taille.bin", content);
  for (std::uint64_t size : {content.size() + 1, content.size() - 1}) {
    SCOPED_TRACE(size);
    const std::string name = "taille-" + std::to_string(size) + ".bin";
    ok(create_placeholder(root_, name, id, state::ItemKind::File, size, 1'700'000'000));
    sinks_->clear();
    // Well within the fixture's no-progress time-out.
    EXPECT_NE(read_directly(name), 0);
    EXPECT_EQ(sinks_->lines(),
              (std::vector<std::string>{
                  "téléchargement de " + at(name).native(),
                  "échec du téléchargement de " + at(name).native() +
                      " : Taille téléchargée incohérente (10000 octets au lieu de " +
                      std::to_string(size) + ")"}));
    EXPECT_FALSE(is_hydrated(name));
    EXPECT_EQ(queued_commands(), std::vector<SyncCommand>{});
  }
}

TEST_F(Hydration, AnIdentityWithoutItemIdIsRefusedWithoutALineOrATransfer) {
  ok(cloudfiles::create_placeholder(root_, "anonyme.bin", as_bytes("pas un identifiant"), false, 10,
                                    1'700'000'000));
  const std::uint64_t before = next_transfer_id();
  EXPECT_NE(read_directly("anonyme.bin"), 0);
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});
  EXPECT_EQ(next_transfer_id(), before + 1);
  EXPECT_EQ(queued_commands(), std::vector<SyncCommand>{});
}

TEST_F(Hydration, WhilePausedProgramsAreServedAndEngineHydrationsWaitForTheResume) {
  const Bytes opened = pattern_bytes(5000, 1);
  const Bytes kept = pattern_bytes(6000, 2);
  cloud_file("ouvert.bin", opened);
  cloud_file("garde.bin", kept);
  control_->apply_pause(Pause::manual());

  ASSERT_EQ(read_elsewhere("ouvert.bin"), 0);
  EXPECT_TRUE(same_bytes(last_read(), opened));
  // The callback logs its end and sends its command just after the reader got the last byte.
  ASSERT_TRUE(sinks_->wait_for_line("téléchargé : " + at("ouvert.bin").native() + " (5000 o)"));
  EXPECT_EQ(hydrated_paths(commands_once_one_queued()), std::vector<fs::path>{at("ouvert.bin")});

  sinks_->clear();
  spawn_hydration(provider(), at("garde.bin"));
  ASSERT_TRUE(eventually([&] { return control_->gate().waiting_observers() == 1; }));
  EXPECT_FALSE(is_hydrated("garde.bin"));
  EXPECT_EQ(sinks_->lines(), std::vector<std::string>{});

  control_->clear_pause();
  const auto commands = receive_until([](const auto& got) { return !got.empty(); });
  EXPECT_EQ(hydrated_paths(commands), std::vector<fs::path>{at("garde.bin")});
  // `Hydrated` leaves with the answer; the layer completes the fetch once the answer returned.
  ok(hydrate_placeholder(at("garde.bin")));
  EXPECT_TRUE(is_hydrated("garde.bin"));
  EXPECT_TRUE(same_bytes(read_file(at("garde.bin")), kept));
}

TEST_F(Hydration, EngineHydrationsOfEmptyAndFailingFiles) {
  cloud_file("vide.txt", {});
  spawn_hydration(provider(), at("vide.txt"));
  EXPECT_EQ(hydrated_paths(receive_until([](const auto& got) { return !got.empty(); })),
            std::vector<fs::path>{at("vide.txt")});
  ok(hydrate_placeholder(at("vide.txt")));
  EXPECT_TRUE(is_hydrated("vide.txt"));
  EXPECT_EQ(sinks_->lines(),
            (std::vector<std::string>{"téléchargement de " + at("vide.txt").native(),
                                      "téléchargé : " + at("vide.txt").native() + " (0 o)"}));

  const std::string id = cloud_file("refusé.bin", pattern_bytes(3000, 4));
  fault("GET", "/v1/files/" + id, ds::Fault{.status = 503});
  sinks_->clear();
  spawn_hydration(provider(), at("refusé.bin"));
  ASSERT_TRUE(sinks_->wait_for_lines(3));
  const auto lines = sinks_->lines();
  EXPECT_EQ(lines[1],
            "échec du téléchargement de " + at("refusé.bin").native() + " : Panne simulée");
  EXPECT_TRUE(lines[2].starts_with("Téléchargement de " + at("refusé.bin").native() + " : "))
      << lines[2];
  EXPECT_FALSE(is_hydrated("refusé.bin"));
}

TEST_F(Hydration, AStoppedDownloadIsRefusedWithoutHydrated) {
  const std::string id = cloud_file("arrêté.bin", pattern_bytes(50'000, 5));
  service().faults().add({.method = "GET",
                          .path = "/v1/files/c/" + chunk_refs(id)[0],
                          .fault = ds::Fault{.delay = std::chrono::minutes(1)}});
  std::jthread reader([&] { EXPECT_NE(read_directly("arrêté.bin"), 0); });
  ASSERT_TRUE(eventually([&] { return !control_->transfers_snapshot().empty(); }));
  provider().request_stop();
  reader.join();
  EXPECT_TRUE(last_read().empty());
  EXPECT_FALSE(is_hydrated("arrêté.bin"));
  EXPECT_EQ(sinks_->lines(),
            std::vector<std::string>{"téléchargement de " + at("arrêté.bin").native()});
  EXPECT_EQ(queued_commands(), std::vector<SyncCommand>{});
  EXPECT_TRUE(control_->transfers_snapshot().empty());
}

TEST_F(Hydration, NothingIsReadWhileTheRootIsNotConnected) {
  cloud_file("nuage.bin", pattern_bytes(2000, 6));
  connection_.reset();
  EXPECT_NE(read_elsewhere("nuage.bin"), 0);
  EXPECT_TRUE(last_read().empty());
  // What stands for the cloud-only file is a link no program opens.
  EXPECT_TRUE(fs::is_symlink(root_ / "nuage.bin"));
  EXPECT_FALSE(fs::exists(root_ / "nuage.bin"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace velto::sync
