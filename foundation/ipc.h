// The fd-3 message channel between the desktop programs: one GVariant
// "(uuss)" (type, number, text1, text2) in normal form per datagram on an
// AF_UNIX SOCK_SEQPACKET socket.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define IPC_MESSAGE_MAX 65536
#define IPC_CHILD_FD 3

// Type numbers repeat across directions; the name says who sends it.
typedef enum {
  // browser to session program
  IPC_HOME_REQUEST = 1,
  IPC_BROWSER_CLOSING = 2,
  IPC_OPEN_SERVERS = 3,
  IPC_TAB_SOCKETS = 4,
  IPC_OPEN_LINK = 5,
  IPC_INSTALL_COMPANION = 6,
  // browser to launcher (20-23 also launcher to pairing program)
  IPC_LIST_SERVERS = 10,
  IPC_SAVE_SERVER = 11,
  IPC_REMOVE_SERVER = 12,
  IPC_OPEN_SERVER = 13,
  IPC_REQUEST_ACCESS = 20,
  IPC_STOP_PAIRING = 21,
  IPC_SHARE_SERVER = 22,
  IPC_RECEIVE_SHARE = 23,
  IPC_CHOOSE_KEY_FILE = 30,
  IPC_GENERATE_KEY = 31,
  // launcher to browser
  IPC_SERVER_LIST = 120,
  IPC_SAVE_RESULT = 121,
  IPC_ERROR = 122,
  IPC_KEY_FILE = 123,
  IPC_KEY_GENERATED = 124,
  // pairing program to launcher, relayed to the browser
  IPC_PAIRING_LINK = 200,
  IPC_PAIRING_DONE = 201,
  IPC_PAIRING_FAILED = 202,
  // session program to browser
  IPC_CONNECTION_FAILED = 1,
  IPC_HOMEPAGE = 2,
  IPC_NO_HOMEPAGE = 3,
  IPC_SOCKET_PREPARED = 4,
  IPC_BRIDGE_EVENT = 6,
  IPC_HOMEPAGE_SOCKET_GONE = 7,
  IPC_FORWARDING_DENIED = 9,
  IPC_INSTALL_STARTED = 10,
  IPC_SESSION_INFO = 100,
  IPC_PROXY_URI = 101,
  IPC_ACTIVATE = 110,
  IPC_OPEN_FAILED = 112,
  IPC_ROOT_APP_ERROR = 113,
} IpcMessageType;

// One received datagram: a "(uuss)" GVariant in normal form, owned by the
// caller (g_variant_unref).
typedef GVariant IpcMessage;

#define IPC_MESSAGE_FORMAT "(uuss)"
// Fields of a received message: g_variant_get(msg, IPC_MESSAGE_READ_FORMAT,
// &type, &number, &text1, &text2) with borrowed texts.
#define IPC_MESSAGE_READ_FORMAT "(uu&s&s)"

// Sends one message (null texts go out empty). True only when the whole
// datagram was sent; false for texts that are not UTF-8, a message larger
// than IPC_MESSAGE_MAX, or a send error (errno says which).
gboolean ipc_send_message(int fd, guint32 type, guint32 number, const char* text1, const char* text2);

// Receives one message ("(uuss)", owned by the caller). NULL with errno 0 at
// end of stream, EPROTO for an oversized or malformed datagram, or the
// receive error.
IpcMessage* ipc_receive_message(int fd);

// Checks one received datagram; NULL with errno EPROTO when it is not a
// "(uuss)" value in normal form of at most IPC_MESSAGE_MAX bytes.
IpcMessage* ipc_decode_message(const void* data, gsize length);

// A close-on-exec SOCK_SEQPACKET pair: fds[1] is meant for the child's fd 3.
gboolean ipc_socket_pair(int fds[2], GError** error);

// In a child started with the channel as fd 3: marks it close-on-exec so that
// programs the child starts do not inherit it. Returns the fd, or -1 when
// there is no fd 3.
int ipc_claim_inherited_socket(void);

G_END_DECLS
