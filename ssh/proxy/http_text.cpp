/*
 * Builds header lines and host:port texts and compares ASCII text; the case-ignoring helpers all
 * rest on http_ascii_equal_ci_n, which folds both sides through lower.
 */
#include "ssh/proxy/http_text.h"

#include <stdio.h>
#include <string.h>

namespace {

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? (char)(c + 32) : c; }

}  // namespace

bool http_header_line_append(ProxyBuffer* out, const HttpHeaderPair* pair) {
  size_t before = out->length;
  if (proxy_buffer_append(out, pair->name, pair->name_len) && proxy_buffer_append(out, ": ", 2) &&
      proxy_buffer_append(out, pair->value, pair->value_len) && proxy_buffer_append(out, "\r\n", 2))
    return true;
  // Earlier appends may have succeeded, so length and terminator go back to where they stood on
  // entry and no partial header stays in out.
  if (out->data != nullptr) {  // drop the part of the line that fitted
    out->length = before;
    out->data[before] = '\0';
  }
  return false;
}

int http_format_host_port(const char* host, size_t host_len, unsigned port, bool with_port, char* out, size_t size) {
  // %.*s stops at a NUL, so such a host would be silently cut short.
  if (host_len > 0 && memchr(host, '\0', host_len) != nullptr) return -1;
  bool bracket = memchr(host, ':', host_len) != nullptr && !(host_len > 0 && host[0] == '[');
  // The precision is passed as int; a negative one would count as no limit.
  if (host_len > 0x7fffffff) return -1;
  int n;
  if (with_port)
    n = snprintf(out, size, bracket ? "[%.*s]:%u" : "%.*s:%u", (int)host_len, host, port);
  else
    n = snprintf(out, size, bracket ? "[%.*s]" : "%.*s", (int)host_len, host);
  // snprintf returns the length needed: "[::1]:80" takes 8 characters plus the NUL, so size 8
  // fails and size 9 returns 8.
  if (n < 0 || (size_t)n >= size) return -1;
  return n;
}

bool http_ascii_equal_ci_n(const char* a, size_t a_len, const char* b, size_t b_len) {
  if (a_len != b_len) return false;
  for (size_t i = 0; i < a_len; i++)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool http_ascii_equal_ci(const char* a, size_t a_len, const char* b) {
  return http_ascii_equal_ci_n(a, a_len, b, strlen(b));
}

bool http_ascii_prefix_ci(const char* s, size_t len, const char* prefix) {
  size_t n = strlen(prefix);
  return len >= n && http_ascii_equal_ci(s, n, prefix);
}

long http_ascii_find_ci(const char* s, size_t len, const char* needle) {
  size_t n = strlen(needle);
  if (n > len) return -1;
  // An empty needle matches at 0, even in empty text.
  for (size_t i = 0; i + n <= len; i++)
    if (http_ascii_equal_ci(s + i, n, needle)) return (long)i;
  return -1;
}
