// What the HTTP proxy does with a parsed head or body, without any socket:
// reading the request target, accepting or refusing a request, writing the
// cleaned request and response heads, re-framing bodies and the proxy's own
// answers. The connection's event loop calls these from its llhttp callbacks
// and does the socket work around them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/proxy/http_proxy_types.h"

// Reasons of the proxy's own answers.
#define HTTP_REASON_INVALID_MESSAGE "Invalid HTTP Message"                 // 400 request, 502 response
#define HTTP_REASON_TRUNCATED_REQUEST "Truncated HTTP Request"             // 400
#define HTTP_REASON_AUTH_REQUIRED "Proxy Authentication Required"          // 407
#define HTTP_REASON_TRUNCATED_RESPONSE "Truncated HTTP Response"           // 502
#define HTTP_REASON_FORWARDING_DENIED "SSH Server Denied Port Forwarding"  // 502, with the page
#define HTTP_REASON_CONNECTION_FAILED "SSH Connection Failed"              // 502
#define HTTP_REASON_UPSTREAM_CLOSED "Upstream Connection Closed"           // 502

// A request target split into host (lower case, brackets removed,
// NUL-terminated), port and path (a view into the target).
struct HttpRequestTarget {
  char host[256];
  size_t host_len;
  uint16_t port;
  const char* path;
  size_t path_len;
};

// Reads a CONNECT authority, an absolute http:// (or, for an upgrade, ws://)
// URL, or inside a CONNECT tunnel an origin-form path. False for anything the
// proxy refuses: user information, a "[" without "]", a bad or missing port,
// a fragment, a host with other than visible ASCII.
bool http_request_target_parse(const char* target, size_t target_len, bool connect, bool upgrade, bool inside_tunnel,
                               HttpRequestTarget* out);

enum HttpRequestVerdict {
  HTTP_REQUEST_REFUSED,        // answer 400 "Invalid HTTP Message"
  HTTP_REQUEST_AUTH_REQUIRED,  // answer 407
  HTTP_REQUEST_ACCEPTED,
};

// The checks of a request head after http_head_check_common: credentials
// (outside a tunnel), method, target and, for CONNECT, the absence of a body.
// Records the request's flags and target on the connection; path points into
// the request context's target.
HttpRequestVerdict http_request_head_accept(HttpProxyConnection* connection, HttpParseContext* request,
                                            const char** path, size_t* path_len);

// The rewrite context of the current request when a rewrite option is on:
// false when the target gets none (a refused name, control bytes, no memory).
bool http_proxy_conn_make_rewrite(HttpProxyConnection* connection);

// The head sent upstream: request line with the (rewritten) path, the header
// block, chunked framing and the upgrade lines.
bool http_request_head_build(HttpProxyConnection* connection, const HttpParseContext* request, const char* path,
                             size_t path_len, ProxyBuffer* out);

// The header block of either head: Host first in request mode, then every
// collected header except hop-by-hop ones, those a Connection header names,
// and Content-Length when the body is re-chunked; through the rewrite context
// when there is one.
bool http_proxy_write_headers(const HttpParseContext* context, ProxyBuffer* out, HttpRewrite* rewrite,
                              bool chunked_output);

// A response head after http_head_check_common: checks a 101, records the
// response's flags on the connection and writes the head for the browser
// into out. Returns the llhttp answer of on_headers_complete: -1 refused, 0,
// 1 (no body: an answer to HEAD, an interim answer, 204 or 304), 2 (101: the
// tunnel follows).
int http_response_head_accept(HttpProxyConnection* connection, const HttpParseContext* response, ProxyBuffer* out);

// Where request bytes go: the upstream output while forwarding, else the
// pending request bytes.
ProxyBuffer* http_proxy_conn_upstream_buffer(HttpProxyConnection* connection);

// The steps of the llhttp callbacks that need no socket, shared by the
// connection's event loop and its socket-less test driver:
// The head of an accepted request, written where request bytes go; false,
// with nothing written, when it cannot be built or does not fit.
bool http_request_head_send(HttpProxyConnection* connection, const HttpParseContext* request, const char* path,
                            size_t path_len);
// The end of a request: marks it complete and ends a chunked body; false
// when the last chunk does not fit.
bool http_request_message_end(HttpProxyConnection* connection, HttpParseContext* request);
// A response head after the common checks, written straight into the
// browser's output (nothing written when refused), and the tunnel state
// after a 101. The llhttp answer of on_headers_complete (see
// http_response_head_accept); -1 also when there is no browser side.
int http_response_head_forward(HttpProxyConnection* connection, HttpParseContext* response);
// Response body bytes towards the browser, through the rewrite context when
// there is one; false when the output cannot take them.
bool http_response_body_forward(HttpProxyConnection* connection, const char* bytes, size_t length);
// The end of a response message. After a 101 it counts as complete and 0 is
// returned; after an interim answer the next head follows (0). Otherwise the
// rest of a rewritten body and the last chunk go to the browser, the response
// is complete and the answer is HPE_PAUSED; -1 when they do not fit.
int http_response_message_end(HttpProxyConnection* connection, HttpParseContext* response);

// Request body bytes towards the target: one chunk per call for a chunked
// request, unchanged otherwise; nothing for zero bytes.
bool http_request_body_append(HttpProxyConnection* connection, const HttpParseContext* request, const char* bytes,
                              size_t length);

// Response body bytes towards the browser as one chunk, when the body is
// re-chunked; nothing for zero bytes or without chunked output.
bool http_response_body_append(HttpProxyConnection* connection, const char* bytes, size_t length);

// The proxy's own answer: status line, Proxy-Authenticate with the realm for
// 407, VadurUzor-Proxy-Error for a failed connection, and for a 502 on a
// target the server refused the page saying so (left out for HEAD).
bool http_error_answer_append(ProxyBuffer* out, int status, const char* reason, const char* realm, size_t realm_len,
                              bool denied, unsigned port, bool head_request);
