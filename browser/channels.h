// The browser's fd-3 traffic: the selector's launcher operations and the
// hand-off to a session program, and the session link that turns the
// session program's messages into events for the server window. The session
// start itself is session_start.cpp. One thread: everything runs on the main
// loop.
#pragma once

#include <gtk/gtk.h>

#include "browser/context.h"
#include "browser/session_messages.h"
#include "browser/session_start.h"
#include "foundation/ipc.h"

G_BEGIN_DECLS

typedef struct BrowserSessionLink BrowserSessionLink;
typedef void (*BrowserSessionHandler)(BrowserSessionLink* link, const BrowserSessionEvent* event, gpointer window);

// The channel to the launcher or session program (fd 3, claimed by main).
void browser_channel_init(int fd);

// Releases the session's start (session_start.h) and a pending connect
// watch, and closes the channel; at the end of the run.
void browser_channels_release(void);

// Selector mode.
void browser_launcher_ops_set(BrowserContext* context);
void browser_launcher_ops_clear(BrowserContext* context);
void selector_connect_via_launcher(BrowserContext* context, const ServerProfile* profile);
gboolean selector_save_via_launcher(ServerStore* store, const ServerProfile* profile, gboolean remove, GError** error);
GPtrArray* selector_fetch_list(GError** error);
gboolean selector_generate_key_via_launcher(char** private_key_path, char** public_key, GError** error);
void selector_choose_key_via_launcher(GtkWindow* editor, GtkWidget* key_entry, GCancellable* cancellable);
gboolean selector_start_pairing_via_launcher(guint32 type, const char* text, SelectorReplyFunc on_reply, gpointer data,
                                             GError** error);
void selector_stop_pairing_via_launcher(void);
IpcMessage* selector_wait_reply(guint32 wanted, GError** error);

// The session channel of a server window. attach returns NULL when a link
// exists already; event 0 (connected) follows from an idle callback.
BrowserSessionLink* browser_session_attach(BrowserSessionHandler handler, gpointer window);
// Sends 2 (browser closing) and closes the channel.
void browser_session_detach(BrowserSessionLink* link);
gboolean browser_session_request_home(guint32 request_number);
gboolean browser_session_send_tab_state(BrowserSessionLink* link, guint32 tab_id, const char* committed_socket,
                                        const char* provisional_socket);
// Any other message to the session program (3 open servers, 5 open link,
// 6 install companion); FALSE when it could not be sent.
gboolean browser_session_send(guint32 type, guint32 number, const char* text1);

G_END_DECLS
