/*
 * Turns parsed HTTP heads and bodies into the bytes the proxy passes on, and keeps the
 * per-exchange flags on the connection. A request goes through http_request_head_accept, which
 * records target and flags, then http_request_head_send, the body appends and
 * http_request_message_end; http_proxy_conn_make_rewrite needs the recorded target. A response
 * goes through http_response_head_forward, http_response_body_forward and
 * http_response_message_end, and its framing depends on what the request recorded. Heads are
 * written piece by piece, and the two outer head functions cut the output back when a piece fails.
 */
#include "ssh/proxy/http_message.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ssh/proxy/forward_target.h"
#include "ssh/proxy/http_auth.h"
#include "ssh/proxy/http_text.h"

namespace {

// A 255-byte host with brackets, a colon, five port digits and the NUL takes 264 bytes, which
// fits.
constexpr size_t kHostLineMax = 280;
constexpr size_t kUpgradeLineMax = 1023;
constexpr size_t kDeniedPageMax = 1023;

// These headers concern a single connection, so they are dropped in both directions. That also
// keeps the proxy's own credentials from reaching the target. Chunked framing and upgrade lines
// are written anew where the forwarded message needs them.
bool is_hop_by_hop(const char* name, size_t len) {
  static const char* const names[] = {"connection",
                                      "proxy-connection",
                                      "proxy-authorization",
                                      "proxy-authenticate",
                                      "keep-alive",
                                      "te",
                                      "trailer",
                                      "transfer-encoding",
                                      "upgrade"};
  for (const char* n : names)
    if (http_ascii_equal_ci(name, len, n)) return true;
  return false;
}

// Host and port of an authority (after the scheme, before the path).
bool parse_authority(const char* a, size_t len, bool connect, HttpRequestTarget* out) {
  const char* host = a;
  size_t host_len;
  const char* rest;  // ":port" or the end
  const char* end = a + len;
  // Brackets let an IPv6 address contain colons: "[::1]:8080" gives host "::1" and rest ":8080".
  // Only a port or the end may follow the bracket.
  if (len > 0 && a[0] == '[') {
    const char* close = (const char*)memchr(a, ']', len);
    if (close == nullptr) return false;
    host = a + 1;
    host_len = (size_t)(close - host);
    rest = close + 1;
    if (rest != end && *rest != ':') return false;
  } else {
    // The first colon ends the host, so an unbracketed "::1" has an empty host and is refused
    // below.
    const char* colon = (const char*)memchr(a, ':', len);
    host_len = colon != nullptr ? (size_t)(colon - a) : len;
    rest = a + host_len;
  }
  // The upper limit leaves the last of the 256 bytes in out->host for the NUL.
  if (host_len < 1 || host_len > 255) return false;
  for (size_t i = 0; i < host_len; i++) {
    unsigned char c = (unsigned char)host[i];
    // Refusing "@" stops "joe@h"; "joe:pw@h" passes as host "joe" but then fails the digit check
    // on its port. The range test comes first, so strchr never sees a zero byte, which it would
    // match.
    if (c < 0x21 || c > 0x7e || strchr("%@[]\\", c) != nullptr) return false;
    out->host[i] = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  out->host[host_len] = '\0';
  out->host_len = host_len;
  if (rest == end) {
    // CONNECT has no scheme to imply a port, so it must name one; the URL forms fall back to 80.
    if (connect) return false;
    out->port = 80;
    return true;
  }
  const char* digits = rest + 1;
  size_t n = (size_t)(end - digits);
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check.
  // Leading zeros pass: "00080" is port 80.
  if (n == 0 || n > 5) return false;
  unsigned port = 0;
  for (size_t i = 0; i < n; i++) {
    if (digits[i] < '0' || digits[i] > '9') return false;
    port = port * 10 + (unsigned)(digits[i] - '0');
  }
  if (port < 1 || port > 65535) return false;
  out->port = (uint16_t)port;
  return true;
}

// Collected headers of a head, filtered for forwarding.
size_t forwarded_headers(const HttpParseContext* context, bool chunked_output, HttpHeaderPair* pairs) {
  // The pairs are views into the parse context and stay valid only as long as its data does. At
  // most HTTP_MAX_HEADERS are written, so the caller's array must hold that many.
  size_t n = 0;
  for (uint64_t i = 0; i < context->header_count && i < HTTP_MAX_HEADERS; i++) {
    const HeaderSlot* slot = &context->headers[i];
    HttpText name = http_header_name(context, slot);
    // A header named by Connection goes too: "Connection: close, X-Trace" also removes X-Trace.
    if (is_hop_by_hop(name.data, name.length) || http_connection_lists(context, name.data, name.length)) continue;
    // The caller has already put its own Host first, built from the request target, so the
    // client's would be a second one.
    if (!context->is_response && http_ascii_equal_ci(name.data, name.length, "host")) continue;
    // A length beside chunked framing would contradict it. Answers without chunked output, such as
    // those to HEAD, keep theirs.
    if (context->is_response && chunked_output && http_ascii_equal_ci(name.data, name.length, "content-length"))
      continue;
    HttpText value = http_header_value(context, slot);
    pairs[n++] = HttpHeaderPair{name.data, name.length, value.data, value.length};
  }
  return n;
}

// Puts back the two lines that the hop-by-hop filter removed. The fixed text takes 32 bytes, so an
// Upgrade value over 991 bytes is refused rather than sent cut short.
bool append_upgrade(ProxyBuffer* out, const HttpParseContext* context, const HeaderSlot* upgrade) {
  if (upgrade == nullptr) return false;
  HttpText value = http_header_value(context, upgrade);
  char line[kUpgradeLineMax + 1];
  int n = snprintf(line, sizeof line, "Connection: Upgrade\r\nUpgrade: %.*s\r\n", (int)value.length, value.data);
  return n > 0 && (size_t)n < sizeof line && proxy_buffer_append(out, line, (size_t)n);
}

// Rewritten body pieces on their way to the browser; ok turns false at the
// first piece the output cannot take.
struct BodyOutput {
  HttpProxyConnection* connection;
  bool ok;
};

void emit_body(void* context, const char* bytes, size_t length) {
  BodyOutput* output = static_cast<BodyOutput*>(context);
  // Once a piece has failed, later ones are dropped, so the output never continues after a gap.
  if (output->ok) output->ok = http_response_body_append(output->connection, bytes, length);
}

// This is a printf format: %u takes the port, and any percent sign added to the page must be
// doubled.
const char kDeniedPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>SSH Server Denied Port Forwarding</title></head>"
    "<body><h1>SSH Server Denied Port Forwarding</h1><p>Your SSH connection succeeded, but the server refused "
    "forwarding to port %u. The server's SSH policy does not allow this connection.</p></body></html>";

}  // namespace

bool http_request_target_parse(const char* target, size_t target_len, bool connect, bool upgrade, bool inside_tunnel,
                               HttpRequestTarget* out) {
  if (target == nullptr || out == nullptr) return false;
  *out = HttpRequestTarget{};
  // Host and port stay empty here, because requests inside a tunnel go to the target that the
  // CONNECT named.
  if (inside_tunnel) {
    if (target_len == 0 || target[0] != '/' || memchr(target, '#', target_len) != nullptr) return false;
    out->path = target;
    out->path_len = target_len;
    return true;
  }
  if (connect) {
    for (size_t i = 0; i < target_len; i++)
      if (target[i] == '/' || target[i] == '?' || target[i] == '#') return false;
    // CONNECT has no path, so this is an empty view at the end of the target.
    out->path = target + target_len;
    return parse_authority(target, target_len, true, out);
  }
  size_t scheme;
  if (http_ascii_prefix_ci(target, target_len, "http://"))
    scheme = 7;
  else if (upgrade && http_ascii_prefix_ci(target, target_len, "ws://"))
    scheme = 5;
  else
    return false;
  size_t authority_end = scheme;
  while (authority_end < target_len && strchr("/?#", target[authority_end]) == nullptr) authority_end++;
  out->path = target + authority_end;
  out->path_len = target_len - authority_end;
  // This also catches a fragment right after the host, since the path then starts at the "#".
  if (memchr(out->path, '#', out->path_len) != nullptr) return false;
  return parse_authority(target + scheme, authority_end - scheme, false, out);
}

HttpRequestVerdict http_request_head_accept(HttpProxyConnection* connection, HttpParseContext* request,
                                            const char** path, size_t* path_len) {
  const llhttp_t* parser = &request->parser;
  // Both flags are set before the first check, so they describe a refused request as well.
  connection->request_in_progress = 1;
  connection->close_after_response = !request->keep_alive;
  const HttpProxy* proxy = connection->proxy;
  // Without a configured credential there is no check. Inside a tunnel the requests are meant for
  // the target, so proxy credentials are not asked for again.
  if (!connection->inside_tunnel && proxy->basic_credential != nullptr &&
      !http_proxy_authorized(proxy->basic_credential, request))
    return HTTP_REQUEST_AUTH_REQUIRED;
  bool connect = parser->method == HTTP_CONNECT;
  if (connection->inside_tunnel && connect) return HTTP_REQUEST_REFUSED;
  connection->connect = connect;
  connection->head = parser->method == HTTP_HEAD;
  connection->upgrade_requested =
      http_connection_lists(request, "upgrade", 7) && http_header_find(request, "upgrade") != nullptr;

  HttpText request_target = http_parse_target(request);
  if (request_target.length == 0) return HTTP_REQUEST_REFUSED;
  HttpRequestTarget target;
  if (!http_request_target_parse(request_target.data, request_target.length, connect, connection->upgrade_requested,
                                 connection->inside_tunnel, &target))
    return HTTP_REQUEST_REFUSED;
  if (!connection->inside_tunnel) {
    // The extra byte copies the NUL, which the later strlen calls on target_host rely on.
    memcpy(connection->target_host, target.host, target.host_len + 1);
    connection->target_port = target.port;
  }
  // Whatever follows a CONNECT head belongs to the tunnel, so a declared body would make that
  // boundary ambiguous.
  if (connect && (request->chunked || parser->content_length != 0)) return HTTP_REQUEST_REFUSED;
  *path = target.path;
  *path_len = target.path_len;
  return HTTP_REQUEST_ACCEPTED;
}

// Call it after http_request_head_accept, as it reads the recorded target. The previous request's
// context is dropped first, so its hosts cannot leak into this one. A null context means
// forwarding unchanged, but it is also what a failure leaves behind, so only the return value
// tells the two apart.
bool http_proxy_conn_make_rewrite(HttpProxyConnection* connection) {
  http_rewrite_free(connection->rewrite);
  connection->rewrite = nullptr;
  const HttpProxy* proxy = connection->proxy;
  if (!proxy->rewrite_hosts && !proxy->rewrite_html) return true;
  ForwardRequest request;
  if (!forward_request_make(connection->target_host, strlen(connection->target_host), connection->target_port,
                            &request))
    return false;
  ForwardTarget target = forward_target_classify(request);
  connection->rewrite = http_rewrite_create(&target, proxy->rewrite_hosts, proxy->rewrite_html);
  return connection->rewrite != nullptr;
}

bool http_request_head_build(HttpProxyConnection* connection, const HttpParseContext* request, const char* path,
                             size_t path_len, ProxyBuffer* out) {
  char* rewritten = nullptr;
  if (connection->rewrite != nullptr) {
    // The call replaces path_len with the rewritten length. The new text is owned here and is
    // freed below whether or not the appends succeed.
    rewritten = http_rewrite_url_hosts(connection->rewrite, path, path_len, &path_len);
    if (rewritten == nullptr) return false;
    path = rewritten;
  }
  const char* method = llhttp_method_name((llhttp_method_t)request->parser.method);
  // The chain stops at the first failed append, possibly with half a head in out, so the caller
  // must truncate. A path that is empty or starts with a query gets a slash: "?x=1" is sent as
  // "/?x=1".
  bool ok = proxy_buffer_append_text(out, method) && proxy_buffer_append(out, " ", 1) &&
            (path_len > 0 && path[0] == '/' ? true : proxy_buffer_append(out, "/", 1)) &&
            proxy_buffer_append(out, path, path_len) && proxy_buffer_append_text(out, " HTTP/1.1\r\n") &&
            http_proxy_write_headers(request, out, connection->rewrite, false) &&
            (!request->chunked || proxy_buffer_append_text(out, "Transfer-Encoding: chunked\r\n")) &&
            (!connection->upgrade_requested || append_upgrade(out, request, http_header_find(request, "upgrade"))) &&
            proxy_buffer_append(out, "\r\n", 2);
  free(rewritten);
  return ok;
}

bool http_proxy_write_headers(const HttpParseContext* context, ProxyBuffer* out, HttpRewrite* rewrite,
                              bool chunked_output) {
  // One slot more than the header limit, for the Host added in request mode.
  HttpHeaderPair pairs[HTTP_MAX_HEADERS + 1];
  size_t n = 0;
  char host[kHostLineMax];
  if (!context->is_response) {
    const HttpProxyConnection* connection = context->connection;
    int len = http_format_host_port(connection->target_host, strlen(connection->target_host), connection->target_port,
                                    true, host, sizeof host);
    if (len < 0) return false;
    // The pair points at the local buffer, so all lines must be appended before this function
    // returns.
    pairs[n++] = HttpHeaderPair{"Host", 4, host, (size_t)len};
  }
  n += forwarded_headers(context, chunked_output, pairs + n);
  bool ok = true;
  if (rewrite == nullptr) {
    for (size_t i = 0; i < n && ok; i++) ok = http_header_line_append(out, &pairs[i]);
  } else if (context->is_response) {
    ok = http_rewrite_response_headers(rewrite, pairs, n, chunked_output, http_header_line_append, out);
  } else {
    ok = http_rewrite_request_headers(rewrite, pairs, n, http_header_line_append, out);
  }
  return ok;
}

int http_response_head_accept(HttpProxyConnection* connection, const HttpParseContext* response, ProxyBuffer* out) {
  unsigned status = response->parser.status_code;
  const HeaderSlot* upgrade = http_header_find(response, "upgrade");
  // A 101 is passed on only if the browser asked for an upgrade and the answer names one;
  // otherwise the connection would become a tunnel nobody requested.
  if (status == 101 &&
      (!connection->upgrade_requested || !http_connection_lists(response, "upgrade", 7) || upgrade == nullptr))
    return -1;
  // Interim answers, 101 included, leave the flags alone, and the final head sets them. They are
  // also written without rewriting, chunked framing or a close line.
  bool final_response = status >= 200;
  if (final_response) {
    connection->response_started = 1;
    // Every final answer that can have a body is re-chunked, whatever framing the target used, so
    // a rewrite may change its length without the head having to know.
    connection->chunked_output = status != 204 && status != 304 && !connection->head;
    connection->response_keep_alive = response->keep_alive;
    const ProxySide* upstream = connection->sides[PROXY_SIDE_UPSTREAM];
    // An answer can come before the request is fully sent, such as a 413 in the middle of an
    // upload. The rest of that request is still under way, so the connection is marked to close
    // and the head says so.
    if (!connection->request.message_complete || (upstream != nullptr && upstream->output.length > 0))
      connection->close_after_response = 1;
  }
  // For a response, this same text holds the reason phrase.
  HttpText reason = http_parse_target(response);
  bool ok = proxy_buffer_appendf(out, "HTTP/1.1 %u ", status) && proxy_buffer_append(out, reason.data, reason.length) &&
            proxy_buffer_append(out, "\r\n", 2) &&
            http_proxy_write_headers(response, out, final_response ? connection->rewrite : nullptr,
                                     final_response && connection->chunked_output) &&
            (status != 101 || append_upgrade(out, response, upgrade)) &&
            (!final_response || !connection->chunked_output ||
             proxy_buffer_append_text(out, "Transfer-Encoding: chunked\r\n")) &&
            (!final_response || !connection->close_after_response ||
             proxy_buffer_append_text(out, "Connection: close\r\n")) &&
            proxy_buffer_append(out, "\r\n", 2);
  if (!ok || connection->closed) return -1;
  if (status == 101) return 2;
  // No body follows an answer to HEAD, an interim answer, a 204 or a 304,
  // whatever Content-Length they carry; llhttp would wait for that many bytes.
  if (!final_response || status == 204 || status == 304 || connection->head) return 1;
  return 0;
}

// The choice is made anew on each call, so a head may land in the pending bytes and its body in
// the upstream output once the state has changed. The pending bytes must therefore be moved over
// first, or the order breaks.
ProxyBuffer* http_proxy_conn_upstream_buffer(HttpProxyConnection* connection) {
  ProxySide* upstream = connection->sides[PROXY_SIDE_UPSTREAM];
  if (connection->state == HTTP_CONN_FORWARDING && upstream != nullptr) return &upstream->output;
  return &connection->pending_request;
}

bool http_request_body_append(HttpProxyConnection* connection, const HttpParseContext* request, const char* bytes,
                              size_t length) {
  ProxyBuffer* out = http_proxy_conn_upstream_buffer(connection);
  // The parser delivers body bytes without their chunk framing, so each piece is framed again:
  // "hello" goes out as a chunk of size 5. The target may see other chunk boundaries than the
  // browser sent.
  if (request->chunked) return proxy_buffer_append_chunk(out, bytes, length);
  return proxy_buffer_append(out, bytes, length);
}

bool http_response_body_append(HttpProxyConnection* connection, const char* bytes, size_t length) {
  ProxySide* client = connection->sides[PROXY_SIDE_CLIENT];
  // Bytes with nowhere to go are dropped and count as success. A missing browser side is reported
  // only by http_response_message_end, when it has a last chunk to write.
  if (!connection->chunked_output || client == nullptr) return true;
  return proxy_buffer_append_chunk(&client->output, bytes, length);
}

bool http_request_head_send(HttpProxyConnection* connection, const HttpParseContext* request, const char* path,
                            size_t path_len) {
  ProxyBuffer* out = http_proxy_conn_upstream_buffer(connection);
  // The buffer may already hold earlier bytes, so a failure cuts back to this length instead of
  // emptying it.
  size_t before = out->length;
  if (http_request_head_build(connection, request, path, path_len, out)) return true;
  proxy_buffer_truncate(out, before);
  return false;
}

bool http_request_message_end(HttpProxyConnection* connection, HttpParseContext* request) {
  // http_response_head_accept looks at this mark on the connection's request: an answer that
  // arrives before it is set forces a close.
  request->message_complete = 1;
  return !request->chunked || proxy_buffer_append_last_chunk(http_proxy_conn_upstream_buffer(connection));
}

int http_response_head_forward(HttpProxyConnection* connection, HttpParseContext* response) {
  ProxySide* client = connection->sides[PROXY_SIDE_CLIENT];
  if (client == nullptr || http_head_check_common(response) != 0) return -1;
  size_t before = client->output.length;
  int result = http_response_head_accept(connection, response, &client->output);
  if (result < 0) {
    proxy_buffer_truncate(&client->output, before);
    return -1;
  }
  // The state changes only once the whole 101 head is in the browser's output, so a failed write
  // never leaves a tunnel behind.
  if (result == 2) connection->state = HTTP_CONN_TUNNEL;
  return result;
}

bool http_response_body_forward(HttpProxyConnection* connection, const char* bytes, size_t length) {
  if (connection->rewrite == nullptr) return http_response_body_append(connection, bytes, length);
  BodyOutput output{connection, true};
  // One call may emit several pieces or none, since the rewriter can hold bytes back until
  // http_rewrite_body_end. The result is therefore collected in output.
  http_rewrite_body_chunk(connection->rewrite, bytes, length, emit_body, &output);
  return output.ok;
}

int http_response_message_end(HttpProxyConnection* connection, HttpParseContext* response) {
  unsigned status = response->parser.status_code;
  if (status == 101) {
    response->message_complete = 1;
    return 0;
  }
  if (status < 200) {
    // Makes the context ready for the head that follows. Neither message_complete nor
    // response_complete is set, because the real answer is still to come.
    http_parse_context_next_head(response);
    return 0;
  }
  response->message_complete = 1;
  BodyOutput output{connection, true};
  // The rewriter's remaining bytes must go out before the last chunk, which ends the body for the
  // browser.
  if (connection->rewrite != nullptr) http_rewrite_body_end(connection->rewrite, emit_body, &output);
  ProxySide* client = connection->sides[PROXY_SIDE_CLIENT];
  if (output.ok && connection->chunked_output)
    output.ok = client != nullptr && proxy_buffer_append_last_chunk(&client->output);
  connection->response_complete = 1;
  // HPE_PAUSED halts llhttp at the message boundary, so bytes after this response are not parsed
  // until the parser is resumed.
  return output.ok ? HPE_PAUSED : -1;
}

// Appends directly and does not roll back, so a false result may leave part of an answer in out.
bool http_error_answer_append(ProxyBuffer* out, int status, const char* reason, const char* realm, size_t realm_len,
                              bool denied, unsigned port, bool head_request) {
  char page[kDeniedPageMax + 1];
  size_t page_len = 0;
  // The realm is printed by length and needs no NUL; a null one comes out as an empty quoted text.
  if (realm == nullptr) realm_len = 0;
  if (status == 502 && denied) {
    int n = snprintf(page, sizeof page, kDeniedPage, port);
    if (n < 0 || (size_t)n >= sizeof page) return false;
    page_len = (size_t)n;
  }
  // The reason text separates a failed SSH connection from other 502 answers, such as one for an
  // invalid response, which do not get the extra header.
  bool connection_failed = status == 502 && (strcmp(reason, HTTP_REASON_CONNECTION_FAILED) == 0 ||
                                             strcmp(reason, HTTP_REASON_UPSTREAM_CLOSED) == 0);
  // Content-Length gives the page size even for HEAD, where only the page itself is left out.
  // Answers without a page announce 0.
  return proxy_buffer_appendf(out, "HTTP/1.1 %d %s\r\n", status, reason) &&
         (status != 407 || proxy_buffer_appendf(out, "Proxy-Authenticate: Basic realm=\"%.*s\"\r\n", (int)realm_len,
                                                realm_len > 0 ? realm : "")) &&
         (!connection_failed || proxy_buffer_append_text(out, "VadurUzor-Proxy-Error: connection-failed\r\n")) &&
         proxy_buffer_appendf(out,
                              "Content-Type: text/html; charset=utf-8\r\nContent-Length: %zu\r\n"
                              "Connection: close\r\n\r\n",
                              page_len) &&
         (head_request || proxy_buffer_append(out, page, page_len));
}
