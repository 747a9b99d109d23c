// The server selector window: a grid of tiles in the launcher's order (This
// PC first, without a menu), each opening its server, with a menu to
// configure, share or remove it, and an action bar to add a server or fetch
// servers from another device. Nothing here talks to the launcher itself:
// that goes through the context's launcher operations.
#include "browser/selector.h"

#include "browser/editor.h"
#include "browser/sharing.h"
#include "browser/window.h"
#include "foundation/ui.h"

// Clearing the three pointers makes selector_rebuild_tiles and selector_mark_connecting skip the
// vanished widgets, and lets selector_window_show build a new window next time. Returning FALSE
// lets GTK go on and destroy this one.
static gboolean selector_on_close(GtkWindow* window, gpointer data) {
  BrowserContext* context = (BrowserContext*)data;
  context->selector_window = NULL;
  context->tile_box = NULL;
  context->action_bar = NULL;
  return FALSE;
}

// A linear search by id that gives NULL for a NULL or unknown id. The profile still belongs to the
// store, so the pointer is good only until the list is replaced.
static const ServerProfile* selector_find(BrowserContext* context, const char* id) {
  for (guint i = 0; id != NULL && i < context->store.servers->len; i++) {
    const ServerProfile* profile = (const ServerProfile*)g_ptr_array_index(context->store.servers, i);
    if (g_strcmp0(profile->id, id) == 0) return profile;
  }
  return NULL;
}

// Serves both the tile's main button and its menu items: the button carries the server's id and
// the action word, and the profile is looked up afresh at each click.
void selector_on_tile_action(GtkButton* button, gpointer data) {
  BrowserContext* context = (BrowserContext*)data;
  const char* id = (const char*)g_object_get_data(G_OBJECT(button), "server-id");
  const char* action = (const char*)g_object_get_data(G_OBJECT(button), "action");
  // The tile box keeps its own copy of the id, since the button's copy goes when the tiles are
  // rebuilt.
  if (context->tile_box != NULL)
    g_object_set_data_full(G_OBJECT(context->tile_box), "selected-id", g_strdup(id), g_free);
  // Menu items sit inside a popover, which has to be closed by hand after a click; the main tile
  // button has no such ancestor and skips this.
  GtkWidget* popover = gtk_widget_get_ancestor(GTK_WIDGET(button), GTK_TYPE_POPOVER);
  if (popover != NULL) gtk_popover_popdown(GTK_POPOVER(popover));
  // The list may have changed since the tile was made.
  const ServerProfile* found = selector_find(context, id);
  if (found == NULL || action == NULL) return;
  // Connecting hands over the store's own profile, not a copy, so the operation must not count on
  // it after the list changes. A launcher without a connect operation makes the click do nothing.
  if (g_str_equal(action, "connect")) {
    if (context->launcher.connect != NULL) context->launcher.connect(context, found);
    return;
  }
  // A save or removal replaces the list (and the profile) under us.
  ServerProfile* profile = server_profile_copy(found);
  if (g_str_equal(action, "edit")) {
    selector_editor_open(context, profile);
  } else if (g_str_equal(action, "share")) {
    selector_show_share_page(context, profile);
  } else if (g_str_equal(action, "remove")) {
    GError* error = NULL;
    // TRUE asks for removal instead of saving. On failure the alert shows the error's text, or an
    // empty detail if no error was set.
    if (!server_store_save(&context->store, profile, TRUE, &error)) {
      browser_alert(GTK_WINDOW(context->selector_window), "Could not remove server",
                    error != NULL ? error->message : "");
      g_clear_error(&error);
    }
  }
  // The copy ends here for every action, including edit and share, whose pages may stay open long
  // after this handler has returned.
  server_profile_free(profile);
}

// The button owns a copy of the id, but the action is stored as a bare pointer, so callers must
// pass a string that outlives the button, such as a literal. The context must outlive it too.
static GtkWidget* tile_button_new(BrowserContext* context, const ServerProfile* profile, const char* action) {
  GtkWidget* button = gtk_button_new();
  gtk_widget_add_css_class(button, "flat");
  g_object_set_data_full(G_OBJECT(button), "server-id", g_strdup(profile->id), g_free);
  g_object_set_data(G_OBJECT(button), "action", (gpointer)action);
  g_signal_connect(button, "clicked", G_CALLBACK(selector_on_tile_action), context);
  return button;
}

static GtkWidget* tile_label_new(const char* text, const char* css_class, PangoEllipsizeMode ellipsize) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  // Caps the width the label asks for at about 24 characters, so a long name or host is shortened
  // with an ellipsis instead of widening the tile.
  gtk_label_set_max_width_chars(GTK_LABEL(label), 24);
  gtk_label_set_ellipsize(GTK_LABEL(label), ellipsize);
  gtk_widget_add_css_class(label, css_class);
  return label;
}

static GtkWidget* tile_menu_new(BrowserContext* context, const ServerProfile* profile) {
  GtkWidget* menu = gtk_menu_button_new();
  gtk_menu_button_set_has_frame(GTK_MENU_BUTTON(menu), FALSE);
  gtk_widget_add_css_class(menu, "flat");
  gtk_widget_add_css_class(menu, "server-options");
  gtk_widget_set_valign(menu, GTK_ALIGN_CENTER);
  gtk_widget_set_margin_end(menu, 14);
  gtk_widget_set_tooltip_text(menu, "Server options");
  GtkWidget* ellipsis = gtk_label_new("⋯");
  gtk_widget_add_css_class(ellipsis, "server-ellipsis");
  gtk_menu_button_set_child(GTK_MENU_BUTTON(menu), ellipsis);

  GtkWidget* items = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  ui_set_margins(items, 6);
  // Each action word must match a branch in selector_on_tile_action; a word unknown there closes
  // the menu and does nothing else. Being literals, the words also meet tile_button_new's lifetime
  // rule.
  static const struct {
    const char* label;
    const char* action;
  } entries[] = {{"Configure…", "edit"}, {"Share…", "share"}, {"Remove", "remove"}};
  for (const auto& entry : entries) {
    GtkWidget* item = tile_button_new(context, profile, entry.action);
    gtk_button_set_label(GTK_BUTTON(item), entry.label);
    gtk_box_append(GTK_BOX(items), item);
  }
  GtkWidget* popover = gtk_popover_new();
  gtk_popover_set_child(GTK_POPOVER(popover), items);
  // The menu button becomes the popover's parent, so the items need no separate cleanup and go
  // away with the tile.
  gtk_menu_button_set_popover(GTK_MENU_BUTTON(menu), popover);
  return menu;
}

// Builds a horizontal box with the wide connect button first and the menu beside it, not inside
// it, so that opening the menu does not also connect.
static GtkWidget* tile_new(BrowserContext* context, const ServerProfile* profile) {
  gboolean this_pc = server_profile_is_this_pc(profile);
  const char* name = server_profile_display_name(profile);
  GtkWidget* tile = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(tile, "server-tile");
  // selector_mark_connecting reads the id from the tile box itself, so it is stored here as well
  // as on the buttons.
  g_object_set_data_full(G_OBJECT(tile), "server-id", g_strdup(profile->id), g_free);

  GtkWidget* button = tile_button_new(context, profile, "connect");
  gtk_widget_set_hexpand(button, TRUE);
  gtk_widget_set_tooltip_text(button, name);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 14);
  gtk_widget_set_size_request(row, 240, 60);
  ui_set_margins(row, 12);
  GtkWidget* icon = gtk_image_new_from_icon_name(this_pc ? "computer-symbolic" : "network-server-symbolic");
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 24);
  gtk_widget_add_css_class(icon, "server-icon");
  gtk_box_append(GTK_BOX(row), icon);
  GtkWidget* text = gtk_box_new(GTK_ORIENTATION_VERTICAL, 3);
  gtk_widget_set_valign(text, GTK_ALIGN_CENTER);
  // The width limit is what the labels ask for; a wider tile shows more.
  gtk_widget_set_hexpand(text, TRUE);
  gtk_box_append(GTK_BOX(text), tile_label_new(name, "heading", PANGO_ELLIPSIZE_END));
  char* subtitle = this_pc ? g_strdup("Treat this machine like a server")
                           : g_strdup_printf("%s@%s", profile->username, profile->host);
  gtk_box_append(GTK_BOX(text), tile_label_new(subtitle, "dim-label", PANGO_ELLIPSIZE_MIDDLE));
  g_free(subtitle);
  gtk_box_append(GTK_BOX(row), text);
  gtk_button_set_child(GTK_BUTTON(button), row);
  gtk_box_append(GTK_BOX(tile), button);

  if (!this_pc) gtk_box_append(GTK_BOX(tile), tile_menu_new(context, profile));
  return tile;
}

// Does nothing while no selector window is open; the next selector_window_show fills the tiles
// from the store anyway.
void selector_rebuild_tiles(BrowserContext* context) {
  if (context->tile_box == NULL) return;
  GtkFlowBox* box = GTK_FLOW_BOX(context->tile_box);
  // Takes the first child anew each time, because removing a child would break a walk along its
  // siblings.
  for (GtkWidget* child; (child = gtk_widget_get_first_child(context->tile_box)) != NULL;)
    gtk_flow_box_remove(box, child);
  for (guint i = 0; i < context->store.servers->len; i++)
    gtk_flow_box_append(box, tile_new(context, (const ServerProfile*)g_ptr_array_index(context->store.servers, i)));
}

void selector_mark_connecting(BrowserContext* context, const char* id) {
  if (context->tile_box == NULL) return;
  for (GtkWidget* child = gtk_widget_get_first_child(context->tile_box); child != NULL;
       child = gtk_widget_get_next_sibling(child)) {
    // The flow box wraps every appended tile in a GtkFlowBoxChild, so the tile with the id is one
    // level further down.
    GtkWidget* tile = gtk_flow_box_child_get_child(GTK_FLOW_BOX_CHILD(child));
    gboolean mine = id != NULL && g_strcmp0((const char*)g_object_get_data(G_OBJECT(tile), "server-id"), id) == 0;
    if (mine)
      gtk_widget_add_css_class(tile, "connecting");
    else
      gtk_widget_remove_css_class(tile, "connecting");
    // With tiles a, b and c and id "b", b stays at 1.0 while a and c fade to 0.38, and all three
    // stop taking clicks, b included. With NULL all return to 1.0 and take clicks again.
    gtk_widget_set_opacity(tile, id == NULL || mine ? 1.0 : 0.38);
    gtk_widget_set_sensitive(tile, id == NULL);
  }
  if (context->action_bar != NULL) gtk_widget_set_sensitive(context->action_bar, id == NULL);
  // Only the way back is handled here: a call with an id leaves the chrome as it is.
  if (id == NULL && context->selector_window != NULL) {
    BrowserChrome* chrome = browser_chrome_get(GTK_WINDOW(context->selector_window));
    gtk_spinner_stop(GTK_SPINNER(chrome->home_spinner));
    gtk_widget_set_sensitive(chrome->servers_button, TRUE);
    gtk_revealer_set_reveal_child(GTK_REVEALER(chrome->home_revealer), FALSE);
    gtk_revealer_set_reveal_child(GTK_REVEALER(chrome->address_revealer), FALSE);
  }
}

// A NULL profile opens the editor without an existing server to change.
static void selector_on_add(GtkButton* button, gpointer data) { selector_editor_open((BrowserContext*)data, NULL); }

static void selector_on_fetch(GtkButton* button, gpointer data) { selector_show_fetch_page((BrowserContext*)data); }

static GtkWidget* action_bar_new(BrowserContext* context) {
  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_add_css_class(bar, "server-actions");
  GtkWidget* add = gtk_button_new_with_label("Add Server…");
  g_signal_connect(add, "clicked", G_CALLBACK(selector_on_add), context);
  gtk_box_append(GTK_BOX(bar), add);
  // The empty expanding box takes up the spare width and pushes the fetch button to the far end.
  GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(spacer, TRUE);
  gtk_box_append(GTK_BOX(bar), spacer);
  GtkWidget* fetch = gtk_button_new_with_label("Fetch from another device…");
  g_signal_connect(fetch, "clicked", G_CALLBACK(selector_on_fetch), context);
  gtk_box_append(GTK_BOX(bar), fetch);
  return bar;
}

// Keeps to one selector window: if it is already open it is only brought forward, with its tiles
// as they are.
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
  // Never scrolls sideways, so the window cannot become narrower than its tiles; extra rows scroll
  // vertically.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_widget_set_vexpand(scroller, TRUE);
  context->tile_box = gtk_flow_box_new();
  // The flow box's own selection is off because the buttons inside each tile handle the clicks.
  gtk_flow_box_set_selection_mode(GTK_FLOW_BOX(context->tile_box), GTK_SELECTION_NONE);
  gtk_flow_box_set_min_children_per_line(GTK_FLOW_BOX(context->tile_box), 1);
  gtk_flow_box_set_max_children_per_line(GTK_FLOW_BOX(context->tile_box), 2);
  gtk_flow_box_set_row_spacing(GTK_FLOW_BOX(context->tile_box), 16);
  gtk_flow_box_set_column_spacing(GTK_FLOW_BOX(context->tile_box), 16);
  gtk_flow_box_set_homogeneous(GTK_FLOW_BOX(context->tile_box), TRUE);
  // Keeps the rows at the top at their natural height instead of stretching a few tiles over the
  // whole page.
  gtk_widget_set_valign(context->tile_box, GTK_ALIGN_START);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), context->tile_box);
  gtk_box_append(GTK_BOX(inner), scroller);
  gtk_box_append(GTK_BOX(content), inner);
  // The bar is added outside the scroller, so it stays in view however many servers there are.
  context->action_bar = action_bar_new(context);
  gtk_box_append(GTK_BOX(content), context->action_bar);
  gtk_window_set_child(GTK_WINDOW(window), content);

  // Must come after tile_box is set, since the rebuild returns at once without it.
  selector_rebuild_tiles(context);
  gtk_window_present(GTK_WINDOW(window));
}
