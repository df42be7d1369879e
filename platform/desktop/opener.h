// Opening folders, files and addresses with the user's default handlers, through GIO.
//
// GIO finds the handler from the desktop's settings (mimeapps.list, the .desktop files of the
// XDG data folders) and starts it with an argument vector: no shell ever sees the path or the
// address. The calls return once the handler is started, not when it has shown anything. They
// may be made from any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "drive-core/base/error.h"

namespace velto::desktop {

// Opens a folder (in the file manager) or a file with its default handler. The path is made a
// file:// address, so a folder named like an address stays a folder. Fails with GIO's message,
// for a missing path "Error when getting information for file “{path}”: No such file or
// directory".
[[nodiscard]] Result<void> open_path(const std::filesystem::path& path);

// Opens an address of the program's own (its web front end) with the handler of its scheme.
// Fails with GIO's message.
[[nodiscard]] Result<void> open_url(std::string_view url);

// How long a forwarding page of `open_url_through_page` stays: long enough for a browser that
// was not running to start and read it.
inline constexpr std::chrono::milliseconds kForwardingPageLife{60'000};

// Opens `url` (one URI, as `url_in_scope` checks it) in the default browser without placing it
// on any command line, where every local user can read it (/proc/{pid}/cmdline): the browser
// is given a page of the program's own, "page-{random}.html" of mode 0600 in velto-drive/ of
// the user's runtime folder (private_folder.h), that forwards it to `url`. The page is removed
// `keep` after the launch, or at the next call once older than `keep` when the program ended
// first. Every copy of `url` the call makes is wiped. Errors: "Adresse non autorisée", the
// folder's, "écriture de {page} impossible : {cause}", "aucun navigateur par défaut", GIO's
// message; a page that could not be handed over is removed at once.
[[nodiscard]] Result<void> open_url_through_page(
    std::string_view url, std::chrono::milliseconds keep = kForwardingPageLife);

// Whether the window's page may have `url` opened. The text is first checked as a whole, before
// any pattern sees it: it must be one URI, made only of ASCII letters, digits and the
// characters - . _ ~ : / ? # [ ] @ ! $ & ' ( ) * + , ; = and %, each '%' followed by two
// hexadecimal digits, that GLib reads as an absolute URI. So a control character, a NUL, a
// space or a byte above 0x7f refuses it. Then it is refused when `with` is given (it would name
// a program to open the address with), when a `deny` pattern matches it, or when no `allow`
// pattern matches it (patterns of wildcard_match.h, against the whole address). Refusals fail
// with "Adresse non autorisée : {url}".
[[nodiscard]] Result<void> url_in_scope(std::string_view url,
                                        const std::optional<std::string>& with,
                                        std::span<const std::string> allow,
                                        std::span<const std::string> deny);

// url_in_scope, then open_url.
[[nodiscard]] Result<void> open_url_in_scope(std::string_view url,
                                             const std::optional<std::string>& with,
                                             std::span<const std::string> allow,
                                             std::span<const std::string> deny);

}  // namespace velto::desktop
