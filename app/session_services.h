// What the session's work needs from the world besides the application handle: the master
// endpoint and the web front end, the credential store of the key bundles, the opener of
// addresses, the clients' settings and the session's intervals. The program's come from
// `program_session_services`; tests point them at a development service on a loopback port,
// a scratch store and a recording opener.
//
// Held by `std::shared_ptr<const SessionServices>`: built once before the shell starts, read
// by any thread afterwards. The store and the opener may be called from several threads at
// once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "drive-core/api/api_client.h"
#include "drive-core/base/error.h"
#include "drive-core/drive/drive.h"
#include "platform/credentials/credential_store.h"

namespace velto::app {

// A failed attempt to connect is tried again this long after it ended.
inline constexpr std::chrono::seconds kConnectRetryDelay{60};
// The engine of an open session polls the service this often once it is idle.
inline constexpr std::chrono::seconds kIdlePollInterval{300};

struct SessionServices {
  // Base address of the master endpoint that lists the API servers, no trailing "/".
  std::string master_url;
  // Base address of the web front end, no trailing "/".
  std::string web_url;
  // Where the key bundles are kept. Never null.
  std::shared_ptr<credentials::CredentialStore> store;
  // Opens an address in the browser; the program's keeps it off every command line, since a
  // sign-in hand-off's address holds a secret (desktop::open_url_through_page).
  std::function<Result<void>(std::string_view url)> open_url;
  // The API clients' settings (trust anchors, token clock).
  api::ClientSettings client{};
  // The drives' settings (the transfer retries' waits).
  drive::DriveSettings drive{};
  // The wait after a failed attempt to connect, on the handle's clock.
  std::chrono::milliseconds retry_delay = kConnectRetryDelay;
  // The engine's idle poll interval.
  std::chrono::milliseconds idle_poll_interval = kIdlePollInterval;
  // The program that makes the cloud-only files links should this one be killed
  // (cloudfiles::ConnectOptions::guard_program); empty: none.
  std::filesystem::path guard_program;
};

// The program's: the build's master and web addresses, the Secret Service, the desktop's
// opener.
[[nodiscard]] std::shared_ptr<const SessionServices> program_session_services();

}  // namespace velto::app
