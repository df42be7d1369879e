/*
 * Recognises the program's own page addresses by their prefix, and builds one from a path.
 */
#include "platform/webview/own_page.h"

namespace velto::webview {

bool is_own_page(std::string_view uri) { return uri.starts_with(kOwnPagePrefix); }

std::string own_page_uri(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::string uri(kOwnPagePrefix);
  uri.append(path);
  return uri;
}

}  // namespace velto::webview
