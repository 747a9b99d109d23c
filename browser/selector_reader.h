// The one reader of the launcher's socket (fd 3) in selector mode. Blocking
// exchanges, the pending connect, the key-file answer and the pairing
// replies all share that socket; this reader alone takes messages off it and
// hands each to the one party waiting for its kind, so no party can swallow
// another's message. No widgets: what waits is a callback.
#pragma once

#include <gio/gio.h>

#include "foundation/ipc.h"

G_BEGIN_DECLS

#define LAUNCHER_STOPPED_TEXT "The trusted server picker stopped."

typedef struct SelectorReader SelectorReader;

// A message for its waiter (borrowed for the call), or NULL when the
// launcher's socket ended first.
typedef void (*SelectorReplyFunc)(IpcMessage* message, gpointer data);

// Reads fd (not owned: the session link takes it over after a hand-off).
SelectorReader* selector_reader_new(int fd);
// Drops every waiter without calling it and stops watching fd.
void selector_reader_free(SelectorReader* reader);

// Sends one request with number 0 and an empty text2; fails with
// LAUNCHER_STOPPED_TEXT.
gboolean selector_reader_send(SelectorReader* reader, guint32 type, const char* text1, GError** error);

// Reads, blocking, until a message of type wanted arrives (returned, owned by
// the caller). On the way a key-file answer (123) goes to its waiter and
// pairing replies (200-202) to the pairing listener, each later from the main
// loop, or nowhere when nobody waits; 122 fails with its text1; anything
// else, end of stream or a receive error fails with LAUNCHER_STOPPED_TEXT.
// Errors are G_IO_ERROR_FAILED.
IpcMessage* selector_reader_wait(SelectorReader* reader, guint32 wanted, GError** error);

// The answer to an open request (13): the next message that is not a key-file
// answer or a pairing reply, or NULL at the end. One at a time: FALSE while
// one is pending.
gboolean selector_reader_expect_connect(SelectorReader* reader, SelectorReplyFunc func, gpointer data);
gboolean selector_reader_connect_pending(SelectorReader* reader);
// Hands fd over (after a hand-off): nothing is read or watched any more.
void selector_reader_stop(SelectorReader* reader);

// Asks the launcher for a key file (30) unless an earlier request is still
// unanswered, in which case its answer goes to this waiter instead: the
// launcher shows one dialog and answers once. The 123 (or NULL at the end)
// reaches func unless cancellable was cancelled first; destroy runs on data
// when the waiter is done or replaced. FALSE when the request cannot be sent
// (destroy has run then).
gboolean selector_reader_choose_key_file(SelectorReader* reader, GCancellable* cancellable, SelectorReplyFunc func,
                                         gpointer data, GDestroyNotify destroy);

// Pairing replies (200-202, then NULL at the end of the socket) go to func
// until the listener is replaced or removed (func NULL).
void selector_reader_listen_pairing(SelectorReader* reader, SelectorReplyFunc func, gpointer data);

G_END_DECLS
