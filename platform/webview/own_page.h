// The program's own origin: the page and its files are served on the scheme "velto" under the
// host "localhost", and only pages there are the program's own.
#pragma once

#include <string>
#include <string_view>

namespace velto::webview {

inline constexpr std::string_view kOwnScheme = "velto";
// Every address of the program's own pages starts with this text.
inline constexpr std::string_view kOwnPagePrefix = "velto://localhost/";

// Whether `uri` is an address of the program's own origin: it starts with exactly
// "velto://localhost/" (the web view writes scheme and host in lower case). Any thread.
bool is_own_page(std::string_view uri);

// The address of `path` on the program's own origin ("index.html" gives
// "velto://localhost/index.html"; a leading "/" is dropped).
std::string own_page_uri(std::string_view path);

}  // namespace velto::webview
