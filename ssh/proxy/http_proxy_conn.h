// The life of one proxied browser connection, shared between the event loop
// (http_proxy_conn.cpp) and the message handling's llhttp callbacks
// (http_proxy_exchange.cpp). Everything runs on the proxy queue.
#pragma once

#include <cstddef>

#include "ssh/proxy/http_proxy_types.h"

// A new connection for an accepted socket, or none (the descriptor is the
// connection's either way: closed when no connection can be made).
HttpProxyConnection* http_proxy_conn_new(HttpProxy* proxy, int fd);
// The steps after every event: pump, half-close, end check, flow control.
void http_proxy_conn_after_event(HttpProxyConnection* connection);
// Reads what the browser sent with a new connection at once (a browser
// sends its request right behind the connect), then lets flow control start
// the read source: the source would otherwise fire at once on another thread
// only to queue the read behind the accept.
void http_proxy_conn_read_first(HttpProxyConnection* connection);
void http_proxy_conn_destroy(HttpProxyConnection* connection);
void http_proxy_conn_ref(HttpProxyConnection* connection);
void http_proxy_conn_unref(HttpProxyConnection* connection);

// A socket pair whose first end becomes the upstream side and whose second
// end goes to the forwarder for the connection's target; state 1. False when
// the pair or the side cannot be made. The proxy's open_upstream.
bool http_proxy_conn_open_upstream(HttpProxyConnection* connection, void* unused);
// The forwarder's answer for the upstream side opened for the connection,
// on the proxy queue: the head or tunnel goes ahead, or the proxy answers
// with its error. Nothing happens when that side is no longer the one the
// connection waits for.
void http_proxy_conn_upstream_answered(HttpProxyConnection* connection, ProxySide* upstream, bool handed_off,
                                       bool denied);
void proxy_side_close(ProxySide* side);
// Sends pieces straight from where they lie, when nothing waits in the
// side's output and its write source is idle: the number of bytes the
// socket took (0 otherwise, or when it would block or failed; a failure is
// then met by the next send of the output). The caller queues the rest.
size_t proxy_side_send_now(ProxySide* side, const struct iovec* pieces, size_t count);
void http_proxy_conn_rearm_idle(HttpProxyConnection* connection);

// The message handling: one llhttp run of a context over a side's input, and
// the proxy's own answers (state 5, then the connection ends).
void http_proxy_conn_parse(HttpProxyConnection* connection, HttpParseContext* context, ProxyBuffer* input);
void http_proxy_send_error(HttpProxyConnection* connection, int status, const char* reason);
const llhttp_settings_t* http_proxy_parse_settings();

// The proxy drops one reference (a connection's or a listener's).
void http_proxy_unref(HttpProxy* proxy);
