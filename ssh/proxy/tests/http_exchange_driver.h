// A socket-less stand-in for the sockets of one proxied connection: request
// and response bytes go into the connection's side buffers and the proxy's
// own event steps and llhttp callbacks run over them; what the proxy would
// send upstream or to the browser is collected. Opening an upstream side
// makes a side without a socket that the forwarder answers at once. Used by
// the message tests and the HTTP head fuzz target.
#pragma once

#include <cstddef>
#include <string>

#include "ssh/proxy/http_message.h"

class HttpExchangeDriver {
 public:
  // basic_credential none: no proxy authentication.
  HttpExchangeDriver(const char* basic_credential, bool rewrite_hosts, bool rewrite_html);
  ~HttpExchangeDriver();
  HttpExchangeDriver(const HttpExchangeDriver&) = delete;
  HttpExchangeDriver& operator=(const HttpExchangeDriver&) = delete;

  // Feeds request bytes, step bytes at a time (0: all at once). Returns the
  // status of the error the proxy answered with (400, 407, 502), -1 when it
  // ended the connection without an answer, or 0.
  int send_request(const std::string& bytes, size_t step = 0);
  // Feeds response bytes from the target the same way.
  int send_response(const std::string& bytes, size_t step = 0);

  HttpProxyConnection* connection() { return connection_; }
  // Bytes the proxy would write to the target (all so far) and to the browser.
  std::string upstream() const;
  std::string client() const;
  // Bytes left unparsed in the client and upstream inputs.
  std::string client_input() const;
  std::string upstream_input() const;
  int status() const { return status_; }

 private:
  static bool open_upstream(HttpProxyConnection* connection, void* data);
  ProxySide* new_side(uint32_t index);
  int feed(uint32_t side, const std::string& bytes, size_t step);
  void collect_upstream();

  HttpProxy proxy_{};
  HttpProxyConnection* connection_ = nullptr;
  ProxySide* answer_for_ = nullptr;  // an upstream side the forwarder has yet to answer
  std::string sent_upstream_;
  int status_ = 0;
};
