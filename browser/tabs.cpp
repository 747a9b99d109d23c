// The tabs of a server window: making, loading, selecting and closing them,
// the tab strip, the socket paths reported to the session program (message
// 4) on every load change, and the status a failed load leaves on its tab.
#include <string.h>

#include <initializer_list>

#include "browser/page_policy.h"
#include "browser/web_view.h"
#include "browser/window.h"
#include "browser/window_texts.h"
#include "foundation/ui.h"

#define PROXY_REFUSED_TEXT \
  "The connection's proxy did not accept this window's credentials. Close this window and reconnect."

// Finds a tab by its view, or returns NULL. The signal handlers below rely on it: their data is
// the window, and a view without a tab is ignored.
BrowserTab* browser_tab_for_view(BrowserWindow* window, WebKitWebView* view) {
  if (view == NULL) return NULL;
  for (guint i = 0; i < window->tabs->len; i++) {
    BrowserTab* tab = (BrowserTab*)g_ptr_array_index(window->tabs, i);
    if (tab->view == view) return tab;
  }
  return NULL;
}

BrowserTab* browser_current_tab(BrowserWindow* window) { return browser_tab_for_view(window, window->current_view); }

// The address stored for the origin of uri by browser_tab_load. It is borrowed from the table, so
// it must not be freed or kept across a load that may replace the entry.
const WebAddress* browser_remembered_address(BrowserWindow* window, const char* uri) {
  if (uri == NULL) return NULL;
  char* origin = address_origin(uri);
  const WebAddress* address = (const WebAddress*)g_hash_table_lookup(window->remembered, origin);
  g_free(origin);
  return address;
}

// Returns new text in every case, empty when the page has no socket path. The address remembered
// for the origin comes first; the URI itself is parsed only when that has no path.
char* browser_app_socket_path(BrowserWindow* window, const char* uri) {
  if (uri == NULL) return g_strdup("");
  const WebAddress* remembered = browser_remembered_address(window, uri);
  if (remembered != NULL && remembered->socket_path != NULL) return g_strdup(remembered->socket_path);
  WebAddress* parsed = address_parse_input(uri, NULL, NULL);
  char* path = g_strdup(parsed != NULL && parsed->socket_path != NULL ? parsed->socket_path : "");
  address_free(parsed);
  return path;
}

// Passing NULL clears the field. value must not point into the old text, which is freed before the
// copy is made.
static void set_text(char** field, const char* value) {
  g_free(*field);
  *field = g_strdup(value);
}

// Reports both the page that is showing and the one being loaded. With A showing and B on its way,
// the paths of A and B are sent; a side without a URI is sent as empty text. Call it after both
// fields are up to date.
static void send_tab_state(BrowserWindow* window, BrowserTab* tab) {
  char* committed = browser_app_socket_path(window, tab->committed_uri);
  char* provisional = browser_app_socket_path(window, tab->provisional_uri);
  browser_session_send_tab_state(window->link, tab->id, committed, provisional);
  g_free(committed);
  g_free(provisional);
}

// Copies the tab's stored status into the window's status page, which all its tabs share. This is
// why a tab in the background only stores its status.
static void show_tab_status(BrowserWindow* window, BrowserTab* tab) {
  gtk_label_set_text(GTK_LABEL(window->status_title), tab->status_title);
  gtk_label_set_text(GTK_LABEL(window->status_detail), tab->status_detail);
  gtk_widget_set_visible(window->try_again_button, TRUE);
  gtk_widget_set_visible(window->install_button, tab->install_offered);
  gtk_stack_set_visible_child_name(GTK_STACK(window->page_stack), "status");
}

// A status for a tab: shown at once when it is the current one, else kept
// for when it is selected.
static void set_tab_status(BrowserWindow* window, BrowserTab* tab, const char* title, const char* detail) {
  set_text(&tab->status_title, title);
  set_text(&tab->status_detail, detail);
  // A new status withdraws an earlier install offer; it has to be cleared before the status is
  // shown, because the button's visibility is read from it.
  tab->install_offered = FALSE;
  if (tab->view == window->current_view) show_tab_status(window, tab);
}

// Starts a load that the window itself asked for. The address is remembered and the tab's state
// sent before WebKit gets the URL, so the socket path is already known to the session program side
// when the load begins.
void browser_tab_load(BrowserWindow* window, WebKitWebView* view, const WebAddress* address) {
  char* origin = address_origin(address->url);
  // An address without a display does not replace one already remembered for its origin, so
  // following a plain URL there keeps the richer entry. One with a display replaces it.
  if (!g_hash_table_contains(window->remembered, origin) || address->display != NULL)
    g_hash_table_replace(window->remembered, g_strdup(origin), address_copy(address));
  g_free(origin);
  BrowserTab* tab = browser_tab_for_view(window, view);
  if (tab != NULL) {
    tab->waiting_for_home = FALSE;
    set_text(&tab->last_uri, address->url);
    set_text(&tab->provisional_uri, address->url);
    set_text(&tab->window_load_uri, address->url);
    send_tab_state(window, tab);
  }
  webkit_web_view_load_uri(view, address->url);
  if (view == window->current_view) gtk_stack_set_visible_child_name(GTK_STACK(window->page_stack), "web");
}

// Makes tab the visible one and gives up any address editing. It also works for the tab already
// selected, and it brings the strip up to date, which is shown only with two or more tabs.
void browser_tab_select(BrowserWindow* window, BrowserTab* tab) {
  window->current_view = tab->view;
  window->editing = FALSE;
  gtk_stack_set_visible_child_name(GTK_STACK(window->chrome->address_stack), "display");
  gtk_stack_set_visible_child(GTK_STACK(window->view_stack), GTK_WIDGET(tab->view));
  // The page is assumed first; a status kept on the tab then switches the stack to the status
  // page.
  gtk_stack_set_visible_child_name(GTK_STACK(window->page_stack), "web");
  gtk_widget_set_visible(window->install_button, tab->install_offered);
  gtk_widget_set_visible(window->try_again_button, TRUE);
  if (tab->status_title != NULL) show_tab_status(window, tab);
  gtk_widget_set_visible(window->tab_scroller, window->tabs->len > 1);
  for (guint i = 0; i < window->tabs->len; i++) {
    BrowserTab* other = (BrowserTab*)g_ptr_array_index(window->tabs, i);
    if (other == tab)
      gtk_widget_add_css_class(other->box, "selected");
    else
      gtk_widget_remove_css_class(other->box, "selected");
  }
  browser_update_chrome(window);
}

// Cuts the view's ties to the tab and the window before either is freed. Handlers are removed by
// their data, which is the tab on the inspector and the window on the view, so new ones must be
// connected the same way.
void browser_tab_release_view(BrowserWindow* window, BrowserTab* tab) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(tab->view);
  g_signal_handlers_disconnect_by_data(inspector, tab);
  // Closed after its handler is gone, so closing cannot call back into the tab.
  webkit_web_inspector_close(inspector);
  g_signal_handlers_disconnect_by_data(tab->view, window);
}

// NULL means the current tab. Closing the last remaining tab closes the window instead, and the
// tab is left for the window's own closing.
void browser_tab_close(BrowserWindow* window, BrowserTab* tab) {
  if (tab == NULL) tab = browser_current_tab(window);
  if (tab == NULL) return;
  if (window->tabs->len == 1) {
    gtk_window_close(window->window);
    return;
  }
  // Empty paths tell the session program that this tab no longer shows or loads an app. It is sent
  // while the tab's id is still at hand.
  browser_session_send_tab_state(window->link, tab->id, "", "");
  browser_tab_release_view(window, tab);
  gboolean was_current = tab->view == window->current_view;
  guint index = 0;
  g_ptr_array_find(window->tabs, tab, &index);
  // Stealing takes the tab out of the array without running a free function on it, because the tab
  // is still used below.
  g_ptr_array_steal_index(window->tabs, index);
  // Runs after the removal, so the closed tab cannot be picked. At least one other is left:
  // closing B of A, B, C while it is current selects C.
  if (was_current) browser_tab_select(window, (BrowserTab*)g_ptr_array_index(window->tabs, window->tabs->len - 1));
  gtk_stack_remove(GTK_STACK(window->view_stack), GTK_WIDGET(tab->view));
  // The buttons in this box carry the tab pointer, so the box goes before the tab is freed.
  gtk_box_remove(GTK_BOX(window->tab_strip), tab->box);
  gtk_widget_set_visible(window->tab_scroller, window->tabs->len > 1);
  browser_tab_free(tab);
}

// Frees the structure and its texts, not the widgets, which belong to their containers. The
// signature fits a GDestroyNotify.
void browser_tab_free(gpointer data) {
  BrowserTab* tab = (BrowserTab*)data;
  g_free(tab->status_title);
  g_free(tab->status_detail);
  g_free(tab->forwarding_denied_note);
  g_free(tab->last_uri);
  g_free(tab->committed_uri);
  g_free(tab->provisional_uri);
  g_free(tab->window_load_uri);
  g_free(tab);
}

// One handler serves five properties and rebuilds icon and label from the view each time, so the
// order in which they change does not matter.
static void browser_on_view_notify(WebKitWebView* view, GParamSpec* pspec, gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  BrowserTab* tab = browser_tab_for_view(window, view);
  if (tab == NULL) return;
  GdkTexture* favicon = webkit_web_view_get_favicon(view);
  gtk_image_set_from_paintable(GTK_IMAGE(tab->favicon), GDK_PAINTABLE(favicon));
  gtk_widget_set_visible(tab->favicon, favicon != NULL);
  const char* uri = webkit_web_view_get_uri(view);
  char* label = browser_tab_label_text(webkit_web_view_get_title(view), uri, browser_remembered_address(window, uri));
  gtk_label_set_text(GTK_LABEL(tab->label), label);
  g_free(label);
  browser_update_chrome(window);
}

// Keeps the tab's two URIs in step with WebKit. Going from A to B gives committed A and
// provisional B at the start, then committed B and no provisional once B is committed. A redirect
// just replaces the provisional one.
static void browser_on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  BrowserTab* tab = browser_tab_for_view(window, view);
  if (tab == NULL) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    set_text(&tab->last_uri, uri);
    set_text(&tab->provisional_uri, uri);
  }
  if (event == WEBKIT_LOAD_COMMITTED) set_text(&tab->committed_uri, uri);
  // Cleared on finish as well as on commit, so no load is still reported as under way once it has
  // ended.
  if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) set_text(&tab->provisional_uri, NULL);
  send_tab_state(window, tab);
  // A new load wipes what the last failure left behind, including the note and the proxy flag that
  // browser_on_load_failed reads. A redirect does not, since it belongs to the same load.
  if (event == WEBKIT_LOAD_STARTED) {
    set_text(&tab->forwarding_denied_note, NULL);
    set_text(&tab->status_title, NULL);
    set_text(&tab->status_detail, NULL);
    tab->install_offered = FALSE;
    tab->proxy_challenge_cancelled = FALSE;
    if (view == window->current_view) gtk_stack_set_visible_child_name(GTK_STACK(window->page_stack), "web");
  }
  if (view == window->current_view) browser_update_chrome(window);
}

// Turns a failed load into a status on its tab. TRUE says the failure is handled, which keeps
// WebKit from showing its own error page; FALSE leaves it to WebKit.
static gboolean browser_on_load_failed(WebKitWebView* view, WebKitLoadEvent event, const char* failing_uri,
                                       GError* error, gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  BrowserTab* tab = browser_tab_for_view(window, view);
  if (tab == NULL) return FALSE;
  gboolean refused_proxy = tab->proxy_challenge_cancelled;
  // A cancelled load was replaced or stopped; a response the page policy
  // refused (a download) leaves the page as it was. Neither is a failure,
  // unless the load ended because the window cancelled the proxy's
  // challenge: the page then never came.
  if (!refused_proxy &&
      (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
       g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE)))
    return FALSE;
  // Used up here, so a later cancelled load is not mistaken for a refused proxy.
  tab->proxy_challenge_cancelled = FALSE;
  // Remembers the address that failed, while committed_uri stays at the last page that did arrive.
  set_text(&tab->last_uri, failing_uri);
  set_text(&tab->provisional_uri, NULL);
  send_tab_state(window, tab);
  // The note about denied forwarding takes precedence over the general network error, because it
  // names the cause.
  if (tab->forwarding_denied_note != NULL) {
    char* note = g_strdup(tab->forwarding_denied_note);
    set_tab_status(window, tab, "SSH Server Denied Port Forwarding", note);
    g_free(note);
  } else {
    set_tab_status(window, tab, "Could not load this page", refused_proxy ? PROXY_REFUSED_TEXT : error->message);
  }
  return TRUE;
}

static void browser_on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                              gpointer data) {
  BrowserWindow* window = (BrowserWindow*)data;
  BrowserTab* tab = browser_tab_for_view(window, view);
  if (tab == NULL) return;
  set_tab_status(window, tab, "The page process stopped",
                 "Reload the page to try again. Check that WebKit is permitted to create its sandbox on this system.");
}

static void on_tab_clicked(GtkButton* button, gpointer data) {
  BrowserTab* tab = (BrowserTab*)g_object_get_data(G_OBJECT(button), "tab");
  browser_tab_select(tab->window, tab);
}

static void on_tab_close_clicked(GtkButton* button, gpointer data) {
  BrowserTab* tab = (BrowserTab*)g_object_get_data(G_OBJECT(button), "tab");
  browser_tab_close(tab->window, tab);
}

// An attached inspector is shown inside its tab, so that tab is selected first. One in its own
// window needs no change of tab. FALSE lets WebKit carry on with its own handling.
static gboolean on_inspector_bring_to_front(WebKitWebInspector* inspector, gpointer data) {
  BrowserTab* tab = (BrowserTab*)data;
  if (webkit_web_inspector_is_attached(inspector)) browser_tab_select(tab->window, tab);
  return FALSE;
}

// Adds a tab and selects it, but loads nothing. When no view can be made it returns FALSE and the
// window is unchanged.
gboolean browser_tab_new(BrowserWindow* window, const char* proxy_uri) {
  WebKitWebView* view = browser_web_view_new(window, proxy_uri);
  if (view == NULL) return FALSE;
  BrowserTab* tab = g_new0(BrowserTab, 1);
  tab->window = window;
  tab->view = view;
  // Counted up and not taken from the position, so closing a tab does not give its id to another.
  tab->id = ++window->tab_counter;
  gtk_stack_add_child(GTK_STACK(window->view_stack), GTK_WIDGET(view));

  tab->box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(tab->box, "browser-tab");
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  tab->favicon = gtk_image_new();
  gtk_image_set_pixel_size(GTK_IMAGE(tab->favicon), 16);
  gtk_widget_set_visible(tab->favicon, FALSE);
  tab->label = gtk_label_new(BROWSER_NEW_TAB_LABEL);
  gtk_label_set_max_width_chars(GTK_LABEL(tab->label), 24);
  gtk_label_set_ellipsize(GTK_LABEL(tab->label), PANGO_ELLIPSIZE_END);
  gtk_box_append(GTK_BOX(inner), tab->favicon);
  gtk_box_append(GTK_BOX(inner), tab->label);
  tab->button = gtk_button_new();
  gtk_button_set_child(GTK_BUTTON(tab->button), inner);
  gtk_widget_add_css_class(tab->button, "flat");
  gtk_widget_set_hexpand(tab->button, TRUE);
  // A plain pointer without ownership, read by the click handlers. It is valid because the box is
  // removed before the tab is freed.
  g_object_set_data(G_OBJECT(tab->button), "tab", tab);
  g_signal_connect(tab->button, "clicked", G_CALLBACK(on_tab_clicked), NULL);
  GtkWidget* close =
      ui_icon_button_new("window-close-symbolic", "Close Tab (Ctrl+W)", G_CALLBACK(on_tab_close_clicked), NULL);
  gtk_widget_add_css_class(close, "flat");
  g_object_set_data(G_OBJECT(close), "tab", tab);
  gtk_box_append(GTK_BOX(tab->box), tab->button);
  gtk_box_append(GTK_BOX(tab->box), close);
  gtk_box_append(GTK_BOX(window->tab_strip), tab->box);
  // The tab must be in the array before it is selected and before the view's signals are
  // connected, since both look through the array.
  g_ptr_array_add(window->tabs, tab);
  browser_tab_select(window, tab);

  for (const char* property :
       {"notify::uri", "notify::title", "notify::favicon", "notify::is-loading", "notify::estimated-load-progress"})
    g_signal_connect(view, property, G_CALLBACK(browser_on_view_notify), window);
  g_signal_connect(view, "authenticate", G_CALLBACK(browser_on_authenticate), window);
  g_signal_connect(view, "load-changed", G_CALLBACK(browser_on_load_changed), window);
  g_signal_connect(view, "load-failed", G_CALLBACK(browser_on_load_failed), window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(browser_decide_policy), window);
  g_signal_connect(view, "permission-request", G_CALLBACK(browser_on_permission_request), window);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(browser_on_web_process_terminated), window);
  g_signal_connect(webkit_web_view_get_inspector(view), "bring-to-front", G_CALLBACK(on_inspector_bring_to_front), tab);
  return TRUE;
}
