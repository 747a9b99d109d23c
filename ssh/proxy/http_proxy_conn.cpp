// One proxied browser connection: its two sockets and their buffers, the
// pump that feeds the parsers or relays raw bytes, flow control at the
// buffer thresholds, the idle timer, the upstream socket pair and the end of
// the connection. Everything runs on the proxy queue.
#include "ssh/proxy/http_proxy_conn.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ssh/core/relay_inbox.h"
#include "ssh/dispatch/dispatch.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/http_message.h"

namespace {

constexpr char kConnectEstablished[] = "HTTP/1.1 200 Connection Established\r\n\r\n";
// SOCKS5 replies of the SOCKS front: success, and a refusal with its code in byte 1.
constexpr unsigned char kSocksReply[] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
constexpr uint8_t kSocksGeneralFailure = 1;
constexpr uint8_t kSocksNotAllowed = 2;

// The first bytes of the requests a CONNECT tunnel may carry in the clear.
const char* const kHttpMethods[] = {"GET ", "HEAD ", "POST ", "PUT ", "DELETE ", "OPTIONS ", "PATCH ", "TRACE "};

ProxySide* client_of(HttpProxyConnection* c) { return c->sides[PROXY_SIDE_CLIENT]; }
ProxySide* upstream_of(HttpProxyConnection* c) { return c->sides[PROXY_SIDE_UPSTREAM]; }
size_t length_of(const ProxySide* side, bool output) {
  if (side == nullptr) return 0;
  return output ? side->output.length : side->input.length;
}

void after_event(HttpProxyConnection* connection);

// A side whose last source has been cancelled: its descriptor and buffers go.
void side_finish(ProxySide* side) {
  HttpProxyConnection* connection = side->connection;
  if (side->fd >= 0) close(side->fd);
  relay_inbox_release(side->inbox);
  relay_inbox_release(side->outbox);
  proxy_buffer_free(&side->input);
  proxy_buffer_free(&side->output);
  free(side);
  http_proxy_conn_unref(connection);
}

void side_source_cancelled(void* context) {
  ProxySide* side = static_cast<ProxySide*>(context);
  if (--side->reference_count == 0) side_finish(side);
}

void set_source(ProxySide* side, bool write, bool wanted) {
  uint8_t* active = write ? &side->write_active : &side->read_active;
  dispatch_source_t source = write ? side->write_source : side->read_source;
  if (source == nullptr || (*active != 0) == wanted) return;
  if (wanted)
    dispatch_resume(source);
  else
    dispatch_suspend(source);
  *active = wanted;
  // Reading again starts with the bytes left in the inbox.
  if (!write && wanted && side->inbox && !side->closing) relay_inbox_tell_held(side->inbox);
}

// --- reading and writing ------------------------------------------------

// A whole request went upstream and its exchange has not ended.
bool awaits_answer(const HttpProxyConnection* connection) {
  return connection->state == HTTP_CONN_FORWARDING && connection->request.message_complete &&
         connection->request_in_progress;
}

// Reads while the side's read source is wanted; `first` reads once even
// before flow control has started the source; `inbox_only` reads the
// upstream's inbox and leaves the socket to its source.
void read_side(ProxySide* side, bool first, bool inbox_only = false) {
  HttpProxyConnection* connection = side->connection;
  if (side->closing || connection->closed) return;
  http_proxy_conn_ref(connection);
  for (; !side->closing && !connection->closed && (first || side->read_active) && !side->ended; first = false) {
    // The bytes go straight into the side's input; at the cap a read of one
    // byte still tells an end of stream from bytes that would pass it.
    size_t room = 0;
    char* tail = proxy_buffer_tail(&side->input, HTTP_PROXY_READ_SIZE, &room);
    if (tail == nullptr) {
      http_proxy_conn_destroy(connection);
      break;
    }
    char over = 0;
    char* into = room > 0 ? tail : &over;
    size_t want = room > 0 ? room : 1;
    // A relay or bridge stream leaves the answer, and its end, in the inbox,
    // and shuts the socket too. Told of the inbox (inbox_only), an empty
    // inbox not yet ended leaves the socket, still watched, to its source.
    ssize_t n = relay_inbox_recv(side->inbox, side->fd, into, want, inbox_only);
    if (n < 0) {
      proxy_buffer_commit(&side->input, 0);
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) http_proxy_conn_destroy(connection);
      break;
    }
    bool upstream = side->index == PROXY_SIDE_UPSTREAM;
    if (n > 0) {
      if (upstream && !connection->request_in_progress && connection->state == HTTP_CONN_IDLE) {
        // Nobody asked: whatever the target says now is dropped with its socket
        // (held for a moment, so that the block's wipe covers it).
        size_t held = side->input.length;
        proxy_buffer_commit(&side->input, room > 0 ? (size_t)n : 0);
        proxy_buffer_truncate(&side->input, held);
        proxy_side_close(side);
        after_event(connection);
        break;
      }
      if (room == 0) {
        http_proxy_conn_destroy(connection);
        break;
      }
      proxy_buffer_commit(&side->input, (size_t)n);
      http_proxy_conn_rearm_idle(connection);
    } else {
      side->ended = 1;
      if (upstream) {
        if (connection->state == HTTP_CONN_CONNECTING)
          http_proxy_send_error(connection, 502, HTTP_REASON_UPSTREAM_CLOSED);
        else if (connection->state == HTTP_CONN_IDLE)
          proxy_side_close(side);
      } else if (!connection->request.message_complete && connection->state != HTTP_CONN_TUNNEL &&
                 (connection->request_in_progress || side->input.length > 0)) {
        http_proxy_send_error(connection, 400, HTTP_REASON_TRUNCATED_REQUEST);
      } else if (awaits_answer(connection)) {
        // The browser left while its request waits for (or receives) its
        // answer (a long poll, a stalled app): nobody will read it, and the
        // upstream, with the SSH channel or bridge stream under it, would
        // otherwise stay open until the app answers.
        http_proxy_conn_destroy(connection);
        break;
      }
    }
    after_event(connection);
    // A socket that gave less than asked for had no more: its source, armed
    // again, tells of the next bytes, without a read that would block.
    if (n > 0 && side->inbox == nullptr && (size_t)n < want) break;
  }
  // Read out for now: the next read takes a block again, so an idle
  // connection (or one whose bytes all went on) holds none.
  if (!side->closing && !connection->closed) proxy_buffer_release_drained(&side->input, HTTP_PROXY_KEPT_BLOCK);
  http_proxy_conn_unref(connection);
}

void side_readable(void* context) { read_side(static_cast<ProxySide*>(context), false); }

void inbox_ready(void* context) {
  RelayInbox* inbox = static_cast<RelayInbox*>(context);
  if (ProxySide* side = static_cast<ProxySide*>(relay_inbox_consumer(inbox))) read_side(side, false, true);
  relay_inbox_release(inbox);
}

void side_writable(void* context);

// The upstream's outbox has room again (or its carrier is gone): sending
// goes on.
void outbox_room(void* context) {
  RelayInbox* outbox = static_cast<RelayInbox*>(context);
  if (ProxySide* side = static_cast<ProxySide*>(relay_inbox_producer(outbox))) {
    side->outbox_waiting = 0;
    side_writable(side);
  }
  relay_inbox_release(outbox);
}

// Puts pieces into the upstream's outbox instead of its socket: how many
// bytes went (-1 when the carrier is gone). A full outbox leaves the side
// waiting for room. The carrier takes the bytes on this thread when its
// queue is idle.
ssize_t put_in_outbox(ProxySide* side, const iovec* pieces, size_t count) {
  if (side->outbox_waiting) return 0;
  size_t moved = 0;
  relay_inbox_retain(side->outbox);  // the waiter's
  RelayInboxPut put = relay_inbox_put_pieces(side->outbox, pieces, count, &moved, side->connection->proxy->queue,
                                             outbox_room, side->outbox, true);
  if (put == RELAY_INBOX_FULL)
    side->outbox_waiting = 1;
  else
    relay_inbox_release(side->outbox);
  return put == RELAY_INBOX_CLOSED ? -1 : (ssize_t)moved;
}

// Sends what the side's output holds until it is empty or the socket would
// block (*blocked); true when any byte went out. A failed send, or a send
// that takes nothing, destroys the connection.
bool send_output(ProxySide* side, bool* blocked) {
  HttpProxyConnection* connection = side->connection;
  bool progress = false;
  *blocked = false;
  if (relay_inbox_claimed(side->outbox) && side->output.length > 0 && !side->closing && !connection->closed) {
    iovec piece{side->output.data, side->output.length};
    ssize_t moved = put_in_outbox(side, &piece, 1);
    if (moved < 0) {
      http_proxy_conn_destroy(connection);
      return false;
    }
    if (moved > 0) {
      proxy_buffer_consume(&side->output, (size_t)moved);
      http_proxy_conn_rearm_idle(connection);
      progress = true;
    }
    *blocked = side->output.length > 0;
    return progress;
  }
  while (side->output.length > 0 && !side->closing && !connection->closed) {
    size_t n = side->output.length < HTTP_PROXY_SEND_SIZE ? side->output.length : HTTP_PROXY_SEND_SIZE;
    ssize_t sent = send(side->fd, side->output.data, n, MSG_NOSIGNAL);
    if (sent > 0) {
      proxy_buffer_consume(&side->output, (size_t)sent);
      http_proxy_conn_rearm_idle(connection);
      progress = true;
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      *blocked = true;
    else
      http_proxy_conn_destroy(connection);
    break;
  }
  if (!connection->closed) proxy_buffer_release_drained(&side->output, HTTP_PROXY_KEPT_BLOCK);
  return progress;
}

}  // namespace

size_t proxy_side_send_now(ProxySide* side, const iovec* pieces, size_t count) {
  if (side->fd < 0 || side->closing || side->write_active || side->output.length > 0 || side->connection->closed)
    return 0;
  if (relay_inbox_claimed(side->outbox)) {
    ssize_t moved = put_in_outbox(side, pieces, count);
    if (moved <= 0) return 0;  // a gone carrier is found by the next send of the output
    http_proxy_conn_rearm_idle(side->connection);
    return (size_t)moved;
  }
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = count;
  ssize_t sent;
  do {
    sent = sendmsg(side->fd, &message, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent <= 0) return 0;
  http_proxy_conn_rearm_idle(side->connection);
  return (size_t)sent;
}

namespace {

void side_writable(void* context) {
  ProxySide* side = static_cast<ProxySide*>(context);
  HttpProxyConnection* connection = side->connection;
  if (side->closing || connection->closed) return;
  http_proxy_conn_ref(connection);
  bool again = true;
  while (again) {
    bool blocked = false;
    send_output(side, &blocked);
    if (connection->closed) break;
    after_event(connection);
    again = !blocked && !side->closing && !connection->closed && side->output.length > 0;
  }
  http_proxy_conn_unref(connection);
}

ProxySide* side_new(HttpProxyConnection* connection, uint32_t index, int fd) {
  ProxySide* side = static_cast<ProxySide*>(calloc(1, sizeof(ProxySide)));
  if (side == nullptr) {
    close(fd);
    return nullptr;
  }
  side->connection = connection;
  side->fd = fd;
  side->index = index;
  http_proxy_conn_ref(connection);
  connection->sides[index] = side;
  int one = 1;
  // Every descriptor here was made non-blocking and close-on-exec by the call
  // that created it (accept4, socketpair, the SOCKS listener's accept4).
  bool ok = index != PROXY_SIDE_CLIENT || setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
  dispatch_queue_t queue = connection->proxy->queue;
  for (int write = 0; ok && write < 2; write++) {
    dispatch_source_t source =
        dispatch_source_create(write ? DISPATCH_SOURCE_TYPE_WRITE : DISPATCH_SOURCE_TYPE_READ, (uintptr_t)fd, 0, queue);
    if (source == nullptr) {
      ok = false;
      break;
    }
    dispatch_set_context(source, side);
    dispatch_source_set_event_handler_f(source, write ? side_writable : side_readable);
    dispatch_source_set_cancel_handler_f(source, side_source_cancelled);
    side->reference_count++;
    (write ? side->write_source : side->read_source) = source;
    // Both start suspended. A browser's socket is read first by whoever
    // made the connection (http_proxy_conn_read_first, or flow control once
    // a SOCKS handshake has set it up); an upstream pair by flow control once
    // its carrier is there (while it connects nothing is read from it, and
    // watching it at once only to stop again was two changes of the watch
    // per connection). A new socket is writable, so new output goes out at
    // once (flush_idle_sides) until it is full.
    dispatch_suspend(source);
    dispatch_activate(source);
  }
  if (!ok) {
    proxy_side_close(side);
    return nullptr;
  }
  return side;
}

// --- the pump ------------------------------------------------------------

bool may_be_http(const ProxyBuffer& input) {
  if (input.length == 0) return true;
  for (const char* method : kHttpMethods) {
    size_t n = strlen(method);
    if (n > input.length) n = input.length;
    if (memcmp(input.data, method, n) == 0) return true;
  }
  return false;
}

// Judges the first client bytes of a CONNECT tunnel: false while more bytes
// are needed.
bool sniff(HttpProxyConnection* connection) {
  ProxySide* client = client_of(connection);
  ProxySide* upstream = upstream_of(connection);
  const ProxyBuffer& input = client->input;
  bool maybe = may_be_http(input);
  const char* line_end = maybe && input.data != nullptr ? strstr(input.data, "\r\n") : nullptr;
  if (line_end != nullptr) {
    size_t line = (size_t)(line_end - input.data);
    if (line >= 9 && memcmp(line_end - 9, " HTTP/1.1", 9) == 0) {
      connection->inside_tunnel = 1;
      connection->connect = 0;
      connection->request_in_progress = 0;
      http_parse_context_reset(&connection->request, connection, false, http_proxy_parse_settings());
      http_parse_context_reset(&connection->response, connection, true, http_proxy_parse_settings());
      connection->state = HTTP_CONN_FORWARDING;
    } else {
      connection->state = HTTP_CONN_TUNNEL;
    }
  } else if (!maybe || input.length >= HTTP_PROXY_SNIFF_LIMIT) {
    connection->state = HTTP_CONN_TUNNEL;
  } else if (length_of(upstream, false) > 0 || client->ended || upstream == nullptr || upstream->ended) {
    connection->state = HTTP_CONN_TUNNEL;
  } else {
    return false;
  }
  http_proxy_conn_rearm_idle(connection);
  return true;
}

// Moves all of from into to; false (and the connection destroyed) past the cap.
bool move_bytes(HttpProxyConnection* connection, ProxyBuffer* from, ProxyBuffer* to) {
  if (proxy_buffer_move(to, from)) return true;
  http_proxy_conn_destroy(connection);
  return false;
}

void relay(HttpProxyConnection* connection) {
  ProxySide* client = client_of(connection);
  ProxySide* upstream = upstream_of(connection);
  if (upstream == nullptr || client == nullptr) return;
  if (move_bytes(connection, &client->input, &upstream->output))
    move_bytes(connection, &upstream->input, &client->output);
}

void finish_exchange(HttpProxyConnection* connection) {
  ProxySide* client = client_of(connection);
  ProxySide* upstream = upstream_of(connection);
  if (connection->close_after_response || client == nullptr || client->ended) {
    if (upstream != nullptr) proxy_side_close(upstream);
    connection->state = HTTP_CONN_CLOSING;
    return;
  }
  if (upstream != nullptr) {
    bool keep = connection->response_keep_alive && !upstream->ended;
    if (keep && upstream->input.length > 0) {
      http_proxy_conn_destroy(connection);
      return;
    }
    if (!keep) proxy_side_close(upstream);
  }
  http_rewrite_free(connection->rewrite);
  connection->rewrite = nullptr;
  http_parse_context_reset(&connection->request, connection, false, http_proxy_parse_settings());
  http_parse_context_reset(&connection->response, connection, true, http_proxy_parse_settings());
  connection->chunked_output = connection->response_started = connection->response_complete = 0;
  connection->request_in_progress = 0;
  connection->state = HTTP_CONN_IDLE;
  http_proxy_conn_rearm_idle(connection);
}

bool below(size_t n) { return n < HTTP_PROXY_FLOW_LIMIT; }

void pump(HttpProxyConnection* connection) {
  for (;;) {
    if (connection->closed || connection->state == HTTP_CONN_CLOSING) return;
    ProxySide* client = client_of(connection);
    if (client == nullptr) return;
    if (connection->state == HTTP_CONN_SNIFFING) {
      if (!sniff(connection)) return;
      continue;
    }
    if (connection->state == HTTP_CONN_TUNNEL) {
      relay(connection);
      return;
    }
    if (!connection->request.message_complete && below(connection->pending_request.length) &&
        below(length_of(upstream_of(connection), true)) && below(client->output.length))
      http_proxy_conn_parse(connection, &connection->request, &client->input);
    if (connection->closed || connection->state == HTTP_CONN_CLOSING) return;
    ProxySide* upstream = upstream_of(connection);
    if (connection->state == HTTP_CONN_FORWARDING && upstream != nullptr && connection->request_in_progress &&
        below(client->output.length)) {
      http_proxy_conn_parse(connection, &connection->response, &upstream->input);
      upstream = upstream_of(connection);
      if (!connection->closed && upstream != nullptr && upstream->ended && upstream->input.length == 0 &&
          !connection->response_complete && connection->state != HTTP_CONN_TUNNEL) {
        // A response without length ends with its connection.
        llhttp_finish(&connection->response.parser);
        if (!connection->response_complete) http_proxy_send_error(connection, 502, HTTP_REASON_TRUNCATED_RESPONSE);
      }
    }
    if (connection->closed || connection->state == HTTP_CONN_CLOSING) return;
    if (connection->state == HTTP_CONN_TUNNEL) continue;
    if (!connection->response_complete) return;
    finish_exchange(connection);
    client = client_of(connection);
    if (connection->closed || connection->state != HTTP_CONN_IDLE || client == nullptr || client->input.length == 0 ||
        !below(client->output.length))
      return;
  }
}

void half_close(HttpProxyConnection* connection) {
  if (connection->state != HTTP_CONN_TUNNEL) return;
  ProxySide* client = client_of(connection);
  ProxySide* upstream = upstream_of(connection);
  if (client == nullptr || upstream == nullptr) return;
  ProxySide* pairs[2][2] = {{upstream, client}, {client, upstream}};
  for (auto& pair : pairs) {
    ProxySide *from = pair[0], *to = pair[1];
    if (from->ended && from->input.length == 0 && to->output.length == 0 && !to->write_shut) {
      // A carrier reading the outbox hears the end there first.
      relay_inbox_end_and_shut(relay_inbox_claimed(to->outbox) ? to->outbox : nullptr, to->fd);
      to->write_shut = 1;
    }
  }
}

bool ended_for_good(HttpProxyConnection* connection) {
  ProxySide* client = client_of(connection);
  ProxySide* upstream = upstream_of(connection);
  if (client == nullptr) return true;
  if (connection->state == HTTP_CONN_CLOSING) return client->output.length == 0;
  if (connection->state == HTTP_CONN_TUNNEL)
    return client->ended && (upstream == nullptr || upstream->ended) && client->output.length == 0 &&
           length_of(upstream, true) == 0;
  return client->ended && !connection->request_in_progress && client->output.length == 0;
}

void flow_control(HttpProxyConnection* connection) {
  ProxySide* client = client_of(connection);
  ProxySide* upstream = upstream_of(connection);
  uint32_t state = connection->state;
  if (client != nullptr) {
    bool wanted = !client->ended && below(client->input.length) && state != HTTP_CONN_CLOSING;
    if (wanted && state == HTTP_CONN_SNIFFING) {
      wanted = below(client->output.length);
    } else if (wanted && state == HTTP_CONN_TUNNEL) {
      wanted = upstream != nullptr && below(upstream->output.length);
    } else if (wanted && awaits_answer(connection)) {
      // Read on meanwhile only to hear the browser leave: what it sends
      // next waits in the input until this exchange ends.
    } else if (wanted) {
      wanted = !connection->request.message_complete && below(connection->pending_request.length) &&
               below(client->output.length) && below(length_of(upstream, true));
    }
    set_source(client, false, wanted);
    set_source(client, true, client->output.length > 0);
  }
  if (upstream != nullptr) {
    bool wanted = !upstream->ended && below(upstream->input.length) && state != HTTP_CONN_CLOSING &&
                  state != HTTP_CONN_CONNECTING && client != nullptr && below(client->output.length);
    set_source(upstream, false, wanted);
    // An outbox has no socket to wait for: its room callback resumes sending.
    set_source(upstream, true, upstream->output.length > 0 && !relay_inbox_claimed(upstream->outbox));
  }
}

// Sends new output at once on sides whose write source is idle, rather than
// resuming the source and waiting for it to report the socket writable
// (another wake-up and two changes of the watch for every flush). True when
// any byte went out.
bool flush_idle_sides(HttpProxyConnection* connection) {
  bool progress = false;
  for (ProxySide* side : connection->sides) {
    if (side == nullptr || side->write_active || side->closing || side->output.length == 0) continue;
    bool blocked = false;
    if (send_output(side, &blocked)) progress = true;
    if (connection->closed) return false;
  }
  return progress;
}

void after_event(HttpProxyConnection* connection) {
  // Each round works only on bytes already buffered, so the rounds end.
  do {
    pump(connection);
    half_close(connection);
    if (connection->closed) return;
    if (ended_for_good(connection)) {
      http_proxy_conn_destroy(connection);
      return;
    }
  } while (flush_idle_sides(connection));
  if (connection->closed) return;
  flow_control(connection);
}

// --- the upstream result -------------------------------------------------

struct UpstreamResult {
  HttpProxyConnection* connection;
  ProxySide* upstream;  // the side the connect was made for
  bool handed_off;
  bool denied;
};

void socks_answer(HttpProxyConnection* connection, uint8_t code) {
  unsigned char reply[sizeof kSocksReply];
  memcpy(reply, kSocksReply, sizeof reply);
  reply[1] = code;
  ProxySide* client = client_of(connection);
  if (client == nullptr || !proxy_buffer_append(&client->output, reply, sizeof reply))
    http_proxy_conn_destroy(connection);
}

void upstream_result(void* context) {
  UpstreamResult* result = static_cast<UpstreamResult*>(context);
  HttpProxyConnection* connection = result->connection;
  http_proxy_conn_upstream_answered(connection, result->upstream, result->handed_off, result->denied);
  free(result);
  http_proxy_conn_unref(connection);
}

// The forwarder's answer, on any queue: only noted here, acted on on the proxy queue.
void upstream_connected(void* context, bool handed_off, bool denied) {
  UpstreamResult* result = static_cast<UpstreamResult*>(context);
  result->handed_off = handed_off;
  result->denied = denied;
  dispatch_async_f(result->connection->proxy->queue, result, upstream_result);
}

// --- the idle timer and the end -----------------------------------------

void set_idle_timer(HttpProxyConnection* connection) {
  dispatch_source_set_timer(connection->idle_timer, connection->idle_deadline, DISPATCH_TIME_FOREVER, NSEC_PER_SEC);
}

// Activity only moves the deadline; a timer that fires before it is set
// again for the deadline noted last.
void idle_fired(void* context) {
  HttpProxyConnection* connection = static_cast<HttpProxyConnection*>(context);
  if (connection->closed || connection->idle_deadline == 0) return;
  if (dispatch_time(DISPATCH_TIME_NOW, 0) < connection->idle_deadline)
    set_idle_timer(connection);
  else
    http_proxy_conn_destroy(connection);
}
void idle_cancelled(void* context) { http_proxy_conn_unref(static_cast<HttpProxyConnection*>(context)); }

void conn_free(HttpProxyConnection* connection) {
  HttpProxy* proxy = connection->proxy;
  http_parse_context_free(&connection->request);
  http_parse_context_free(&connection->response);
  proxy_buffer_free(&connection->pending_request);
  http_rewrite_free(connection->rewrite);
  free(connection);
  http_proxy_unref(proxy);
}

}  // namespace

void http_proxy_conn_ref(HttpProxyConnection* connection) { connection->reference_count++; }

void http_proxy_conn_unref(HttpProxyConnection* connection) {
  if (--connection->reference_count == 0) conn_free(connection);
}

HttpProxyConnection* http_proxy_conn_new(HttpProxy* proxy, int fd) {
  HttpProxyConnection* connection = nullptr;
  if (proxy->connection_count < HTTP_PROXY_MAX_CONNECTIONS)
    connection = static_cast<HttpProxyConnection*>(calloc(1, sizeof(HttpProxyConnection)));
  if (connection == nullptr) {
    close(fd);
    return nullptr;
  }
  connection->proxy = proxy;
  connection->reference_count = 1;
  proxy->reference_count++;
  proxy->connection_count++;
  connection->next = proxy->connections;
  if (proxy->connections != nullptr) proxy->connections->prev = connection;
  proxy->connections = connection;
  http_parse_context_reset(&connection->request, connection, false, http_proxy_parse_settings());
  http_parse_context_reset(&connection->response, connection, true, http_proxy_parse_settings());
  ProxySide* client = side_new(connection, PROXY_SIDE_CLIENT, fd);
  dispatch_source_t timer =
      client != nullptr ? dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, proxy->queue) : nullptr;
  if (timer == nullptr) {
    http_proxy_conn_destroy(connection);
    return nullptr;
  }
  dispatch_set_context(timer, connection);
  dispatch_source_set_event_handler_f(timer, idle_fired);
  dispatch_source_set_cancel_handler_f(timer, idle_cancelled);
  connection->idle_timer = timer;
  http_proxy_conn_ref(connection);
  http_proxy_conn_rearm_idle(connection);
  dispatch_activate(timer);
  return connection;
}

bool http_proxy_conn_open_upstream(HttpProxyConnection* connection, void*) {
  int pair[2];
  // The pair carries the end of stream each way; the bytes take the inbox and
  // its outbox, which the relay or bridge stream carrying it claims.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return false;
  UpstreamResult* result = static_cast<UpstreamResult*>(calloc(1, sizeof(UpstreamResult)));
  RelayInbox* inbox =
      result != nullptr ? relay_inbox_new(connection->proxy->queue, inbox_ready, HTTP_PROXY_INBOX_LIMIT) : nullptr;
  ProxySide* upstream = inbox != nullptr ? side_new(connection, PROXY_SIDE_UPSTREAM, pair[0]) : nullptr;
  if (upstream == nullptr) {
    if (inbox == nullptr) close(pair[0]);
    close(pair[1]);
    relay_inbox_release(inbox);
    free(result);
    return false;
  }
  upstream->inbox = inbox;
  relay_inbox_set_consumer(inbox, upstream);
  // The bytes towards the server take the same way when the carrier is a
  // relay (it claims the outbox); without memory for one they take the socket.
  upstream->outbox = relay_inbox_new(nullptr, nullptr, HTTP_PROXY_OUTBOX_LIMIT);
  if (upstream->outbox) {
    relay_inbox_set_producer(upstream->outbox, upstream);
    relay_inbox_set_outbox(inbox, upstream->outbox);
  }
  relay_inbox_retain(inbox);  // the forwarder's, for the relay
  result->connection = connection;
  result->upstream = upstream;
  memcpy(connection->upstream_host, connection->target_host, sizeof connection->upstream_host);
  connection->upstream_port = connection->target_port;
  connection->state = HTTP_CONN_CONNECTING;
  http_proxy_conn_ref(connection);
  forwarder_connect_upstream(connection->proxy->forwarder, pair[1], connection->target_host, connection->target_port,
                             upstream_connected, result, inbox);
  return true;
}

void proxy_side_close(ProxySide* side) {
  if (side->closing) return;
  side->closing = 1;
  HttpProxyConnection* connection = side->connection;
  if (connection->sides[side->index] == side) connection->sides[side->index] = nullptr;
  if (side->inbox) {
    relay_inbox_set_consumer(side->inbox, nullptr);
    relay_inbox_close(side->inbox);
  }
  if (side->outbox) {
    // What is in the outbox still reaches the carrier, before the end of
    // stream, as bytes in the socket would.
    relay_inbox_set_producer(side->outbox, nullptr);
    if (side->outbox_waiting && relay_inbox_cancel_waiter(side->outbox)) relay_inbox_release(side->outbox);
    side->outbox_waiting = 0;
    // The end goes the same way: the carrier need not wait for the socket's.
    relay_inbox_end(side->outbox);
  }
  for (int write = 0; write < 2; write++) {
    dispatch_source_t& source = write ? side->write_source : side->read_source;
    if (source == nullptr) continue;
    // Cancelled first, so that resuming does not watch the socket again; a
    // suspended source cannot finish cancelling.
    dispatch_source_cancel(source);
    set_source(side, write, true);
    dispatch_release(source);
    source = nullptr;
  }
  if (side->reference_count == 0) side_finish(side);
}

void http_proxy_conn_rearm_idle(HttpProxyConnection* connection) {
  if (connection->idle_timer == nullptr) return;
  uint32_t state = connection->state;
  bool armed = connection->idle_deadline != 0;
  if (state == HTTP_CONN_FORWARDING || state == HTTP_CONN_TUNNEL) {
    if (!armed) return;
    connection->idle_deadline = 0;
    dispatch_source_set_timer(connection->idle_timer, DISPATCH_TIME_FOREVER, DISPATCH_TIME_FOREVER, 0);
    return;
  }
  connection->idle_deadline =
      dispatch_time(DISPATCH_TIME_NOW, (int64_t)HTTP_PROXY_IDLE_SECONDS * (int64_t)NSEC_PER_SEC);
  if (!armed) set_idle_timer(connection);
}

void http_proxy_conn_destroy(HttpProxyConnection* connection) {
  if (connection->closed) return;
  connection->closed = 1;
  for (ProxySide* side : connection->sides)
    if (side != nullptr) proxy_side_close(side);
  if (connection->idle_timer != nullptr) {
    dispatch_source_cancel(connection->idle_timer);
    dispatch_release(connection->idle_timer);
    connection->idle_timer = nullptr;
  }
  HttpProxy* proxy = connection->proxy;
  if (connection->prev != nullptr)
    connection->prev->next = connection->next;
  else if (proxy->connections == connection)
    proxy->connections = connection->next;
  if (connection->next != nullptr) connection->next->prev = connection->prev;
  connection->next = connection->prev = nullptr;
  proxy->connection_count--;
  http_proxy_conn_unref(connection);
}

void http_proxy_conn_after_event(HttpProxyConnection* connection) {
  if (!connection->closed) after_event(connection);
}

void http_proxy_conn_read_first(HttpProxyConnection* connection) {
  ProxySide* client = client_of(connection);
  if (connection->closed || client == nullptr) return;
  http_proxy_conn_ref(connection);
  read_side(client, true);
  // Nothing may have been there yet: flow control starts the read source.
  http_proxy_conn_after_event(connection);
  http_proxy_conn_unref(connection);
}

void http_proxy_conn_upstream_answered(HttpProxyConnection* connection, ProxySide* upstream, bool handed_off,
                                       bool denied) {
  if (!connection->closed && connection->state == HTTP_CONN_CONNECTING && upstream_of(connection) != nullptr &&
      upstream_of(connection) == upstream) {
    connection->connect_handed_off = handed_off;
    connection->connect_denied = denied;
    if (handed_off) {
      const HttpProxy* proxy = connection->proxy;
      if (connection->connect) {
        connection->state = proxy->rewrite_hosts || proxy->rewrite_html ? HTTP_CONN_SNIFFING : HTTP_CONN_TUNNEL;
        if (connection->socks_client) {
          socks_answer(connection, 0);
        } else if (!proxy_buffer_append(&client_of(connection)->output, kConnectEstablished,
                                        sizeof kConnectEstablished - 1)) {
          http_proxy_conn_destroy(connection);
        }
      } else {
        connection->state = HTTP_CONN_FORWARDING;
        move_bytes(connection, &connection->pending_request, &upstream_of(connection)->output);
      }
      if (!connection->closed) {
        proxy_buffer_consume(&connection->pending_request, connection->pending_request.length);
        http_proxy_conn_rearm_idle(connection);
      }
    } else if (connection->socks_client) {
      if (upstream_of(connection) != nullptr) proxy_side_close(upstream_of(connection));
      connection->state = HTTP_CONN_CLOSING;
      socks_answer(connection, denied ? kSocksNotAllowed : kSocksGeneralFailure);
    } else {
      http_proxy_send_error(connection, 502, denied ? HTTP_REASON_FORWARDING_DENIED : HTTP_REASON_CONNECTION_FAILED);
    }
    if (!connection->closed) after_event(connection);
  }
}
