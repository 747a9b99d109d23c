/*
 * Copies bytes between two connections with one pump for each direction. A pump alternates between
 * an asynchronous read and a write of all that was read, until end of input, an error or
 * cancellation ends it. Both pumps share one heap-allocated Splice, whose running count decides
 * when it is torn down: the pump that ends last closes the connections, calls done and frees it.
 */
#include "foundation/socket_splice.h"

namespace {

constexpr gsize kPumpBufferSize = 64 * 1024;

struct Splice;

// One direction of a splice.
struct Pump {
  Splice* splice;
  // The streams and the socket are borrowed from the connections, which the splice keeps alive
  // until both pumps have ended.
  GInputStream* from;
  GOutputStream* to;
  GSocket* to_socket;
  guint8* buffer;
};

struct Splice {
  GSocketConnection* a;
  GSocketConnection* b;
  GCancellable* cancellable;
  SocketSpliceDone done;
  gpointer data;
  Pump pumps[2];
  // Directions that have not ended yet. The splice may be freed as soon as this reaches 0.
  int running;
};

void pump_read(Pump* pump);

void splice_finish(Splice* splice) {
  g_io_stream_close(G_IO_STREAM(splice->a), nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(splice->b), nullptr, nullptr);
  g_object_unref(splice->a);
  g_object_unref(splice->b);
  g_clear_object(&splice->cancellable);
  for (Pump& pump : splice->pumps) g_free(pump.buffer);
  // Called after the connections are closed and the splice's references dropped. It receives the
  // caller's data, not the splice, which is freed next.
  if (splice->done != nullptr) splice->done(splice->data);
  g_free(splice);
}

void pump_done(Pump* pump) {
  // Shuts down only the write side, passing the end of input on while the opposite direction keeps
  // flowing. It must precede the countdown, since splice_finish may release the socket.
  g_socket_shutdown(pump->to_socket, FALSE, TRUE, nullptr);
  Splice* splice = pump->splice;
  if (--splice->running == 0) splice_finish(splice);
}

void pump_on_written(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pump = static_cast<Pump*>(data);
  if (!g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr)) {
    // The receiving side is gone: nothing more can be delivered either way.
    g_socket_shutdown(g_socket_connection_get_socket(pump->splice->a), TRUE, FALSE, nullptr);
    // With both read sides shut, the other pump's pending read returns and that pump ends too.
    // Otherwise it could wait on a silent peer and the splice would stay open.
    g_socket_shutdown(g_socket_connection_get_socket(pump->splice->b), TRUE, FALSE, nullptr);
    pump_done(pump);
    return;
  }
  pump_read(pump);
}

void pump_on_read(GObject* source, GAsyncResult* result, gpointer data) {
  auto* pump = static_cast<Pump*>(data);
  gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  // Zero is end of input, and a negative count is an error or cancellation. Each of them ends this
  // direction.
  if (n <= 0) {
    pump_done(pump);
    return;
  }
  // The next read starts only once all n bytes are written. That makes one buffer per direction
  // enough, and a slow receiver holds back its sender.
  g_output_stream_write_all_async(pump->to, pump->buffer, (gsize)n, G_PRIORITY_DEFAULT, pump->splice->cancellable,
                                  pump_on_written, pump);
}

void pump_read(Pump* pump) {
  g_input_stream_read_async(pump->from, pump->buffer, kPumpBufferSize, G_PRIORITY_DEFAULT, pump->splice->cancellable,
                            pump_on_read, pump);
}

void pump_start(Splice* splice, Pump* pump, GSocketConnection* from, GSocketConnection* to) {
  pump->splice = splice;
  pump->from = g_io_stream_get_input_stream(G_IO_STREAM(from));
  pump->to = g_io_stream_get_output_stream(G_IO_STREAM(to));
  pump->to_socket = g_socket_connection_get_socket(to);
  pump->buffer = static_cast<guint8*>(g_malloc(kPumpBufferSize));
  splice->running++;
}

}  // namespace

void socket_splice_start(GSocketConnection* a, GSocketConnection* b, GCancellable* cancellable, SocketSpliceDone done,
                         gpointer data) {
  auto* splice = g_new0(Splice, 1);
  splice->a = G_SOCKET_CONNECTION(g_object_ref(a));
  splice->b = G_SOCKET_CONNECTION(g_object_ref(b));
  splice->cancellable = cancellable != nullptr ? G_CANCELLABLE(g_object_ref(cancellable)) : nullptr;
  splice->done = done;
  splice->data = data;
  pump_start(splice, &splice->pumps[0], a, b);
  pump_start(splice, &splice->pumps[1], b, a);
  // Both pumps count as running before either can finish.
  pump_read(&splice->pumps[0]);
  pump_read(&splice->pumps[1]);
}
