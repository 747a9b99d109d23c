// The sharing page that replaces the selector's content while a pairing
// request runs: its choices, the status of the request, the QR code and
// verification fingerprint of a link, "Copy Link", and the way back, which
// stops the pairing and reads the list again. The texts and the QR image
// come from sharing_texts.cpp.
#include "browser/sharing.h"

#include "browser/selector.h"
#include "browser/sharing_texts.h"
#include "browser/window.h"
#include "foundation/ui.h"

// State of one showing of the page. It is allocated by selector_pairing_page_new and freed once,
// either by going back or by closing the window. The widget pointers are borrowed from the
// window's widget tree; previous_content alone is a reference of its own.
typedef struct {
  BrowserContext* context;
  GtkWidget* window;
  GtkWidget* previous_content;  // held while the page shows
  GtkWidget* status;
  GtkWidget* qr_image;
  GtkWidget* verification;
  GtkWidget* copy_button;
  GtkWidget* choices;
  GtkWidget* link_entry;
  GtkWidget* receive_button;
  guint32 type;
  gboolean listening;
  char* link;
  // Set once the request is done or has failed, so that the end of the socket afterwards does not
  // overwrite the final status.
  gboolean finished;
  gulong close_handler;
  // TRUE also before a request has started, so leaving an idle page sends no stop to the launcher.
  gboolean stopped;
} SelectorPairingPage;

static void pairing_set_status(SelectorPairingPage* page, const char* text) {
  gtk_label_set_text(GTK_LABEL(page->status), text);
}

// May be called repeatedly: going back stops the pairing early and the free function calls this
// again, but the flag lets the launcher's operation run once per started request.
static void pairing_stop(SelectorPairingPage* page) {
  if (page->stopped) return;
  page->stopped = TRUE;
  page->listening = FALSE;
  if (page->context->launcher.stop_pairing != NULL) page->context->launcher.stop_pairing();
}

// Needs page->window to be alive still. It does not disconnect the close-request handler, so a
// caller that leaves the window open must do that first.
static void selector_pairing_page_free(SelectorPairingPage* page) {
  BrowserChrome* chrome = browser_chrome_get(GTK_WINDOW(page->window));
  // This button belongs to the window's chrome and stays after the page is gone; a handler left on
  // it would be called with freed memory.
  g_signal_handlers_disconnect_by_data(chrome->servers_button, page);
  pairing_stop(page);
  if (page->previous_content != NULL) g_object_unref(page->previous_content);
  g_free(page->link);
  g_free(page);
}

// Closing the window skips the way back, so the page is freed here. FALSE lets the window go on
// closing.
static gboolean pairing_on_close_request(GtkWindow* window, gpointer data) {
  selector_pairing_page_free((SelectorPairingPage*)data);
  return FALSE;
}

// Serves both the page's own Back button and the chrome's servers button. The context is read
// first because the page is freed at the end.
static void selector_pairing_on_back(GtkButton* button, gpointer data) {
  SelectorPairingPage* page = (SelectorPairingPage*)data;
  BrowserContext* context = page->context;
  // Without this, closing the window later would free the page a second time.
  g_signal_handler_disconnect(page->window, page->close_handler);
  // Takes the sharing widgets out of the window. The page still holds its own reference to the old
  // content until it is freed below.
  gtk_window_set_child(GTK_WINDOW(page->window), page->previous_content);
  // The request ends before the list is read, so both do not run at once.
  pairing_stop(page);
  GError* error = NULL;
  GPtrArray* list = context->launcher.fetch_list != NULL ? context->launcher.fetch_list(&error) : NULL;
  if (list != NULL) {
    // The old list is dropped only when a new one has arrived; after a failed read the selector
    // keeps showing the servers it had. The tiles are rebuilt straight after the swap so that they
    // match the new list.
    g_ptr_array_unref(context->store.servers);
    context->store.servers = list;
    selector_rebuild_tiles(context);
  } else {
    browser_alert(GTK_WINDOW(page->window), "Could not read received servers", error != NULL ? error->message : "");
    g_clear_error(&error);
  }
  selector_pairing_page_free(page);
}

// Copies the link, since the texts belong to a message that is only borrowed for the call. When no
// QR image can be made, the picture is hidden, the status text changes to match, and the link can
// still be copied.
static void pairing_show_link(SelectorPairingPage* page, const char* link, const char* fingerprint) {
  g_free(page->link);
  page->link = g_strdup(link);
  int side = 0;
  guchar* pixels = sharing_qr_image(link, &side);
  if (pixels != NULL) {
    // The bytes take over pixels, which must not be freed here; below, the pointer is only
    // compared with NULL. For a side of 87 pixels this is 87 * 87 * 3 = 22707 bytes in rows of
    // 261.
    GBytes* bytes = g_bytes_new_take(pixels, (gsize)side * side * 3);
    GdkTexture* texture = gdk_memory_texture_new(side, side, GDK_MEMORY_R8G8B8, bytes, (gsize)side * 3);
    g_bytes_unref(bytes);
    gtk_image_set_from_paintable(GTK_IMAGE(page->qr_image), GDK_PAINTABLE(texture));
    // Its own pixel size: one module is three pixels.
    gtk_image_set_pixel_size(GTK_IMAGE(page->qr_image), side);
    g_object_unref(texture);
  }
  gtk_widget_set_visible(page->qr_image, pixels != NULL);
  gtk_label_set_text(GTK_LABEL(page->verification), fingerprint);
  pairing_set_status(page, sharing_link_status(page->type, pixels != NULL));
  // Undoes the "Copied" label in case an earlier link was copied.
  gtk_button_set_label(GTK_BUTTON(page->copy_button), "Copy Link");
  gtk_widget_set_visible(page->copy_button, TRUE);
  gtk_widget_grab_focus(page->copy_button);
}

// Runs for each pairing reply, and with NULL when the socket ends. A link reply leaves the request
// running; done and failed both finish it. Other types change nothing.
static void selector_pairing_on_reply(IpcMessage* message, gpointer data) {
  SelectorPairingPage* page = (SelectorPairingPage*)data;
  if (message == NULL) {
    page->listening = FALSE;
    if (!page->finished) pairing_set_status(page, "The request stopped. Go back and try again.");
    return;
  }
  guint32 type, number;
  const char *text1, *text2;
  g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
  if (type == IPC_PAIRING_LINK) {
    pairing_show_link(page, text1, text2);
  } else if (type == IPC_PAIRING_DONE || type == IPC_PAIRING_FAILED) {
    page->finished = TRUE;
    // The request is over, so its code, its copy button and its fingerprint are all taken away,
    // leaving just the result text.
    gtk_widget_set_visible(page->qr_image, FALSE);
    gtk_widget_set_visible(page->copy_button, FALSE);
    gtk_label_set_text(GTK_LABEL(page->verification), "");
    char* status = sharing_finished_status(type, number, text1);
    pairing_set_status(page, status);
    g_free(status);
  }
}

// Starts one request and hides the choices and the link entry, so the page cannot start a second
// one. If the start fails, the reason is shown, the inputs stay hidden and stopped stays TRUE; the
// user goes back to try again.
static void selector_pairing_start(SelectorPairingPage* page, guint32 type, const char* text) {
  page->type = type;
  gtk_widget_set_visible(page->choices, FALSE);
  gtk_widget_set_visible(page->link_entry, FALSE);
  gtk_widget_set_visible(page->receive_button, FALSE);
  pairing_set_status(page, sharing_started_status(type));
  GError* error = NULL;
  BrowserLauncherOps* ops = &page->context->launcher;
  // The page itself is the callback data, so it must stay alive for as long as replies can arrive.
  // A missing operation leaves error NULL, which gives the general text below.
  if (ops->start_pairing == NULL || !ops->start_pairing(type, text, selector_pairing_on_reply, page, &error)) {
    pairing_set_status(page, error != NULL ? error->message : "Could not start sharing.");
    g_clear_error(&error);
    return;
  }
  page->stopped = FALSE;
  page->listening = TRUE;
}

static void selector_pairing_on_receive_link(GtkButton* button, gpointer data) {
  SelectorPairingPage* page = (SelectorPairingPage*)data;
  char* link = sharing_link_to_receive(gtk_editable_get_text(GTK_EDITABLE(page->link_entry)));
  // The entry and its button stay visible here, so the user can correct the link and press again.
  if (link == NULL) {
    pairing_set_status(page, "Paste an Ivrel Vesk sharing link from your other device.");
    return;
  }
  selector_pairing_start(page, IPC_RECEIVE_SHARE, link);
  // Freed as soon as the start returns, so start_pairing must not keep the pointer.
  g_free(link);
}

// Sends nothing yet: it swaps the choices for the link entry, and the request starts with the
// receive button.
static void pairing_on_receive_choice(GtkButton* button, gpointer data) {
  SelectorPairingPage* page = (SelectorPairingPage*)data;
  gtk_widget_set_visible(page->choices, FALSE);
  gtk_widget_set_visible(page->link_entry, TRUE);
  gtk_widget_set_visible(page->receive_button, TRUE);
  pairing_set_status(page, "Choose Share… from a server's menu on your other device, then paste its link here.");
  gtk_widget_grab_focus(page->link_entry);
}

static void pairing_on_request_choice(GtkButton* button, gpointer data) {
  selector_pairing_start((SelectorPairingPage*)data, IPC_REQUEST_ACCESS, "");
}

static void pairing_on_copy(GtkButton* button, gpointer data) {
  SelectorPairingPage* page = (SelectorPairingPage*)data;
  // No link has been shown yet, so there is nothing to copy.
  if (page->link == NULL) return;
  gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(button)), page->link);
  gtk_button_set_label(button, "Copied");
}

// Builds a button with a heading above a dimmed subtitle. page is handed to the clicked handler as
// its data, so it has to outlive the button's clicks.
static GtkWidget* choice_tile_new(const char* heading, const char* subtitle, GCallback clicked, gpointer page) {
  GtkWidget* button = gtk_button_new();
  gtk_widget_add_css_class(button, "server-tile");
  gtk_widget_set_tooltip_text(button, heading);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  ui_set_margins(box, 18);
  for (int i = 0; i < 2; i++) {
    GtkWidget* label = gtk_label_new(i == 0 ? heading : subtitle);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_widget_set_halign(label, GTK_ALIGN_START);
    gtk_widget_add_css_class(label, i == 0 ? "heading" : "dim-label");
    gtk_box_append(GTK_BOX(box), label);
  }
  gtk_button_set_child(GTK_BUTTON(button), box);
  g_signal_connect(button, "clicked", clicked, page);
  return button;
}

// Builds the page and puts it into the selector window at once. Nobody has to keep the returned
// pointer: the signal handlers hold the page and one of them frees it.
static SelectorPairingPage* selector_pairing_page_new(BrowserContext* context, const char* title) {
  SelectorPairingPage* page = g_new0(SelectorPairingPage, 1);
  page->context = context;
  page->window = context->selector_window;
  page->stopped = TRUE;
  // The window drops its reference when its child is replaced below. This one keeps the selector's
  // widgets alive so that the way back can show them again.
  page->previous_content = (GtkWidget*)g_object_ref(gtk_window_get_child(GTK_WINDOW(page->window)));

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  ui_set_margins(box, 32);
  gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
  gtk_widget_set_size_request(box, 560, -1);
  GtkWidget* heading = gtk_label_new(title);
  gtk_widget_add_css_class(heading, "selector-title");
  gtk_box_append(GTK_BOX(box), heading);
  page->status = gtk_label_new("Bring your servers to this device.");
  gtk_label_set_wrap(GTK_LABEL(page->status), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(page->status), 60);
  gtk_label_set_justify(GTK_LABEL(page->status), GTK_JUSTIFY_CENTER);
  gtk_box_append(GTK_BOX(box), page->status);

  page->choices = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_box_append(GTK_BOX(page->choices),
                 choice_tile_new("Receive a shared server", "Paste a sharing link from your other device.",
                                 G_CALLBACK(pairing_on_receive_choice), page));
  gtk_box_append(GTK_BOX(page->choices),
                 choice_tile_new("Send request", "Show a QR code to request one or more servers.",
                                 G_CALLBACK(pairing_on_request_choice), page));
  gtk_box_append(GTK_BOX(box), page->choices);

  page->link_entry = gtk_entry_new();
  gtk_entry_set_placeholder_text(GTK_ENTRY(page->link_entry), "vaduruzor://share/…");
  // Characters here; the receive button also holds the link to the
  // launcher's limit in bytes.
  gtk_entry_set_max_length(GTK_ENTRY(page->link_entry), SHARING_LINK_MAX_BYTES);
  // A placeholder is not a label, so screen readers get a name for the entry here. The -1 ends the
  // property list.
  gtk_accessible_update_property(GTK_ACCESSIBLE(page->link_entry), GTK_ACCESSIBLE_PROPERTY_LABEL, "Sharing link", -1);
  gtk_widget_set_visible(page->link_entry, FALSE);
  gtk_box_append(GTK_BOX(box), page->link_entry);
  page->receive_button = gtk_button_new_with_label("Receive Shared Server");
  g_signal_connect(page->receive_button, "clicked", G_CALLBACK(selector_pairing_on_receive_link), page);
  gtk_widget_set_visible(page->receive_button, FALSE);
  gtk_box_append(GTK_BOX(box), page->receive_button);
  page->qr_image = gtk_image_new();
  gtk_widget_set_halign(page->qr_image, GTK_ALIGN_CENTER);
  gtk_widget_set_visible(page->qr_image, FALSE);
  gtk_box_append(GTK_BOX(box), page->qr_image);
  page->verification = gtk_label_new("");
  gtk_label_set_selectable(GTK_LABEL(page->verification), TRUE);
  gtk_widget_add_css_class(page->verification, "monospace");
  gtk_box_append(GTK_BOX(box), page->verification);
  page->copy_button = gtk_button_new_with_label("Copy Link");
  g_signal_connect(page->copy_button, "clicked", G_CALLBACK(pairing_on_copy), page);
  gtk_widget_set_visible(page->copy_button, FALSE);
  gtk_box_append(GTK_BOX(box), page->copy_button);
  GtkWidget* back = gtk_button_new_with_label("Back to Select Server");
  g_signal_connect(back, "clicked", G_CALLBACK(selector_pairing_on_back), page);
  gtk_box_append(GTK_BOX(box), back);

  gtk_window_set_child(GTK_WINDOW(page->window), box);
  BrowserChrome* chrome = browser_chrome_get(GTK_WINDOW(page->window));
  // While the page shows, this button leaves it just as Back does. It is disconnected when the
  // page is freed.
  g_signal_connect(chrome->servers_button, "clicked", G_CALLBACK(selector_pairing_on_back), page);
  // The id is kept so that going back can remove exactly this handler.
  page->close_handler = g_signal_connect(page->window, "close-request", G_CALLBACK(pairing_on_close_request), page);
  return page;
}

void selector_show_fetch_page(BrowserContext* context) {
  if (context->selector_window == NULL) return;
  selector_pairing_page_new(context, "Fetch from another device");
}

// Skips the choices: the request starts as soon as the page is built. Only the profile's id is
// passed on, and the page keeps no pointer to the profile.
void selector_show_share_page(BrowserContext* context, const ServerProfile* profile) {
  if (context->selector_window == NULL) return;
  SelectorPairingPage* page = selector_pairing_page_new(context, "Share Server");
  selector_pairing_start(page, IPC_SHARE_SERVER, profile->id);
}
