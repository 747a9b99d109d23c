// Translation between the browser's view of a target (pseudo hosts) and the
// application's own view (127.0.0.1:<port> or "localhost"): request headers
// and the request path go to the server's view, Access-Control-Allow-Origin
// comes back to the browser's, and uncompressed HTML pages have their
// loopback URLs turned into the loopback pseudo host. One record per request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/proxy/forward_target.h"
#include "ssh/proxy/http_text.h"

constexpr size_t HTTP_REWRITE_BODY_MAX = 2097152;    // buffered HTML body
constexpr size_t HTTP_REWRITE_OUTPUT_MAX = 8388608;  // rewritten HTML body
constexpr size_t HTTP_REWRITE_FORM_MAX = 265;

struct HttpRewrite {
  // Requested forms: 1 "host:port", 2 the bare host (ports 80 and 443 only).
  char* forms[2];
  size_t form_lens[2];
  uint64_t form_count;
  // What replaces a requested form; empty when the target needs no rewriting.
  char* upstream_form;
  // The request's Origin as the browser sent it and as it was rewritten.
  char* origin_sent;
  size_t origin_sent_len;
  char* origin_rewritten;
  size_t origin_rewritten_len;
  uint64_t upstream_form_len;  // 0 switches host and URL rewriting off
  uint8_t rewrite_hosts;
  uint8_t html;  // body rewriting allowed for this target
  // Buffered response body.
  char* body;
  uint64_t body_len;
  uint64_t body_cap;
  uint8_t rewrite_body;  // decided by the response head
  uint8_t finished;
};

// Appends body bytes towards the browser; connection is the caller's.
typedef void (*HttpBodyEmit)(void* connection, const char* bytes, size_t length);

// None for a refused target, a host with control bytes, or no memory.
HttpRewrite* http_rewrite_create(const ForwardTarget* target, bool rewrite_hosts, bool rewrite_html);
void http_rewrite_free(HttpRewrite* rewrite);

// URLs of the requested host (http, https, ws, wss) turned to the upstream
// form. A new NUL-terminated text and its length, or none without memory.
char* http_rewrite_url_hosts(const HttpRewrite* rewrite, const char* text, size_t length, size_t* out_length);

bool http_rewrite_request_headers(HttpRewrite* rewrite, const HttpHeaderPair* headers, size_t count,
                                  HttpLineWriter writer, ProxyBuffer* out);
bool http_rewrite_response_headers(HttpRewrite* rewrite, const HttpHeaderPair* headers, size_t count,
                                   bool chunked_output, HttpLineWriter writer, ProxyBuffer* out);

// True when http_rewrite_body_chunk would hand the bytes on unchanged, at
// once and whole (none for no rewrite at all).
bool http_rewrite_passes_body(const HttpRewrite* rewrite);
void http_rewrite_body_chunk(HttpRewrite* rewrite, const char* bytes, size_t length, HttpBodyEmit emit,
                             void* connection);
void http_rewrite_body_end(HttpRewrite* rewrite, HttpBodyEmit emit, void* connection);
