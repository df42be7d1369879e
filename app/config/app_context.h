// The program's compiled-in settings: who the application is, its one window, the content
// security policy of its page, the updater's settings, the embedded page and the permission
// catalogue with the window's grant. Nothing in it is read from disk or the network; the user's
// settings file is another thing.
//
// The record is built once at start-up, on a thread of its own with a large stack
// (app_context_on_large_stack), before the window exists, and is read-only afterwards: any
// thread may read it then, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/command_allow_list.h"
#include "app/config/embedded_assets.h"
#include "app/config/permission_catalogue.h"
#include "app/config/program_version.h"
#include "drive-core/base/error.h"

namespace velto::config {

inline constexpr std::string_view kProductName = "Velto-Drive";
// The reverse-domain identifier of the application; also GLib's program name.
inline constexpr std::string_view kApplicationIdentifier = "fr.drivevelto.client";

// The page's content security policy (132 characters). The shell adds the script hashes of the
// embedded page to its script-src.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; connect-src ipc: http://ipc.localhost";

// The size of the stack of the thread that builds the record.
inline constexpr std::size_t kAppContextStackBytes = 8'388'608;

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;

  auto operator<=>(const SemanticVersion&) const = default;
};

// "0.2.1"; pre-release and build suffixes are not part of the program's versions. None for any
// other text (a leading zero, a missing part, a sign).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// An absolute address, split as GLib's URI parser splits it.
struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;

  bool operator==(const ParsedUrl&) const = default;
};

std::optional<ParsedUrl> parse_url(std::string_view text);

// The one window.
struct WindowSettings {
  // The grant and the shell find the window by this label.
  std::string label = "main";
  std::string title{};
  // The page's address inside the embedded page.
  std::string url = "index.html";
  int width = 760;
  int height = 640;
  int min_width = 560;
  int min_height = 480;
  // No maximum size and no position: the window is centred on the screen.
  bool centered = true;
  // Created hidden; the program shows it when it is asked for.
  bool visible = false;
};

struct PackageInfo {
  std::string product_name{};
  std::string version{};
  std::vector<std::string> authors{};
  std::string description{};
  std::string package_name{};
};

struct AppContext {
  std::string product_name{};
  std::string version{};
  SemanticVersion semantic_version{};
  std::string identifier{};
  std::vector<WindowSettings> windows{};
  std::string content_security_policy{};
  // The address a development build would load the page from. Parsed when the record is built
  // and never used: no build of the program loads its page from anywhere but its own assets.
  ParsedUrl development_server{};
  // The folder whose files a packaging step would embed; the page build embeds its own output.
  std::string frontend_dist{};
  std::vector<std::string> bundle_icons{};
  // Settings of the shell's plugins by plugin name: only "updater", {"endpoints": [manifest],
  // "pubkey": key, "windows": {"installMode": "passive"}} in that order.
  std::map<std::string, nlohmann::ordered_json, std::less<>> plugins{};
  PackageInfo package{};
  const EmbeddedAssets* assets = nullptr;
  PermissionCatalogue permissions{};
  // The resolved grant of the window "main".
  CommandAllowList grant{};
};

// Builds the record around `assets`, which must outlive it. A compiled-in value that does not
// parse is a broken build and stops the program (velto::fatal).
AppContext generate_app_context(const EmbeddedAssets& assets);

// generate_app_context with this build's embedded page.
AppContext app_context();

// app_context on a new thread with a stack of kAppContextStackBytes, joined. Fails with
// "unable to create thread with 8MiB stack" when that thread cannot be made.
[[nodiscard]] Result<AppContext> app_context_on_large_stack();

}  // namespace velto::config
