/*
 * Parses a SOCKS5 greeting and one CONNECT request by pulling exact byte counts through the
 * caller's callback, and builds the fixed-size reply. Nothing is kept between calls: the greeting
 * must be read before the request from the same stream, as each successful call stops right after
 * the bytes it used.
 */
#include "local/socks_request.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>

namespace {

constexpr guint8 kVersion = 5;
constexpr guint8 kNoAuthentication = 0;
constexpr guint8 kConnect = 1;
constexpr guint8 kIPv4 = 1;
constexpr guint8 kName = 3;
constexpr guint8 kIPv6 = 4;

}  // namespace

LocalSocksGreeting local_socks_read_greeting(LocalSocksRead read, gpointer context) {
  guint8 head[2];
  if (!read(context, head, sizeof head) || head[0] != kVersion || head[1] == 0) return LOCAL_SOCKS_BROKEN;
  guint8 methods[255];
  if (!read(context, methods, head[1])) return LOCAL_SOCKS_BROKEN;
  return memchr(methods, kNoAuthentication, head[1]) != nullptr ? LOCAL_SOCKS_NO_AUTHENTICATION
                                                                : LOCAL_SOCKS_NO_USABLE_METHOD;
}

gboolean local_socks_read_request(LocalSocksRead read, gpointer context, char* host, guint16* port) {
  guint8 head[4];
  if (!read(context, head, sizeof head) || head[0] != kVersion || head[1] != kConnect || head[2] != 0) return FALSE;
  guint8 address[LOCAL_SOCKS_HOST_MAX];
  if (head[3] == kIPv4 || head[3] == kIPv6) {
    gsize size = head[3] == kIPv4 ? 4 : 16;
    if (!read(context, address, size)) return FALSE;
    int family = head[3] == kIPv4 ? AF_INET : AF_INET6;
    if (inet_ntop(family, address, host, LOCAL_SOCKS_HOST_MAX + 1) == nullptr) return FALSE;
  } else if (head[3] == kName) {
    guint8 length = 0;
    if (!read(context, &length, 1) || length == 0 || !read(context, address, length)) return FALSE;
    // A zero byte inside the name would end the C string early, and the caller would act on a
    // shorter host than the one sent.
    if (memchr(address, '\0', length) != nullptr) return FALSE;
    memcpy(host, address, length);
    host[length] = '\0';
  } else {
    return FALSE;
  }
  // The port arrives high byte first: 1F 90 gives 31 * 256 + 144 = 8080.
  guint8 port_bytes[2];
  if (!read(context, port_bytes, sizeof port_bytes)) return FALSE;
  *port = (guint16)((port_bytes[0] << 8) | port_bytes[1]);
  return TRUE;
}

void local_socks_reply(guint8 code, guint8 out[LOCAL_SOCKS_REPLY_SIZE]) {
  memset(out, 0, LOCAL_SOCKS_REPLY_SIZE);
  out[0] = kVersion;
  out[1] = code;
  out[3] = kIPv4;
}
