// Opening folders, files and addresses with the user's default handlers, through GIO.
//
// GIO finds the handler from the desktop's settings (mimeapps.list, the .desktop files of the
// XDG data folders) and starts it with an argument vector: no shell ever sees the path or the
// address. The calls return once the handler is started, not when it has shown anything. They
// may be made from any thread.
#pragma once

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

// Opens an address of the program's own (its web front end, a sign-in hand-off) with the
// handler of its scheme. Fails with GIO's message.
[[nodiscard]] Result<void> open_url(std::string_view url);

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
