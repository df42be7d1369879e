#include "platform/desktop/opener.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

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

// The characters a URI is written with (RFC 3986): unreserved, reserved, and '%' of an escape.
bool uri_character(char c) {
  constexpr std::string_view kMarks = "-._~:/?#[]@!$&'()*+,;=%";
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         kMarks.find(c) != std::string_view::npos;
}

// Whether `url` is one absolute URI and nothing else. The characters come first: GLib would
// take a control character or a space inside, and the text goes to it as a C string, where a
// NUL would cut it short.
bool is_one_uri(std::string_view url) {
  if (url.empty() || !std::ranges::all_of(url, uri_character)) return false;
  return g_uri_is_valid(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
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

Result<void> url_in_scope(std::string_view url, const std::optional<std::string>& with,
                          std::span<const std::string> allow, std::span<const std::string> deny) {
  const auto matches = [url](const std::string& pattern) { return wildcard_match(pattern, url); };
  // Naming a program would let the page start any program of the user with the address.
  if (!is_one_uri(url) || with || std::ranges::any_of(deny, matches) ||
      !std::ranges::any_of(allow, matches)) {
    return fail(fmt::format("Adresse non autorisée : {}", url));
  }
  return {};
}

Result<void> open_url_in_scope(std::string_view url, const std::optional<std::string>& with,
                               std::span<const std::string> allow,
                               std::span<const std::string> deny) {
  VELTO_TRY(url_in_scope(url, with, allow, deny));
  return open_url(url);
}

}  // namespace velto::desktop
