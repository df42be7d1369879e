// velto-devservice: runs the local development service until SIGINT or SIGTERM.
//   velto-devservice [--data DIR] [--port PORT] [--instances N] [--seed USER:PASSWORD]...
// Prints the master endpoint's address first ("maître : http://127.0.0.1:PORT"), then the
// instances, the data folder and the accounts seeded; exits 0 once stopped by a signal.
#include <fmt/format.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "devservice/dev_service.h"

namespace {

using velto::devservice::DevService;
using velto::devservice::ServiceOptions;

int usage(std::string_view problem) {
  fmt::print(stderr, "velto-devservice : {}\n", problem);
  fmt::print(stderr,
             "usage : velto-devservice [--data DOSSIER] [--port PORT] [--instances N] "
             "[--seed UTILISATEUR:MOT_DE_PASSE]...\n");
  return 2;
}

template <class T>
bool parse_number(std::string_view text, T& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

int main(int argc, char** argv) {
  ServiceOptions options;
  options.keep_request_log = false;  // nothing reads it here
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage(fmt::format("valeur manquante après {}", arg));
    std::string_view value = argv[++i];
    if (arg == "--data") {
      options.data_dir = value;
    } else if (arg == "--port") {
      if (!parse_number(value, options.master_port)) return usage("port invalide");
    } else if (arg == "--instances") {
      if (!parse_number(value, options.instances) || options.instances == 0) {
        return usage("nombre d'instances invalide");
      }
    } else if (arg == "--seed") {
      auto colon = value.find(':');
      if (colon == value.npos || colon == 0) return usage("--seed attend UTILISATEUR:MOT_DE_PASSE");
      options.seeds.push_back(
          {std::string(value.substr(0, colon)), std::string(value.substr(colon + 1))});
    } else {
      return usage(fmt::format("option inconnue {}", arg));
    }
  }
  // Every thread inherits the blocked signals; the main thread takes them with sigwait.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto service = DevService::start(options);
  if (!service) {
    fmt::print(stderr, "velto-devservice : {}\n", service.error().chain_text());
    return 1;
  }
  fmt::print("maître : {}\n", (*service)->master_url());
  for (std::size_t i = 0; i < (*service)->instance_count(); ++i) {
    fmt::print("instance {} : {}\n", i, (*service)->instance(i).base_url);
  }
  if (options.data_dir.empty()) {
    fmt::print("données : dossier temporaire, effacé à l'arrêt\n");
  } else {
    fmt::print("données : {}\n", options.data_dir.string());
  }
  for (const auto& seed : options.seeds) fmt::print("compte : {}\n", seed.username);
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  (*service)->stop();
  return 0;
}
