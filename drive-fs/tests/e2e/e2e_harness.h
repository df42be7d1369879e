// The end-to-end harness: real clients against the real development service, every part real.
//
// Client A (and, where a scenario needs one, client B) is the `sync_runner` program in a process
// of its own, with its own layer data folder, root, state database and folder of upload copies,
// signed in on one API instance alone: a fault scripted for that instance cuts that client off
// and nobody else. Device B is the account signed in again from the test itself on the other
// instance; the test edits the remote drive through it and reads the remote tree back with it.
// Local edits are made by other processes (a shell), as a user's programs make them.
//
// Every scenario ends with `converged()`: each client reports `UpToDate` after the last step with
// no pending deletion and no upload copy left, and its local tree (names, sizes, bytes read by
// another process than the client) equals the remote tree (listed and downloaded through device
// B), each name once; then the same holds again after one more poll of every client.
//
// Waits poll with a deadline; nothing sleeps for a fixed time to let something happen.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "devservice/dev_service.h"
#include "devservice/fault_script.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "drive-core/drive/drive.h"
#include "platform/cloudfiles/testing/cloudfiles_fixture.h"

namespace velto::sync::e2e {

namespace fs = std::filesystem;
using cloudfiles::testing::kPatience;
using cloudfiles::testing::ProgramResult;

// How long `converged()` waits by default: long enough for a push that failed once to be tried
// again (20 s later) and for the sanitizer build on two cores.
inline constexpr auto kConvergence = std::chrono::seconds(120);

// A tree by relative path ("Docs/a.txt"): a file's bytes, or kFolder. The name of a conflict copy
// is shown without its computer and date: "notes (conflit).txt".
using Tree = std::map<std::string, std::string>;
inline constexpr std::string_view kFolder = "<dossier>";

// "notes (conflit BUREAU 2024-03-05 09h07).txt" → "notes (conflit).txt"; other names unchanged.
std::string without_conflict_details(std::string_view name);

// The tree below `root` as another process than its client sees it: links are not followed, each
// file is read whole (a placeholder is hydrated by the read). A file whose size differs from what
// was read, and any entry that is neither a file nor a folder, shows as a description that no
// remote file can equal. Names that collide once conflict details are removed fail.
[[nodiscard]] Result<Tree> local_tree(const fs::path& root);

// How the trees name conflict copies: without their computer and date (scenarios that expect
// one copy), or as they are (scenarios where one file may get several copies).
enum class ConflictNames { Shortened, Kept };
[[nodiscard]] Result<Tree> local_tree(const fs::path& root, ConflictNames names);

// Polls `ready` every few milliseconds until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds timeout = kPatience);

// The folders of one client.
struct ClientFolders {
  fs::path data;  // XDG_DATA_HOME: the layer's registrations and backing stores
  fs::path root;  // the synchronised folder
  fs::path db;    // the state database
  fs::path temp;  // upload copies (TMPDIR too)
};

// A `sync_runner` process, started, stopped, killed and started again with the same folders.
// Its standard output is read line by line on a thread of its own; the lines of every run are
// kept in order. One test thread drives it.
class Runner {
 public:
  Runner(std::string name, std::string server, ClientFolders folders);
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;
  // Stops a running process (SIGTERM, then SIGKILL when it does not end in time) and detaches
  // what may be left mounted at the root.
  ~Runner();

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const ClientFolders& folders() const { return folders_; }
  // The root as the client registered it (canonical); the given root before the first start.
  [[nodiscard]] const fs::path& root() const { return root_; }

  // Starts the process and waits until it printed "prêt". Fails with what it printed when it
  // ended first or did not get there within kPatience.
  [[nodiscard]] ::testing::AssertionResult start();
  // SIGKILL, then waits for the process to end. The mount goes with it. A process that cannot
  // end because it was waiting for its own mount gets its mount's connection aborted after 3 s
  // (counted in `forced_unmounts`).
  void kill9();
  [[nodiscard]] std::size_t forced_unmounts() const { return forced_unmounts_; }
  // SIGTERM; succeeds when the process ended with status 0 within kPatience.
  [[nodiscard]] ::testing::AssertionResult stop();
  [[nodiscard]] bool running();
  [[nodiscard]] pid_t pid() const { return pid_; }

  // Sends one command line to the running process (sync_runner.cpp lists them) and waits until
  // it reported it applied; fails with what it said otherwise.
  [[nodiscard]] ::testing::AssertionResult command(std::string_view line);

  // Lines of every run so far, and their number.
  [[nodiscard]] std::vector<std::string> lines() const;
  [[nodiscard]] std::size_t line_count() const;
  // The index of the first line at index `from` or later for which `match` holds, waiting for
  // it until `timeout`; none when it did not come.
  std::optional<std::size_t> wait_for_line(const std::function<bool(std::string_view)>& match,
                                           std::size_t from = 0,
                                           std::chrono::milliseconds timeout = kPatience);
  // The same for a line that starts with `prefix`.
  std::optional<std::size_t> wait_for_line(std::string_view prefix, std::size_t from = 0,
                                           std::chrono::milliseconds timeout = kPatience);
  // True when a status "UpToDate" came at line `from` or later and is the last status so far.
  [[nodiscard]] bool up_to_date_since(std::size_t from) const;

  // Rows of the client's table of deletions waiting to be sent; none when it cannot be read.
  [[nodiscard]] std::optional<long> pending_deletions() const;
  // Upload copies left in the client's temporary folder.
  [[nodiscard]] std::size_t upload_copies() const;
  // The last lines, for failure messages.
  [[nodiscard]] std::string transcript(std::size_t last = 80) const;

 private:
  void read_output(int fd);
  void reap(int status);
  void finish_reader();

  std::string name_;
  std::string server_;
  ClientFolders folders_;
  fs::path root_;
  pid_t pid_ = -1;
  int commands_ = -1;  // the write end of the process's standard input
  std::thread reader_;
  std::atomic<bool> reaped_{false};
  std::size_t forced_unmounts_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable grown_;
  std::vector<std::string> lines_;  // guarded by mutex_
  bool output_closed_ = true;       // guarded by mutex_
};

// Device B: the test's own sign-in of the account, on one API instance. Paths are relative,
// with "/" between names; the parent of an item must exist.
class RemoteSide {
 public:
  explicit RemoteSide(std::shared_ptr<drive::Drive> drive) : drive_(std::move(drive)) {}

  [[nodiscard]] const drive::Drive& drive() const { return *drive_; }

  // The id of the item at `path` ("" is the root), and whether it is a folder; none when there
  // is none.
  struct Item {
    std::string id;
    bool folder = false;
    std::string parent_id;
  };
  [[nodiscard]] Result<std::optional<Item>> find(std::string_view path) const;

  // Each fails the current test when the service refuses.
  std::string mkdir(std::string_view path);
  // A new file, or a new version of the file at `path`.
  std::string write(std::string_view path, std::string_view content);
  void rename(std::string_view path, std::string_view new_name);
  void move(std::string_view path, std::string_view new_parent);
  void remove(std::string_view path);

  // The whole remote tree, every file downloaded. Fails when a listed item is unreadable, when a
  // file's bytes do not have its listed size, or when two items would have one name.
  [[nodiscard]] Result<Tree> tree(ConflictNames names = ConflictNames::Shortened) const;

 private:
  std::shared_ptr<drive::Drive> drive_;
};

// A service with two API instances and the test account; client A on instance 0, device B on
// instance 1. Skips loudly where FUSE mounts cannot be made.
class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The service's store settings (the defaults).
  virtual devservice::StoreSettings store_settings() const { return {}; }
  // The number of API instances (each client is cut off alone on an instance of its own).
  virtual std::size_t api_instances() const { return 2; }
  // How `converged` compares the trees.
  virtual ConflictNames conflict_names() const { return ConflictNames::Shortened; }

  // A new client signed in on `instance`, with folders of its own, not yet started.
  Runner& add_client(std::string name, std::size_t instance);
  // Client A, made in SetUp on instance 0.
  Runner& a() { return *clients_.front(); }
  RemoteSide& b() { return *b_; }
  devservice::DevService& service() { return *service_; }

  // Runs `script` with /bin/sh in the client's root, as another program would; fails the test
  // when it does not end with status 0 unless `may_fail`.
  ProgramResult local(Runner& client, const std::string& script, bool may_fail = false);

  // A route, by method and path pattern.
  struct Route {
    std::string method;
    std::string path;
  };
  // Every request of every method to API instance `instance` gets `fault` (by default the
  // connection dropped without an answer), until `reconnect`; `times` calls of each method when
  // given. Requests of the `spared` routes are answered as usual.
  void cut_off(std::size_t instance, devservice::Fault fault = {.drop_connection = true},
               std::optional<std::size_t> times = std::nullopt,
               const std::vector<Route>& spared = {});
  void reconnect() { service_->faults().clear(); }

  // Starts `client` and waits until it reported `UpToDate`.
  ::testing::AssertionResult start_in_sync(Runner& client);

  // Waits (at most `timeout`) until every client converged with the remote side, as this file's
  // header says, and gives the tree they agree on.
  ::testing::AssertionResult converged(Tree* agreed = nullptr,
                                       std::chrono::milliseconds timeout = kConvergence);
  ::testing::AssertionResult converged(const std::vector<Runner*>& clients, Tree* agreed,
                                       std::chrono::milliseconds timeout = kConvergence);

  velto::testing::ScratchFolder scratch_;
  std::unique_ptr<devservice::DevService> service_;
  std::unique_ptr<RemoteSide> b_;
  std::vector<std::unique_ptr<Runner>> clients_;

 private:
  // Why the clients and the remote side disagree now; empty when they agree, with `agreed` set.
  std::string disagreement(const std::vector<Runner*>& clients,
                           const std::vector<std::size_t>& marks, Tree& agreed);
};

// The account of the harness.
inline constexpr std::string_view kUser = "dominique";
inline constexpr std::string_view kPassword = "mot de passe de Dominique";

}  // namespace velto::sync::e2e
