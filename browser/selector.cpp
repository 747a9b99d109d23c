// The server selector window in its plain form: a grid of tiles, one per
// server in the launcher's order, each of which opens its server. Adding,
// editing, sharing and removing servers are not offered here.
#include "browser/selector.h"

#include "browser/channels.h"
#include "browser/window.h"
#include "foundation/ui.h"

static gboolean selector_on_close(GtkWindow* window, gpointer data) {
  BrowserContext* context = (BrowserContext*)data;
  context->selector_window = NULL;
  context->tile_box = NULL;
  context->action_bar = NULL;
  return FALSE;
}

static void selector_on_tile_clicked(GtkButton* button, gpointer data) {
  BrowserContext* context = (BrowserContext*)data;
  const char* id = (const char*)g_object_get_data(G_OBJECT(button), "server-id");
  if (context->launcher.connect == NULL || id == NULL) return;
  for (guint i = 0; i < context->store.servers->len; i++) {
    ServerProfile* profile = (ServerProfile*)g_ptr_array_index(context->store.servers, i);
    if (g_strcmp0(profile->id, id) == 0) {
      context->launcher.connect(context, profile);
      return;
    }
  }
}

void selector_rebuild_tiles(BrowserContext* context) {
  if (context->tile_box == NULL) return;
  GtkFlowBox* box = GTK_FLOW_BOX(context->tile_box);
  for (GtkWidget* child; (child = gtk_widget_get_first_child(context->tile_box)) != NULL;)
    gtk_flow_box_remove(box, child);
  for (guint i = 0; i < context->store.servers->len; i++) {
    ServerProfile* profile = (ServerProfile*)g_ptr_array_index(context->store.servers, i);
    GtkWidget* tile = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_add_css_class(tile, "server-tile");
    g_object_set_data_full(G_OBJECT(tile), "server-id", g_strdup(profile->id), g_free);
    GtkWidget* button = gtk_button_new_with_label(server_profile_display_name(profile));
    gtk_widget_add_css_class(button, "flat");
    gtk_widget_set_hexpand(button, TRUE);
    gtk_widget_set_size_request(button, 240, 60);
    gtk_widget_set_tooltip_text(button, server_profile_display_name(profile));
    g_object_set_data_full(G_OBJECT(button), "server-id", g_strdup(profile->id), g_free);
    g_object_set_data(G_OBJECT(button), "action", (gpointer) "connect");
    g_signal_connect(button, "clicked", G_CALLBACK(selector_on_tile_clicked), context);
    gtk_box_append(GTK_BOX(tile), button);
    gtk_flow_box_append(box, tile);
  }
}

void selector_mark_connecting(BrowserContext* context, const char* id) {
  if (context->tile_box == NULL) return;
  for (GtkWidget* child = gtk_widget_get_first_child(context->tile_box); child != NULL;
       child = gtk_widget_get_next_sibling(child)) {
    GtkWidget* tile = gtk_flow_box_child_get_child(GTK_FLOW_BOX_CHILD(child));
    gboolean mine = id != NULL && g_strcmp0((const char*)g_object_get_data(G_OBJECT(tile), "server-id"), id) == 0;
    if (mine)
      gtk_widget_add_css_class(tile, "connecting");
    else
      gtk_widget_remove_css_class(tile, "connecting");
    gtk_widget_set_opacity(tile, id == NULL || mine ? 1.0 : 0.38);
    gtk_widget_set_sensitive(tile, id == NULL);
  }
  if (context->action_bar != NULL) gtk_widget_set_sensitive(context->action_bar, id == NULL);
  if (id == NULL && context->selector_window != NULL) {
    BrowserChrome* chrome = browser_chrome_get(GTK_WINDOW(context->selector_window));
    gtk_spinner_stop(GTK_SPINNER(chrome->home_spinner));
    gtk_widget_set_sensitive(chrome->servers_button, TRUE);
    gtk_revealer_set_reveal_child(GTK_REVEALER(chrome->home_revealer), FALSE);
    gtk_revealer_set_reveal_child(GTK_REVEALER(chrome->address_revealer), FALSE);
  }
}

void selector_window_show(BrowserContext* context) {
  if (context->selector_window != NULL) {
    gtk_window_present(GTK_WINDOW(context->selector_window));
    return;
  }
  GtkWidget* window = gtk_application_window_new(context->app);
  context->selector_window = window;
  gtk_window_set_title(GTK_WINDOW(window), "Select Server — Ivrel Vesk");
  gtk_window_set_default_size(GTK_WINDOW(window), 1000, 740);
  g_signal_connect(window, "close-request", G_CALLBACK(selector_on_close), context);
  browser_chrome_get(GTK_WINDOW(window));

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_add_css_class(content, "server-selector");
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  ui_set_margins(inner, 36);
  gtk_widget_set_vexpand(inner, TRUE);
  GtkWidget* scroller = gtk_scrolled_window_new();
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroller, TRUE);
  context->tile_box = gtk_flow_box_new();
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(context->tile_box), GTK_SELECTION_NONE);
  gtk_flow_box_set_min_children_per_line(GTK_FLOW_BOX(context->tile_box), 1);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(context->tile_box), 2);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(context->tile_box), 16);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(context->tile_box), 16);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(context->tile_box), TRUE);
  gtk_widget_set_valign(context->tile_box, GTK_ALIGN_START);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), context->tile_box);
  gtk_box_append(GTK_BOX(inner), scroller);
  gtk_box_append(GTK_BOX(content), inner);
  gtk_window_set_child(GTK_WINDOW(window), content);

  selector_rebuild_tiles(context);
  gtk_window_present(GTK_WINDOW(window));
}
