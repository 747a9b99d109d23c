// The HTTP proxy's llhttp callbacks on a live connection: accepting a request
// head and choosing its upstream, sending heads and bodies on, and the
// proxy's own answers.
#include <string.h>
#include <sys/uio.h>

#include "ssh/dispatch/dispatch.h"
#include "ssh/proxy/http_message.h"
#include "ssh/proxy/http_proxy_conn.h"
#include "ssh/proxy/http_rewrite.h"
#include "ssh/proxy/proxy_buffer.h"

namespace {

// Keeps the open upstream side when it leads to the request's target, else
// replaces it by a new one.
bool choose_upstream(HttpProxyConnection* connection) {
  ProxySide* upstream = connection->sides[PROXY_SIDE_UPSTREAM];
  if (!connection->connect && upstream != nullptr && connection->upstream_port == connection->target_port &&
      strcmp(connection->upstream_host, connection->target_host) == 0) {
    connection->state = HTTP_CONN_FORWARDING;
    return true;
  }
  if (upstream != nullptr) proxy_side_close(upstream);
  HttpProxy* proxy = connection->proxy;
  return proxy->open_upstream(connection, proxy->open_upstream_data);
}

int on_request_headers_complete(HttpParseContext* request) {
  HttpProxyConnection* connection = request->connection;
  if (http_head_check_common(request) != 0) return -1;
  const char* path = nullptr;
  size_t path_len = 0;
  switch (http_request_head_accept(connection, request, &path, &path_len)) {
    case HTTP_REQUEST_REFUSED:
      return -1;
    case HTTP_REQUEST_AUTH_REQUIRED:
      http_proxy_send_error(connection, 407, HTTP_REASON_AUTH_REQUIRED);
      return HPE_PAUSED;
    case HTTP_REQUEST_ACCEPTED:
      break;
  }
  if (connection->connect) {
    if (!choose_upstream(connection)) return -1;
    http_proxy_conn_rearm_idle(connection);
    return 2;
  }
  // A target that gets no rewrite context is refused before anything is
  // opened for it.
  if (!http_proxy_conn_make_rewrite(connection)) return -1;
  if (!choose_upstream(connection)) return -1;
  http_proxy_conn_rearm_idle(connection);
  return http_request_head_send(connection, request, path, path_len) ? 0 : -1;
}

int on_response_headers_complete(HttpParseContext* response) {
  HttpProxyConnection* connection = response->connection;
  int result = http_response_head_forward(connection, response);
  if (result == 2) http_proxy_conn_rearm_idle(connection);
  return result;
}

int on_headers_complete(llhttp_t* parser) {
  HttpParseContext* context = http_parse_context_of(parser);
  return context->is_response ? on_response_headers_complete(context) : on_request_headers_complete(context);
}

// The side body bytes go to unchanged, and whether they go as chunks: the
// browser's for a response whose body is not rewritten, the upstream's for a
// request being forwarded; none when they take another way.
ProxySide* plain_body_target(HttpProxyConnection* connection, const HttpParseContext* context, bool* chunked) {
  if (context->is_response) {
    *chunked = true;
    bool plain = http_rewrite_passes_body(connection->rewrite) && connection->chunked_output;
    return plain ? connection->sides[PROXY_SIDE_CLIENT] : nullptr;
  }
  *chunked = context->chunked;
  return connection->state == HTTP_CONN_FORWARDING ? connection->sides[PROXY_SIDE_UPSTREAM] : nullptr;
}

// The way every body takes when it cannot leave at once: copied into the
// output (or the pending request), through the rewriter for a response.
bool queue_body(HttpProxyConnection* connection, const HttpParseContext* context, const char* at, size_t length) {
  return context->is_response ? http_response_body_forward(connection, at, length)
                              : http_request_body_append(connection, context, at, length);
}

// Body bytes that go on unchanged are sent from the input they were read
// into when the socket takes them at once; only what it leaves is copied
// into the side's output. The bytes on the wire are the same either way.
bool forward_body(HttpProxyConnection* connection, const HttpParseContext* context, const char* at, size_t length) {
  bool chunked = false;
  ProxySide* to = plain_body_target(connection, context, &chunked);
  // Bytes queued before these go first: then the body is queued behind them.
  if (to == nullptr || length == 0 || to->output.length > 0) return queue_body(connection, context, at, length);
  char head[PROXY_CHUNK_HEAD_MAX];
  iovec pieces[3];
  size_t count = 0;
  if (chunked) pieces[count++] = {head, proxy_chunk_head(length, head)};
  pieces[count++] = {const_cast<char*>(at), length};
  if (chunked) pieces[count++] = {const_cast<char*>("\r\n"), 2};
  size_t sent = proxy_side_send_now(to, pieces, count);
  if (sent == 0) return queue_body(connection, context, at, length);
  for (size_t i = 0; i < count; ++i) {
    size_t piece = pieces[i].iov_len;
    size_t skip = sent < piece ? sent : piece;
    sent -= skip;
    if (skip < piece && !proxy_buffer_append(&to->output, (const char*)pieces[i].iov_base + skip, piece - skip))
      return false;
  }
  return true;
}

int on_body(llhttp_t* parser, const char* at, size_t length) {
  HttpParseContext* context = http_parse_context_of(parser);
  HttpProxyConnection* connection = context->connection;
  if (connection->closed) return -1;
  bool ok = forward_body(connection, context, at, length);
  if (!ok) http_proxy_conn_destroy(connection);
  return connection->closed ? -1 : 0;
}

int on_message_complete(llhttp_t* parser) {
  HttpParseContext* context = http_parse_context_of(parser);
  HttpProxyConnection* connection = context->connection;
  if (!context->is_response) {
    if (!http_request_message_end(connection, context) && !connection->closed) http_proxy_conn_destroy(connection);
    return HPE_PAUSED;
  }
  int result = http_response_message_end(connection, context);
  if (result < 0) {
    http_proxy_conn_destroy(connection);
    return HPE_PAUSED;
  }
  return result;
}

}  // namespace

const llhttp_settings_t* http_proxy_parse_settings() {
  static llhttp_settings_t settings;
  static dispatch_once_t once;
  dispatch_once(&once, [] {
    http_parse_settings_init(&settings);
    settings.on_headers_complete = on_headers_complete;
    settings.on_body = on_body;
    settings.on_message_complete = on_message_complete;
  });
  return &settings;
}

void http_proxy_conn_parse(HttpProxyConnection* connection, HttpParseContext* context, ProxyBuffer* input) {
  if (connection->closed) return;
  if (http_parse_execute(context, input) == HTTP_PARSE_ERROR)
    http_proxy_send_error(connection, context->is_response ? 502 : 400, HTTP_REASON_INVALID_MESSAGE);
}

void http_proxy_send_error(HttpProxyConnection* connection, int status, const char* reason) {
  if (connection->closed || connection->state == HTTP_CONN_CLOSING) return;
  if (connection->response_started) {
    http_proxy_conn_destroy(connection);
    return;
  }
  if (connection->sides[PROXY_SIDE_UPSTREAM] != nullptr) proxy_side_close(connection->sides[PROXY_SIDE_UPSTREAM]);
  connection->state = HTTP_CONN_CLOSING;
  ProxySide* client = connection->sides[PROXY_SIDE_CLIENT];
  const HttpProxy* proxy = connection->proxy;
  bool denied = strcmp(reason, HTTP_REASON_FORWARDING_DENIED) == 0;
  if (client == nullptr || !http_error_answer_append(&client->output, status, reason, proxy->realm, proxy->realm_len,
                                                     denied, connection->target_port, connection->head))
    http_proxy_conn_destroy(connection);
}
