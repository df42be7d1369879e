// The languages the web view announces to the page (navigator.languages).
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velto::webview {

// Language tags from locale names as GLib lists them (g_get_language_names: "fr_FR.UTF-8@euro",
// …, "fr", "C"): the code set after "." and the modifier after "@" dropped, "_" written "-"
// ("fr_FR.UTF-8@euro" gives "fr-FR"); "C" and "POSIX" skipped; each tag once, in order. None
// left gives {"fr"}.
std::vector<std::string> language_tags(std::span<const std::string_view> locale_names);

// language_tags of this process's g_get_language_names(). WebKit shows the page only the first.
std::vector<std::string> preferred_languages();

// Whether a page told `languages` speaks French, as the program's page decides: its first
// language starts with "fr", case ignored ("fr-CA", "FR"); a list without languages is French;
// later languages do not count ({"en-GB", "fr"} is English).
bool speaks_french(const std::vector<std::string>& languages);

}  // namespace velto::webview
