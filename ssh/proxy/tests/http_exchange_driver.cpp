#include "ssh/proxy/tests/http_exchange_driver.h"

#include <stdlib.h>
#include <algorithm>
#include <string.h>

namespace {

std::string text(const ProxyBuffer& buffer) { return std::string(buffer.data ? buffer.data : "", buffer.length); }

}  // namespace

HttpExchangeDriver::HttpExchangeDriver(const char* basic_credential, bool rewrite_hosts, bool rewrite_html) {
  proxy_.basic_credential = basic_credential != nullptr ? strdup(basic_credential) : nullptr;
  proxy_.rewrite_hosts = rewrite_hosts;
  proxy_.rewrite_html = rewrite_html;
  connection_ = static_cast<HttpProxyConnection*>(calloc(1, sizeof *connection_));
  connection_->proxy = &proxy_;
  client_.connection = upstream_.connection = connection_;
  client_.fd = upstream_.fd = -1;
  upstream_.index = PROXY_SIDE_UPSTREAM;
  connection_->sides[PROXY_SIDE_CLIENT] = &client_;
  connection_->sides[PROXY_SIDE_UPSTREAM] = &upstream_;
  // One table for both directions: the callbacks look at the context's direction.
  http_parse_settings_init(&settings_);
  settings_.on_headers_complete = [](llhttp_t* p) {
    return http_parse_context_of(p)->is_response ? on_response_headers_complete(p) : on_request_headers_complete(p);
  };
  settings_.on_body = [](llhttp_t* p, const char* at, size_t n) {
    return http_parse_context_of(p)->is_response ? on_response_body(p, at, n) : on_request_body(p, at, n);
  };
  settings_.on_message_complete = [](llhttp_t* p) {
    return http_parse_context_of(p)->is_response ? on_response_message_complete(p) : on_request_message_complete(p);
  };
  http_parse_context_reset(&connection_->request, connection_, false, &settings_);
  http_parse_context_reset(&connection_->response, connection_, true, &settings_);
}

HttpExchangeDriver::~HttpExchangeDriver() {
  http_parse_context_free(&connection_->request);
  http_parse_context_free(&connection_->response);
  http_rewrite_free(connection_->rewrite);
  proxy_buffer_free(&connection_->pending_request);
  for (ProxySide* side : {&client_, &upstream_}) {
    proxy_buffer_free(&side->input);
    proxy_buffer_free(&side->output);
  }
  free(connection_);
  free(proxy_.basic_credential);
}

int HttpExchangeDriver::feed(HttpParseContext* context, ProxyBuffer* input, const std::string& bytes, size_t step) {
  if (step == 0) step = bytes.size() > 0 ? bytes.size() : 1;
  // Empty bytes parse what already waits in the input.
  for (size_t at = 0; (at < bytes.size() || (at == 0 && bytes.empty())) && status_ == 0; at += step) {
    proxy_buffer_append(input, bytes.data() + at, std::min(step, bytes.size() - at));
    if (http_parse_execute(context, input) == HTTP_PARSE_ERROR)
      status_ = context->is_response ? 502 : 400;
    else if (connection_->state == HTTP_CONN_CLOSING)
      status_ = 407;  // the only answer these callbacks start themselves
    // The target reads what was sent at once.
    sent_upstream_.append(upstream_.output.data ? upstream_.output.data : "", upstream_.output.length);
    proxy_buffer_consume(&upstream_.output, upstream_.output.length);
  }
  return status_;
}

int HttpExchangeDriver::send_request(const std::string& bytes, size_t step) {
  return feed(&connection_->request, &client_.input, bytes, step);
}

int HttpExchangeDriver::send_response(const std::string& bytes, size_t step) {
  return feed(&connection_->response, &upstream_.input, bytes, step);
}

void HttpExchangeDriver::finish_exchange() {
  http_rewrite_free(connection_->rewrite);
  connection_->rewrite = nullptr;
  http_parse_context_reset(&connection_->request, connection_, false, &settings_);
  http_parse_context_reset(&connection_->response, connection_, true, &settings_);
  connection_->chunked_output = connection_->response_started = connection_->response_complete = 0;
  connection_->request_in_progress = 0;
  connection_->state = HTTP_CONN_IDLE;
  // Whatever was pipelined behind the first request is parsed now.
  if (client_.input.length > 0 && status_ == 0) feed(&connection_->request, &client_.input, "", 0);
}

std::string HttpExchangeDriver::upstream() const { return sent_upstream_ + text(upstream_.output); }
std::string HttpExchangeDriver::client() const { return text(client_.output); }
std::string HttpExchangeDriver::client_input() const { return text(client_.input); }
std::string HttpExchangeDriver::upstream_input() const { return text(upstream_.input); }

int HttpExchangeDriver::on_request_headers_complete(llhttp_t* parser) {
  HttpParseContext* request = http_parse_context_of(parser);
  HttpProxyConnection* connection = request->connection;
  if (http_head_check_common(request) != 0) return -1;
  const char* path = nullptr;
  size_t path_len = 0;
  switch (http_request_head_accept(connection, request, &path, &path_len)) {
    case HTTP_REQUEST_REFUSED:
      return -1;
    case HTTP_REQUEST_AUTH_REQUIRED:
      connection->state = HTTP_CONN_CLOSING;  // the 407 answer is flushed, then the connection ends
      return HPE_PAUSED;
    case HTTP_REQUEST_ACCEPTED:
      break;
  }
  if (connection->connect) {
    connection->state = HTTP_CONN_CONNECTING;
    return 2;
  }
  // The upstream is taken as connected at once.
  connection->state = HTTP_CONN_FORWARDING;
  if (!http_proxy_conn_make_rewrite(connection)) return -1;
  return http_request_head_send(connection, request, path, path_len) ? 0 : -1;
}

int HttpExchangeDriver::on_request_body(llhttp_t* parser, const char* at, size_t length) {
  HttpParseContext* request = http_parse_context_of(parser);
  return http_request_body_append(request->connection, request, at, length) ? 0 : -1;
}

int HttpExchangeDriver::on_request_message_complete(llhttp_t* parser) {
  HttpParseContext* request = http_parse_context_of(parser);
  return http_request_message_end(request->connection, request) ? HPE_PAUSED : -1;
}

int HttpExchangeDriver::on_response_headers_complete(llhttp_t* parser) {
  HttpParseContext* response = http_parse_context_of(parser);
  return http_response_head_forward(response->connection, response);
}

int HttpExchangeDriver::on_response_body(llhttp_t* parser, const char* at, size_t length) {
  return http_response_body_forward(http_parse_context_of(parser)->connection, at, length) ? 0 : -1;
}

int HttpExchangeDriver::on_response_message_complete(llhttp_t* parser) {
  HttpParseContext* response = http_parse_context_of(parser);
  return http_response_message_end(response->connection, response);
}
