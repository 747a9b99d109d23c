#include "ssh/proxy/tests/http_exchange_driver.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "ssh/proxy/http_proxy_conn.h"

namespace {

std::string text(const ProxySide* side, bool output) {
  if (side == nullptr) return "";
  const ProxyBuffer& buffer = output ? side->output : side->input;
  return std::string(buffer.data ? buffer.data : "", buffer.length);
}

}  // namespace

HttpExchangeDriver::HttpExchangeDriver(const char* basic_credential, bool rewrite_hosts, bool rewrite_html) {
  proxy_.basic_credential = basic_credential != nullptr ? strdup(basic_credential) : nullptr;
  proxy_.realm = strdup("Ivrel Vesk");
  proxy_.realm_len = strlen(proxy_.realm);
  proxy_.rewrite_hosts = rewrite_hosts;
  proxy_.rewrite_html = rewrite_html;
  proxy_.reference_count = 2;  // the driver's own holds it past the connection
  proxy_.open_upstream = open_upstream;
  proxy_.open_upstream_data = this;
  connection_ = static_cast<HttpProxyConnection*>(calloc(1, sizeof *connection_));
  connection_->proxy = &proxy_;
  connection_->reference_count = 2;  // the connection's own and the driver's
  proxy_.connections = connection_;
  proxy_.connection_count = 1;
  http_parse_context_reset(&connection_->request, connection_, false, http_proxy_parse_settings());
  http_parse_context_reset(&connection_->response, connection_, true, http_proxy_parse_settings());
  new_side(PROXY_SIDE_CLIENT);
}

HttpExchangeDriver::~HttpExchangeDriver() {
  http_proxy_conn_destroy(connection_);
  http_proxy_conn_unref(connection_);
  free(proxy_.basic_credential);
  free(proxy_.realm);
}

// A side as the proxy makes one, without a socket or sources: marked as
// writing already, so the proxy leaves its output to be collected here.
ProxySide* HttpExchangeDriver::new_side(uint32_t index) {
  ProxySide* side = static_cast<ProxySide*>(calloc(1, sizeof(ProxySide)));
  side->connection = connection_;
  side->fd = -1;
  side->index = index;
  side->read_active = side->write_active = 1;
  http_proxy_conn_ref(connection_);
  connection_->sides[index] = side;
  return side;
}

bool HttpExchangeDriver::open_upstream(HttpProxyConnection* connection, void* data) {
  auto* driver = static_cast<HttpExchangeDriver*>(data);
  driver->answer_for_ = driver->new_side(PROXY_SIDE_UPSTREAM);
  memcpy(connection->upstream_host, connection->target_host, sizeof connection->upstream_host);
  connection->upstream_port = connection->target_port;
  connection->state = HTTP_CONN_CONNECTING;
  return true;
}

// The target reads what was sent at once.
void HttpExchangeDriver::collect_upstream() {
  ProxySide* upstream = connection_->sides[PROXY_SIDE_UPSTREAM];
  if (upstream == nullptr) return;
  sent_upstream_ += text(upstream, true);
  proxy_buffer_consume(&upstream->output, upstream->output.length);
}

int HttpExchangeDriver::feed(uint32_t index, const std::string& bytes, size_t step) {
  if (step == 0) step = bytes.size() > 0 ? bytes.size() : 1;
  for (size_t at = 0; at < bytes.size() && status_ == 0; at += step) {
    ProxySide* side = connection_->sides[index];
    if (connection_->closed || side == nullptr) {
      status_ = -1;
      break;
    }
    size_t answered_from = connection_->sides[PROXY_SIDE_CLIENT]->output.length;
    proxy_buffer_append(&side->input, bytes.data() + at, std::min(step, bytes.size() - at));
    http_proxy_conn_after_event(connection_);
    // The forwarder's answer arrives as a later event on the proxy queue.
    while (answer_for_ != nullptr && !connection_->closed) {
      ProxySide* answered = answer_for_;
      answer_for_ = nullptr;
      http_proxy_conn_upstream_answered(connection_, answered, true, false);
    }
    collect_upstream();
    if (connection_->closed) {
      status_ = -1;
    } else if (connection_->state == HTTP_CONN_CLOSING && !connection_->response_started) {
      // The proxy's own answer: "HTTP/1.1 <status> ...".
      std::string answer = text(connection_->sides[PROXY_SIDE_CLIENT], true).substr(answered_from);
      status_ = answer.size() > 12 ? atoi(answer.c_str() + 9) : -1;
    }
  }
  return status_;
}

int HttpExchangeDriver::send_request(const std::string& bytes, size_t step) {
  return feed(PROXY_SIDE_CLIENT, bytes, step);
}

int HttpExchangeDriver::send_response(const std::string& bytes, size_t step) {
  return feed(PROXY_SIDE_UPSTREAM, bytes, step);
}

std::string HttpExchangeDriver::upstream() const {
  return sent_upstream_ + text(connection_->sides[PROXY_SIDE_UPSTREAM], true);
}
std::string HttpExchangeDriver::client() const { return text(connection_->sides[PROXY_SIDE_CLIENT], true); }
std::string HttpExchangeDriver::client_input() const { return text(connection_->sides[PROXY_SIDE_CLIENT], false); }
std::string HttpExchangeDriver::upstream_input() const { return text(connection_->sides[PROXY_SIDE_UPSTREAM], false); }
