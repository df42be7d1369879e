/*
 * Turns the system's locale names into language tags, keeping their order of preference, and tells
 * whether the first is French. With no usable name the answer is French.
 */
#include "platform/webview/languages.h"

#include <glib.h>

#include <algorithm>

namespace velto::webview {

std::vector<std::string> language_tags(std::span<const std::string_view> locale_names) {
  std::vector<std::string> tags;
  for (std::string_view name : locale_names) {
    // Drops the encoding and modifier: "fr_FR.UTF-8" becomes "fr_FR", then "fr-FR". A plain
    // "fr_FR" after it gives the same tag and is skipped.
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") continue;
    std::string tag(name);
    std::replace(tag.begin(), tag.end(), '_', '-');
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(std::move(tag));
  }
  if (tags.empty()) tags.emplace_back("fr");
  return tags;
}

std::vector<std::string> preferred_languages() {
  std::vector<std::string_view> names;
  for (const gchar* const* name = g_get_language_names(); *name != nullptr; ++name) {
    names.emplace_back(*name);
  }
  return language_tags(names);
}

bool speaks_french(const std::vector<std::string>& languages) {
  if (languages.empty()) return true;
  const std::string& first = languages.front();
  return first.size() >= 2 && g_ascii_tolower(first[0]) == 'f' && g_ascii_tolower(first[1]) == 'r';
}

}  // namespace velto::webview
