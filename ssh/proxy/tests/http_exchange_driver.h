// A socket-less stand-in for one proxied connection: request and response
// bytes go through the proxy's llhttp contexts and message handling, and what
// the proxy would send upstream or to the browser is collected in buffers.
// Used by the message tests and the HTTP head fuzz target.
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
  // error status the proxy would answer (400, 407), or 0.
  int send_request(const std::string& bytes, size_t step = 0);
  // Feeds response bytes; 502 when the proxy would refuse the response, or 0.
  int send_response(const std::string& bytes, size_t step = 0);
  // Ends the next exchange as the event loop would after a complete response.
  void finish_exchange();

  HttpProxyConnection* connection() { return connection_; }
  // Bytes the proxy would write to the target and to the browser.
  std::string upstream() const;
  std::string client() const;
  // Bytes left unparsed in the client and upstream inputs.
  std::string client_input() const;
  std::string upstream_input() const;
  int status() const { return status_; }

 private:
  static int on_request_headers_complete(llhttp_t* parser);
  static int on_request_body(llhttp_t* parser, const char* at, size_t length);
  static int on_request_message_complete(llhttp_t* parser);
  static int on_response_headers_complete(llhttp_t* parser);
  static int on_response_body(llhttp_t* parser, const char* at, size_t length);
  static int on_response_message_complete(llhttp_t* parser);
  int feed(HttpParseContext* context, ProxyBuffer* input, const std::string& bytes, size_t step);

  HttpProxy proxy_{};
  HttpProxyConnection* connection_ = nullptr;
  ProxySide client_{};
  ProxySide upstream_{};
  llhttp_settings_t settings_{};
  std::string sent_upstream_;
  int status_ = 0;
};
