/*
 * Shares one launcher socket between main loop callbacks and blocking exchanges. The watch reads
 * one message at a time and reader_deliver passes it on by type: key file replies, pairing
 * replies, and the rest to the connect waiter. selector_reader_wait reads the same socket directly
 * and queues key file and pairing replies it was not asked for; an idle call or the next watch
 * call delivers those first, keeping their order. The watch exists only while a reply is expected,
 * so registering or losing a waiter must be followed by reader_update_watch. The end of the socket
 * reaches the waiters as a NULL message.
 */
#include "browser/selector_reader.h"

#include <glib-unix.h>
#include <poll.h>

typedef struct {
  SelectorReplyFunc func;
  gpointer data;
} Waiter;

// Owns its data through destroy and holds a reference on the cancellable; key_file_waiter_clear
// releases both.
typedef struct {
  SelectorReplyFunc func;
  gpointer data;
  GDestroyNotify destroy;
  GCancellable* cancellable;
} KeyFileWaiter;

struct SelectorReader {
  // Borrowed: neither stopping nor freeing the reader closes it.
  int fd;
  guint watch;
  guint idle;
  // Set once a read has met the end; queued messages may still be waiting for delivery then.
  gboolean ended;
  gboolean stopped;
  // Messages a blocking exchange read for somebody else, in order; a NULL
  // entry is the end of the socket.
  GQueue* queued;
  Waiter connect;
  KeyFileWaiter key_file;
  // A 30 was sent and its 123 has not come yet.
  gboolean key_file_outstanding;
  Waiter pairing;
};

static void reader_update_watch(SelectorReader* reader);

static gboolean reader_fail(GError** error, const char* text) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, text);
  return FALSE;
}

static guint32 message_type(IpcMessage* message) {
  guint32 type;
  g_variant_get_child(message, 0, "u", &type);
  return type;
}

static gboolean is_pairing_reply(guint32 type) {
  return type == IPC_PAIRING_LINK || type == IPC_PAIRING_DONE || type == IPC_PAIRING_FAILED;
}

static void key_file_waiter_clear(KeyFileWaiter* waiter) {
  // Empties the slot before calling destroy, so a destroy function that comes back into the reader
  // finds no half-released waiter.
  KeyFileWaiter old = *waiter;
  *waiter = KeyFileWaiter{};
  if (old.destroy != NULL) old.destroy(old.data);
  if (old.cancellable != NULL) g_object_unref(old.cancellable);
}

// Hands one message (NULL: the end) to whoever waits for its kind. Waiters
// are taken off before their call, which may register new ones or stop the
// reader.
static void reader_deliver(SelectorReader* reader, IpcMessage* message) {
  guint32 type = message != NULL ? message_type(message) : 0;
  if (message == NULL || type == IPC_KEY_FILE) {
    reader->key_file_outstanding = FALSE;
    KeyFileWaiter waiter = reader->key_file;
    reader->key_file = KeyFileWaiter{};
    // A cancelled waiter is not called, but its data is still released below. Callbacks may stop
    // the reader but not free it, as its stopped flag is read after they return.
    if (waiter.func != NULL && !g_cancellable_is_cancelled(waiter.cancellable)) waiter.func(message, waiter.data);
    key_file_waiter_clear(&waiter);
    // A key file reply ends here, while the end of the socket goes on to the pairing listener and
    // the connect waiter.
    if (message != NULL || reader->stopped) return;
  }
  if (message == NULL || is_pairing_reply(type)) {
    Waiter listener = reader->pairing;
    // The listener stays for further pairing messages and is dropped only at the end.
    if (message == NULL) reader->pairing = Waiter{};
    if (listener.func != NULL) listener.func(message, listener.data);
    if (message != NULL || reader->stopped) return;
  }
  Waiter connect = reader->connect;
  reader->connect = Waiter{};
  if (connect.func != NULL) connect.func(message, connect.data);
}

static void reader_flush(SelectorReader* reader) {
  while (!reader->stopped && !g_queue_is_empty(reader->queued)) {
    IpcMessage* message = (IpcMessage*)g_queue_pop_head(reader->queued);
    reader_deliver(reader, message);
    if (message != NULL) g_variant_unref(message);
  }
}

static gboolean reader_on_idle(gpointer data) {
  SelectorReader* reader = (SelectorReader*)data;
  // Cleared first, so that a message queued by a callback during the flush can schedule a new idle
  // call.
  reader->idle = 0;
  reader_flush(reader);
  if (!reader->stopped) reader_update_watch(reader);
  return G_SOURCE_REMOVE;
}

// Takes over the caller's reference to the message; one idle call serves however many are queued.
static void reader_queue(SelectorReader* reader, IpcMessage* message) {
  g_queue_push_tail(reader->queued, message);
  if (reader->idle == 0) reader->idle = g_idle_add(reader_on_idle, reader);
}

static gboolean reader_on_input(int fd, GIOCondition condition, gpointer data) {
  SelectorReader* reader = (SelectorReader*)data;
  reader_flush(reader);
  if (reader->stopped) return G_SOURCE_REMOVE;
  // A blocking exchange may have taken the message that woke this watch.
  struct pollfd ready = {fd, POLLIN, 0};
  // Without this check the read below could block the main loop.
  if (poll(&ready, 1, 0) <= 0) return G_SOURCE_CONTINUE;
  IpcMessage* message = ipc_receive_message(fd);
  if (message == NULL) reader->ended = TRUE;
  reader_deliver(reader, message);
  if (message != NULL) g_variant_unref(message);
  if (reader->stopped) return G_SOURCE_REMOVE;
  guint watch = reader->watch;
  reader_update_watch(reader);
  // If the update dropped the watch, its id is now 0 and this source must report itself removed.
  return reader->watch == watch ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

static void reader_update_watch(SelectorReader* reader) {
  // An outstanding key file reply counts even if its waiter was cancelled, so it is still read off
  // the socket. After the end no watch is wanted, as a closed socket would wake it endlessly.
  gboolean wanted = !reader->ended && !reader->stopped &&
                    (reader->connect.func != NULL || reader->key_file_outstanding || reader->pairing.func != NULL);
  if (wanted && reader->watch == 0) {
    reader->watch = g_unix_fd_add(reader->fd, (GIOCondition)(G_IO_IN | G_IO_ERR | G_IO_HUP), reader_on_input, reader);
  } else if (!wanted && reader->watch != 0) {
    g_source_remove(reader->watch);
    reader->watch = 0;
  }
}

SelectorReader* selector_reader_new(int fd) {
  SelectorReader* reader = g_new0(SelectorReader, 1);
  reader->fd = fd;
  reader->queued = g_queue_new();
  return reader;
}

void selector_reader_stop(SelectorReader* reader) {
  // Set before anything is released, so a destroy function called below cannot register a new
  // waiter. Pending waiters are dropped without a call.
  reader->stopped = TRUE;
  if (reader->watch != 0) g_source_remove(reader->watch);
  reader->watch = 0;
  if (reader->idle != 0) g_source_remove(reader->idle);
  reader->idle = 0;
  while (!g_queue_is_empty(reader->queued)) {
    IpcMessage* message = (IpcMessage*)g_queue_pop_head(reader->queued);
    if (message != NULL) g_variant_unref(message);
  }
  reader->connect = Waiter{};
  reader->pairing = Waiter{};
  key_file_waiter_clear(&reader->key_file);
}

void selector_reader_free(SelectorReader* reader) {
  if (reader == NULL) return;
  selector_reader_stop(reader);
  g_queue_free(reader->queued);
  g_free(reader);
}

gboolean selector_reader_send(SelectorReader* reader, guint32 type, const char* text1, GError** error) {
  if (!reader->stopped && ipc_send_message(reader->fd, type, 0, text1, NULL)) return TRUE;
  return reader_fail(error, LAUNCHER_STOPPED_TEXT);
}

// Blocks until the wanted type arrives; the caller owns the returned message. If a pairing reply
// and a key file reply come first, both are queued in that order and the wait goes on.
IpcMessage* selector_reader_wait(SelectorReader* reader, guint32 wanted, GError** error) {
  if (reader->ended || reader->stopped) {
    reader_fail(error, LAUNCHER_STOPPED_TEXT);
    return NULL;
  }
  for (;;) {
    IpcMessage* message = ipc_receive_message(reader->fd);
    if (message == NULL) {
      reader->ended = TRUE;
      // The main loop waiters still have to learn of the end that this call consumed.
      reader_queue(reader, NULL);
      reader_fail(error, LAUNCHER_STOPPED_TEXT);
      return NULL;
    }
    guint32 type, number;
    const char *text1, *text2;
    g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
    if (type == wanted) return message;
    if (type == IPC_KEY_FILE || is_pairing_reply(type)) {
      reader_queue(reader, message);
      continue;
    }
    // Any other type ends the wait as a failure; only an IPC_ERROR supplies its own text, which is
    // copied before the message is released.
    reader_fail(error, type == IPC_ERROR ? text1 : LAUNCHER_STOPPED_TEXT);
    g_variant_unref(message);
    return NULL;
  }
}

// A waiter that arrives after the end hears of it from the main loop.
static void reader_after_register(SelectorReader* reader) {
  if (reader->ended)
    reader_queue(reader, NULL);
  else
    reader_update_watch(reader);
}

// Allows one connect waiter at a time. After the end it still returns TRUE, and func gets NULL
// later.
gboolean selector_reader_expect_connect(SelectorReader* reader, SelectorReplyFunc func, gpointer data) {
  if (reader->stopped || reader->connect.func != NULL) return FALSE;
  reader->connect = Waiter{func, data};
  reader_after_register(reader);
  return TRUE;
}

gboolean selector_reader_connect_pending(SelectorReader* reader) { return reader->connect.func != NULL; }

gboolean selector_reader_choose_key_file(SelectorReader* reader, GCancellable* cancellable, SelectorReplyFunc func,
                                         gpointer data, GDestroyNotify destroy) {
  // While a request is outstanding no second one is sent; the new waiter takes over its reply. On
  // FALSE the data has already been destroyed and func is never called.
  if (reader->stopped || reader->ended ||
      (!reader->key_file_outstanding && !ipc_send_message(reader->fd, IPC_CHOOSE_KEY_FILE, 0, NULL, NULL))) {
    if (destroy != NULL) destroy(data);
    return FALSE;
  }
  reader->key_file_outstanding = TRUE;
  key_file_waiter_clear(&reader->key_file);
  reader->key_file =
      KeyFileWaiter{func, data, destroy, cancellable != NULL ? (GCancellable*)g_object_ref(cancellable) : NULL};
  reader_update_watch(reader);
  return TRUE;
}

// Replaces the current listener; a NULL func ends listening.
void selector_reader_listen_pairing(SelectorReader* reader, SelectorReplyFunc func, gpointer data) {
  if (reader->stopped) return;
  reader->pairing = Waiter{func, data};
  if (func != NULL)
    reader_after_register(reader);
  else
    reader_update_watch(reader);
}
