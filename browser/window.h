// One server's browser window: the title-bar chrome, the tab strip, the
// progress bar and a page area that shows the current tab's web view or a
// status page, driven by the session program's events. The web views
// themselves, their network session and their page policy are in
// web_view.cpp and page_policy.cpp.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "browser/channels.h"
#include "browser/context.h"
#include "foundation/address.h"

G_BEGIN_DECLS

// The title bar, shared by the selector and the server window (data
// "chrome" of the window, made on first use).
typedef struct {
  GtkWidget* servers_button;
  GtkWidget* home_button;
  GtkWidget* home_label;
  GtkWidget* home_icon;
  GtkWidget* home_spinner;
  GtkWidget* home_revealer;
  GtkWidget* back_button;
  GtkWidget* forward_button;
  GtkWidget* back_revealer;
  GtkWidget* forward_revealer;
  GtkWidget* address_revealer;
  GtkWidget* address_stack;  // "display" and "edit"
  GtkWidget* address_button;
  GtkWidget* address_label;
  GtkWidget* address_favicon;
  GtkWidget* address_entry;
  GtkWidget* reload_button;
  GtkWidget* new_tab_button;
} BrowserChrome;

typedef struct BrowserWindow BrowserWindow;

// One tab (also data "tab" of its buttons).
typedef struct {
  BrowserWindow* window;
  WebKitWebView* view;
  GtkWidget* button;
  GtkWidget* label;
  GtkWidget* box;
  GtkWidget* favicon;
  char* status_title;  // the status page shown when selected, or NULL
  char* status_detail;
  char* forwarding_denied_note;
  char* last_uri;
  gboolean waiting_for_home;
  gboolean install_offered;
  guint32 id;  // from 1 per window
  char* committed_uri;
  char* provisional_uri;
  // The window cancelled a proxy challenge during the current load.
  gboolean proxy_challenge_cancelled;
  // Whether the navigation under way was asked for by the user (a gesture,
  // or an address the window loaded itself); only those may raise alerts.
  gboolean user_navigation;
  char* window_load_uri;  // the URL the window itself last loaded in the view
} BrowserTab;

// Data "browser" of the GTK window, freed with it.
struct BrowserWindow {
  BrowserContext* context;
  ServerProfile* profile;
  BrowserSessionLink* link;
  GtkWindow* window;
  WebKitWebView* current_view;
  WebKitNetworkSession* network_session;
  GUri* proxy_uri;
  GPtrArray* tabs;  // BrowserTab*, strip order
  GtkWidget* tab_strip;
  GtkWidget* tab_scroller;
  GtkWidget* view_stack;
  BrowserChrome* chrome;
  WebAddress* home_address;
  guint32 home_request;   // the latest home request number
  GtkWidget* page_stack;  // "web" and "status"
  GtkWidget* status_title;
  GtkWidget* status_detail;
  GtkWidget* try_again_button;
  GtkWidget* install_button;
  GtkWidget* progress_bar;
  GHashTable* remembered;  // origin → WebAddress last loaded for it
  guint32 request_counter;
  guint32 tab_counter;
  gboolean ready;
  gboolean editing;
  gboolean closing;
};

// window.cpp
void browser_window_open(BrowserContext* context, const ServerProfile* profile);
void browser_on_session_event(BrowserSessionLink* link, const BrowserSessionEvent* event, gpointer window);
void browser_go_home(BrowserWindow* window);
void browser_new_tab_and_home(BrowserWindow* window);
void browser_edit_address(BrowserWindow* window);
void browser_show_status(BrowserWindow* window, const char* title, const char* detail);
void browser_update_chrome(BrowserWindow* window);
// An alert transient for parent, unless one it opened is still open: a page
// must not be able to stack alerts.
void browser_alert(GtkWindow* parent, const char* message, const char* detail);

// chrome.cpp
BrowserChrome* browser_chrome_get(GtkWindow* window);
void browser_chrome_set_connecting(GtkWindow* window, const char* server_name);
void browser_chrome_set_ready(GtkWindow* window);

// tabs.cpp
gboolean browser_tab_new(BrowserWindow* window, const char* proxy_uri);
void browser_tab_load(BrowserWindow* window, WebKitWebView* view, const WebAddress* address);
void browser_tab_close(BrowserWindow* window, BrowserTab* tab);  // NULL: the current tab
void browser_tab_select(BrowserWindow* window, BrowserTab* tab);
void browser_tab_free(gpointer tab);
BrowserTab* browser_tab_for_view(BrowserWindow* window, WebKitWebView* view);
BrowserTab* browser_current_tab(BrowserWindow* window);
char* browser_app_socket_path(BrowserWindow* window, const char* uri);
// The address remembered for the origin of uri, or NULL (borrowed).
const WebAddress* browser_remembered_address(BrowserWindow* window, const char* uri);
// Stops watching the view and drops its inspector (closing the tab or window).
void browser_tab_release_view(BrowserWindow* window, BrowserTab* tab);

G_END_DECLS
