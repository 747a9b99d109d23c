/*
 * Routes one received message by its first byte, the message number. DISCONNECT and EXT_INFO are
 * handled here and change the transport itself, while service, authentication and key-exchange
 * messages go to the connection core's handlers. Numbers 80 to 100 pass through a second switch,
 * which checks lengths, reads the channel numbers and then calls the channel handlers or queues a
 * refusal to the server. A message too short for its fields is either dropped with 0 or reported
 * as a protocol error, depending on its number.
 */
#include "ssh/transport/dispatch.h"

#include <algorithm>
#include <cstring>

#include "ssh/transport/errors.h"
#include "ssh/transport/handlers.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

// Does no bounds check, so the caller must first have compared n with offset + 4 or more.
uint32_t u32_at(const unsigned char* p, size_t offset) { return ssh_buf_get_u32(p + offset); }

// Keeps the server's DISCONNECT description for the error the user sees.
int on_disconnect(SshTransport* t, const unsigned char* p, size_t n) {
  // Five bytes are the message number and the reason code. A shorter message still closes the
  // transport but leaves the stored reason and text as they were.
  if (n >= 5) {
    WireReader r = ssh_buf_reader(p + 1, n - 1);
    uint32_t reason = 0;
    unsigned char* text = nullptr;
    size_t text_len = 0;
    ssh_buf_read_u32(&r, &reason);
    if (ssh_buf_read_string(&r, &text, &text_len) == 0) {
      // Keeps one byte for the terminator; a longer description is cut to fit.
      size_t keep = std::min(text_len, sizeof t->disconnect_text - 1);
      for (size_t i = 0; i < keep; ++i) {
        unsigned char c = text[i];
        // Control characters, such as the 0x1b that starts a terminal escape sequence, become '?'.
        // Bytes from 0x80 up pass unchanged, so UTF-8 text survives.
        t->disconnect_text[i] = (c < 0x20 || c == 0x7f) ? '?' : char(c);
      }
      t->disconnect_text[keep] = '\0';
    }
    t->disconnect_reason = reason;
  }
  t->closed = true;
  return ssh_transport_set_error(t, SSH_ERROR_SOCKET_DISCONNECT, "socket disconnect");
}

int on_ext_info(SshTransport* t, const unsigned char* p, size_t n) {
  if (n < 5) return 0;
  WireReader r = ssh_buf_reader(p + 1, n - 1);
  uint32_t count;
  if (ssh_buf_read_u32(&r, &count))
    return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid extension info received");
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char *name, *value;
    size_t name_len, value_len;
    // A list that ends before its count is reached is no error, and a value stored from an earlier
    // entry stays. This also bounds the loop, since count comes from the server.
    if (ssh_buf_read_string(&r, &name, &name_len) || ssh_buf_read_string(&r, &value, &value_len)) return 0;
    if (name_len != 15 || memcmp(name, "server-sig-algs", 15) != 0) continue;
    auto* copy = static_cast<char*>(ssh_transport_mem_alloc(t, value_len + 1));
    if (!copy) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "memory for server sign algo");
    memcpy(copy, value, value_len);
    copy[value_len] = '\0';
    // The old list is released only once the new copy exists, so a failed allocation leaves it in
    // place. If the name occurs twice, the last value wins.
    ssh_transport_mem_free(t, t->server_sig_algs);
    t->server_sig_algs = copy;
  }
  return 0;
}

// CHANNEL_REQUEST: only "exit-status" means something to the client.
int on_channel_request(SSHReactor* reactor, SshTransport* t, const unsigned char* p, size_t n) {
  if (n < 9) return 0;
  uint32_t channel = u32_at(p, 1);
  WireReader r = ssh_buf_reader(p + 5, n - 5);
  unsigned char* type;
  size_t type_len;
  unsigned char want_reply;
  if (ssh_buf_read_string(&r, &type, &type_len) || ssh_buf_read_bool(&r, &want_reply))
    return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid channel request");
  bool exit_status = type_len == 11 && memcmp(type, "exit-status", 11) == 0;
  uint32_t status = 0;
  if (exit_status && ssh_buf_read_u32(&r, &status))
    return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid exit-status channel request");
  // The fields (signal name, core flag, message, language) are read only to check the form; their
  // values are dropped.
  if (type_len == 11 && memcmp(type, "exit-signal", 11) == 0) {
    unsigned char* s;
    unsigned char core;
    if (ssh_buf_read_string(&r, &s, nullptr) || ssh_buf_read_bool(&r, &core) || ssh_buf_read_string(&r, &s, nullptr) ||
        ssh_buf_read_string(&r, &s, nullptr))
      return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid exit-signal channel request");
  }
  // Every well-formed request that wants a reply gets a failure, exit-status included. If queueing
  // it fails, the connection has already been failed and the status is not delivered.
  if (want_reply && !ssh_channel_reply_failure(reactor, channel)) return 0;
  if (exit_status) ssh_channel_on_exit_status(reactor, channel, status);
  return 0;
}

// Connection-protocol messages (80 to 100).
int on_connection_message(SSHReactor* reactor, SshTransport* t, const unsigned char* p, size_t n) {
  switch (p[0]) {
    case 80: {  // GLOBAL_REQUEST: refused when a reply is wanted
      if (n < 5) return 0;
      uint32_t name_len = u32_at(p, 1);
      // The reply flag follows the name: with name_len 10 it is p[15], so n must be at least 16.
      // The first test keeps the addition from wrapping where size_t has 32 bits.
      if (name_len > 0xFFFFFFFFu - 6 || n < size_t(name_len) + 6) return 0;
      if (p[5 + name_len] != 0) {
        static const unsigned char kFailure[] = {82};
        ssh_reactor_queue_raw_packet(reactor, kFailure, sizeof kFailure);
      }
      return 0;
    }
    case 81:
    case 82:
      ssh_reactor_on_global_reply(reactor, p[0] == 81);
      return 0;
    case 90: {  // CHANNEL_OPEN from the server: unknown channel type
      if (n <= 16) return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid server-initiated channel open");
      uint32_t type_len = u32_at(p, 1);
      // Seventeen bytes are the number, the type's length field and three u32 fields. For the
      // 7-byte type "session", n must be at least 24 and the sender's channel is at offset 12.
      if (n - 17 < type_len)
        return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid server-initiated channel type");
      // CHANNEL_OPEN_FAILURE: the number, the server's channel, reason 3, then two zero lengths
      // for an empty description and language tag, 1 + 4 * 4 = 17 bytes.
      unsigned char reply[17] = {92};
      unsigned char* w = reply + 1;
      ssh_buf_put_u32(&w, u32_at(p, 5 + type_len));
      ssh_buf_put_u32(&w, 3);
      ssh_buf_put_u32(&w, 0);
      ssh_buf_put_u32(&w, 0);
      ssh_reactor_queue_raw_packet(reactor, reply, sizeof reply);
      return 0;
    }
    case 91:
      if (n <= 16) return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid channel-open confirmation");
      ssh_channel_on_open_confirmation(reactor, u32_at(p, 1), u32_at(p, 5), u32_at(p, 9), u32_at(p, 13));
      return 0;
    case 92:  // a failure too short for its reason still ends the open
      if (n < 5) return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid channel-open failure");
      ssh_channel_on_open_failure(reactor, u32_at(p, 1), n >= 9 ? u32_at(p, 5) : 0);
      return 0;
    case 93:
      if (n >= 9) ssh_channel_on_window_adjust(reactor, u32_at(p, 1), u32_at(p, 5));
      return 0;
    case 94:
      // The header takes 9 bytes. Testing n < 9 first keeps n - 9 from wrapping; bytes beyond the
      // stated length are ignored.
      if (n < 9 || n - 9 < u32_at(p, 5))
        return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid channel data length");
      ssh_channel_on_data(reactor, u32_at(p, 1), 0, p + 9, u32_at(p, 5));
      return 0;
    case 95:
      if (n < 13 || n - 13 < u32_at(p, 9))
        return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid channel data length");
      ssh_channel_on_data(reactor, u32_at(p, 1), u32_at(p, 5), p + 13, u32_at(p, 9));
      return 0;
    case 96:
    case 97:
    case 99:
    case 100:
      if (n < 5) return 0;
      if (p[0] == 96)
        ssh_channel_on_eof(reactor, u32_at(p, 1));
      else if (p[0] == 97)
        ssh_channel_on_close(reactor, u32_at(p, 1));
      else if (p[0] == 99)
        ssh_channel_on_request_success(reactor, u32_at(p, 1));
      else
        ssh_channel_on_request_failure(reactor, u32_at(p, 1));
      return 0;
    case 98:
      return on_channel_request(reactor, t, p, n);
    default:  // 83 to 89
      return 0;
  }
}

}  // namespace

int ssh_transport_dispatch(SshTransport* t, SSHReactor* reactor, unsigned char* p, size_t n, bool payload_owned,
                           bool ext_info_allowed, bool* taken) {
  // Read before n is looked at, so the caller must pass at least one byte.
  uint8_t msg = p[0];
  switch (msg) {
    case 1:
      return on_disconnect(t, p, n);
    case 6:
      ssh_handshake_on_service_accept(reactor, p, n);
      return 0;
    case 7:
      return ext_info_allowed ? on_ext_info(t, p, n) : 0;
    case 51:
    case 52:
    case 53:
    case 60:
      ssh_auth_on_message(reactor, p, n);
      return 0;
    default:
      break;
  }
  if (msg == 20 || msg == 21 || (msg >= 30 && msg <= 49)) {
    unsigned char* packet = p;
    // The handler takes ownership of the packet, so a payload inside the packet buffer must be
    // copied first. In that case *taken is false and the caller keeps its buffer.
    if (!payload_owned) {
      packet = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, n));
      if (!packet) return SSH_ERROR_ALLOC;
      memcpy(packet, p, n);
    }
    *taken = payload_owned;
    ssh_handshake_on_kex_packet(reactor, packet, n);
    return 0;
  }
  if (msg >= 80 && msg <= 100) return on_connection_message(reactor, t, p, n);
  return 0;  // IGNORE, DEBUG and everything else is dropped
}
