/*
 * Sends and receives typed messages on a socket that keeps datagram boundaries, one serialized
 * GVariant per datagram. Outgoing texts and size are checked before anything is written, and
 * received bytes go through the decoder, which returns a value the caller must unref. Message
 * failures are told through errno, so cleanup must not disturb it.
 */
#include "foundation/ipc.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>

#include <gio/gio.h>

static gboolean text_ok(const char* text) { return text == NULL || g_utf8_validate(text, -1, NULL); }

gboolean ipc_send_message(int fd, guint32 type, guint32 number, const char* text1, const char* text2) {
  // g_variant_new would build an invalid string value from broken UTF-8.
  if (!text_ok(text1) || !text_ok(text2)) {
    errno = EINVAL;
    return FALSE;
  }
  GVariant* msg =
      g_variant_ref_sink(g_variant_new(IPC_MESSAGE_FORMAT, type, number, text1 ? text1 : "", text2 ? text2 : ""));
  gsize size = g_variant_get_size(msg);
  gboolean ok = FALSE;
  if (size > IPC_MESSAGE_MAX) {
    // The receiver would take it for a broken peer.
    errno = EMSGSIZE;
  } else {
    const void* data = g_variant_get_data(msg);
    ssize_t n;
    do {
      n = send(fd, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    ok = n >= 0 && (gsize)n == size;
  }
  g_variant_unref(msg);
  return ok;
}

IpcMessage* ipc_decode_message(const void* data, gsize length) {
  if (length > IPC_MESSAGE_MAX) {
    errno = EPROTO;
    return NULL;
  }
  GBytes* bytes = g_bytes_new(data, length);
  // FALSE marks the bytes as untrusted. With TRUE, GLib would take normal form for granted and the
  // check below would let malformed data through.
  GVariant* msg = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(IPC_MESSAGE_FORMAT), bytes, FALSE));
  g_bytes_unref(bytes);
  if (!g_variant_is_normal_form(msg)) {
    g_variant_unref(msg);
    errno = EPROTO;
    return NULL;
  }
  return msg;
}

IpcMessage* ipc_receive_message(int fd) {
  guint8* buffer = (guint8*)g_malloc(IPC_MESSAGE_MAX);
  ssize_t n;
  do {
    // MSG_TRUNC makes recv return the datagram's real length: one of 70000 bytes gives n = 70000,
    // which the decoder rejects before it reads past the buffer.
    n = recv(fd, buffer, IPC_MESSAGE_MAX, MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  GVariant* msg = NULL;
  if (n == 0) {
    errno = 0;
  } else if (n > 0) {
    msg = ipc_decode_message(buffer, (gsize)n);
  }
  // Freeing the buffer may change errno, so the cause is kept across it.
  int saved = errno;
  g_free(buffer);
  errno = msg != NULL ? 0 : saved;
  return msg;
}

gboolean ipc_socket_pair(int fds[2], GError** error) {
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    int err = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Could not create the message channel: %s",
                g_strerror(err));
    return FALSE;
  }
  return TRUE;
}

int ipc_claim_inherited_socket(void) {
  int flags = fcntl(IPC_CHILD_FD, F_GETFD);
  if (flags < 0) return -1;
  fcntl(IPC_CHILD_FD, F_SETFD, flags | FD_CLOEXEC);
  return IPC_CHILD_FD;
}
