#include "platform/desktop/opener.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drive-core/base/private_folder.h"
#include "drive-core/base/unique_fd.h"
#include "drive-core/base/wipe.h"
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
// An address may carry a secret (a sign-in hand-off): no copy outlives its use.
void wipe(std::string& text) { wipe_text(text); }

bool is_one_uri(std::string_view url) {
  if (url.empty() || !std::ranges::all_of(url, uri_character)) return false;
  std::string text(url);
  const bool valid = g_uri_is_valid(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  wipe(text);
  return valid;
}

constexpr std::string_view kPagePrefix = "page-";

std::string errno_text(int code) {
  char buffer[256];
  return ::strerror_r(code, buffer, sizeof buffer);
}

// "page-{32 hexadecimal digits}.html": a name no one can guess in advance.
Result<std::string> new_page_name() {
  unsigned char bytes[16];
  if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    return fail(fmt::format("tirage aléatoire impossible : {}", errno_text(errno)));
  }
  std::string name(kPagePrefix);
  for (unsigned char byte : bytes) name += fmt::format("{:02x}", byte);
  return name + ".html";
}

// The page that sends the browser on to `url`, which is one URI: it holds no quote, backslash
// or angle bracket, so it stands as it is in a script's string; '&' is escaped for the
// attribute.
std::string forwarding_page(std::string_view url) {
  std::string attribute;
  attribute.reserve(5 * url.size());  // room for every '&' escaped: never copied to grow
  for (char c : url) {
    if (c == '&') {
      attribute += "&amp;";
    } else {
      attribute += c;
    }
  }
  std::string page;
  page.reserve(attribute.size() + url.size() + 512);
  page.append(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
      "<meta name=\"referrer\" content=\"no-referrer\">"
      "<meta http-equiv=\"refresh\" content=\"0;url=");
  page.append(attribute).append("\"><title>Velto-Drive</title>\n<script>location.replace(\"");
  page.append(url).append("\");</script></head><body></body></html>\n");
  wipe(attribute);
  return page;
}

// Removes the pages of `folder` last changed before `older_than` ago: those of a program
// that ended before it could remove them itself.
void remove_old_pages(const std::filesystem::path& folder, std::chrono::milliseconds older_than) {
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kPagePrefix) && name.ends_with(".html")) names.emplace_back(name);
  }
  ::closedir(listing);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  for (const auto& name : names) {
    const std::filesystem::path path = folder / name;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) continue;
    const auto age = std::chrono::seconds(now.tv_sec - info.st_mtim.tv_sec);
    if (age > older_than) ::unlink(path.c_str());
  }
}

// Writes the forwarding page of `url` in `folder` (mode 0600, a new name); its path.
Result<std::filesystem::path> write_forwarding_page(const std::filesystem::path& folder,
                                                    std::string_view url) {
  const std::string name = VELTO_TRY(new_page_name());
  const std::filesystem::path path = folder / name;
  UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    return fail(fmt::format("écriture de {} impossible : {}", path.native(), errno_text(errno)));
  }
  std::string page = forwarding_page(url);
  std::size_t written = 0;
  int failure = 0;
  while (written < page.size()) {
    const ssize_t n = ::write(file.get(), page.data() + written, page.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  wipe(page);
  if (failure != 0) {
    ::unlink(path.c_str());
    return fail(fmt::format("écriture de {} impossible : {}", path.native(), errno_text(failure)));
  }
  return path;
}

// Starts the handler of https addresses (the default browser) with the file `path`.
Result<void> launch_browser_with(const std::filesystem::path& path) {
  std::unique_ptr<GAppInfo, decltype(&g_object_unref)> browser(
      g_app_info_get_default_for_uri_scheme("https"), &g_object_unref);
  if (!browser) return fail("aucun navigateur par défaut");
  std::unique_ptr<char, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr),
                                               &g_free);
  if (!uri) return fail(fmt::format("adresse de {} impossible", path.native()));
  GList uris{uri.get(), nullptr, nullptr};
  GError* error = nullptr;
  if (g_app_info_launch_uris(browser.get(), &uris, nullptr, &error)) return {};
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
  std::string text(url);
  auto opened = launch_default_for_uri(text.c_str());
  wipe(text);
  return opened;
}

Result<void> open_url_through_page(std::string_view url, std::chrono::milliseconds keep) {
  if (!is_one_uri(url)) return fail("Adresse non autorisée");
  const std::filesystem::path folder =
      VELTO_TRY(private_folder(VELTO_TRY(user_runtime_folder()), "velto-drive"));
  remove_old_pages(folder, keep);
  const std::filesystem::path page = VELTO_TRY(write_forwarding_page(folder, url));
  auto launched = launch_browser_with(page);
  if (!launched) {
    ::unlink(page.c_str());
    return launched;
  }
  // The browser reads the page once it has started, which may take a while when it was not
  // running; a program that ends before leaves it to the next call (remove_old_pages).
  std::thread([page, keep] {
    std::this_thread::sleep_for(keep);
    ::unlink(page.c_str());
  }).detach();
  return {};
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
