// Proxy targets from outside: host names of CONNECT lines, absolute URLs and
// SOCKS requests, through classification, request-target parsing and the
// host, header and body rewriting made for them.
// Input: two bytes of port, one byte of flags, then the text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "foundation/socket_host.h"
#include "ssh/proxy/forward_target.h"
#include "ssh/proxy/http_message.h"
#include "ssh/proxy/http_rewrite.h"

namespace {

void discard(void*, const char*, size_t) {}

void check_target(const ForwardTarget& target) {
  if (target.kind == FORWARD_TARGET_SOCKET) {
    // A socket target names exactly the pseudo host it came from.
    char host[256], again[ADDRESS_SOCKET_HOST_MAX + 1];
    size_t host_len = 0;
    gsize again_len = 0;
    if (!forward_target_normalize_host(target.requested.host, target.requested.host_len, host, &host_len) ||
        !address_encode_socket_host(target.socket_path, target.socket_path_len, again, &again_len) ||
        again_len != host_len || memcmp(again, host, host_len) != 0 || target.requested.port != 80)
      __builtin_trap();
  } else if (target.kind == FORWARD_TARGET_TCP) {
    if (target.upstream_host_len > 255 || target.upstream_host[target.upstream_host_len] != '\0') __builtin_trap();
  } else if (target.kind != FORWARD_TARGET_REFUSED || target.upstream_host_len != 0 || target.socket_path_len != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  uint16_t port = (uint16_t)(data[0] << 8 | data[1]);
  uint8_t flags = data[2];
  const char* text = reinterpret_cast<const char*>(data + 3);
  size_t len = size - 3;

  ForwardRequest request;
  if (forward_request_make(text, len, port, &request)) {
    ForwardTarget target = forward_target_classify(request);
    check_target(target);
    HttpRewrite* rewrite = http_rewrite_create(&target, flags & 1, flags & 2);
    if (rewrite != nullptr) {
      size_t out_len = 0;
      free(http_rewrite_url_hosts(rewrite, text, len, &out_len));
      HttpHeaderPair pairs[] = {{"Host", 4, text, len}, {"Origin", 6, text, len}, {"Referer", 7, text, len}};
      ProxyBuffer out{};
      http_rewrite_request_headers(rewrite, pairs, 3, http_header_line_append, &out);
      HttpHeaderPair response[] = {{"Access-Control-Allow-Origin", 27, text, len},
                                   {"Content-Type", 12, "text/html", 9}};
      http_rewrite_response_headers(rewrite, response, 2, true, http_header_line_append, &out);
      proxy_buffer_free(&out);
      http_rewrite_body_chunk(rewrite, text, len, discard, nullptr);
      http_rewrite_body_end(rewrite, discard, nullptr);
      http_rewrite_free(rewrite);
    }
  }

  HttpRequestTarget target;
  if (http_request_target_parse(text, len, flags & 4, flags & 8, flags & 16, &target)) {
    bool tunnel = flags & 16;
    if (!tunnel &&
        (target.host_len < 1 || target.host_len > 255 || target.port == 0 || strpbrk(target.host, "@[]%\\") != nullptr))
      __builtin_trap();
    if (target.path < text || target.path + target.path_len > text + len) __builtin_trap();
  }
  return 0;
}
