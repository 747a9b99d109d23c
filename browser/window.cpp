/*
 * Runs one browser window for one server profile, from opening to teardown. browser_window_open
 * builds the widgets, shows a connecting page and attaches to the session; events then reach
 * browser_on_session_event, which on connection sets ready, opens the first tab and asks for the
 * homepage. Buttons and keys lead to the same small set of actions, which check readiness, tab or
 * view themselves. Their shared state is in BrowserWindow, and browser_update_chrome brings the
 * header in line with it. Closing detaches the session and the views at once, while the struct
 * lives until the GTK window is finalized.
 */
#include "browser/window.h"

#include "browser/session_messages.h"
#include "browser/window_texts.h"
#include "foundation/ui.h"

static gboolean is_this_pc(BrowserWindow* window) { return server_profile_is_this_pc(window->profile); }

// Clears the mark only if it still names this dialog, so a late destroy cannot remove the mark of
// a newer alert.
static void on_alert_destroyed(GtkWidget* dialog, gpointer parent) {
  if (g_object_get_data(G_OBJECT(parent), "open-alert") == dialog)
    g_object_set_data(G_OBJECT(parent), "open-alert", NULL);
}

// Shows at most one alert per parent: while "open-alert" is set, further messages are dropped, not
// queued. Without a parent there is nowhere to keep the mark, so those alerts are not limited.
void browser_alert(GtkWindow* parent, const char* message, const char* detail) {
  if (parent != NULL && g_object_get_data(G_OBJECT(parent), "open-alert") != NULL) return;
  GtkWidget* dialog = ui_show_alert(parent, message, detail);
  if (parent == NULL) return;
  g_object_set_data(G_OBJECT(parent), "open-alert", dialog);
  // Connecting through the parent object ends the handler with it, so a dialog that outlives its
  // parent does not call back with a dead pointer.
  g_signal_connect_object(dialog, "destroy", G_CALLBACK(on_alert_destroyed), parent, G_CONNECT_DEFAULT);
}

// The name must be one of the two children added in build_content, "web" or "status".
static void show_page(BrowserWindow* window, const char* name) {
  gtk_stack_set_visible_child_name(GTK_STACK(window->page_stack), name);
}

// Stores the texts on the current tab and also puts them in the shared labels; without a tab only
// the labels change. It resets the buttons to Try Again shown and Install hidden, so a caller that
// wants something else must set it after this call.
void browser_show_status(BrowserWindow* window, const char* title, const char* detail) {
  BrowserTab* tab = browser_current_tab(window);
  if (tab != NULL) {
    // The old strings are freed before the new ones are copied, so title and detail must not be
    // the tab's own stored strings.
    g_free(tab->status_title);
    g_free(tab->status_detail);
    tab->status_title = g_strdup(title);
    tab->status_detail = g_strdup(detail);
    tab->install_offered = FALSE;
  }
  gtk_label_set_text(GTK_LABEL(window->status_title), title);
  gtk_label_set_text(GTK_LABEL(window->status_detail), detail);
  gtk_widget_set_visible(window->try_again_button, TRUE);
  gtk_widget_set_visible(window->install_button, FALSE);
  show_page(window, "status");
}

// Works everything out again from the window and its current view, so it can be called after any
// change. A NULL view is a normal case: it gives no history, no loading and no favicon.
void browser_update_chrome(BrowserWindow* window) {
  if (window->closing) return;
  BrowserChrome* chrome = window->chrome;
  WebKitWebView* view = window->current_view;
  gboolean back = view != NULL && webkit_web_view_can_go_back(view);
  gboolean forward = view != NULL && webkit_web_view_can_go_forward(view);
  // Back is revealed when either direction is possible, but it is sensitive only when going back
  // works. On the first page of a history with a page ahead, both buttons show and Back is greyed
  // out.
  gtk_revealer_set_reveal_child(GTK_REVEALER(chrome->back_revealer), back || forward);
  gtk_revealer_set_reveal_child(GTK_REVEALER(chrome->forward_revealer), forward);
  gtk_widget_set_sensitive(chrome->back_button, back);
  gtk_widget_set_sensitive(chrome->forward_button, forward);
  gtk_widget_set_sensitive(chrome->reload_button, window->ready && view != NULL);
  gtk_widget_set_sensitive(chrome->address_button, window->ready);

  gboolean loading = view != NULL && webkit_web_view_is_loading(view);
  // One button serves for both actions. The icon and label follow the same loading state that
  // reload_or_stop tests, so the two must agree.
  gtk_button_set_icon_name(GTK_BUTTON(chrome->reload_button),
                           loading ? "process-stop-symbolic" : "view-refresh-symbolic");
  const char* reload_label = loading ? "Stop loading" : "Reload (Ctrl+R)";
  gtk_widget_set_tooltip_text(chrome->reload_button, reload_label);
  gtk_accessible_update_property(GTK_ACCESSIBLE(chrome->reload_button), GTK_ACCESSIBLE_PROPERTY_LABEL, reload_label,
                                 -1);
  gtk_widget_set_visible(window->progress_bar, loading);
  // The fraction is left alone when nothing loads, since the bar is hidden then.
  if (loading)
    gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(window->progress_bar),
                                  webkit_web_view_get_estimated_load_progress(view));

  // A NULL favicon clears the image, so the icon of the previous page or tab does not stay behind.
  GdkTexture* favicon = view != NULL ? webkit_web_view_get_favicon(view) : NULL;
  gtk_image_set_from_paintable(GTK_IMAGE(chrome->address_favicon), GDK_PAINTABLE(favicon));
  gtk_widget_set_visible(chrome->address_favicon, favicon != NULL);

  const char* uri = view != NULL ? webkit_web_view_get_uri(view) : NULL;
  // The label and tooltip are not refreshed during editing. Each caller of end_editing therefore
  // calls this function afterwards to bring them up to date.
  if (!window->editing) {
    const WebAddress* remembered = browser_remembered_address(window, uri);
    char* text =
        browser_address_label_text(uri, remembered, server_profile_display_name(window->profile), window->ready);
    gtk_label_set_text(GTK_LABEL(chrome->address_label), text);
    g_free(text);
    char* user_url = uri != NULL ? address_user_url(remembered, uri) : NULL;
    gtk_widget_set_tooltip_text(chrome->address_button, user_url);
    g_free(user_url);
  }
  char* title = browser_window_title_text(view != NULL ? webkit_web_view_get_title(view) : NULL,
                                          server_profile_display_name(window->profile));
  gtk_window_set_title(window->window, title);
  g_free(title);
}

// The flag is cleared before the stack switches, because hiding the entry can take its focus away
// and run on_address_focus_left, which then finds nothing to do.
static void end_editing(BrowserWindow* window) {
  window->editing = FALSE;
  gtk_stack_set_visible_child_name(GTK_STACK(window->chrome->address_stack), "display");
}

// Only sends the request: the answer comes later as an event to browser_on_session_event. Until
// then the tab shows the status page and is marked as waiting, which is how on_homepage finds it.
void browser_go_home(BrowserWindow* window) {
  BrowserTab* tab = browser_current_tab(window);
  if (!window->ready || tab == NULL) return;
  webkit_web_view_stop_loading(tab->view);
  browser_show_status(
      window, "Opening Home",
      is_this_pc(window) ? "Looking up the homepage on this PC…" : "Looking up the homepage on this server…");
  // Has to follow browser_show_status, which shows the button again.
  gtk_widget_set_visible(window->try_again_button, FALSE);
  tab->waiting_for_home = TRUE;
  // A fresh number makes answers to earlier requests stale. If the counter is at 4, this request
  // becomes 5, and a late answer numbered 4 is dropped in browser_on_session_event.
  window->home_request = ++window->request_counter;
  browser_session_request_home(window->home_request);
}

// A homepage that is already known is loaded directly; only without one is the session asked. Both
// paths act on the current tab, so they rely on browser_tab_new having selected the new one.
void browser_new_tab_and_home(BrowserWindow* window) {
  if (!window->ready || !browser_tab_new(window, NULL)) return;
  if (window->home_address != NULL)
    browser_tab_load(window, window->current_view, window->home_address);
  else
    browser_go_home(window);
}

// The entry is filled with the address in its user form, the same one the tooltip shows, not with
// the view's raw URI. A view without a URI starts with an empty entry.
void browser_edit_address(BrowserWindow* window) {
  if (!window->ready || window->current_view == NULL) return;
  BrowserChrome* chrome = window->chrome;
  const char* uri = webkit_web_view_get_uri(window->current_view);
  char* text = uri != NULL ? address_user_url(browser_remembered_address(window, uri), uri) : g_strdup("");
  gtk_editable_set_text(GTK_EDITABLE(chrome->address_entry), text);
  g_free(text);
  window->editing = TRUE;
  gtk_stack_set_visible_child_name(GTK_STACK(chrome->address_stack), "edit");
  gtk_widget_grab_focus(chrome->address_entry);
  // Selects the whole text, so that typing replaces the old address. This comes after the focus
  // call, which may change the selection itself.
  gtk_editable_select_region(GTK_EDITABLE(chrome->address_entry), 0, -1);
}

// Parses the input with the current page's URI as context. A bad address returns before
// end_editing and before any load, so the page stays as it was.
static void browser_on_address_activate(GtkEntry* entry, gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  WebKitWebView* view = window->current_view;
  GError* error = NULL;
  WebAddress* address = address_parse_input(gtk_editable_get_text(GTK_EDITABLE(entry)),
                                            view != NULL ? webkit_web_view_get_uri(view) : NULL, &error);
  if (address == NULL) {
    browser_alert(window->window, "Invalid address", error->message);
    g_error_free(error);
    return;
  }
  end_editing(window);
  if (view != NULL) gtk_widget_grab_focus(GTK_WIDGET(view));
  browser_update_chrome(window);
  if (window->ready && view != NULL) {
    const WebAddress* remembered = browser_remembered_address(window, address->url);
    // Typed text may lack the socket path and display name that the window has remembered for this
    // URL, so they are filled in from there. Values the parser did set are kept. The copies are
    // needed because the remembered address keeps its own strings and this one is freed below.
    if (remembered != NULL && address->socket_path == NULL) address->socket_path = g_strdup(remembered->socket_path);
    if (remembered != NULL && address->display == NULL) address->display = g_strdup(remembered->display);
    webkit_web_view_stop_loading(view);
    browser_tab_load(window, view, address);
  }
  // The address is only lent to browser_tab_load. When the window is not ready or has no view, it
  // is freed without being loaded.
  address_free(address);
}

// Leaving the entry gives up the edit without loading what was typed. The guard also covers focus
// changes caused by end_editing itself or by the window closing.
static void on_address_focus_left(GtkEventControllerFocus* focus, gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  if (window->closing || !window->editing) return;
  end_editing(window);
  browser_update_chrome(window);
}

// The button's effect depends on how far the window got: before the connection is ready it closes
// the window, and with a tab it asks for the homepage again.
static void on_try_again(GtkButton* button, gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  if (!window->ready) {
    gtk_window_close(window->window);
  } else if (browser_current_tab(window) == NULL) {
    // The first tab could not be made: make one again.
    browser_new_tab_and_home(window);
  } else {
    browser_go_home(window);
  }
}

static void browser_on_install_clicked(GtkButton* button, gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  browser_show_status(window, "Install Ivrel Dazi", "Confirm installation in the Ivrel Vesk dialog.");
  gtk_widget_set_visible(window->try_again_button, FALSE);
  // Sends the number of the latest home request. Events that carry this number pass the filter in
  // browser_on_session_event until browser_go_home takes a new one.
  browser_session_send(IPC_INSTALL_COMPANION, window->home_request, NULL);
}

static void toggle_inspector(BrowserWindow* window) {
  if (window->current_view == NULL) return;
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(window->current_view);
  // The inspector has a web view of its own only while it is open, so a non-NULL one means that it
  // should be closed.
  if (webkit_web_inspector_get_web_view(inspector) != NULL)
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
}

static void select_next_tab(BrowserWindow* window, gboolean backwards) {
  guint count = window->tabs->len;
  BrowserTab* current = browser_current_tab(window);
  if (count == 0 || current == NULL) return;
  guint index = 0;
  g_ptr_array_find(window->tabs, current, &index);
  // Adding count before subtracting 1 keeps the unsigned index from going below zero. With 3 tabs,
  // backwards from 0 gives (0 + 3 - 1) % 3 = 2, and forwards from 2 gives 3 % 3 = 0. A single tab
  // selects itself.
  index = backwards ? (index + count - 1) % count : (index + 1) % count;
  browser_tab_select(window, (BrowserTab*)g_ptr_array_index(window->tabs, index));
}

static void reload_or_stop(BrowserWindow* window) {
  WebKitWebView* view = window->current_view;
  if (view == NULL) return;
  if (webkit_web_view_is_loading(view))
    webkit_web_view_stop_loading(view);
  else
    webkit_web_view_reload(view);
}

// The status page may be covering the web view, so the web page is brought to the front first;
// otherwise the navigation would run unseen behind it. go_forward does the same.
static void go_back(BrowserWindow* window) {
  if (window->current_view == NULL) return;
  show_page(window, "web");
  webkit_web_view_go_back(window->current_view);
}

static void go_forward(BrowserWindow* window) {
  if (window->current_view == NULL) return;
  show_page(window, "web");
  webkit_web_view_go_forward(window->current_view);
}

static void close_current_tab(BrowserWindow* window) {
  if (browser_current_tab(window) != NULL) browser_tab_close(window, NULL);
}

// Keys the window takes before the page sees them. Letters match in either
// case; Shift is not looked at.
static const struct {
  GdkModifierType modifiers;  // exactly these of Control and Alt
  guint key;                  // lower case
  // Called without any check beforehand, so an action added here must itself cope with a window
  // that is not ready or has no tab.
  void (*action)(BrowserWindow* window);
} kKeyTable[] = {
    {GDK_CONTROL_MASK, GDK_KEY_t, browser_new_tab_and_home},
    {GDK_CONTROL_MASK, GDK_KEY_w, close_current_tab},
    {GDK_CONTROL_MASK, GDK_KEY_r, reload_or_stop},
    {GDK_CONTROL_MASK, GDK_KEY_l, browser_edit_address},
    {GDK_ALT_MASK, GDK_KEY_Left, go_back},
    {GDK_ALT_MASK, GDK_KEY_Right, go_forward},
    {GDK_ALT_MASK, GDK_KEY_Home, browser_go_home},
};

// Returning TRUE keeps the key from the page, and FALSE lets it through. The special cases come
// before the table because they look at Shift or at keys that the table does not hold.
static gboolean browser_on_key_pressed(GtkEventControllerKey* controller, guint keyval, guint keycode,
                                       GdkModifierType state, gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  gboolean ctrl = (state & GDK_CONTROL_MASK) != 0;
  gboolean shift = (state & GDK_SHIFT_MASK) != 0;
  guint key = gdk_keyval_to_lower(keyval);
  // Escape is taken only while the address is being edited; at other times the page gets it. The
  // focus returns to the page, as after a successful entry.
  if (keyval == GDK_KEY_Escape && window->editing) {
    end_editing(window);
    if (window->current_view != NULL) gtk_widget_grab_focus(GTK_WIDGET(window->current_view));
    browser_update_chrome(window);
    return TRUE;
  }
  if (keyval == GDK_KEY_F12 || (ctrl && shift && key == GDK_KEY_i)) {
    toggle_inspector(window);
    return TRUE;
  }
  // With Shift held, the key may arrive as ISO_Left_Tab instead of Tab, so both are accepted and
  // Shift alone decides the direction.
  if (ctrl && (keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab)) {
    select_next_tab(window, shift);
    return TRUE;
  }
  // Drops Shift, Caps Lock and the rest before the exact comparison. Ctrl+Shift+T therefore acts
  // like Ctrl+T, while Ctrl+Alt+T matches no entry.
  GdkModifierType modifiers = (GdkModifierType)(state & (GDK_CONTROL_MASK | GDK_ALT_MASK));
  for (const auto& entry : kKeyTable) {
    if (entry.modifiers == modifiers && entry.key == key) {
      entry.action(window);
      return TRUE;
    }
  }
  return FALSE;
}

// Also run when the window is destroyed without a close request.
static void browser_window_on_close(BrowserWindow* window) {
  // An ordinary close arrives twice, first from close-request and then from destroy, so the second
  // run must do nothing.
  if (window->closing) return;
  // Set before the teardown, so that callbacks set off by the steps below find the window closing
  // and leave its widgets alone.
  window->closing = TRUE;
  browser_session_detach(window->link);
  window->link = NULL;
  for (guint i = 0; i < window->tabs->len; i++)
    browser_tab_release_view(window, (BrowserTab*)g_ptr_array_index(window->tabs, i));
  // Uses the id under which browser_window_open entered the window. The profile still exists here,
  // because browser_window_free runs only at finalization.
  g_hash_table_remove(window->context->open_windows, window->profile->id);
}

static gboolean on_close_request(GtkWindow* gtk_window, gpointer data) {
  browser_window_on_close((BrowserWindow*)data);
  // FALSE lets GTK go on and destroy the window.
  return FALSE;
}

static void on_destroy(GtkWidget* widget, gpointer data) { browser_window_on_close((BrowserWindow*)data); }

// Runs when the GTK window drops its "browser" data at finalization, after the signal handlers
// that use the struct. Widgets are not freed here, since they belong to the widget tree.
static void browser_window_free(gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  server_profile_free(window->profile);
  g_ptr_array_unref(window->tabs);
  g_clear_object(&window->network_session);
  // Unlike g_clear_object above, g_uri_unref does not accept NULL, and a window that never got a
  // proxy address has none.
  if (window->proxy_uri != NULL) g_uri_unref(window->proxy_uri);
  address_free(window->home_address);
  g_hash_table_unref(window->remembered);
  g_free(window);
}

static void on_servers_clicked(GtkButton* button, gpointer data) { browser_session_send(IPC_OPEN_SERVERS, 0, NULL); }

static void on_home_clicked(GtkButton* button, gpointer data) { browser_go_home((BrowserWindow*)data); }
static void on_new_tab_clicked(GtkButton* button, gpointer data) { browser_new_tab_and_home((BrowserWindow*)data); }
static void on_back_clicked(GtkButton* button, gpointer data) { go_back((BrowserWindow*)data); }
static void on_forward_clicked(GtkButton* button, gpointer data) { go_forward((BrowserWindow*)data); }
static void on_reload_clicked(GtkButton* button, gpointer data) { reload_or_stop((BrowserWindow*)data); }
static void on_address_clicked(GtkButton* button, gpointer data) { browser_edit_address((BrowserWindow*)data); }

// The header may be one that the selector has already used, and without the disconnect a click on
// the servers button would run the selector's handler too. The struct passed as data here stays
// valid until the GTK window is finalized.
static void connect_chrome(BrowserWindow* window) {
  BrowserChrome* chrome = window->chrome;
  // The selector connected its own handlers with the context as their data.
  g_signal_handlers_disconnect_by_data(chrome->servers_button, window->context);
  g_signal_connect(chrome->servers_button, "clicked", G_CALLBACK(on_servers_clicked), window);
  g_signal_connect(chrome->home_button, "clicked", G_CALLBACK(on_home_clicked), window);
  g_signal_connect(chrome->new_tab_button, "clicked", G_CALLBACK(on_new_tab_clicked), window);
  g_signal_connect(chrome->back_button, "clicked", G_CALLBACK(on_back_clicked), window);
  g_signal_connect(chrome->forward_button, "clicked", G_CALLBACK(on_forward_clicked), window);
  g_signal_connect(chrome->reload_button, "clicked", G_CALLBACK(on_reload_clicked), window);
  g_signal_connect(chrome->address_button, "clicked", G_CALLBACK(on_address_clicked), window);
  g_signal_connect(chrome->address_entry, "activate", G_CALLBACK(browser_on_address_activate), window);
  GtkEventController* focus = gtk_event_controller_focus_new();
  g_signal_connect(focus, "leave", G_CALLBACK(on_address_focus_left), window);
  // The entry takes ownership of the controller, so it is not released here.
  gtk_widget_add_controller(chrome->address_entry, focus);
}

// Builds the one status page that all tabs share; each tab keeps only its own texts. It must exist
// before the first browser_show_status, which writes to these labels and buttons without testing
// them.
static GtkWidget* build_status_page(BrowserWindow* window) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  ui_set_margins(box, 32);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  GtkWidget* icon = gtk_image_new_from_icon_name("network-server-symbolic");
  gtk_image_set_pixel_size(GTK_IMAGE(icon), 48);
  gtk_box_append(GTK_BOX(box), icon);
  window->status_title = gtk_label_new("");
  gtk_widget_add_css_class(window->status_title, "title-1");
  gtk_box_append(GTK_BOX(box), window->status_title);
  window->status_detail = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(window->status_detail), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(window->status_detail), 65);
  // Lets the user select and copy an error text.
  gtk_label_set_selectable(GTK_LABEL(window->status_detail), TRUE);
  gtk_label_set_justify(GTK_LABEL(window->status_detail), GTK_JUSTIFY_CENTER);
  gtk_box_append(GTK_BOX(box), window->status_detail);
  window->install_button = gtk_button_new_with_label("Install Ivrel Dazi…");
  gtk_widget_add_css_class(window->install_button, "suggested-action");
  gtk_widget_set_halign(window->install_button, GTK_ALIGN_CENTER);
  gtk_widget_set_visible(window->install_button, FALSE);
  g_signal_connect(window->install_button, "clicked", G_CALLBACK(browser_on_install_clicked), window);
  gtk_box_append(GTK_BOX(box), window->install_button);
  window->try_again_button = gtk_button_new_with_label("Try Again");
  gtk_widget_set_halign(window->try_again_button, GTK_ALIGN_CENTER);
  g_signal_connect(window->try_again_button, "clicked", G_CALLBACK(on_try_again), window);
  gtk_box_append(GTK_BOX(box), window->try_again_button);
  // Chosen once, since the window keeps the same profile for its whole life.
  GtkWidget* note = gtk_label_new(is_this_pc(window) ? "This window connects to apps on this PC."
                                                     : "Web traffic in this window travels through this SSH server.");
  gtk_widget_add_css_class(note, "dim-label");
  gtk_box_append(GTK_BOX(box), note);
  return box;
}

// Places the tab strip, progress bar and page area from top to bottom. The page area is a stack
// inside a stack: page_stack chooses between web content and status, and view_stack, empty at
// first, sits under its "web" child.
static GtkWidget* build_content(BrowserWindow* window) {
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  window->tab_strip = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_add_css_class(window->tab_strip, "tab-bar");
  window->tab_scroller = gtk_scrolled_window_new();
  // Tabs that do not fit scroll sideways only. Passing on the natural height makes the scroller as
  // tall as the strip needs.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(window->tab_scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_NEVER);
  gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(window->tab_scroller), TRUE);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(window->tab_scroller), window->tab_strip);
  gtk_widget_set_visible(window->tab_scroller, FALSE);
  gtk_box_append(GTK_BOX(content), window->tab_scroller);

  window->progress_bar = gtk_progress_bar_new();
  gtk_widget_set_visible(window->progress_bar, FALSE);
  gtk_box_append(GTK_BOX(content), window->progress_bar);

  window->page_stack = gtk_stack_new();
  gtk_widget_set_vexpand(window->page_stack, TRUE);
  window->view_stack = gtk_stack_new();
  gtk_stack_add_named(GTK_STACK(window->page_stack), window->view_stack, "web");
  gtk_stack_add_named(GTK_STACK(window->page_stack), build_status_page(window), "status");
  gtk_box_append(GTK_BOX(content), window->page_stack);
  return content;
}

// Takes over the selector window if there is one, otherwise makes a new window. The order matters:
// the struct is filled and tied to the GTK window before handlers can use it, and the content is
// built before the first status is shown.
void browser_window_open(BrowserContext* context, const ServerProfile* profile) {
  // Zeroed memory means that link, home_address, network_session and proxy_uri start as NULL and
  // closing as FALSE, which the early checks and the cleanup rely on.
  BrowserWindow* window = g_new0(BrowserWindow, 1);
  window->context = context;
  window->profile = server_profile_copy(profile);
  window->tabs = g_ptr_array_new_with_free_func(browser_tab_free);
  window->remembered = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, (GDestroyNotify)address_free);

  GtkWidget* gtk_window = context->selector_window;
  if (gtk_window != NULL) {
    // The selector's handlers must go before the window changes its role, or closing it would
    // still run them. The context's pointers are cleared because setting the new child below
    // replaces the selector's content.
    g_signal_handlers_disconnect_by_data(gtk_window, context);
    context->selector_window = NULL;
    context->tile_box = NULL;
    context->action_bar = NULL;
  } else {
    gtk_window = gtk_application_window_new(context->app);
  }
  window->window = GTK_WINDOW(gtk_window);
  // From here on the GTK window owns the struct and frees it through browser_window_free.
  g_object_set_data_full(G_OBJECT(gtk_window), "browser", window, browser_window_free);
  gtk_window_set_default_size(window->window, 1000, 740);
  gtk_window_set_title(window->window, server_profile_display_name(profile));
  g_hash_table_replace(context->open_windows, g_strdup(profile->id), gtk_window);
  g_signal_connect(gtk_window, "close-request", G_CALLBACK(on_close_request), window);
  g_signal_connect(gtk_window, "destroy", G_CALLBACK(on_destroy), window);

  window->chrome = browser_chrome_get(window->window);
  connect_chrome(window);
  browser_chrome_set_connecting(window->window, server_profile_display_name(profile));

  gtk_window_set_child(window->window, build_content(window));

  GtkEventController* keys = gtk_event_controller_key_new();
  // The capture phase runs from the window down to the focused widget, so shortcuts are seen
  // before the web view can use the key itself.
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(browser_on_key_pressed), window);
  gtk_widget_add_controller(gtk_window, keys);

  gtk_window_present(window->window);
  window->ready = FALSE;
  // There is no tab yet, so these texts go only into the labels.
  browser_show_status(window, "Connecting",
                      is_this_pc(window) ? "Opening local access…" : "Opening the SSH connection…");
  gtk_widget_set_visible(window->try_again_button, FALSE);
  // Comes after the widgets are built, since events write to them. An event delivered before this
  // assignment would not match window->link and would be ignored.
  window->link = browser_session_attach(browser_on_session_event, window);
  browser_update_chrome(window);
}

// Goes through every tab, because the denied address may belong to one in the background. Tabs
// match by host and port of their last address, so several can be marked by one event.
static void on_forwarding_denied(BrowserWindow* window, const BrowserSessionEvent* event) {
  if (event->address == NULL) return;
  for (guint i = 0; i < window->tabs->len; i++) {
    BrowserTab* tab = (BrowserTab*)g_ptr_array_index(window->tabs, i);
    if (tab->last_uri == NULL || !browser_same_host_and_port(event->address->url, tab->last_uri)) continue;
    g_free(tab->forwarding_denied_note);
    tab->forwarding_denied_note = g_strdup(event->error_text);
    // A tab without a stored status keeps only the note. One that already has a status gets its
    // text replaced with the exact reason.
    if (tab->status_title == NULL) continue;
    g_free(tab->status_title);
    g_free(tab->status_detail);
    tab->status_title = g_strdup("SSH Server Denied Port Forwarding");
    tab->status_detail = g_strdup(event->error_text);
    // The labels are shared, so only the tab on screen may write to them; the others keep the text
    // in their own fields.
    if (tab->view == window->current_view) {
      gtk_label_set_text(GTK_LABEL(window->status_title), tab->status_title);
      gtk_label_set_text(GTK_LABEL(window->status_detail), tab->status_detail);
    }
  }
}

// Keeps the homepage for tabs opened later and loads it in every tab still marked as waiting, not
// just the current one. The address is copied, so it does not depend on the event.
static void on_homepage(BrowserWindow* window, const BrowserSessionEvent* event) {
  if (event->address == NULL) return;
  address_free(window->home_address);
  window->home_address = address_copy(event->address);
  char* label = browser_companion_label(window->home_address, window->profile->username);
  if (label != NULL) window->home_address->display = label;
  for (guint i = 0; i < window->tabs->len; i++) {
    BrowserTab* tab = (BrowserTab*)g_ptr_array_index(window->tabs, i);
    if (tab->waiting_for_home) browser_tab_load(window, tab->view, window->home_address);
  }
}

// The offer is made only if the current tab is still waiting for its homepage; otherwise the
// answer is dropped.
static void on_no_homepage(BrowserWindow* window) {
  BrowserTab* tab = browser_current_tab(window);
  if (tab == NULL || !tab->waiting_for_home) return;
  browser_show_status(window, "Install Ivrel Dazi",
                      is_this_pc(window) ? "Install Ivrel Dazi to browse apps on this PC. You can also enter a "
                                           "local web address or port above."
                                         : "Install Ivrel Dazi to browse apps on this server. You can also enter a "
                                           "web address or port above.");
  // This and the button must come after browser_show_status, which resets both.
  tab->install_offered = TRUE;
  gtk_widget_set_visible(window->install_button, TRUE);
}

// Looks only at the current tab, and compares the socket behind its page with the one that went
// away. Pages reached in another way are left as they are.
static void on_homepage_socket_gone(BrowserWindow* window, const BrowserSessionEvent* event) {
  if (event->address == NULL || event->address->socket_path == NULL || window->current_view == NULL) return;
  const WebAddress* current = browser_remembered_address(window, webkit_web_view_get_uri(window->current_view));
  // g_strcmp0 copes with a remembered address that has no socket path. The event's path was
  // checked above, so two missing paths cannot count as equal.
  if (current != NULL && g_strcmp0(current->socket_path, event->address->socket_path) == 0)
    browser_show_status(window, "Ivrel Dazi stopped", "Start Ivrel Dazi on the server, then press Home to reconnect.");
}

// Takes all events of the session. Those from a link other than the window's present one, or
// arriving after closing, are dropped before any state is touched.
void browser_on_session_event(BrowserSessionLink* link, const BrowserSessionEvent* event, gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  if (link != window->link || window->closing) return;
  // Number 0 means that an event belongs to no particular request. With home_request at 3, events
  // numbered 0 and 3 pass, and one numbered 2 is dropped.
  if (event->number != 0 && event->number != window->home_request) return;
  // Handled before the general error branch, which would put the error on the current tab even
  // when another tab caused it.
  if (event->type == IPC_FORWARDING_DENIED) {
    on_forwarding_denied(window, event);
    return;
  }
  if (event->type != IPC_INSTALL_STARTED && event->error) {
    // This PC is tested first, so its title is used even for a failed connection.
    const char* title = is_this_pc(window)                     ? "Could not open the local app"
                        : event->type == IPC_CONNECTION_FAILED ? "SSH connection failed"
                                                               : "Could not open the remote app";
    browser_show_status(window, title, event->error_text);
  } else {
    switch (event->type) {
      case BROWSER_SESSION_EVENT_CONNECTED:
        // Must be set before browser_go_home, which returns at once on a window that is not ready.
        // The first tab receives the event's proxy address; if that tab cannot be made, no
        // homepage is requested.
        window->ready = TRUE;
        browser_chrome_set_ready(window->window);
        if (browser_tab_new(window, event->proxy_uri)) browser_go_home(window);
        break;
      case IPC_HOMEPAGE:
        on_homepage(window, event);
        break;
      case IPC_NO_HOMEPAGE:
        on_no_homepage(window);
        break;
      case IPC_HOMEPAGE_SOCKET_GONE:
        on_homepage_socket_gone(window, event);
        break;
      case IPC_INSTALL_STARTED:
        browser_show_status(window, "Installing Ivrel Dazi", "Downloading and installing Ivrel Dazi…");
        gtk_widget_set_visible(window->try_again_button, FALSE);
        break;
      default:
        break;
    }
  }
  // One refresh serves all the branches above, including event types that the switch does not
  // know.
  browser_update_chrome(window);
}
