/*
 * Starts the development service as a child process with one seeded account and opens that
 * account's drive through the API client. The constructor does not throw for a step that fails: it
 * leaves the reason in `failure_` and returns with `drive_` unset. The destructor stops the child.
 */
#include "bench/support/bench_service.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "drive-core/api/plain_loopback.h"
#include "drive-core/api/server_discovery.h"
#include "drive-core/drive/session.h"

namespace velto::bench {

BenchService::BenchService(const std::filesystem::path& data, std::string_view user,
                           std::string_view password) {
  // The development service answers in plain http on loopback.
  api::allow_plain_loopback(true);
  child_ = spawn({VELTO_DEVSERVICE_PATH, "--data", data.string(), "--instances", "1", "--seed",
                  fmt::format("{}:{}", user, password)},
                 true);
  // Stops at the account line, or at an empty one. The address precedes the account line, so it is
  // known by then.
  for (std::string line; (line = read_line(child_.out)).size();) {
    if (line.starts_with("maître : ")) master_ = line.substr(std::string("maître : ").size());
    if (line.starts_with("compte : ")) break;
  }
  if (master_.empty()) {
    failure_ = "le service de développement ne crée pas de compte";
    return;
  }
  auto client = api::discover_servers(master_);
  if (!client) {
    failure_ = client.error().display();
    return;
  }
  auto bundle = drive::unlock_account(**client, user, password);
  if (!bundle) {
    failure_ = bundle.error().chain_text();
    return;
  }
  auto opened = drive::open_drive(*client, std::string(user), std::move(*bundle));
  if (!opened) {
    failure_ = opened.error().chain_text();
    return;
  }
  drive_ = *opened;
}

BenchService::~BenchService() {
  // The drive is let go while its service still runs; waitpid then reaps the child.
  drive_.reset();
  if (child_.pid > 0) {
    ::kill(child_.pid, SIGTERM);
    ::waitpid(child_.pid, nullptr, 0);
  }
  if (child_.out >= 0) ::close(child_.out);
}

}  // namespace velto::bench
