/*
 * Assembles the record of compiled-in settings from constants, build macros, the permission
 * catalogue and the embedded page. Start-up enters through app_context_on_large_stack, whose
 * thread runs app_context and hands the record back through a ThreadResult in the caller's frame.
 * The two parsers report unreadable text as none; generate_app_context turns that into a stop of
 * the program through check_invariant.
 */
#include "app/config/app_context.h"

#include <fmt/format.h>
#include <glib.h>
#include <pthread.h>

#include <charconv>
#include <utility>

#include "drive-core/base/fatal.h"

namespace velto::config {
namespace {

// Values of the build (root CMakeLists.txt), checked when it is configured.
constexpr std::string_view kUpdateManifestUrl = VELTO_UPDATE_MANIFEST_URL;
constexpr std::string_view kUpdatePublicKey = VELTO_UPDATE_PUBKEY;

constexpr std::string_view kDevelopmentServer = "http://localhost:1420/";

// Reads one part of a version. "0" passes but "01" does not; from_chars takes no sign or space for
// an unsigned value and reports overflow, and the end test refuses trailing text such as "1-beta".
std::optional<std::uint64_t> version_number(std::string_view text) {
  if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

struct ThreadResult {
  std::optional<AppContext> context;
};

// The cast relies on `data` being the ThreadResult passed to pthread_create, which stays alive
// because the creator joins this thread before returning.
void* build_on_thread(void* data) {
  static_cast<ThreadResult*>(data)->context = app_context();
  return nullptr;
}

}  // namespace

std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  std::size_t first = text.find('.');
  // A missing first dot carries npos over, so the single test below covers both dots.
  std::size_t second = first == std::string_view::npos ? first : text.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::optional<std::uint64_t> major = version_number(text.substr(0, first));
  std::optional<std::uint64_t> minor = version_number(text.substr(first + 1, second - first - 1));
  std::optional<std::uint64_t> patch = version_number(text.substr(second + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return SemanticVersion{.major = *major, .minor = *minor, .patch = *patch};
}

std::optional<ParsedUrl> parse_url(std::string_view text) {
  // GLib needs a terminated string, which a string_view does not promise.
  std::string owned(text);
  GUri* uri = g_uri_parse(owned.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return std::nullopt;
  ParsedUrl parsed{.scheme = g_uri_get_scheme(uri),
                   .host = g_uri_get_host(uri) != nullptr ? g_uri_get_host(uri) : "",
                   .port = std::nullopt,
                   .path = g_uri_get_path(uri)};
  // GLib gives -1 when the address names no port.
  if (int port = g_uri_get_port(uri); port >= 0) parsed.port = static_cast<std::uint16_t>(port);
  // The strings above are copies, so they outlive the GUri released here.
  g_uri_unref(uri);
  return parsed;
}

AppContext generate_app_context(const EmbeddedAssets& assets) {
  AppContext context;
  context.product_name = kProductName;
  context.version = kProgramVersion;
  context.identifier = kApplicationIdentifier;

  context.windows.push_back(WindowSettings{.title = std::string(kProductName)});

  context.content_security_policy = kContentSecurityPolicy;
  std::optional<ParsedUrl> development_server = parse_url(kDevelopmentServer);
  check_invariant(development_server.has_value(), "adresse du serveur de développement illisible");
  context.development_server = std::move(*development_server);
  context.frontend_dist = "../dist";

  context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                          "icons/icon.ico", "icons/icon.png"};

  nlohmann::ordered_json updater = nlohmann::ordered_json::object();
  updater["endpoints"] = nlohmann::ordered_json::array({std::string(kUpdateManifestUrl)});
  updater["pubkey"] = std::string(kUpdatePublicKey);
  // The nested braces make an object: nlohmann reads a list of pairs that start with a string as
  // keys and values.
  updater["windows"] = {{"installMode", "passive"}};
  context.plugins.emplace("updater", std::move(updater));

  std::optional<SemanticVersion> version = parse_semantic_version(context.version);
  check_invariant(version.has_value(), "version du programme illisible");
  context.semantic_version = *version;
  context.package = PackageInfo{
      .product_name = context.product_name,
      .version = context.version,
      .authors = {},
      .description =
          "Velto-Drive pour ordinateur : application (icône de notification, connexion, réglages)",
      .package_name = "Orvane"};

  context.permissions = build_permission_catalogue();
  // Resolved from the catalogue stored just above, so the order matters.
  context.grant = main_window_grant(context.permissions);
  context.assets = &assets;
  return context;
}

AppContext app_context() { return generate_app_context(embedded_assets()); }

Result<AppContext> app_context_on_large_stack() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kAppContextStackBytes);
  ThreadResult result;
  pthread_t thread;
  int created = pthread_create(&thread, &attributes, build_on_thread, &result);
  pthread_attr_destroy(&attributes);
  if (created != 0) return fail("unable to create thread with 8MiB stack");
  // The join makes the thread's write to `result` complete and visible before it is read.
  pthread_join(thread, nullptr);
  check_invariant(result.context.has_value(), "réglages du programme non construits");
  // Dereferencing gives an lvalue, so without the move the whole record would be copied.
  return std::move(*result.context);
}

}  // namespace velto::config
