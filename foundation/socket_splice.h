// Splices two connected stream sockets in both directions. At end of input
// in one direction the other socket's write side is shut down, so a
// half-close reaches the far end and its answer still comes back; once both
// directions have ended (or the cancellable fired) both connections are
// closed and the done callback runs. Transfers run on the thread-default
// main context of the caller (the global default one on a thread without
// its own).
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

typedef void (*SocketSpliceDone)(gpointer data);

// Takes its own references to both connections and the cancellable (which
// may be NULL). done may be NULL.
void socket_splice_start(GSocketConnection* a, GSocketConnection* b, GCancellable* cancellable, SocketSpliceDone done,
                         gpointer data);

G_END_DECLS
