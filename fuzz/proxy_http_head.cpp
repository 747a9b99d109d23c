// Browser requests and target responses through the HTTP proxy's llhttp
// contexts and message handling, with and without rewriting.
// Input: one byte of options, then the request bytes, "\0\0", the response.
#include <stddef.h>
#include <sys/socket.h>
#include <stdint.h>

#include <string>

#include "ssh/core/relay_inbox.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/http_auth.h"
#include "ssh/proxy/http_proxy_conn.h"
#include "ssh/proxy/tests/http_exchange_driver.h"

// This build links the connection's event steps without the forwarder or
// the proxy's listener: the driver opens its own socket-less upstream sides
// and owns the proxy record, so neither is reached with an effect.
void forwarder_connect_upstream(Forwarder*, int, const char*, uint16_t, ForwarderConnectCompletion, void*,
                                RelayInbox*) {
  __builtin_trap();
}
// Nor the carriers' inbox and outbox: the driver's upstream sides have none.
RelayInbox* relay_inbox_new(dispatch_queue_t, dispatch_function_t, size_t) { __builtin_trap(); }
void relay_inbox_retain(RelayInbox*) { __builtin_trap(); }
void relay_inbox_release(RelayInbox* inbox) {
  if (inbox) __builtin_trap();
}
void relay_inbox_set_consumer(RelayInbox*, void*) { __builtin_trap(); }
void* relay_inbox_consumer(RelayInbox*) { __builtin_trap(); }
void relay_inbox_set_producer(RelayInbox*, void*) { __builtin_trap(); }
void* relay_inbox_producer(const RelayInbox*) { __builtin_trap(); }
void relay_inbox_set_outbox(RelayInbox*, RelayInbox*) { __builtin_trap(); }
bool relay_inbox_claimed(const RelayInbox* inbox) {
  if (inbox) __builtin_trap();
  return false;
}
RelayInboxPut relay_inbox_put_pieces(RelayInbox*, const iovec*, size_t, size_t*, dispatch_queue_t, dispatch_function_t,
                                     void*, bool) {
  __builtin_trap();
}
void* relay_inbox_cancel_waiter(RelayInbox*) { __builtin_trap(); }
ssize_t relay_inbox_recv(RelayInbox* inbox, int fd, void* into, size_t want, bool) {
  if (inbox) __builtin_trap();
  return recv(fd, into, want, 0);
}
bool relay_inbox_tell_held(RelayInbox*) { __builtin_trap(); }
void relay_inbox_close(RelayInbox*) { __builtin_trap(); }
void relay_inbox_end(RelayInbox*) { __builtin_trap(); }
void relay_inbox_end_and_shut(RelayInbox* inbox, int fd) {
  if (inbox) __builtin_trap();
  shutdown(fd, SHUT_WR);
}
void http_proxy_unref(HttpProxy* proxy) { --proxy->reference_count; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t options = data[0];
  std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = input.find(std::string("\0\0", 2));
  std::string request = input.substr(0, split);
  std::string response = split == std::string::npos ? "" : input.substr(split + 2);

  static char credential[HTTP_PROXY_BASIC_CREDENTIAL_SIZE];
  if (credential[0] == '\0') http_proxy_basic_credential("user", 4, "secret", 6, credential);
  HttpExchangeDriver driver(options & 1 ? credential : nullptr, options & 2, options & 4);
  size_t step = (options >> 3) & 7;  // 0: whole, else small pieces
  // A second exchange on the same connection follows a complete first one.
  for (int exchange = 0; exchange < 2 && driver.send_request(request, step) == 0; exchange++)
    if (driver.send_response(response, step) != 0) break;
  // Whatever got through, the head sent upstream never carries the proxy's
  // own headers nor framing the proxy did not choose itself. A CONNECT
  // tunnel carries the client's own bytes unchanged instead.
  if (driver.connection()->connect) return 0;
  std::string upstream = driver.upstream();
  size_t head_end = upstream.find("\r\n\r\n");
  std::string head = upstream.substr(0, head_end);
  for (const char* banned : {"\nProxy-Authorization:", "\nProxy-Connection:", "\nContent-Length :", "\r\n\t", "\r\n "})
    if (head.find(banned) != std::string::npos) __builtin_trap();
  return 0;
}
