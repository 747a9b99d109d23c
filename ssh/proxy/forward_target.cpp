#include "ssh/proxy/forward_target.h"

#include <ctype.h>
#include <string.h>

#include "foundation/address.h"
#include "foundation/pseudo_domains.h"
#include "foundation/socket_host.h"

namespace {

constexpr size_t kSuffixLength = sizeof IVREL_UNIX_SOCKET_SUFFIX - 1;
constexpr size_t kLoopbackLength = sizeof IVREL_LOOPBACK_PSEUDO_HOST - 1;

bool ends_with(const char* s, size_t len, const char* suffix) {
  size_t n = strlen(suffix);
  return len >= n && memcmp(s + len - n, suffix, n) == 0;
}

// The name itself or any name below it ("x.<domain>"); s is lower case.
bool is_under(const char* s, size_t len, const char* domain) {
  size_t n = strlen(domain);
  if (len == n) return memcmp(s, domain, n) == 0;
  return len > n && s[len - n - 1] == '.' && ends_with(s, len, domain);
}

ForwardTarget refused(const ForwardRequest& request) {
  ForwardTarget target{};
  target.kind = FORWARD_TARGET_REFUSED;
  target.requested = request;
  return target;
}

ForwardTarget tcp(const ForwardRequest& request, const char* host, size_t host_len, uint16_t port) {
  ForwardTarget target{};
  target.kind = FORWARD_TARGET_TCP;
  target.requested = request;
  memcpy(target.upstream_host, host, host_len);
  target.upstream_host[host_len] = '\0';
  target.upstream_host_len = host_len;
  target.upstream_port = port;
  return target;
}

}  // namespace

bool forward_request_make(const char* host, size_t host_len, uint16_t port, ForwardRequest* out) {
  if (out == nullptr || (host == nullptr && host_len > 0) || host_len > 255) return false;
  *out = ForwardRequest{};
  if (host_len > 0) memcpy(out->host, host, host_len);
  out->host_len = host_len;
  out->port = port;
  return true;
}

bool forward_target_normalize_host(const char* host, size_t host_len, char* out, size_t* out_len) {
  if (host == nullptr || out == nullptr || host_len > 255 || memchr(host, '\0', host_len) != nullptr) return false;
  size_t start = 0, end = host_len;
  while (start < end && (host[start] == '[' || host[start] == ']')) start++;
  while (end > start && (host[end - 1] == '[' || host[end - 1] == ']')) end--;
  while (start < end && isspace((unsigned char)host[start])) start++;
  while (end > start && isspace((unsigned char)host[end - 1])) end--;
  while (start < end && host[start] == '.') start++;
  while (end > start && host[end - 1] == '.') end--;
  const char* zone = (const char*)memchr(host + start, '%', end - start);
  if (zone != nullptr) end = (size_t)(zone - host);
  size_t n = end - start;
  for (size_t i = 0; i < n; i++) out[i] = (char)tolower((unsigned char)host[start + i]);
  out[n] = '\0';
  if (out_len != nullptr) *out_len = n;
  return true;
}

ForwardTarget forward_target_classify(ForwardRequest request) {
  if (request.host_len > 255) return refused(request);
  char host[256];
  size_t len = 0;
  // A name that normalises to nothing (a SOCKS domain of length 0, "[]", ".")
  // names no host the server could resolve.
  if (!forward_target_normalize_host(request.host, request.host_len, host, &len) || len == 0) return refused(request);

  // A Unix socket or pipe named by its pseudo host; only port 80 reaches it.
  if (len >= kSuffixLength &&
      (ends_with(host, len, IVREL_UNIX_SOCKET_SUFFIX) || ends_with(host, len, IVREL_PIPE_SOCKET_SUFFIX))) {
    ForwardTarget target = refused(request);
    if (request.port != 80 || len < kSuffixLength + 1 || len > 253) return target;
    size_t path_len = 0;
    if (!address_decode_socket_host(host, len, target.socket_path, sizeof target.socket_path, &path_len))
      return refused(request);
    target.kind = FORWARD_TARGET_SOCKET;
    target.socket_path_len = path_len;
    return target;
  }

  // The server's own loopback, spelled exactly (one final dot allowed).
  if (len == kLoopbackLength && memcmp(host, IVREL_LOOPBACK_PSEUDO_HOST, len) == 0) {
    char given[sizeof request.host];  // the host as received: it holds no NUL (normalizing refuses one)
    memcpy(given, request.host, request.host_len);
    given[request.host_len] = '\0';
    if (request.port == 0 || !address_is_loopback_pseudo_host(given)) return refused(request);
    return tcp(request, "127.0.0.1", 9, request.port);
  }

  if (is_under(host, len, IVREL_THIS_PC_TLD)) {
    uint16_t port = 0;
    if (address_this_pc_loopback_host(host, len, &port)) return tcp(request, "127.0.0.1", 9, port);
    return refused(request);
  }

  // Only the socket and loopback names above are valid under the tunnel domain.
  if (is_under(host, len, IVREL_TUNNEL_DOMAIN)) return refused(request);

  // Any other host is passed on as the server will resolve it, but an IPv6
  // literal loses its URL brackets: sshd resolves the bare address (a zone,
  // which names an interface of the server, stays).
  const char* upstream = request.host;
  size_t upstream_len = request.host_len;
  if (upstream_len > 2 && upstream[0] == '[' && upstream[upstream_len - 1] == ']' &&
      memchr(upstream + 1, ':', upstream_len - 2) != nullptr &&
      memchr(upstream + 1, '[', upstream_len - 2) == nullptr &&
      memchr(upstream + 1, ']', upstream_len - 2) == nullptr) {
    upstream++;
    upstream_len -= 2;
  }
  return tcp(request, upstream, upstream_len, request.port);
}
