/*
 * Shows a page's alert or confirm as a GTK dialog while the main loop goes on. on_script_dialog
 * keeps a reference to WebKit's dialog and returns at once; a button press records the answer and
 * destroys the widget. The window going or the web process ending destroys it too, so closing
 * WebKit's dialog and freeing the state are done in one place, on_destroy.
 */
#include "script_dialogs.h"

#include <gtk/gtk.h>

#include <utility>

namespace velto::webview::detail {
namespace {

// Shared by the two signal handlers of one shown dialog: made in on_script_dialog, deleted in
// on_destroy.
struct OpenDialog {
  WebKitScriptDialog* script;  // one reference, given back when the dialog goes
  bool confirm;
};

void on_response(GtkDialog* shown, gint response, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  // The answer must be set before the widget is destroyed, since on_destroy closes the script's
  // dialog. An alert has no answer to set.
  if (open->confirm && response == GTK_RESPONSE_OK) {
    webkit_script_dialog_confirm_set_confirmed(open->script, TRUE);
  }
  gtk_widget_destroy(GTK_WIDGET(shown));
}

// Also when the window goes first, unanswered: a confirm then reads as refused.
void on_destroy(GtkWidget*, gpointer data) {
  auto* open = static_cast<OpenDialog*>(data);
  webkit_script_dialog_close(open->script);
  webkit_script_dialog_unref(open->script);
  delete open;
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* script, gpointer data) {
  const auto& look = *static_cast<const DialogLook*>(data);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(script);
  // FALSE leaves the other kinds to WebKit's own handler.
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;

  GtkWidget* toplevel = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // For a view that is in no window, GTK gives the topmost widget, which is not a window to cast
  // to.
  GtkWindow* parent = gtk_widget_is_toplevel(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
  // The page's text is passed as an argument to "%s", so a percent sign in it is shown as it is.
  GtkWidget* shown = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
      webkit_script_dialog_get_message(script));
  gtk_window_set_title(GTK_WINDOW(shown), look.title.c_str());
  const DialogButtons buttons = dialog_buttons(look.french);
  if (confirm) {
    gtk_dialog_add_button(GTK_DIALOG(shown), std::string(buttons.cancel).c_str(),
                          GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(shown), std::string(buttons.accept).c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(shown), GTK_RESPONSE_OK);

  // The page waits until the dialog is closed; the main loop goes on meanwhile.
  auto* open = new OpenDialog{.script = webkit_script_dialog_ref(script), .confirm = confirm};
  // Refused until OK is pressed, so Cancel, Escape and a destroyed window need no code of their
  // own.
  if (confirm) webkit_script_dialog_confirm_set_confirmed(script, FALSE);
  g_signal_connect(shown, "response", G_CALLBACK(on_response), open);
  g_signal_connect(shown, "destroy", G_CALLBACK(on_destroy), open);
  // A page whose process ended waits for nothing any more: its question goes with it.
  g_signal_connect_object(view, "web-process-terminated", G_CALLBACK(gtk_widget_destroy), shown,
                          G_CONNECT_SWAPPED);
  gtk_widget_show(shown);
  return TRUE;
}

}  // namespace

DialogButtons dialog_buttons(bool french) {
  if (french) return {.cancel = "Annuler", .accept = "OK"};
  return {.cancel = "Cancel", .accept = "OK"};
}

void answer_script_dialogs(WebKitWebView* view, DialogLook look) {
  // Lives as long as the signal connection, whose destroy function deletes it.
  auto* kept = new DialogLook(std::move(look));
  g_signal_connect_data(
      view, "script-dialog", G_CALLBACK(on_script_dialog), kept,
      [](gpointer data, GClosure*) { delete static_cast<DialogLook*>(data); }, G_CONNECT_DEFAULT);
}

}  // namespace velto::webview::detail
