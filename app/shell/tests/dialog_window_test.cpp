// The page's folder picker for real: the handler of "plugin:dialog|open" opens the system's
// picker over a real window, under a display of its own, and a cancel answers null.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/config/command_allow_list.h"
#include "app/config/permission_catalogue.h"
#include "app/shell/call_router.h"
#include "app/shell/dialog_handler.h"
#include "drive-core/base/testing/scratch_folder.h"
#include "platform/webview/main_thread.h"
#include "platform/webview/testing/page_runner.h"
#include "platform/webview/testing/recorded_call.h"
#include "platform/webview/testing/test_assets.h"
#include "platform/webview/window.h"

namespace velto::shell {
namespace {

namespace fs = std::filesystem;
using webview::testing::spin_until;

// The picker's dialog once it shows, or null.
GtkFileChooser* shown_picker() {
  GtkFileChooser* found = nullptr;
  // The dialog appears only as the main loop turns, so the search is repeated until it succeeds or
  // spin_until gives up.
  spin_until([&] {
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
      // Visibility is checked as well, because GTK lists a toplevel from its creation on, before
      // it is shown.
      if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
          gtk_widget_get_visible(GTK_WIDGET(item->data))) {
        found = GTK_FILE_CHOOSER(item->data);
      }
    }
    // Frees the list alone: GTK keeps ownership of the windows in it, so the pointer found above
    // stays usable.
    g_list_free(toplevels);
    return found != nullptr;
  });
  return found;
}

// GTK returns a newly allocated string, or null when the chooser has no folder. Null becomes the
// empty text, and g_free accepts it.
std::string current_folder(GtkFileChooser* picker) {
  char* folder = gtk_file_chooser_get_current_folder(picker);
  std::string text = folder != nullptr ? folder : "";
  g_free(folder);
  return text;
}

TEST(DialogWindow, ThePickerOpensAtTheStartFolderAndACancelAnswersNull) {
  ASSERT_TRUE(webview::start_main_thread("fr.drivevelto.test").has_value());
  velto::testing::ScratchFolder scratch;
  const webview::testing::TestAssets assets(
      std::vector<webview::testing::TestFile>{{"/index.html", "<!doctype html><p>essai</p>"}});
  Result<std::unique_ptr<webview::Window>> window =
      webview::Window::create({.title = "Essai", .data_folder = scratch.file("webview")},
                              assets.service("default-src 'self'"), {});
  ASSERT_TRUE(window.has_value()) << window.error().chain_text();
  ASSERT_TRUE(webview::testing::wait_for_page(**window).has_value());

  const config::CommandAllowList grant =
      config::main_window_grant(config::build_permission_catalogue());
  // Without commands in the dispatcher, the answer can only come from the handler set below.
  CommandDispatcher dispatcher({});
  CallRouter router(grant, dispatcher, {});
  // The handler keeps this plain pointer. The window is declared before the router, so it outlives
  // the handler.
  webview::Window* shown = window->get();
  router.set_handler(std::string(kDialogOpenKey),
                     dialog_open_handler([shown](const fs::path& start, auto done) {
                       shown->pick_folder(start, std::move(done));
                     }));

  const fs::path start = scratch.file("Mes dossiers");
  // Only "Mes dossiers" is created. The call asks for "Velto-Drive" inside it, which does not
  // exist, so the picker has to open at the parent.
  fs::create_directories(start);
  auto call = webview::testing::recorded_call(
      std::string(kDialogOpenKey),
      {{"directory", true}, {"defaultPath", (start / "Velto-Drive").string()}});
  router.route(std::move(call.call));

  GtkFileChooser* picker = shown_picker();
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(gtk_file_chooser_get_action(picker), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_FALSE(gtk_file_chooser_get_select_multiple(picker));
  EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(picker)));
  // The chooser may take up its folder some turns of the loop after it is shown, so the comparison
  // is repeated rather than made once.
  EXPECT_TRUE(spin_until([&] { return current_folder(picker) == start.string(); }))
      << current_folder(picker);
  // The call stays pending for as long as the picker is open.
  EXPECT_FALSE(call.answer->get().has_value());

  // Emits the response the Cancel button would give, so the cancel takes the same path as a
  // user's.
  gtk_dialog_response(GTK_DIALOG(picker), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(spin_until([&] { return call.answer->get().has_value(); }));
  EXPECT_EQ(call.answer->get(), webview::testing::value_answer(nullptr));
}

}  // namespace
}  // namespace velto::shell
