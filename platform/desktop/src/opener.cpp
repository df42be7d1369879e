#include "platform/desktop/opener.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/desktop/wildcard_match.h"

namespace velto::desktop {
namespace {

Result<void> launch_default_for_uri(const char* uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
  std::string message = error != nullptr ? error->message : "échec de l'ouverture";
  if (error != nullptr) g_error_free(error);
  return fail(std::move(message));
}

}  // namespace

Result<void> open_path(const std::filesystem::path& path) {
  std::unique_ptr<GFile, decltype(&g_object_unref)> file(g_file_new_for_path(path.c_str()),
                                                         &g_object_unref);
  std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(file.get()), &g_free);
  return launch_default_for_uri(uri.get());
}

Result<void> open_url(std::string_view url) {
  return launch_default_for_uri(std::string(url).c_str());
}

Result<void> open_url_in_scope(std::string_view url, const std::optional<std::string>& with,
                               std::span<const std::string> allow,
                               std::span<const std::string> deny) {
  const auto matches = [url](const std::string& pattern) { return wildcard_match(pattern, url); };
  // Naming a program would let the page start any program of the user with the address.
  if (with || std::ranges::any_of(deny, matches) || !std::ranges::any_of(allow, matches)) {
    return fail(fmt::format("Adresse non autorisée : {}", url));
  }
  return open_url(url);
}

}  // namespace velto::desktop
