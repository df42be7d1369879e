// The page's alert and confirm dialogs, shown by the window itself: titled with the window's
// title, holding the page's text, with buttons in the page's language. WebKit's own dialog is
// titled "JavaScript - {address}" with English buttons.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace velto::webview::detail {

struct DialogLook {
  std::string title;
  // The page's language: French buttons when true.
  bool french = true;
};

// The buttons of a confirm dialog, cancel first.
struct DialogButtons {
  std::string_view cancel;
  std::string_view accept;
};
[[nodiscard]] DialogButtons dialog_buttons(bool french);

// Answers the view's alert and confirm dialogs with dialogs of its own, modal to the view's
// window, as `look` says; prompts and leave-page questions keep WebKit's. A dialog closes by
// itself when the page's web process ends. Main thread.
void answer_script_dialogs(WebKitWebView* view, DialogLook look);

}  // namespace velto::webview::detail
