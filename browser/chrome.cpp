// The title-bar chrome that the selector and the server window share, so the
// selector's window can turn into a server window in place: Servers, Home,
// back, forward, the address area with reload, and New Tab. What the
// buttons do is connected by their window (window.cpp, selector.cpp).
#include <initializer_list>

#include "browser/window.h"
#include "foundation/ui.h"

enum { kRevealMs = 220 };

// A revealer starts with its child hidden, so whatever is wrapped here stays out of sight until
// code asks to reveal it. With expand set, the revealer claims the spare width of the row.
static GtkWidget* revealer_around(GtkWidget* child, gboolean expand) {
  GtkWidget* revealer = gtk_revealer_new();
  gtk_revealer_set_transition_type(GTK_REVEALER(revealer), GTK_REVEALER_TRANSITION_TYPE_SLIDE_RIGHT);
  gtk_revealer_set_transition_duration(GTK_REVEALER(revealer), kRevealMs);
  gtk_revealer_set_child(GTK_REVEALER(revealer), child);
  gtk_widget_set_hexpand(revealer, expand);
  return revealer;
}

// Window controls are shown only when the decoration layout gives that side
// any buttons.
static void on_controls_empty(GObject* controls, GParamSpec* pspec, gpointer data) {
  gtk_widget_set_visible(GTK_WIDGET(controls), !gtk_window_controls_get_empty(GTK_WINDOW_CONTROLS(controls)));
}

static GtkWidget* window_controls(GtkPackType side) {
  GtkWidget* controls = gtk_window_controls_new(side);
  // The signal reports only later changes of the layout, so the handler is also called once by
  // hand for the initial state.
  g_signal_connect(controls, "notify::empty", G_CALLBACK(on_controls_empty), NULL);
  on_controls_empty(G_OBJECT(controls), NULL, NULL);
  return controls;
}

// Builds the title bar on the first call for a window and returns the same struct on later calls.
// The struct is stored on the window and freed with it, so callers must not free it. Its widget
// pointers are borrowed from the widget tree and are valid only while the title bar exists.
BrowserChrome* browser_chrome_get(GtkWindow* window) {
  BrowserChrome* chrome = (BrowserChrome*)g_object_get_data(G_OBJECT(window), "chrome");
  if (chrome != NULL) return chrome;
  chrome = g_new0(BrowserChrome, 1);
  g_object_set_data_full(G_OBJECT(window), "chrome", chrome, g_free);

  GtkWidget* handle = gtk_window_handle_new();
  gtk_widget_add_css_class(handle, "window-chrome");
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_window_handle_set_child(GTK_WINDOW_HANDLE(handle), row);
  gtk_box_append(GTK_BOX(row), window_controls(GTK_PACK_START));

  // Servers and New Tab sit in the row without a revealer, so they are present from the start,
  // unlike Home, back, forward and the address area.
  chrome->servers_button = gtk_button_new_with_label("Servers");
  gtk_widget_set_tooltip_text(chrome->servers_button, "Servers");
  gtk_box_append(GTK_BOX(row), chrome->servers_button);

  GtkWidget* home_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  // Spinner and icon take turns in the same place: browser_chrome_set_connecting shows the
  // spinner, browser_chrome_set_ready the icon.
  chrome->home_spinner = gtk_spinner_new();
  chrome->home_icon = gtk_image_new_from_icon_name("go-home-symbolic");
  chrome->home_label = gtk_label_new("");
  // A long server name is cut at its end at about 18 characters, so that the Home button cannot
  // squeeze the address area.
  gtk_label_set_ellipsize(GTK_LABEL(chrome->home_label), PANGO_ELLIPSIZE_END);
  gtk_label_set_max_width_chars(GTK_LABEL(chrome->home_label), 18);
  gtk_box_append(GTK_BOX(home_box), chrome->home_spinner);
  gtk_box_append(GTK_BOX(home_box), chrome->home_icon);
  gtk_box_append(GTK_BOX(home_box), chrome->home_label);
  chrome->home_button = gtk_button_new();
  gtk_button_set_child(GTK_BUTTON(chrome->home_button), home_box);
  gtk_widget_set_tooltip_text(chrome->home_button, "Server Home (Alt+Home)");
  chrome->home_revealer = revealer_around(chrome->home_button, FALSE);
  gtk_box_append(GTK_BOX(row), chrome->home_revealer);

  chrome->back_button = ui_icon_button_new("go-previous-symbolic", "Back (Alt+Left)", NULL, NULL);
  chrome->back_revealer = revealer_around(chrome->back_button, FALSE);
  gtk_box_append(GTK_BOX(row), chrome->back_revealer);
  chrome->forward_button = ui_icon_button_new("go-next-symbolic", "Forward (Alt+Right)", NULL, NULL);
  chrome->forward_revealer = revealer_around(chrome->forward_button, FALSE);
  gtk_box_append(GTK_BOX(row), chrome->forward_revealer);

  GtkWidget* address_bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(address_bar, "address-bar");
  // The address area has two pages, a button that displays the address and an entry for typing
  // one. Code that switches between them uses the page names "display" and "edit".
  chrome->address_stack = gtk_stack_new();
  gtk_widget_set_hexpand(chrome->address_stack, TRUE);
  GtkWidget* display = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  chrome->address_favicon = gtk_image_new();
  gtk_image_set_pixel_size(GTK_IMAGE(chrome->address_favicon), 16);
  // Hidden until there is an image to show, so that no empty gap precedes the address.
  gtk_widget_set_visible(chrome->address_favicon, FALSE);
  chrome->address_label = gtk_label_new("");
  // Cutting in the middle keeps both the start and the end of a long address readable.
  gtk_label_set_ellipsize(GTK_LABEL(chrome->address_label), PANGO_ELLIPSIZE_MIDDLE);
  gtk_widget_set_hexpand(chrome->address_label, TRUE);
  gtk_box_append(GTK_BOX(display), chrome->address_favicon);
  gtk_box_append(GTK_BOX(display), chrome->address_label);
  chrome->address_button = gtk_button_new();
  gtk_button_set_child(GTK_BUTTON(chrome->address_button), display);
  gtk_widget_add_css_class(chrome->address_button, "flat");
  // The button holds a box rather than a text label, so its accessible name is set explicitly. The
  // -1 ends the property list.
  gtk_accessible_update_property(GTK_ACCESSIBLE(chrome->address_button), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Address (Ctrl+L)", -1);
  gtk_stack_add_named(GTK_STACK(chrome->address_stack), chrome->address_button, "display");
  chrome->address_entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(chrome->address_entry), "URL or port");
  gtk_accessible_update_property(GTK_ACCESSIBLE(chrome->address_entry), GTK_ACCESSIBLE_PROPERTY_LABEL, "Address", -1);
  gtk_stack_add_named(GTK_STACK(chrome->address_stack), chrome->address_entry, "edit");
  gtk_stack_set_visible_child_name(GTK_STACK(chrome->address_stack), "display");
  gtk_box_append(GTK_BOX(address_bar), chrome->address_stack);
  chrome->reload_button = ui_icon_button_new("view-refresh-symbolic", "Reload (Ctrl+R)", NULL, NULL);
  gtk_box_append(GTK_BOX(address_bar), chrome->reload_button);
  // This is the one revealer that expands. Once it is revealed, it pushes New Tab and the end-side
  // window controls to the right edge.
  chrome->address_revealer = revealer_around(address_bar, TRUE);
  gtk_box_append(GTK_BOX(row), chrome->address_revealer);

  chrome->new_tab_button = ui_icon_button_new("list-add-symbolic", "New Tab (Ctrl+T)", NULL, NULL);
  gtk_box_append(GTK_BOX(row), chrome->new_tab_button);
  gtk_box_append(GTK_BOX(row), window_controls(GTK_PACK_END));

  // GTK may ignore a title bar that is set on a window already visible, so the first
  // browser_chrome_get for a window belongs before it is shown.
  gtk_window_set_titlebar(window, handle);
  return chrome;
}

// Puts the chrome into its waiting state: the server's name beside a running spinner, and a
// placeholder where the address goes. Home and the address area slide in, while back and forward
// stay as they were.
void browser_chrome_set_connecting(GtkWindow* window, const char* server_name) {
  BrowserChrome* chrome = browser_chrome_get(window);
  gtk_label_set_text(GTK_LABEL(chrome->home_label), server_name);
  gtk_label_set_text(GTK_LABEL(chrome->address_label), "Connecting…");
  gtk_widget_set_visible(chrome->home_icon, FALSE);
  gtk_widget_set_visible(chrome->home_spinner, TRUE);
  gtk_spinner_start(GTK_SPINNER(chrome->home_spinner));
  // The listed buttons are disabled because there is no session yet for them to act on, and
  // Servers is locked along with them.
  for (GtkWidget* w : {chrome->home_button, chrome->new_tab_button, chrome->address_button, chrome->reload_button,
                       chrome->servers_button})
    gtk_widget_set_sensitive(w, FALSE);
  gtk_revealer_set_reveal_child(GTK_REVEALER(chrome->home_revealer), TRUE);
  gtk_revealer_set_reveal_child(GTK_REVEALER(chrome->address_revealer), TRUE);
}

// Undoes only part of the connecting state. The address label and the address and reload buttons
// are left as they are, so the window's own code has to update those; the server name stays on the
// Home button.
void browser_chrome_set_ready(GtkWindow* window) {
  BrowserChrome* chrome = browser_chrome_get(window);
  gtk_spinner_stop(GTK_SPINNER(chrome->home_spinner));
  gtk_widget_set_visible(chrome->home_spinner, FALSE);
  gtk_widget_set_visible(chrome->home_icon, TRUE);
  for (GtkWidget* w : {chrome->home_button, chrome->new_tab_button, chrome->servers_button})
    gtk_widget_set_sensitive(w, TRUE);
}
