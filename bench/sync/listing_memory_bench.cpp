// Peak resident memory of the remote listing and of the change feed against a service that
// serves without end, measured on this process alone:
//   listing_memory_bench tree ENTRIES [--page N] [--limit N]
//       list_remote_tree into an empty root of a tree of ENTRIES folders and files (one folder
//       per 1,000 files under the root, pages of N entries, 1,000 by default), each record
//       decrypting; the provider's limit is --limit (the program's default when absent);
//   listing_memory_bench feed PASSES [--records N]
//       after a listing of a small tree, PASSES polls of a change feed whose every page says
//       "more", moves the cursor by one and holds N removals of unknown files (none by default).
// The development service (a process of its own) holds the account; a loopback server started
// as a second process of this program answers the listing and the feed itself and passes every
// other request on to the service. Printed: the resident size before, its peak while the step
// ran (the kernel's high-water mark, reset just before), their difference, the time taken and
// the step's result. Not a timing benchmark; run by hand:
//   build/rel/bench/sync/velto_listing_memory_bench tree 3000000
#include <fcntl.h>
#include <fmt/format.h>
#include <httplib.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bench/support/bench_service.h"
#include "bench/support/processes.h"
#include "drive-core/api/plain_loopback.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/base/fatal.h"
#include "drive-core/base/json.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/crypto/base64.h"
#include "drive-core/crypto/encrypted_name.h"
#include "drive-core/crypto/envelope.h"
#include "drive-core/crypto/name_keys.h"
#include "drive-core/crypto/random.h"
#include "drive-core/crypto/uuid.h"
#include "drive-core/drive/item_keys.h"
#include "drive-core/drive/session.h"
#include "drive-fs/remote_sync.h"
#include "drive-fs/sync_control.h"
#include "drive-fs/sync_provider.h"

namespace velto::bench {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUser = "memoire";
constexpr std::string_view kPassword = "mot de passe du banc de mémoire";
// A folder and its files take 1,001 entries together, hence the + 1 where serve counts the
// folders.
constexpr std::size_t kFilesPerFolder = 1000;

// The processes this program started, stopped when it gives up.
std::vector<pid_t> children;

// _Exit runs no destructors, so the children are stopped and reaped here first. In the server
// process the list is empty and only that process ends.
[[noreturn]] void die(std::string_view message) {
  std::cerr << "erreur : " << message << std::endl;
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
  std::_Exit(1);
}

// Unwraps a result or gives up through die with the whole error chain. The constexpr test lets it
// take a Result<void>, which has no value to move out.
template <class T>
T must(Result<T> result, std::string_view what) {
  if (!result) die(fmt::format("{} : {}", what, result.error().chain_text()));
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}

// Hands a secret (the root key, the session) to the server process: readable by this user only,
// and O_EXCL refuses a file that already exists. A short write counts as a failure.
void write_private(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    die("fichier privé");
  }
  ::close(fd);
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// --- The loopback server (the second process) ---

struct ServedTree {
  // Counts every record served, the root's own included: 2,000 entries are the root, 1 folder and
  // 1,998 files.
  std::size_t entries = 0;
  std::size_t page = 1000;
  std::string root_id;
  crypto::SecretKey root_key;
  json::Value root_record;
  std::uint64_t cursor = 0;
  // folder_ids and folder_keys run in parallel: entry i of the tree, from 1 on, is the folder at
  // index i - 1 of both.
  std::vector<std::string> folder_ids;
  std::vector<crypto::SecretKey> folder_keys;
  // One file key serves every file; only its wrapping differs, by folder key and file id. The
  // files have no content behind them, just records.
  crypto::SecretKey fek = crypto::random_key();
};

// The records of entries [first, last): the folders first, then the files spread over them.
json::Value tree_page(const ServedTree& t, std::size_t first, std::size_t last) {
  // Pages are built on request and not kept, so the server's memory grows with the number of
  // folders and not of files. Index 0 is the root, then come the folders, then the files.
  json::Value page = {{"folders", json::Value::array()}, {"files", json::Value::array()}};
  const crypto::SecretKey root_names = crypto::derive_name_keys(t.root_key).enc_key;
  for (std::size_t i = first; i < last; ++i) {
    if (i == 0) {
      page["folders"].push_back(t.root_record);
    } else if (i <= t.folder_ids.size()) {
      const std::string& id = t.folder_ids[i - 1];
      page["folders"].push_back(
          {{"folder_id", id},
           {"parent_id", t.root_id},
           {"wrapped_key",
            crypto::b64_encode(crypto::wrap_key(t.root_key, t.folder_keys[i - 1], id))},
           {"name_enc",
            crypto::b64_encode(crypto::encrypt_name(root_names, id, fmt::format("dossier {}", i)))},
           {"created_at", 1'700'000'000u}});
    } else {
      // n numbers the files from 0 and deals them out in turn. With 3 folders, entry 8 is file 4
      // (8 - 1 - 3) and goes to folder index 1 (4 % 3). Without folders, all files sit in the root
      // under its key.
      const std::size_t n = i - 1 - t.folder_ids.size();
      const std::size_t in = t.folder_ids.empty() ? 0 : n % t.folder_ids.size();
      const std::string& folder = t.folder_ids.empty() ? t.root_id : t.folder_ids[in];
      const crypto::SecretKey& key = t.folder_ids.empty() ? t.root_key : t.folder_keys[in];
      // Drawn afresh on each request, so asking for the same page twice gives other file ids. The
      // key and the name are both encrypted for this id, which is why it is made first.
      const std::string id = crypto::new_uuid_string();
      page["files"].push_back(
          {{"file_id", id},
           {"folder_id", folder},
           {"wrapped_fek", crypto::b64_encode(crypto::wrap_key(key, t.fek, id))},
           {"name_enc",
            crypto::b64_encode(crypto::encrypt_name(crypto::derive_name_keys(key).enc_key, id,
                                                    fmt::format("fichier {}.bin", n)))},
           {"size", 1045u},
           {"chunk_count", 1u},
           {"created_at", 1'700'000'000u}});
    }
  }
  // Only the first page carries the cursor, and only a page with entries after it names a next
  // one: of 2,000 entries in pages of 1,000, the first says from 1000 and the second says nothing.
  if (first == 0) page["cursor"] = t.cursor;
  if (last < t.entries) page["next"] = {{"from", std::to_string(last)}};
  return page;
}

// Repeats a request to the service and copies its answer back. Headers that belong to one
// connection or that httplib adds itself are left out both ways, since each side sets its own; a
// service that does not answer becomes a 502.
void forward(httplib::Client& api, const httplib::Request& in, httplib::Response& out) {
  httplib::Headers headers;
  for (const auto& [name, value] : in.headers) {
    if (name == "Host" || name == "Content-Length" || name == "REMOTE_ADDR" ||
        name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
      continue;
    }
    headers.emplace(name, value);
  }
  std::string target = in.path;
  char separator = '?';
  for (const auto& [k, v] : in.params) {
    target += separator + httplib::detail::encode_query_param(k) + "=" +
              httplib::detail::encode_query_param(v);
    separator = '&';
  }
  const std::string type = in.get_header_value("Content-Type");
  httplib::Result r = in.method == "GET"      ? api.Get(target, headers)
                      : in.method == "DELETE" ? api.Delete(target, headers, in.body, type)
                      : in.method == "PUT"    ? api.Put(target, headers, in.body, type)
                      : in.method == "PATCH"  ? api.Patch(target, headers, in.body, type)
                                              : api.Post(target, headers, in.body, type);
  if (!r) {
    out.status = 502;
    return;
  }
  out.status = r->status;
  for (const auto& [name, value] : r->headers) {
    if (name == "Content-Length" || name == "Transfer-Encoding" || name == "Connection") continue;
    out.headers.emplace(name, value);
  }
  out.body = r->body;
}

// The second process: finds the service's API address, prepares the tree lazily, registers the
// routes, binds a free port and announces it on standard output, where measure_main waits for that
// line. The key and session files need not exist yet at that point.
int serve(const std::string& master, const fs::path& key_file, const fs::path& session_file,
          std::size_t entries, std::size_t page, std::size_t feed_records) {
  httplib::Client discovery(master);
  auto listed = discovery.Get(std::string(api::kServersAvailablePath));
  if (!listed || listed->status != 200) fatal("maître injoignable");
  const std::string api_url =
      json::Value::parse(listed->body)["servers"][0]["base_url"].get<std::string>();
  httplib::Client api(api_url);
  api.set_keep_alive(true);
  // Requests passed on share one client, so they go to the service one at a time.
  std::mutex api_mutex;

  ServedTree served;
  served.entries = entries;
  // A page of 0 would end where it starts and name itself as the next one for ever.
  served.page = std::max<std::size_t>(page, 1);
  std::once_flag prepared;
  // The real root record and cursor come from the service at the first listing; the root key
  // from the file the measuring process wrote by then.
  auto prepare = [&](const httplib::Request& in) {
    // httplib runs handlers on several threads: the first listing fills the tree while the others
    // wait, and afterwards it is only read. The key file is read this once, so it must be complete
    // before the first listing.
    std::call_once(prepared, [&] {
      httplib::Headers headers{{"Authorization", in.get_header_value("Authorization")}};
      auto real = api.Get("/v1/tree", headers);
      if (!real || real->status != 200) fatal("arborescence du service illisible");
      json::Value first = json::Value::parse(real->body);
      // The first folder of the service's own listing is taken as the root and served unchanged,
      // so it still matches the account's real root key.
      served.root_record = first["folders"][0];
      served.root_id = served.root_record["folder_id"].get<std::string>();
      served.cursor = first.value("cursor", std::uint64_t{0});
      const std::string bytes = read_file(key_file);
      served.root_key =
          must(crypto::SecretKey::from_bytes(
                   ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
               "clé de la racine");
      // 3,000,000 entries give 2,997 folders, with 2,997,002 files spread over them. Fewer than
      // 1,001 entries give no folder at all.
      const std::size_t folders = entries / (kFilesPerFolder + 1);
      for (std::size_t i = 0; i < folders; ++i) {
        served.folder_ids.push_back(crypto::new_uuid_string());
        served.folder_keys.push_back(crypto::random_key());
      }
    });
  };

  httplib::Server server;
  int port = 0;
  // The discovery answer names this server instead of the service, which keeps the client's later
  // API requests coming here. port is captured by reference because it is known only after the
  // bind below.
  server.Get(std::string(api::kServersAvailablePath), [&](const httplib::Request&,
                                                          httplib::Response& out) {
    json::Value answer = {{"servers", {{{"base_url", fmt::format("http://127.0.0.1:{}", port)}}}}};
    out.set_content(answer.dump(), "application/json");
  });
  server.Get("/v1/tree", [&](const httplib::Request& in, httplib::Response& out) {
    prepare(in);
    const std::size_t first =
        in.has_param("from") ? std::stoull(in.get_param_value("from")) : std::size_t{0};
    // The last page is cut at the end of the tree: with 2,500 entries in pages of 1,000, from 2000
    // ends at 2,500.
    const std::size_t last = std::min(served.entries, first + served.page);
    out.set_content(tree_page(served, first, last).dump(), "application/json");
  });
  // A feed that always has more: `feed_records` removals of unknown files a page, the cursor
  // one further each time.
  server.Get("/v1/changes", [&](const httplib::Request& in, httplib::Response& out) {
    // A poll since 41 is answered with cursor 42 and "more", whether or not the page holds
    // records.
    const std::uint64_t since = std::stoull(in.get_param_value("since"));
    json::Value changes = json::Value::array();
    for (std::size_t i = 0; i < feed_records; ++i) {
      changes.push_back({{"op", "delete"}, {"type", "file"}, {"id", crypto::new_uuid_string()}});
    }
    json::Value answer = {{"changes", std::move(changes)}, {"cursor", since + 1}, {"more", true}};
    out.set_content(answer.dump(), "application/json");
  });
  // The session the measuring process opened with the service.
  server.Post("/v1/auth/challenge", [&](const httplib::Request&, httplib::Response& out) {
    out.set_content(json::Value{{"challenge", "banc"}}.dump(), "application/json");
  });
  // The file is read at each sign-in, so the measuring process must have written it before it
  // unlocks the account through this server.
  server.Post("/v1/auth/verify", [&](const httplib::Request&, httplib::Response& out) {
    out.set_content(read_file(session_file), "application/json");
  });
  auto pass_on = [&](const httplib::Request& in, httplib::Response& out) {
    std::lock_guard lock(api_mutex);
    forward(api, in, out);
  };
  // httplib tries handlers in the order they were registered, so these catch-all patterns have to
  // come after the routes answered here.
  server.Get(".*", pass_on);
  server.Post(".*", pass_on);
  server.Put(".*", pass_on);
  server.Patch(".*", pass_on);
  server.Delete(".*", pass_on);
  port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) fatal("port de boucle locale");
  // measure_main checks this prefix and takes the port from what follows its 7 characters. endl
  // flushes, without which the line would stay in the buffer of the pipe.
  std::cout << "port : " << port << std::endl;
  // Blocks for the rest of the process's life; the measuring process ends it with SIGTERM.
  server.listen_after_bind();
  return 0;
}

// --- The measuring process ---

std::uint64_t status_kib(std::string_view field) {
  // Finds the line starting with `field`, colon included, and reads the number after it: "VmRSS:
  // 5120 kB" gives 5120. stoull skips the blanks and stops at the unit. 0 when no line matches.
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return 0;
}

// Resets the kernel's high-water mark of this process's resident size to its current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A provider connected to a fresh root with no engine behind it, so the steps run only when the
// benchmark calls them. It keeps the inbox's receiving end, which the feed benchmark empties
// itself.
struct ConnectedRoot {
  std::shared_ptr<sync::SyncControl> control = sync::new_sync_control();
  std::optional<sync::Receiver> receiver;
  std::shared_ptr<sync::SyncProvider> provider;
  std::unique_ptr<cloudfiles::SyncConnection> connection;

  ConnectedRoot(const std::shared_ptr<drive::Drive>& drive, const fs::path& folder,
                std::optional<std::size_t> limit) {
    const fs::path root = must(
        sync::register_sync_root(*drive, folder / "Velto-Drive", "https://web.test/"), "racine");
    auto inbox = sync::make_inbox();
    receiver.emplace(std::move(inbox.receiver));
    sync::ProviderParts parts{.root = root,
                              .drive = drive,
                              .db = must(state::open_state_db(folder / "state.db"), "base"),
                              .inbox = std::move(inbox.sender),
                              .log_sink = {},
                              .status_sink = {},
                              .control = control};
    // Without --limit the field is left alone, so the provider's own default applies.
    if (limit) parts.max_tree_entries = *limit;
    provider = sync::new_sync_provider(std::move(parts));
    connection = must(sync::connect_sync_root(root, *provider), "connexion");
  }
  ~ConnectedRoot() {
    // The stop is requested first, then the connection goes while the provider it was made with
    // still exists; the members are destroyed only after this body.
    provider->request_stop();
    connection.reset();
  }
};

// Runs the step between two readings of /proc/self/status. The current size is read before the
// reset and the high-water mark after the step, so earlier peaks do not count. The difference
// stops at 0 because the values are unsigned: 51,200 KiB before and 61,440 at the peak print 50.0,
// 60.0 and 10.0.
template <class Step>
void measure(std::string_view what, Step step) {
  const std::uint64_t before = status_kib("VmRSS:");
  reset_peak();
  const auto started = std::chrono::steady_clock::now();
  const std::string outcome = step();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const std::uint64_t peak = status_kib("VmHWM:");
  std::cout << fmt::format(
      "{} : résident avant {:.1f} Mio, pic {:.1f} Mio, soit {:.1f} Mio de plus ; {:.1f} s ; {}\n",
      what, before / 1024.0, peak / 1024.0, (peak > before ? peak - before : 0) / 1024.0, seconds,
      outcome);
}

// The order is strict: service, loopback server, session file, sign-in through the server, key
// file, then the first listing. Each file must be there before the request that makes the server
// read it.
int measure_main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "listing_memory_bench tree ENTRIES [--page N] [--limit N] | feed PASSES "
                 "[--records N]\n";
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t count = std::stoull(argv[2]);
  std::size_t page = 1000;
  std::optional<std::size_t> limit;
  std::size_t feed_records = 0;
  // Options are read in pairs; a last one without its value is ignored, as is an unknown name.
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--records") == 0) feed_records = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--page") == 0) page = std::stoull(argv[i + 1]);
    if (std::strcmp(argv[i], "--limit") == 0) limit = std::stoull(argv[i + 1]);
  }
  // Declared before the service so that it is destroyed after it: the service's store lies in this
  // folder.
  velto::testing::ScratchFolder dir;
  ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", dir.file("cache").c_str(), 1);
  BenchService service(dir.file("service"), kUser, kPassword);
  if (service.failure()) die(*service.failure());

  // From here on die also stops the service, whose destructor it would skip.
  children.push_back(service.pid());
  const fs::path key_file = dir.file("root.key");
  const fs::path session_file = dir.file("session.json");
  // The feed only needs a small tree to start from; there `count` is the number of polls.
  const std::size_t entries = mode == "tree" ? count : 2000;
  // The program's own full path, as spawn does no search for it. With --serve the argument count
  // is the 8 that main tests for.
  Child server =
      spawn({fs::read_symlink("/proc/self/exe").string(), "--serve", service.master_url(),
             key_file.string(), session_file.string(), std::to_string(entries),
             std::to_string(page), std::to_string(feed_records)},
            true);
  children.push_back(server.pid);
  std::string line = read_line(server.out);
  if (!line.starts_with("port : ")) die("serveur de boucle locale");
  const std::string proxy = "http://127.0.0.1:" + line.substr(7);

  // The sign-in proof names the server it is made for: the session is opened with the service
  // itself, and the loopback server answers the sign-in with it.
  api::allow_plain_loopback(true);
  auto direct = api::discover_servers(service.master_url());
  if (!direct) die(direct.error().display());
  const api::Verified session =
      must(drive::sign_in(**direct, kUser, service.drive()->signing_key()), "connexion au service");
  write_private(session_file, json::Value{{"token", session.token},
                                          {"expires_at", session.expires_at},
                                          {"user_id", session.user_id},
                                          {"root_folder_id", session.root_folder_id}}
                                  .dump());
  auto client = api::discover_servers(proxy);
  if (!client) die(client.error().display());
  auto bundle = must(drive::unlock_account(**client, kUser, kPassword), "connexion au compte");
  auto drive = must(drive::open_drive(*client, std::string(kUser), std::move(bundle)), "drive");
  const crypto::SecretKey root_key =
      must(drive::folder_key(*drive, drive->root_folder_id()), "clé de la racine");
  write_private(key_file, std::string(reinterpret_cast<const char*>(root_key.data()),
                                      root_key.bytes().size()));
  const fs::path folder = dir.file("racine");
  fs::create_directories(folder);
  {
    // The block closes the root before the drive is released and the server stopped below.
    ConnectedRoot root(drive, folder, limit);
    if (mode == "tree") {
      measure(fmt::format("arborescence de {} éléments", count), [&] {
        auto listed = sync::list_remote_tree(*root.provider);
        return listed ? std::string("listée") : "échec : " + listed.error().message();
      });
    } else {
      // Listed outside the measurement, so that the peak reported is that of the polls alone.
      must(sync::list_remote_tree(*root.provider), "première arborescence");
      measure(fmt::format("{} passes d'un flux sans fin", count), [&] {
        for (std::size_t pass = 0; pass < count; ++pass) {
          auto polled = sync::poll_changes(*root.provider);
          if (!polled) return "échec : " + polled.error().message();
          // No engine takes commands from the inbox, so it is emptied after each pass; a deadline
          // of now takes what is queued without waiting for more. Otherwise the queue would be
          // measured along with the polls.
          while (root.receiver->receive_until(std::chrono::steady_clock::now()).command) {
          }
        }
        // Each page moves the cursor by one, so the value printed shows how far the polls went
        // through the feed.
        return fmt::format("curseur {}", must(root.provider->get_cursor(), "curseur").value_or(0));
      });
    }
  }
  drive.reset();
  ::kill(server.pid, SIGTERM);
  ::waitpid(server.pid, nullptr, 0);
  return 0;
}

}  // namespace
}  // namespace velto::bench

// One program plays both parts: the eight-argument --serve form is how measure_main starts it
// again as the server.
int main(int argc, char** argv) {
  if (argc == 8 && std::strcmp(argv[1], "--serve") == 0) {
    return velto::bench::serve(argv[2], argv[3], argv[4], std::stoull(argv[5]),
                               std::stoull(argv[6]), std::stoull(argv[7]));
  }
  return velto::bench::measure_main(argc, argv);
}
