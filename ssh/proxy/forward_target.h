// Classification of the host and port that a proxy client asks for: a TCP
// destination as the server sees it, a Unix socket path or Windows pipe name
// named by a socket pseudo host, or a refusal. Pure functions of the host
// text and the port; no shared state.
#pragma once

#include <cstddef>
#include <cstdint>

// The host text as received (not NUL-terminated by contract) and the port.
struct ForwardRequest {
  char host[256];
  uint64_t host_len;  // at most 255 for a usable request
  uint16_t port;
};

enum : int32_t {
  FORWARD_TARGET_TCP = 0,
  FORWARD_TARGET_SOCKET = 1,
  FORWARD_TARGET_REFUSED = 2,
};

// Fields a kind does not use are zero.
struct ForwardTarget {
  int32_t kind;
  ForwardRequest requested;  // every kind
  char upstream_host[256];   // TCP: host for the direct-tcpip channel, NUL-terminated
  uint64_t upstream_host_len;
  uint16_t upstream_port;
  char socket_path[4097];  // socket: path or pipe name, NUL-terminated
  uint64_t socket_path_len;
};

// Fills a request from a host text; false when it is longer than 255 bytes.
bool forward_request_make(const char* host, size_t host_len, uint16_t port, ForwardRequest* out);

// Brackets, surrounding white space and dots and an IPv6 zone removed, lower
// case. out holds at least 256 bytes and is NUL-terminated. False for a null
// host or buffer, a host over 255 bytes or one holding a NUL byte; an empty
// result is a success with length 0.
bool forward_target_normalize_host(const char* host, size_t host_len, char* out, size_t* out_len);

ForwardTarget forward_target_classify(ForwardRequest request);
