/*
 * Parses, classifies and prints web addresses. Typed text goes through address_parse_input, which
 * completes or resolves it and hands it to address_parse_url, where socket URLs branch off and the
 * http and https rules are applied. The resulting WebAddress owns its three strings and is
 * released with address_free. The label and user-URL functions go the other way, from a
 * pseudo-host URL back to something readable, and the external-link test shares the origin and IP
 * range helpers.
 */
#include "foundation/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>

#include "foundation/pseudo_domains.h"

static const char kInputError[] = "Enter a port, an HTTP or HTTPS address, or an http+unix / http+pipe socket address.";
static const char kAppLinkPrefix[] = "vaduruzor://navigate?";
enum { kMaxTargetBytes = 4096, kMaxExternalUrlBytes = 32768 };

WebAddress* address_copy(const WebAddress* address) {
  WebAddress* copy = g_new0(WebAddress, 1);
  copy->url = g_strdup(address->url);
  copy->socket_path = g_strdup(address->socket_path);
  copy->display = g_strdup(address->display);
  return copy;
}

void address_free(WebAddress* address) {
  if (address == NULL) return;
  g_free(address->url);
  g_free(address->socket_path);
  g_free(address->display);
  g_free(address);
}

// The ENCODED flag keeps percent escapes as written, so an escaped slash in a path stays distinct
// from a real one when the URL is put together again.
static GUri* parse_uri(const char* text) { return g_uri_parse(text, G_URI_FLAGS_ENCODED, NULL); }

static gboolean starts_with_ci(const char* s, const char* prefix) {
  return g_ascii_strncasecmp(s, prefix, strlen(prefix)) == 0;
}

static gboolean ends_with(const char* s, const char* suffix) {
  gsize n = strlen(s), m = strlen(suffix);
  return n >= m && memcmp(s + n - m, suffix, m) == 0;
}

static gboolean is_web_scheme(const char* scheme) {
  return scheme != NULL && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0);
}

gboolean address_is_loopback_pseudo_host(const char* host) {
  if (host == NULL) return FALSE;
  gsize n = strlen(host);
  gsize m = sizeof IVREL_LOOPBACK_PSEUDO_HOST - 1;
  // One final dot is dropped by comparing only the first m bytes; with two dots n is m + 2 and the
  // length test fails.
  if (n == m + 1 && host[m] == '.') n = m;
  return n == m && g_ascii_strncasecmp(host, IVREL_LOOPBACK_PSEUDO_HOST, m) == 0;
}

gboolean address_this_pc_loopback_host(const char* host, gsize length, guint16* port) {
  static const char kPrefix[] = IVREL_THIS_PC_LOOPBACK_PREFIX;
  static const char kDomain[] = "." IVREL_THIS_PC_TLD;
  const gsize prefix = sizeof kPrefix - 1, domain = sizeof kDomain - 1;
  if (host == NULL || port == NULL) return FALSE;
  if (length > 0 && host[length - 1] == '.') length--;
  // The "<=" leaves at least one character for the port between prefix and domain, so digits[0]
  // below is inside the host.
  if (length <= prefix + domain || g_ascii_strncasecmp(host, kPrefix, prefix) != 0 ||
      g_ascii_strncasecmp(host + length - domain, kDomain, domain) != 0)
    return FALSE;
  const char* digits = host + prefix;
  gsize count = length - prefix - domain;
  // Five digits keep value at 99999 or less, so the sum cannot overflow, and refusing a leading
  // zero gives each port a single spelling.
  if (count > 5 || digits[0] == '0') return FALSE;
  guint32 value = 0;
  for (gsize i = 0; i < count; i++) {
    if (!g_ascii_isdigit(digits[i])) return FALSE;
    value = value * 10 + (guint32)(digits[i] - '0');
  }
  // Stops 65536 to 99999, which pass the digit limit. *port is written only on success.
  if (value == 0 || value > 65535) return FALSE;
  *port = (guint16)value;
  return TRUE;
}

// http+unix:// and http+pipe:// URLs: the target is one escaped component.
static WebAddress* parse_socket_url(const char* text) {
  // The caller has matched a prefix that contains "://", so strstr cannot return NULL here.
  const char* start = strstr(text, "://") + 3;
  const char* end = start + strcspn(start, "/?#");
  // Unescaping fails on a malformed escape or an escaped NUL, so strlen below sees the whole
  // target. "%2Frun%2Fa.sock" becomes "/run/a.sock".
  char* target = g_uri_unescape_segment(start, end, NULL);
  if (target == NULL) return NULL;
  gsize length = strlen(target);
  char host[ADDRESS_SOCKET_HOST_MAX + 1];
  if (length > kMaxTargetBytes || strpbrk(target, "\r\n") != NULL ||
      (target[0] != '/' && !address_is_pipe_name(target, length)) ||
      !address_encode_socket_host(target, length, host, NULL)) {
    g_free(target);
    return NULL;
  }
  WebAddress* address = g_new0(WebAddress, 1);
  // end points at the delimiter that stopped the scan or at the terminator, so a missing slash is
  // added: "?q=1" after the target becomes "/?q=1" after the host.
  address->url = g_strconcat("http://", host, *end == '/' ? "" : "/", end, NULL);
  // The address takes over target, which is why only the failure path frees it.
  address->socket_path = target;
  return address;
}

// Returns NULL unless the text is a socket URL or an http or https URL with a host, no user info
// and a port other than 0; an absent port is -1 and passes. display is left NULL for
// parse_app_link to fill in.
WebAddress* address_parse_url(const char* text) {
  if (text == NULL) return NULL;
  if (starts_with_ci(text, "http+unix://") || starts_with_ci(text, "http+pipe://")) return parse_socket_url(text);

  GUri* uri = parse_uri(text);
  if (uri == NULL) return NULL;
  const char* host = g_uri_get_host(uri);
  if (!is_web_scheme(g_uri_get_scheme(uri)) || host == NULL || host[0] == '\0' || g_uri_get_userinfo(uri) != NULL ||
      g_uri_get_port(uri) == 0) {
    g_uri_unref(uri);
    return NULL;
  }
  const char* path = g_uri_get_path(uri);
  WebAddress* address = g_new0(WebAddress, 1);
  address->url = g_uri_join(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri), NULL, host, g_uri_get_port(uri),
                            path[0] != '\0' ? path : "/", g_uri_get_query(uri), g_uri_get_fragment(uri));
  char target[ADDRESS_SOCKET_TARGET_MAX + 1];
  gsize target_length = 0;
  // An ordinary URL whose host is an encoded socket target gets its socket_path back here, so both
  // spellings of a socket address end with the same fields set.
  if (address_decode_socket_host(host, strlen(host), target, sizeof target, &target_length))
    address->socket_path = g_strndup(target, target_length);
  g_uri_unref(uri);
  return address;
}

static WebAddress* parse_app_link(const char* text) {
  GHashTable* params = g_uri_parse_params(text + strlen(kAppLinkPrefix), -1, "&", G_URI_PARAMS_WWW_FORM, NULL);
  if (params == NULL) return NULL;
  const char* url = (const char*)g_hash_table_lookup(params, "url");
  const char* display = (const char*)g_hash_table_lookup(params, "display");
  WebAddress* address = NULL;
  if (url != NULL && display != NULL) {
    // The limit of 3 leaves further slashes in the last part: "a / b / c/d" splits into "a ", " b
    // " and " c/d" and passes. Fewer than two slashes, or a blank part, refuses the link.
    gchar** parts = g_strsplit(display, "/", 3);
    gboolean ok = g_strv_length(parts) == 3;
    for (gchar** p = parts; ok && *p != NULL; p++) {
      char* trimmed = g_strstrip(g_strdup(*p));
      ok = trimmed[0] != '\0';
      g_free(trimmed);
    }
    g_strfreev(parts);
    if (ok) address = address_parse_url(url);
    // The strings belong to params, so display is copied before the table is released; it keeps
    // its spaces as given.
    if (address != NULL) address->display = g_strdup(display);
  }
  g_hash_table_unref(params);
  return address;
}

static gboolean is_all_digits(const char* s) {
  if (*s == '\0') return FALSE;
  for (; *s; s++)
    if (!g_ascii_isdigit(*s)) return FALSE;
  return TRUE;
}

// Puts a scheme in front of what the user typed without one.
static char* complete_typed_text(const char* text) {
  if (g_str_has_prefix(text, "//")) return g_strconcat("http:", text, NULL);
  if (text[0] == ':') return g_strconcat("http://localhost", text, NULL);
  if (is_all_digits(text)) return g_strconcat("http://localhost:", text, NULL);
  char* lower = g_ascii_strdown(text, -1);
  gboolean local = strcmp(lower, "localhost") == 0 || g_str_has_prefix(lower, "localhost:") ||
                   g_str_has_prefix(lower, "localhost/") || g_str_has_prefix(lower, "127.") ||
                   g_str_has_prefix(lower, "[::1]");
  g_free(lower);
  return g_strconcat(local ? "http://" : "https://", text, NULL);
}

static WebAddress* parse_input_text(const char* text, const char* base_url) {
  if (text[0] == '\0' || strpbrk(text, "\r\n") != NULL) return NULL;
  // App links are tested first because they contain "://" too, and address_parse_url would refuse
  // their scheme.
  if (starts_with_ci(text, kAppLinkPrefix)) return parse_app_link(text);
  if (strstr(text, "://") != NULL) return address_parse_url(text);
  // "/a" is resolved against the current page and needs base_url. A leading "//" names a host, so
  // it goes on to complete_typed_text.
  if ((text[0] == '/' || text[0] == '?' || text[0] == '#') && text[1] != '/') {
    if (base_url == NULL) return NULL;
    char* resolved = g_uri_resolve_relative(base_url, text, G_URI_FLAGS_ENCODED, NULL);
    if (resolved == NULL) return NULL;
    WebAddress* address = address_parse_url(resolved);
    g_free(resolved);
    return address;
  }
  char* full = complete_typed_text(text);
  WebAddress* address = address_parse_url(full);
  g_free(full);
  return address;
}

WebAddress* address_parse_input(const char* text, const char* base_url, GError** error) {
  WebAddress* address = NULL;
  if (text != NULL) {
    char* trimmed = g_strstrip(g_strdup(text));
    address = parse_input_text(trimmed, base_url);
    g_free(trimmed);
  }
  if (address == NULL) g_set_error_literal(error, G_URI_ERROR, G_URI_ERROR_FAILED, kInputError);
  return address;
}

static char* origin_of(GUri* uri) {
  const char* scheme = g_uri_get_scheme(uri);
  int port = g_uri_get_port(uri);
  if (port < 0) port = g_ascii_strcasecmp(scheme, "https") == 0 ? 443 : 80;
  const char* host = g_uri_get_host(uri);
  return g_uri_join(G_URI_FLAGS_ENCODED, scheme, NULL, host ? host : "", port, "", NULL, NULL);
}

char* address_origin(const char* url) {
  GUri* uri = parse_uri(url);
  // Text that does not parse serves as its own origin, so callers get a string for it too.
  if (uri == NULL) return g_strdup(url);
  char* origin = origin_of(uri);
  g_uri_unref(uri);
  return origin;
}

gboolean address_ipv4_is_public(const guint8 b[4]) {
  if (b[0] == 0 || b[0] == 10 || b[0] == 127) return FALSE;
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return FALSE;
  if (b[0] == 169 && b[1] == 254) return FALSE;
  if (b[0] == 172 && (b[1] & 0xf0) == 16) return FALSE;
  if (b[0] == 192 && b[1] == 168) return FALSE;
  // Matches first bytes 224 to 255: multicast, the reserved block and broadcast.
  if ((b[0] & 0xe0) == 224) return FALSE;
  return TRUE;
}

static gboolean ipv6_is_public(const char* host) {
  // inet_pton does not take a zone, so "fe80::1%eth0" is cut to "fe80::1" first.
  char* bare = g_strndup(host, strcspn(host, "%"));
  struct in6_addr a;
  gboolean parsed = inet_pton(AF_INET6, bare, &a) == 1;
  g_free(bare);
  if (!parsed) return FALSE;
  const guint8* b = a.s6_addr;
  if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return FALSE;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return FALSE;  // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return FALSE;  // site-local
  if ((b[0] & 0xfe) == 0xfc) return FALSE;                  // unique-local
  if (b[0] == 0xff) return FALSE;                           // multicast
  if (IN6_IS_ADDR_V4MAPPED(&a)) return address_ipv4_is_public(b + 12);
  return TRUE;
}

// Expects a lower-case host without final dots, since ends_with compares bytes. The leading dots
// keep "mylocal" from matching ".local"; a bare "localhost" is turned down by the dot test in
// host_is_external.
static gboolean host_is_private_name(const char* host) {
  static const char* const suffixes[] = {
      ".localhost",
      ".local",
      ".internal",
      ".home.arpa",
      "." IVREL_THIS_PC_TLD,
      "." IVREL_TUNNEL_DOMAIN,
      ".pipe." IVREL_LEGACY_PIPE_DOMAIN,
  };
  for (const char* suffix : suffixes)
    if (ends_with(host, suffix)) return TRUE;
  return FALSE;
}

static gboolean url_text_is_plain(const char* url) {
  gsize n = 0;
  for (const guint8* p = (const guint8*)url; *p; p++, n++) {
    if (n >= kMaxExternalUrlBytes || *p <= 32 || *p == '\\' || *p == 127) return FALSE;
  }
  return TRUE;
}

static gboolean host_is_external(const char* raw_host) {
  char* host = g_ascii_strdown(raw_host, -1);
  gsize n = strlen(host);
  while (n > 0 && host[n - 1] == '.') host[--n] = '\0';
  gboolean external;
  struct in_addr v4;
  if (host_is_private_name(host)) {
    external = FALSE;
  } else if (inet_aton(host, &v4) != 0) {
    external = address_ipv4_is_public((const guint8*)&v4.s_addr);
  } else if (strchr(host, ':') != NULL) {
    external = ipv6_is_public(host);
  } else {
    // A name without a dot, such as "printer", is taken as local.
    external = strchr(host, '.') != NULL;
  }
  g_free(host);
  return external;
}

gboolean address_is_external_web(const char* url, const char* current_url) {
  if (url == NULL || !url_text_is_plain(url)) return FALSE;
  GUri* uri = parse_uri(url);
  if (uri == NULL) return FALSE;
  const char* host = g_uri_get_host(uri);
  gboolean external = is_web_scheme(g_uri_get_scheme(uri)) && host != NULL && host[0] != '\0' &&
                      g_uri_get_userinfo(uri) == NULL && g_uri_get_port(uri) != 0;
  if (external && current_url != NULL) {
    char* origin = origin_of(uri);
    char* current_origin = address_origin(current_url);
    // A link to the current page's own origin is not external. Ignoring case makes up for
    // origin_of keeping the host as written.
    external = g_ascii_strcasecmp(origin, current_origin) != 0;
    g_free(origin);
    g_free(current_origin);
  }
  if (external) external = host_is_external(host);
  g_uri_unref(uri);
  return external;
}

// The tests are for NULL rather than emptiness, so an empty query or fragment still keeps its "?"
// or "#".
char* address_path_query_fragment(GUri* uri) {
  const char* query = g_uri_get_query(uri);
  const char* fragment = g_uri_get_fragment(uri);
  return g_strconcat(g_uri_get_path(uri), query ? "?" : "", query ? query : "", fragment ? "#" : "",
                     fragment ? fragment : "", NULL);
}

static gboolean is_root_socket(const char* path) {
  return (g_str_has_prefix(path, "/run/") && !g_str_has_prefix(path, "/run/user/")) ||
         (g_str_has_prefix(path, "/var/run/") && !g_str_has_prefix(path, "/var/run/user/"));
}

// "/run/app/web.sock" becomes "root / web" and "/run/.sock" becomes "root / Socket", while
// "/run/user/1000/web.sock" is shown in full.
static char* socket_label(const char* path) {
  if (!is_root_socket(path)) return g_strdup(path);
  const char* base = strrchr(path, '/') + 1;
  gsize n = strlen(base);
  if (n >= 5 && strcmp(base + n - 5, ".sock") == 0) n -= 5;
  return n == 0 ? g_strdup("root / Socket") : g_strdup_printf("root / %.*s", (int)n, base);
}

static char* host_port_label(GUri* uri) {
  const char* host = g_uri_get_host(uri);
  if (host == NULL) host = "";
  if (address_is_loopback_pseudo_host(host)) host = "localhost";
  // GUri stores an IPv6 host without brackets; they are put back so that "::1" with port 8080
  // reads "[::1]:8080".
  gboolean v6 = strchr(host, ':') != NULL;
  int port = g_uri_get_port(uri);
  char* label = g_strdup_printf("%s%s%s", v6 ? "[" : "", host, v6 ? "]" : "");
  if (port >= 0) {
    char* with_port = g_strdup_printf("%s:%d", label, port);
    g_free(label);
    label = with_port;
  }
  return label;
}

char* address_display_text(const WebAddress* address, const char* url) {
  GUri* uri = parse_uri(url);
  if (uri == NULL) return g_strdup(url);
  char* rest = address_path_query_fragment(uri);
  if (strcmp(rest, "/") == 0) rest[0] = '\0';
  char* name;
  if (address != NULL && address->display != NULL)
    name = g_strdup(address->display);
  else if (address != NULL && address->socket_path != NULL)
    name = socket_label(address->socket_path);
  else
    name = host_port_label(uri);
  char* text = g_strconcat(name, rest, NULL);
  g_free(name);
  g_free(rest);
  g_uri_unref(uri);
  return text;
}

char* address_user_url(const WebAddress* address, const char* url) {
  GUri* uri = parse_uri(url);
  if (uri == NULL) return g_strdup(url);
  char* text;
  if (address_is_loopback_pseudo_host(g_uri_get_host(uri))) {
    text = g_uri_join(G_URI_FLAGS_ENCODED, g_uri_get_scheme(uri), g_uri_get_userinfo(uri), "localhost",
                      g_uri_get_port(uri), g_uri_get_path(uri), g_uri_get_query(uri), g_uri_get_fragment(uri));
  } else if (address != NULL && address->socket_path != NULL) {
    const char* target = address->socket_path;
    // With no reserved characters allowed, slashes are escaped as well, so the target stays one
    // component and parse_socket_url can find its end at the first real slash.
    char* escaped = g_uri_escape_string(target, NULL, FALSE);
    char* rest = address_path_query_fragment(uri);
    text = g_strconcat(address_is_pipe_name(target, strlen(target)) ? "http+pipe" : "http+unix", "://", escaped, rest,
                       NULL);
    g_free(escaped);
    g_free(rest);
  } else {
    text = g_strdup(url);
  }
  g_uri_unref(uri);
  return text;
}
