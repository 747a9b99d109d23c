/* A trivial GTK 4 window for the test rig: one solid colour, so a screenshot
 * shows whether it was drawn.
 *
 *   rig-gtk-window [--color=#rrggbb] [--title=TEXT] [--ready=FILE] [--fullscreen] [--keys=KEYS]
 *
 * FILE is created after the window's first frame has been painted. Every key
 * press and mouse click is appended to KEYS as one line: the key with its
 * modifiers ("Control+t"), or "click X Y". */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>

/* Set back to NULL once the file has been made, so it is made once. */
static const char* ready_path;
static const char* color = "#ff00ff";
static const char* title = "rig window";
static gboolean fullscreen;
static const char* keys_path;

/* Opens and closes the file for each line, so a reader sees every event as soon as it is recorded.
   The handlers that call it are connected only when keys_path is set. */
static void record(const char* line) {
  FILE* f = fopen(keys_path, "a");
  if (f) {
    fprintf(f, "%s\n", line);
    fclose(f);
  }
}

static gboolean on_key(GtkEventControllerKey* c, guint keyval, guint keycode, GdkModifierType state, gpointer d) {
  GdkEvent* event = gtk_event_controller_get_current_event(GTK_EVENT_CONTROLLER(c));
  /* Pressing Control on its own gives no line, so Control with t is recorded once, as "Control+t". */
  if (event != NULL && gdk_key_event_is_modifier(event)) return FALSE;
  /* Control comes before Alt, as in "Control+Alt+t". Shift is not written out but shows in the key
     name, "T" instead of "t". */
  char* line = g_strdup_printf("%s%s%s", (state & GDK_CONTROL_MASK) ? "Control+" : "",
                               (state & GDK_ALT_MASK) ? "Alt+" : "", gdk_keyval_name(keyval));
  record(line);
  g_free(line);
  return TRUE;
}

static void on_click(GtkGestureClick* g, int n, double x, double y, gpointer d) {
  /* Coordinates lose their fraction: 12.7 becomes 12. */
  char* line = g_strdup_printf("click %d %d", (int)x, (int)y);
  record(line);
  g_free(line);
}

static void on_after_paint(GdkFrameClock* clock, gpointer user_data) {
  if (ready_path) {
    FILE* f = fopen(ready_path, "w");
    if (f) fclose(f);
    ready_path = NULL;
  }
  /* The frame clock fires for each frame; only the first one counts. */
  g_signal_handlers_disconnect_by_func(clock, on_after_paint, user_data);
}

static void on_map(GtkWidget* window, gpointer user_data) {
  /* A widget has a frame clock only once it is realized, so this waits for "map" and cannot be
     done in on_activate(). The queued draw makes sure that a frame follows. */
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
  /* The provider applies to the whole display, and the CSS class limits the rule to this window.
     The display keeps its own reference, so the local one can be dropped. */
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_free(rules);
  g_object_unref(css);

  g_signal_connect(window, "map", G_CALLBACK(on_map), NULL);
  if (keys_path) {
    GtkEventController* keys = gtk_event_controller_key_new();
    g_signal_connect(keys, "key-pressed", G_CALLBACK(on_key), NULL);
    /* The window takes ownership of the controller, so it is not unreferenced here. */
    gtk_widget_add_controller(window, keys);
    GtkGesture* click = gtk_gesture_click_new();
    g_signal_connect(click, "pressed", G_CALLBACK(on_click), NULL);
    gtk_widget_add_controller(window, GTK_EVENT_CONTROLLER(click));
  }
  /* Asked for before the window is presented, so that it need not appear at 320x240 first. */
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
    else if (g_str_has_prefix(argv[i], "--keys="))
      keys_path = argv[i] + strlen("--keys=");
    else {
      fprintf(stderr, "rig-gtk-window: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  /* Each start is a process with a window of its own instead of a message to an instance already
     running. */
  GtkApplication* app = gtk_application_new(NULL, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(on_activate), NULL);
  /* Passes the program name alone, since GApplication would reject the options parsed above. */
  int status = g_application_run(G_APPLICATION(app), 1, argv);
  g_object_unref(app);
  return status;
}
