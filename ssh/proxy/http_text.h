// Small text pieces shared by the proxy's message handling and its rewriting:
// header pairs and the line writer, host:port formatting and ASCII
// comparisons that ignore letter case.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/proxy/proxy_buffer.h"

// One header as it is to be written; the texts are not NUL-terminated by contract.
struct HttpHeaderPair {
  const char* name;
  size_t name_len;
  const char* value;
  size_t value_len;
};

// Writes one header line; false when the output cannot take it.
typedef bool (*HttpLineWriter)(ProxyBuffer* out, const HttpHeaderPair* pair);

// name ": " value CR LF.
bool http_header_line_append(ProxyBuffer* out, const HttpHeaderPair* pair);

// "host:port", or "[host]:port" for a host holding ":" that is not already in
// brackets; with_port false leaves the ":port" out. Writes a NUL-terminated
// text into out and returns its length, or -1 when it does not fit in size
// bytes (NUL included) or the host holds a NUL.
int http_format_host_port(const char* host, size_t host_len, unsigned port, bool with_port, char* out, size_t size);

bool http_ascii_equal_ci_n(const char* a, size_t a_len, const char* b, size_t b_len);
bool http_ascii_equal_ci(const char* a, size_t a_len, const char* b);
bool http_ascii_prefix_ci(const char* s, size_t len, const char* prefix);
// Position of needle in s ignoring case, or -1.
long http_ascii_find_ci(const char* s, size_t len, const char* needle);
