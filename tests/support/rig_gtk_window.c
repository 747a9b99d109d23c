/* A trivial GTK 4 window for the test rig: one solid colour, so a screenshot
 * shows whether it was drawn.
 *
 *   rig-gtk-window [--color=#rrggbb] [--title=TEXT] [--ready=FILE] [--fullscreen]
 *
 * FILE is created after the window's first frame has been painted. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

static const char* ready_path;
static const char* color = "#ff00ff";
static const char* title = "rig window";
static gboolean fullscreen;

static void on_after_paint(GdkFrameClock* clock, gpointer user_data) {
  if (ready_path) {
    FILE* f = fopen(ready_path, "w");
    if (f) fclose(f);
    ready_path = NULL;
  }
  g_signal_handlers_disconnect_by_func(clock, on_after_paint, user_data);
}

static void on_map(GtkWidget* window, gpointer user_data) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), NULL);
  gtk_widget_queue_draw(window);
}

static void on_activate(GtkApplication* app, gpointer user_data) {
  GtkWidget* window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 240);
  gtk_widget_add_css_class(window, "rig-window");

  GtkCssProvider* css = gtk_css_provider_new();
  char* rules = g_strdup_printf("window.rig-window { background: %s; }", color);
  gtk_css_provider_load_from_data(css, rules, -1);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_free(rules);
  g_object_unref(css);

  g_signal_connect(window, "map", G_CALLBACK(on_map), NULL);
  if (fullscreen) gtk_window_fullscreen(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (g_str_has_prefix(argv[i], "--color="))
      color = argv[i] + strlen("--color=");
    else if (g_str_has_prefix(argv[i], "--title="))
      title = argv[i] + strlen("--title=");
    else if (g_str_has_prefix(argv[i], "--ready="))
      ready_path = argv[i] + strlen("--ready=");
    else if (strcmp(argv[i], "--fullscreen") == 0)
      fullscreen = TRUE;
    else {
      fprintf(stderr, "rig-gtk-window: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
