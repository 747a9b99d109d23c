/*
 * Rewrites the host names in proxied HTTP messages so that the application behind a forward sees
 * its own address while the browser keeps the address it asked for. One context is built per
 * forward target and carries state from the request to its response: the Origin value replaced on
 * the way out is put back in the matching response header. The response headers also decide
 * whether the body is held back. A held page is collected chunk by chunk, then rewritten and
 * emitted at the end. Calls must therefore run in the order request headers, response headers,
 * body chunks, body end.
 */
#include "ssh/proxy/http_rewrite.h"

#include <stdlib.h>
#include <string.h>

#include "foundation/pseudo_domains.h"

namespace {

// Length without the literal's terminating NUL, which sizeof counts.
constexpr size_t kLoopbackLength = sizeof IVREL_LOOPBACK_PSEUDO_HOST - 1;

// Refuses control bytes such as CR and LF, because the host ends up in header lines, where a line
// break would start a new header. An empty host passes, and so do bytes from 0x80 up.
bool printable_host(const char* host, size_t len) {
  if (len > 255) return false;
  for (size_t i = 0; i < len; i++) {
    // The unsigned cast matters where char is signed: bytes from 0x80 up would be negative there
    // and fail the check below 0x20.
    unsigned char c = (unsigned char)host[i];
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The result is NUL-terminated and owned by the caller, who releases it with free. An empty text
// still gives a one-byte block, so none means out of memory.
char* copy_text(const char* text, size_t len) {
  char* copy = (char*)malloc(len + 1);
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}

// Formats on the stack first, so the heap copy is exactly as long as the result. None stands for a
// host that cannot be formatted as well as for lack of memory.
char* format_copy(const char* host, size_t host_len, unsigned port, bool with_port, size_t* out_len) {
  char text[HTTP_REWRITE_FORM_MAX + 1];
  int n = http_format_host_port(host, host_len, port, with_port, text, sizeof text);
  if (n < 0) return nullptr;
  *out_len = (size_t)n;
  return copy_text(text, (size_t)n);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that may follow a host form in a URL for it to match whole.
bool ends_host(const char* text, size_t len, size_t at) {
  if (at >= len) return true;
  // A ":" does not end a host, so the form "a.test" leaves "a.test:8080" alone. A further digit
  // does not either, which keeps "a.test:80" from matching the start of "a.test:8080".
  switch (text[at]) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case '?':
      return true;
    default:
      return false;
  }
}

// "ws", "wss", "http" or "https" (any case) and "://": length of the prefix, or 0.
size_t url_scheme_prefix(const char* text, size_t len) {
  static const char* const schemes[] = {"https://", "http://", "wss://", "ws://"};
  for (const char* scheme : schemes)
    if (http_ascii_prefix_ci(text, len, scheme)) return strlen(scheme);
  return 0;
}

// An Origin or Referer naming the loopback pseudo host on a port of its own
// (a page on one loopback port calling an application on another): the host
// becomes 127.0.0.1, the scheme, port and path stay. None when the value is
// not of that form or without memory.
char* rewrite_loopback_origin(const char* value, size_t len, size_t* out_len) {
  size_t host_start = url_scheme_prefix(value, len);
  if (host_start == 0) return nullptr;
  // strchr also finds the terminator of its own list, so a NUL byte in the value ends the
  // authority too.
  size_t authority_end = host_start;
  while (authority_end < len && strchr("/?# \t\r\n", value[authority_end]) == nullptr) authority_end++;
  size_t host_end = host_start;
  while (host_end < authority_end && value[host_end] != ':') host_end++;
  size_t host_len = host_end - host_start;
  // A fully qualified name with one trailing dot is accepted as well. Only host_len shrinks;
  // host_end stays behind the dot, so the dot is dropped from the result.
  if (host_len == kLoopbackLength + 1 && value[host_end - 1] == '.') host_len--;
  if (!http_ascii_equal_ci(value + host_start, host_len, IVREL_LOOPBACK_PSEUDO_HOST)) return nullptr;
  if (host_end < authority_end) {  // ":" and a port from 1 to 65535 up to the end of the authority
    size_t digits = authority_end - host_end - 1;
    // At most five digits keep the sum at 99999 or less, so it cannot overflow before the range
    // check.
    if (digits == 0 || digits > 5) return nullptr;
    unsigned port = 0;
    for (size_t i = host_end + 1; i < authority_end; i++) {
      if (!is_digit(value[i])) return nullptr;
      port = port * 10 + (unsigned)(value[i] - '0');
    }
    if (port == 0 || port > 65535) return nullptr;
  }
  static const char kLoopback[] = "127.0.0.1";
  size_t n = host_start + (sizeof kLoopback - 1) + (len - host_end);
  char* out = (char*)malloc(n + 1);
  if (out == nullptr) return nullptr;
  memcpy(out, value, host_start);
  memcpy(out + host_start, kLoopback, sizeof kLoopback - 1);
  memcpy(out + host_start + sizeof kLoopback - 1, value + host_end, len - host_end);
  out[n] = '\0';
  *out_len = n;
  return out;
}

// Clearing the pointers after the free makes repeated calls harmless; the request headers, their
// failure path and http_rewrite_free all rely on that.
void forget_origin(HttpRewrite* rewrite) {
  free(rewrite->origin_sent);
  free(rewrite->origin_rewritten);
  rewrite->origin_sent = rewrite->origin_rewritten = nullptr;
  rewrite->origin_sent_len = rewrite->origin_rewritten_len = 0;
}

// Length of a loopback host at text (one the application writes into its own
// pages), or 0.
size_t loopback_host_length(const char* text, size_t len) {
  static const char* const names[] = {"localhost", "[::1]", "[0:0:0:0:0:0:0:1]"};
  for (const char* name : names)
    if (http_ascii_prefix_ci(text, len, name)) return strlen(name);
  if (len < 4 || memcmp(text, "127.", 4) != 0) return 0;
  size_t i = 4;
  for (int group = 0; group < 3; group++) {
    if (group > 0) {
      if (i >= len || text[i] != '.') return 0;
      i++;
    }
    size_t digits = 0;
    while (i < len && digits < 3 && is_digit(text[i])) {
      i++;
      digits++;
    }
    if (digits == 0) return 0;
  }
  return i;
}

// Doubles from 256, so 1000 bytes lead to a block of 1024. When realloc fails, the old block and
// its bytes stay valid, and the caller can still send them on.
bool body_reserve(HttpRewrite* rewrite, size_t wanted) {
  if (wanted <= rewrite->body_cap) return true;
  size_t cap = rewrite->body_cap == 0 ? 256 : rewrite->body_cap;
  while (cap < wanted) cap *= 2;
  char* body = (char*)realloc(rewrite->body, cap);
  if (body == nullptr) return false;
  rewrite->body = body;
  rewrite->body_cap = cap;
  return true;
}

// Only the length is reset; the block stays with the context until http_rewrite_free.
void emit_buffered(HttpRewrite* rewrite, HttpBodyEmit emit, void* connection) {
  if (rewrite->body_len > 0) emit(connection, rewrite->body, rewrite->body_len);
  rewrite->body_len = 0;
}

// The whole buffered page with every http:// or ws:// loopback URL that names
// a port moved to the loopback pseudo host; none when nothing changed, the
// result would be too large or memory runs out.
char* rewrite_page(const char* body, size_t len, size_t* out_len) {
  ProxyBuffer out{};
  // Everything before copied is already in out; i runs ahead of it looking for the next match, so
  // unchanged stretches are appended in one piece.
  size_t copied = 0, replaced = 0;
  for (size_t i = 0; i < len;) {
    size_t scheme = http_ascii_prefix_ci(body + i, len - i, "http://") ? 7
                    : http_ascii_prefix_ci(body + i, len - i, "ws://") ? 5
                                                                       : 0;
    size_t host = scheme == 0 ? 0 : loopback_host_length(body + i + scheme, len - i - scheme);
    size_t colon = i + scheme + host;
    if (host == 0 || colon >= len || body[colon] != ':') {
      i++;
      continue;
    }
    size_t end = colon + 1;
    unsigned port = 0;
    while (end < len && end - colon - 1 < 5 && is_digit(body[end])) port = port * 10 + (unsigned)(body[end++] - '0');
    if (end == colon + 1 || port >= 65536) {
      i++;
      continue;
    }
    if (!proxy_buffer_append(&out, body + copied, i + scheme - copied) ||
        !proxy_buffer_append(&out, IVREL_LOOPBACK_PSEUDO_HOST, kLoopbackLength) ||
        !proxy_buffer_append(&out, body + colon, end - colon) || out.length > HTTP_REWRITE_OUTPUT_MAX) {
      proxy_buffer_free(&out);
      return nullptr;
    }
    copied = i = end;
    replaced++;
  }
  if (replaced == 0 || !proxy_buffer_append(&out, body + copied, len - copied) ||
      out.length > HTTP_REWRITE_OUTPUT_MAX) {
    proxy_buffer_free(&out);
    return nullptr;
  }
  *out_len = out.length;
  return proxy_buffer_take(&out);
}

}  // namespace

// None for a target of another kind, a host that printable_host refuses, or lack of memory. The
// caller owns the result and releases it with http_rewrite_free.
HttpRewrite* http_rewrite_create(const ForwardTarget* target, bool rewrite_hosts, bool rewrite_html) {
  if (target == nullptr || (target->kind != FORWARD_TARGET_TCP && target->kind != FORWARD_TARGET_SOCKET))
    return nullptr;
  const ForwardRequest& requested = target->requested;
  if (!printable_host(requested.host, requested.host_len)) return nullptr;
  // Zeroed memory lets http_rewrite_free handle a half-built context, since forms and texts not
  // made yet are null.
  HttpRewrite* rewrite = (HttpRewrite*)calloc(1, sizeof *rewrite);
  if (rewrite == nullptr) return nullptr;
  rewrite->rewrite_hosts = rewrite_hosts;

  rewrite->forms[0] = format_copy(requested.host, requested.host_len, requested.port, true, &rewrite->form_lens[0]);
  rewrite->form_count = 1;
  bool ok = rewrite->forms[0] != nullptr;
  // Browsers leave the default port out of a URL, so on 80 and 443 the bare host must match as
  // well.
  if (ok && (requested.port == 80 || requested.port == 443)) {
    rewrite->forms[1] = format_copy(requested.host, requested.host_len, 0, false, &rewrite->form_lens[1]);
    rewrite->form_count = 2;
    ok = rewrite->forms[1] != nullptr;
  }

  size_t upstream_len = 0;
  if (ok && target->kind == FORWARD_TARGET_SOCKET) {
    rewrite->upstream_form = copy_text("localhost", 9);
    upstream_len = 9;
    ok = rewrite->upstream_form != nullptr;
  } else if (ok) {
    ok = printable_host(target->upstream_host, target->upstream_host_len);
    if (ok) {
      rewrite->upstream_form =
          format_copy(target->upstream_host, target->upstream_host_len, target->upstream_port, true, &upstream_len);
      ok = rewrite->upstream_form != nullptr;
    }
    // A host passed on as requested needs nothing rewritten.
    if (ok && upstream_len == rewrite->form_lens[0] &&
        memcmp(rewrite->upstream_form, rewrite->forms[0], upstream_len) == 0) {
      // A length of 0 is the mark for "nothing to rewrite" that the header, URL and page steps
      // test; the block itself stays allocated for the free.
      rewrite->upstream_form[0] = '\0';
      upstream_len = 0;
    }
  }
  if (!ok) {
    http_rewrite_free(rewrite);
    return nullptr;
  }
  rewrite->upstream_form_len = upstream_len;

  // Trailing dots are ignored for the domain test only; the forms built above keep them.
  size_t host_len = requested.host_len;
  while (host_len > 0 && requested.host[host_len - 1] == '.') host_len--;
  static const char kDomain[] = "." IVREL_TUNNEL_DOMAIN;
  size_t domain_len = sizeof kDomain - 1;
  // The length must exceed that of the dotted suffix, so a name has to stand before the domain.
  // Page rewriting does not depend on rewrite_hosts.
  rewrite->html = upstream_len > 0 && rewrite_html && host_len > domain_len &&
                  http_ascii_equal_ci(requested.host + host_len - domain_len, domain_len, kDomain);
  return rewrite;
}

void http_rewrite_free(HttpRewrite* rewrite) {
  if (rewrite == nullptr) return;
  free(rewrite->forms[0]);
  free(rewrite->forms[1]);
  free(rewrite->upstream_form);
  forget_origin(rewrite);
  free(rewrite->body);
  free(rewrite);
}

// Without an active context the text is returned as a plain copy, so null means failure and not
// "unchanged". The caller frees the result.
char* http_rewrite_url_hosts(const HttpRewrite* rewrite, const char* text, size_t length, size_t* out_length) {
  ProxyBuffer out{};
  if (!proxy_buffer_ensure(&out)) return nullptr;
  bool active = rewrite != nullptr && rewrite->rewrite_hosts && rewrite->upstream_form_len > 0;
  size_t copied = 0;
  for (size_t i = 0; active && i < length;) {
    static const char* const schemes[] = {"http", "https", "ws", "wss"};
    size_t matched_end = 0, scheme_end = 0;
    for (const char* scheme : schemes) {
      size_t n = strlen(scheme);
      if (length - i < n + 3 || memcmp(text + i, scheme, n) != 0 || memcmp(text + i + n, "://", 3) != 0) continue;
      size_t host_at = i + n + 3;
      for (uint64_t f = 0; f < rewrite->form_count; f++) {
        size_t form_len = rewrite->form_lens[f];
        if (length - host_at >= form_len && http_ascii_equal_ci(text + host_at, form_len, rewrite->forms[f]) &&
            ends_host(text, length, host_at + form_len)) {
          matched_end = host_at + form_len;
          scheme_end = host_at;
          break;
        }
      }
      if (matched_end != 0) break;
    }
    if (matched_end == 0) {
      i++;
      continue;
    }
    if (!proxy_buffer_append(&out, text + copied, scheme_end - copied) ||
        !proxy_buffer_append(&out, rewrite->upstream_form, rewrite->upstream_form_len)) {
      proxy_buffer_free(&out);
      return nullptr;
    }
    copied = i = matched_end;
  }
  if (!proxy_buffer_append(&out, text + copied, length - copied)) {
    proxy_buffer_free(&out);
    return nullptr;
  }
  if (out_length != nullptr) *out_length = out.length;
  return proxy_buffer_take(&out);
}

// On false, out may already hold the headers written before the failure.
bool http_rewrite_request_headers(HttpRewrite* rewrite, const HttpHeaderPair* headers, size_t count,
                                  HttpLineWriter writer, ProxyBuffer* out) {
  // An origin remembered from earlier headers must not be matched against this request's response.
  forget_origin(rewrite);
  bool active = rewrite->rewrite_hosts && rewrite->upstream_form_len > 0;
  for (size_t i = 0; i < count; i++) {
    HttpHeaderPair pair = headers[i];
    if (!active) {
      if (!writer(out, &pair)) return false;
      continue;
    }
    if (http_ascii_equal_ci(pair.name, pair.name_len, "host")) {
      pair.value = rewrite->upstream_form;
      pair.value_len = rewrite->upstream_form_len;
      if (!writer(out, &pair)) return false;
      continue;
    }
    bool origin = http_ascii_equal_ci(pair.name, pair.name_len, "origin");
    if (!origin && !http_ascii_equal_ci(pair.name, pair.name_len, "referer") &&
        !http_ascii_equal_ci(pair.name, pair.name_len, "sec-websocket-origin")) {
      if (!writer(out, &pair)) return false;
      continue;
    }
    size_t len = 0;
    char* value = http_rewrite_url_hosts(rewrite, pair.value, pair.value_len, &len);
    if (value == nullptr) return false;
    // An unchanged copy means that no form of the target occurred; only then is the loopback
    // pseudo host tried. If that gives none, the header goes out as received.
    if (len == pair.value_len && memcmp(value, pair.value, len) == 0) {
      free(value);
      value = rewrite_loopback_origin(pair.value, pair.value_len, &len);
    }
    if (value != nullptr) {
      // Only Origin is remembered, because a server echoes that value in
      // Access-Control-Allow-Origin. Both texts are copied, since the header bytes and value do
      // not outlive this step.
      if (origin) {
        forget_origin(rewrite);
        rewrite->origin_sent = copy_text(pair.value, pair.value_len);
        rewrite->origin_sent_len = pair.value_len;
        rewrite->origin_rewritten = copy_text(value, len);
        rewrite->origin_rewritten_len = len;
        if (rewrite->origin_sent == nullptr || rewrite->origin_rewritten == nullptr) {
          forget_origin(rewrite);
          free(value);
          return false;
        }
      }
      pair.value = value;
      pair.value_len = len;
    }
    // pair.value may point into value, so the free has to wait until the line is written.
    bool written = writer(out, &pair);
    free(value);
    if (!written) return false;
  }
  return true;
}

bool http_rewrite_response_headers(HttpRewrite* rewrite, const HttpHeaderPair* headers, size_t count,
                                   bool chunked_output, HttpLineWriter writer, ProxyBuffer* out) {
  bool html = false, identity = true;
  for (size_t i = 0; i < count; i++) {
    HttpHeaderPair pair = headers[i];
    // The browser compares this header with the origin it sent, so the rewritten one must be
    // turned back. Only an exact match is replaced; "*" goes through as it is.
    if (http_ascii_equal_ci(pair.name, pair.name_len, "access-control-allow-origin") &&
        rewrite->origin_rewritten != nullptr && pair.value_len == rewrite->origin_rewritten_len &&
        memcmp(pair.value, rewrite->origin_rewritten, pair.value_len) == 0) {
      pair.value = rewrite->origin_sent;
      pair.value_len = rewrite->origin_sent_len;
    }
    if (rewrite->html && http_ascii_equal_ci(pair.name, pair.name_len, "content-type")) {
      html = http_ascii_find_ci(pair.value, pair.value_len, "text/html") >= 0;
    } else if (rewrite->html && http_ascii_equal_ci(pair.name, pair.name_len, "content-encoding")) {
      const char* v = pair.value;
      size_t n = pair.value_len;
      while (n > 0 && (v[0] == ' ' || v[0] == '\t')) v++, n--;
      while (n > 0 && (v[n - 1] == ' ' || v[n - 1] == '\t')) n--;
      // One encoding other than identity rules the rewrite out for good, as compressed bytes
      // cannot be searched for URLs.
      if (n > 0 && !http_ascii_equal_ci(v, n, "identity")) identity = false;
    }
    if (!writer(out, &pair)) return false;
  }
  // A rewritten page changes its length, which only chunked output allows once the headers have
  // been sent.
  rewrite->rewrite_body = chunked_output && html && identity && rewrite->html;
  return true;
}

// False after the end as well, so late bytes go to http_rewrite_body_chunk, which drops them.
bool http_rewrite_passes_body(const HttpRewrite* rewrite) {
  return rewrite == nullptr || (!rewrite->finished && !rewrite->rewrite_body);
}

void http_rewrite_body_chunk(HttpRewrite* rewrite, const char* bytes, size_t length, HttpBodyEmit emit,
                             void* connection) {
  if (rewrite->finished) return;
  if (!rewrite->rewrite_body) {
    emit(connection, bytes, length);
    return;
  }
  if (length == 0) return;
  // body_len never exceeds the limit, so the subtraction cannot wrap, whereas adding length first
  // could.
  if (length <= HTTP_REWRITE_BODY_MAX - rewrite->body_len && body_reserve(rewrite, rewrite->body_len + length)) {
    memcpy(rewrite->body + rewrite->body_len, bytes, length);
    rewrite->body_len += length;
    return;
  }
  // Too large for a page the proxy rewrites (or no memory): the page streams
  // on unchanged from its first byte.
  rewrite->rewrite_body = 0;
  // The held bytes must leave before the current chunk to keep the body in order. With the flag
  // cleared, later chunks bypass the buffer.
  emit_buffered(rewrite, emit, connection);
  emit(connection, bytes, length);
}

void http_rewrite_body_end(HttpRewrite* rewrite, HttpBodyEmit emit, void* connection) {
  if (rewrite->finished) return;
  // Set before anything else, so a second call emits nothing.
  rewrite->finished = 1;
  if (!rewrite->rewrite_body) return;
  size_t len = 0;
  char* page = rewrite_page(rewrite->body, rewrite->body_len, &len);
  if (page != nullptr) {
    emit(connection, page, len);
    free(page);
    rewrite->body_len = 0;
  } else {
    // No URL was replaced, or the rewrite failed: the page goes out as received. An empty body
    // emits nothing.
    emit_buffered(rewrite, emit, connection);
  }
}
