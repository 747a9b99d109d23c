// The HTTP proxy's llhttp callbacks on a live connection: accepting a request
// head and choosing its upstream, sending heads and bodies on, and the
// proxy's own answers.
#include <string.h>

#include "ssh/dispatch/dispatch.h"
#include "ssh/proxy/http_message.h"
#include "ssh/proxy/http_proxy_conn.h"

namespace {


// Request bytes towards the target; beyond the cap the connection ends.
bool send_upstream(HttpProxyConnection *connection, const char *bytes, size_t length) {
  if (proxy_buffer_append(http_proxy_conn_upstream_buffer(connection), bytes, length)) return true;
  http_proxy_conn_destroy(connection);
  return false;
}

// Keeps the open upstream side when it leads to the request's target, else
// replaces it by a new one.
bool choose_upstream(HttpProxyConnection *connection) {
  ProxySide *upstream = connection->sides[PROXY_SIDE_UPSTREAM];
  if (!connection->connect && upstream != nullptr && connection->upstream_port == connection->target_port &&
      strcmp(connection->upstream_host, connection->target_host) == 0) {
    connection->state = HTTP_CONN_FORWARDING;
    return true;
  }
  if (upstream != nullptr) proxy_side_close(upstream);
  return http_proxy_conn_open_upstream(connection);
}

int on_request_headers_complete(HttpParseContext *request) {
  HttpProxyConnection *connection = request->connection;
  if (http_head_check_common(request) != 0) return -1;
  const char *path = nullptr;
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
  ProxyBuffer head{};
  bool built = http_request_head_build(connection, request, path, path_len, &head);
  if (built) send_upstream(connection, head.data, head.length);
  proxy_buffer_free(&head);
  if (!built || connection->closed) return -1;
  return 0;
}

int on_response_headers_complete(HttpParseContext *response) {
  HttpProxyConnection *connection = response->connection;
  if (http_head_check_common(response) != 0) return -1;
  ProxyBuffer head{};
  int result = http_response_head_accept(connection, response, &head);
  ProxySide *client = connection->sides[PROXY_SIDE_CLIENT];
  if (result >= 0 && (client == nullptr || !proxy_buffer_append(&client->output, head.data, head.length))) {
    http_proxy_conn_destroy(connection);
    result = -1;
  }
  proxy_buffer_free(&head);
  if (result == 2) {
    connection->state = HTTP_CONN_TUNNEL;
    http_proxy_conn_rearm_idle(connection);
  }
  return connection->closed ? -1 : result;
}

void emit_body(void *context, const char *bytes, size_t length) {
  HttpProxyConnection *connection = static_cast<HttpProxyConnection *>(context);
  if (connection->closed) return;
  if (!http_response_body_append(connection, bytes, length)) http_proxy_conn_destroy(connection);
}

int on_headers_complete(llhttp_t *parser) {
  HttpParseContext *context = http_parse_context_of(parser);
  return context->is_response ? on_response_headers_complete(context) : on_request_headers_complete(context);
}

int on_body(llhttp_t *parser, const char *at, size_t length) {
  HttpParseContext *context = http_parse_context_of(parser);
  HttpProxyConnection *connection = context->connection;
  if (connection->closed) return -1;
  if (!context->is_response) {
    if (!http_request_body_append(connection, context, at, length)) http_proxy_conn_destroy(connection);
  } else if (connection->rewrite != nullptr) {
    http_rewrite_body_chunk(connection->rewrite, at, length, emit_body, connection);
  } else {
    emit_body(connection, at, length);
  }
  return connection->closed ? -1 : 0;
}

int on_message_complete(llhttp_t *parser) {
  HttpParseContext *context = http_parse_context_of(parser);
  HttpProxyConnection *connection = context->connection;
  if (!context->is_response) {
    context->message_complete = 1;
    if (context->chunked && !connection->closed &&
        !proxy_buffer_append_last_chunk(http_proxy_conn_upstream_buffer(connection)))
      http_proxy_conn_destroy(connection);
    return HPE_PAUSED;
  }
  unsigned status = parser->status_code;
  if (status == 101) {
    context->message_complete = 1;
    return 0;
  }
  if (status < 200) {
    http_parse_context_next_head(context);
    return 0;
  }
  context->message_complete = 1;
  if (connection->rewrite != nullptr) http_rewrite_body_end(connection->rewrite, emit_body, connection);
  ProxySide *client = connection->sides[PROXY_SIDE_CLIENT];
  if (connection->chunked_output && !connection->closed &&
      (client == nullptr || !proxy_buffer_append_last_chunk(&client->output)))
    http_proxy_conn_destroy(connection);
  connection->response_complete = 1;
  return HPE_PAUSED;
}

}  // namespace

const llhttp_settings_t *http_proxy_parse_settings() {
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

void http_proxy_conn_parse(HttpProxyConnection *connection, HttpParseContext *context, ProxyBuffer *input) {
  if (connection->closed) return;
  if (http_parse_execute(context, input) == HTTP_PARSE_ERROR)
    http_proxy_send_error(connection, context->is_response ? 502 : 400, HTTP_REASON_INVALID_MESSAGE);
}

void http_proxy_send_error(HttpProxyConnection *connection, int status, const char *reason) {
  if (connection->closed || connection->state == HTTP_CONN_CLOSING) return;
  if (connection->response_started) {
    http_proxy_conn_destroy(connection);
    return;
  }
  if (connection->sides[PROXY_SIDE_UPSTREAM] != nullptr) proxy_side_close(connection->sides[PROXY_SIDE_UPSTREAM]);
  connection->state = HTTP_CONN_CLOSING;
  ProxySide *client = connection->sides[PROXY_SIDE_CLIENT];
  const HttpProxy *proxy = connection->proxy;
  bool denied = strcmp(reason, HTTP_REASON_FORWARDING_DENIED) == 0;
  if (client == nullptr || !http_error_answer_append(&client->output, status, reason, proxy->realm, proxy->realm_len,
                                                      denied, connection->target_port, connection->head))
    http_proxy_conn_destroy(connection);
}
