// The tray start-up benchmark's baseline: a bare GTK 3 program with one window, which reports
// when the window is mapped, then ends; with --stay it goes on running (the idle benchmark's
// baseline) until it is killed.
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
static int stay = 0;
static gboolean on_map(GtkWidget* w, GdkEvent* e, gpointer d) {
  (void)w;
  (void)e;
  (void)d;
  fputs("mapped\n", stdout);
  fflush(stdout);
  if (!stay) gtk_main_quit();
  return FALSE;
}
int main(int argc, char** argv) {
  stay = argc > 1 && strcmp(argv[1], "--stay") == 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
