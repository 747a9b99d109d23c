/*
 * Turns page titles, URIs and remembered addresses into the strings a server window shows. It
 * keeps no state: each text function returns a new string that the caller frees with g_free, and
 * only browser_companion_label may return NULL. The address label is built on
 * address_display_text, and the URL comparison runs both of its arguments through one parsing
 * helper.
 */
#include "browser/window_texts.h"

#include <string.h>

char* browser_tab_label_text(const char* title, const char* uri, const WebAddress* remembered) {
  if (title != NULL && title[0] != '\0') return g_strdup(title);
  if (uri != NULL && uri[0] != '\0') {
    if (remembered != NULL && remembered->display != NULL) {
      // For the display "alpha / web / Main" the part after the last slash is " Main", trimmed to
      // "Main". A display that ends in a slash gives an empty name, so the socket path is tried
      // next.
      const char* slash = strrchr(remembered->display, '/');
      char* name = g_strstrip(g_strdup(slash != NULL ? slash + 1 : remembered->display));
      if (name[0] != '\0') return name;
      g_free(name);
    }
    if (remembered != NULL && remembered->socket_path != NULL) {
      // Pipe names end in a backslash-separated element, socket paths in a
      // slash-separated one.
      const char* path = remembered->socket_path;
      const char* sep = strrchr(path, path[0] == '\\' ? '\\' : '/');
      const char* name = sep != NULL ? sep + 1 : path;
      if (name[0] != '\0') return g_strdup(name);
    }
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, NULL);
    if (parsed != NULL) {
      const char* host = g_uri_get_host(parsed);
      char* name = host != NULL && host[0] != '\0' ? g_strdup(host) : NULL;
      g_uri_unref(parsed);
      if (name != NULL) return name;
    }
  }
  return g_strdup(BROWSER_NEW_TAB_LABEL);
}

char* browser_address_label_text(const char* uri, const WebAddress* remembered, const char* server_name,
                                 gboolean ready) {
  if (uri == NULL || uri[0] == '\0') return g_strdup(ready ? "Enter a URL or port" : "Connecting…");
  char* text = address_display_text(remembered, uri);
  if (remembered != NULL && remembered->display != NULL && server_name != NULL) {
    char* prefix = g_strconcat(server_name, " / ", NULL);
    size_t n = strlen(prefix);
    // With server "alpha", the display "alpha / web / Main" is shown as "web / Main", while "alpha
    // / web" stays whole because no second separator follows. The test on text guards the cut of n
    // bytes: text is the bare URI when that did not parse.
    if (g_str_has_prefix(remembered->display, prefix) && strstr(remembered->display + n, " / ") != NULL &&
        g_str_has_prefix(text, prefix)) {
      char* shorter = g_strdup(text + n);
      g_free(text);
      text = shorter;
    }
    g_free(prefix);
  }
  return text;
}

char* browser_window_title_text(const char* page_title, const char* server_name) {
  const char* title = page_title != NULL && page_title[0] != '\0' ? page_title : "Server Home";
  return g_strdup_printf("%s — %s — Ivrel Vesk", title, server_name != NULL ? server_name : "");
}

char* browser_companion_label(const WebAddress* address, const char* username) {
  if (address == NULL || address->display != NULL || address->socket_path == NULL) return NULL;
  if (g_str_has_suffix(address->socket_path, "/org.zaduzuder.IvrelDazi") ||
      g_str_has_prefix(address->socket_path, "\\\\.\\pipe\\org.zaduzuder.zaduzuder.s-"))
    return g_strdup_printf("%s / Ivrel Dazi", username != NULL ? username : "");
  return NULL;
}

// Host (lower case) and port of an http or https URL; FALSE without a host.
static gboolean host_and_port(const char* url, char** host, int* port) {
  GUri* uri = url != NULL ? g_uri_parse(url, G_URI_FLAGS_ENCODED, NULL) : NULL;
  if (uri == NULL) return FALSE;
  const char* h = g_uri_get_host(uri);
  gboolean ok = h != NULL && h[0] != '\0';
  if (ok) {
    *host = g_ascii_strdown(h, -1);
    *port = g_uri_get_port(uri);
    if (*port < 0) *port = g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0 ? 443 : 80;
  }
  g_uri_unref(uri);
  return ok;
}

gboolean browser_same_host_and_port(const char* url_a, const char* url_b) {
  char *host_a = NULL, *host_b = NULL;
  int port_a = 0, port_b = 0;
  // A URL that does not parse or has no host makes the result FALSE, even against itself; the host
  // strings may then still be NULL, which g_free accepts.
  gboolean same = host_and_port(url_a, &host_a, &port_a) && host_and_port(url_b, &host_b, &port_b) &&
                  strcmp(host_a, host_b) == 0 && port_a == port_b;
  g_free(host_a);
  g_free(host_b);
  return same;
}
