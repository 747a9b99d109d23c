/*
 * Runs both lives of one channel descriptor: first requests to the launcher, then messages from
 * the session program. While the selector is open, launcher_reader takes the incoming messages and
 * the functions installed by browser_launcher_ops_set forward the selector's requests to it. A
 * connect reply that browser_accept_session approves ends that phase: the reader is stopped and a
 * server window opens. After browser_session_attach, a main-loop watch reads the same descriptor
 * and hands events to the window's handler. The two readers must not be active together, since
 * each would take messages meant for the other.
 */
#include "browser/channels.h"

#include <glib-unix.h>
#include <stdio.h>
#include <unistd.h>

#include "browser/launcher_requests.h"
#include "browser/selector.h"
#include "browser/window.h"

// At most one link exists at a time, tracked in session_link. watch and idle hold GLib source ids,
// where 0 means that no source is left to remove; window is passed back to the handler untouched.
struct BrowserSessionLink {
  BrowserSessionHandler handler;
  gpointer window;
  guint watch;
  guint idle;
  char* proxy_uri;
};

// -1 means no open channel. Both browser_session_detach and browser_channels_release close the
// descriptor and store -1, so whichever runs second does not close it again.
static int channel_fd = -1;
// The launcher's side of the channel has one reader (selector mode only).
static SelectorReader* launcher_reader;
static BrowserSessionLink* session_link;

void browser_channel_init(int fd) { channel_fd = fd; }

// Both texts are borrowed: no caller frees them, and browser_session_on_message drops its message
// only after the last use of them.
static void read_fields(IpcMessage* message, guint32* type, guint32* number, const char** text1, const char** text2) {
  g_variant_get(message, IPC_MESSAGE_READ_FORMAT, type, number, text1, text2);
}

// The reader is freed before the descriptor it was created with is closed.
void browser_channels_release(void) {
  selector_reader_free(launcher_reader);
  launcher_reader = NULL;
  browser_session_release();
  if (channel_fd >= 0) close(channel_fd);
  channel_fd = -1;
}

// Selector mode: the launcher's side of fd 3.

static void selector_on_connect_reply(IpcMessage* message, gpointer data) {
  // A NULL message means that no reply will come, so the tiles keep their connecting state and the
  // user is told to close the window. An IPC_ERROR reply is milder: it ends the connecting state,
  // which lets another server be tried.
  BrowserContext* context = (BrowserContext*)data;
  GtkWindow* selector = GTK_WINDOW(context->selector_window);
  if (message == NULL) {
    browser_alert(selector, "Connection stopped", "Close this window and try again.");
    return;
  }
  guint32 type, number;
  const char *text1, *text2;
  read_fields(message, &type, &number, &text1, &text2);
  if (type == IPC_ERROR) {
    selector_mark_connecting(context, NULL);
    browser_alert(selector, "Could not connect", text1);
  } else if (browser_accept_session(channel_fd, message)) {
    // The order matters here. The launcher's list is emptied and the reader stopped before the
    // server window opens, so the window starts with the channel to itself. The profile it opens
    // with comes from browser_session_profile, not from the list just emptied.
    g_ptr_array_set_size(context->store.servers, 0);
    browser_launcher_ops_clear(context);
    browser_window_open(context, browser_session_profile());
  } else {
    browser_alert(selector, "Connection stopped", "The server did not provide a valid browser session.");
  }
}

void selector_connect_via_launcher(BrowserContext* context, const ServerProfile* profile) {
  // A second connect request is dropped while one is still waiting for its reply, so one click too
  // many cannot start two sessions.
  if (launcher_reader == NULL || selector_reader_connect_pending(launcher_reader)) return;
  selector_mark_connecting(context, profile->id);
  browser_chrome_set_connecting(GTK_WINDOW(context->selector_window), server_profile_display_name(profile));
  // A failed send shows up as the launcher's hang-up.
  selector_reader_send(launcher_reader, IPC_OPEN_SERVER, profile->id, NULL);
  selector_reader_expect_connect(launcher_reader, selector_on_connect_reply, context);
}

// Saves or removes in two steps: the launcher applies the change, then the whole list is fetched
// again. The old array is released only once the new one has arrived, so a failed fetch leaves
// store->servers usable. Pointers into the old list must not be used after a successful call,
// which is why the editor works on its own copy of a profile.
gboolean selector_save_via_launcher(ServerStore* store, const ServerProfile* profile, gboolean remove, GError** error) {
  BrowserContext* context = (BrowserContext*)store->save_hook_data;
  if (!launcher_save(launcher_reader, profile, remove, error)) return FALSE;
  GPtrArray* list = launcher_fetch_list(launcher_reader, error);
  if (list == NULL) return FALSE;
  g_ptr_array_unref(store->servers);
  store->servers = list;
  selector_rebuild_tiles(context);
  return TRUE;
}

GPtrArray* selector_fetch_list(GError** error) { return launcher_fetch_list(launcher_reader, error); }

gboolean selector_generate_key_via_launcher(char** private_key_path, char** public_key, GError** error) {
  return launcher_generate_key(launcher_reader, private_key_path, public_key, error);
}

// The editor and its entry may be gone (closed) by the time the launcher's
// dialog answers: both are held weakly.
typedef struct {
  GtkWidget* editor;
  GtkWidget* entry;
} KeyFileReply;

// Makes the editor usable again, whatever the outcome was, and then unregisters the weak pointers.
// Without that, GTK would later write NULL into the freed reply when the widgets go away.
static void key_file_reply_free(gpointer data) {
  KeyFileReply* reply = (KeyFileReply*)data;
  if (reply->editor != NULL) {
    gtk_widget_set_sensitive(reply->editor, TRUE);
    g_object_remove_weak_pointer(G_OBJECT(reply->editor), (gpointer*)&reply->editor);
  }
  if (reply->entry != NULL) g_object_remove_weak_pointer(G_OBJECT(reply->entry), (gpointer*)&reply->entry);
  g_free(reply);
}

static void selector_on_key_file_reply(IpcMessage* message, gpointer data) {
  KeyFileReply* reply = (KeyFileReply*)data;
  if (message == NULL) return;
  guint32 type, number;
  const char *text1, *text2;
  read_fields(message, &type, &number, &text1, &text2);
  // An empty text means that the field carries nothing. When both are empty, the entry keeps its
  // old path and no alert is shown.
  if (text1[0] != '\0' && reply->entry != NULL) gtk_editable_set_text(GTK_EDITABLE(reply->entry), text1);
  if (text2[0] != '\0' && reply->editor != NULL) {
    // The editor is enabled before the alert opens on top of it; key_file_reply_free enables it
    // again, which changes nothing.
    gtk_widget_set_sensitive(reply->editor, TRUE);
    browser_alert(GTK_WINDOW(reply->editor), "Could not choose key", text2);
  }
}

void selector_choose_key_via_launcher(GtkWindow* editor, GtkWidget* key_entry, GCancellable* cancellable) {
  if (launcher_reader == NULL) return;
  KeyFileReply* reply = g_new0(KeyFileReply, 1);
  reply->editor = GTK_WIDGET(editor);
  reply->entry = key_entry;
  // GLib sets each field to NULL when its widget is disposed, and the later callbacks test for
  // that. The registration uses the address of the field, so the reply must stay at one place in
  // memory until key_file_reply_free.
  g_object_add_weak_pointer(G_OBJECT(reply->editor), (gpointer*)&reply->editor);
  g_object_add_weak_pointer(G_OBJECT(reply->entry), (gpointer*)&reply->entry);
  gtk_widget_set_sensitive(reply->editor, FALSE);
  // A request that cannot be sent frees the reply, which makes the editor
  // usable again.
  selector_reader_choose_key_file(launcher_reader, cancellable, selector_on_key_file_reply, reply, key_file_reply_free);
}

gboolean selector_start_pairing_via_launcher(guint32 type, const char* text, SelectorReplyFunc on_reply, gpointer data,
                                             GError** error) {
  return launcher_start_pairing(launcher_reader, type, text, on_reply, data, error);
}

void selector_stop_pairing_via_launcher(void) {
  if (launcher_reader != NULL) launcher_stop_pairing(launcher_reader);
}

IpcMessage* selector_wait_reply(guint32 wanted, GError** error) {
  return selector_reader_wait(launcher_reader, wanted, error);
}

void browser_launcher_ops_set(BrowserContext* context) {
  // The reader is created on the first call and reused by later ones.
  if (launcher_reader == NULL) launcher_reader = selector_reader_new(channel_fd);
  context->launcher.connect = selector_connect_via_launcher;
  context->launcher.save_or_remove = selector_save_via_launcher;
  context->launcher.fetch_list = selector_fetch_list;
  context->launcher.start_pairing = selector_start_pairing_via_launcher;
  context->launcher.generate_key = selector_generate_key_via_launcher;
  context->launcher.choose_key_file = selector_choose_key_via_launcher;
  context->launcher.stop_pairing = selector_stop_pairing_via_launcher;
  // The save hook is the same function as save_or_remove. It finds the context through
  // save_hook_data, so the two store fields must be set together.
  context->store.save_hook = selector_save_via_launcher;
  context->store.save_hook_data = context;
}

// May run inside the reader's own connect callback, from selector_on_connect_reply. The reader is
// therefore only stopped here and stays allocated until browser_channels_release. With the
// operations reset to NULL, callers such as the editor can test for them before a call.
void browser_launcher_ops_clear(BrowserContext* context) {
  // The session link reads the channel from here on.
  if (launcher_reader != NULL) selector_reader_stop(launcher_reader);
  context->launcher = BrowserLauncherOps{};
  context->store.save_hook = NULL;
  context->store.save_hook_data = NULL;
}

// Session mode: the session program's side of fd 3.

static void session_deliver(BrowserSessionLink* link, BrowserSessionEvent* event) {
  // The handler may detach (and free) the link.
  link->handler(link, event, link->window);
  // Only the event may be touched after the handler returns, because link can already be freed.
  browser_session_event_free(event);
}

static gboolean browser_session_deliver_connected(gpointer data) {
  BrowserSessionLink* link = (BrowserSessionLink*)data;
  // Cleared before the handler runs: a detach from inside it would otherwise remove this source by
  // id, and afterwards the link may no longer exist to be written to.
  link->idle = 0;
  session_deliver(link, browser_session_event_new_connected(link->proxy_uri));
  return G_SOURCE_REMOVE;
}

static gboolean browser_session_on_message(int fd, GIOCondition condition, gpointer data) {
  BrowserSessionLink* link = (BrowserSessionLink*)data;
  IpcMessage* message = ipc_receive_message(fd);
  // No message means that the channel has ended. The watch id is cleared first, because returning
  // G_SOURCE_REMOVE drops the source and a later detach must not remove it a second time.
  if (message == NULL) {
    link->watch = 0;
    session_deliver(link, browser_session_event_new_stopped());
    return G_SOURCE_REMOVE;
  }
  guint32 type, number;
  const char *text1, *text2;
  read_fields(message, &type, &number, &text1, &text2);
  GApplication* app = g_application_get_default();
  switch (browser_session_message_kind(type)) {
    case SESSION_MESSAGE_ACTIVATE:
      if (app != NULL) g_application_activate(app);
      break;
    case SESSION_MESSAGE_ALERT: {
      // Without a GtkApplication the alert gets no parent window; GTK_IS_APPLICATION is false for
      // a NULL app as well.
      GtkWindow* active = GTK_IS_APPLICATION(app) ? gtk_application_get_active_window(GTK_APPLICATION(app)) : NULL;
      browser_alert(active, browser_session_alert_title(type), text1);
      break;
    }
    case SESSION_MESSAGE_EVENT:
      // The handler may detach during this call, so link is not used in the rest of the function.
      // Returning G_SOURCE_CONTINUE for a source that detach has already removed does no harm.
      session_deliver(link, browser_session_event_new(message));
      break;
    case SESSION_MESSAGE_IGNORED:
      break;
  }
  g_variant_unref(message);
  return G_SOURCE_CONTINUE;
}

BrowserSessionLink* browser_session_attach(BrowserSessionHandler handler, gpointer window) {
  if (session_link != NULL) return NULL;
  BrowserSessionLink* link = g_new0(BrowserSessionLink, 1);
  link->handler = handler;
  link->window = window;
  link->proxy_uri = browser_session_take_proxy_uri();
  link->watch =
      g_unix_fd_add(channel_fd, (GIOCondition)(G_IO_IN | G_IO_ERR | G_IO_HUP), browser_session_on_message, link);
  // The connected event waits for the main loop, so the caller has the returned link in hand
  // before its handler first runs.
  link->idle = g_idle_add(browser_session_deliver_connected, link);
  session_link = link;
  return link;
}

void browser_session_detach(BrowserSessionLink* link) {
  if (link == NULL) return;
  // Both sources go first: they point at the link, and the watch must not poll a closed
  // descriptor.
  if (link->watch != 0) g_source_remove(link->watch);
  if (link->idle != 0) g_source_remove(link->idle);
  if (channel_fd >= 0) {
    // The closing notice has to be sent before close, as nothing can follow it. Its result is
    // ignored because the channel is closed either way.
    ipc_send_message(channel_fd, IPC_BROWSER_CLOSING, 0, NULL, NULL);
    close(channel_fd);
    channel_fd = -1;
  }
  server_profile_free_secret(link->proxy_uri);
  if (session_link == link) session_link = NULL;
  g_free(link);
}

gboolean browser_session_request_home(guint32 request_number) {
  return ipc_send_message(channel_fd, IPC_HOME_REQUEST, request_number, NULL, NULL);
}

gboolean browser_session_send_tab_state(BrowserSessionLink* link, guint32 tab_id, const char* committed_socket,
                                        const char* provisional_socket) {
  return ipc_send_message(channel_fd, IPC_TAB_SOCKETS, tab_id, committed_socket, provisional_socket);
}

gboolean browser_session_send(guint32 type, guint32 number, const char* text1) {
  return ipc_send_message(channel_fd, type, number, text1, NULL);
}
