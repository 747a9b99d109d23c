#include "browser/page_api.h"

#include <string.h>

#include "foundation/pseudo_domains.h"

const char* const page_api_compatibility_hosts[] = {
    "http://*." IVREL_TUNNEL_DOMAIN "/*", "https://*." IVREL_TUNNEL_DOMAIN "/*", "http://*." IVREL_THIS_PC_TLD "/*",
    "https://*." IVREL_THIS_PC_TLD "/*", NULL};

// Runs at document start in every frame, before any script of the page, so
// the page finds window.vadurUzor already defined and cannot take its place:
// neither property can be written, deleted or redefined.
static const char kScriptHead[] =
    "(function () {\n"
    "  'use strict';\n"
    "  var host = String(window.location.hostname).toLowerCase();\n"
    "  if (host.charAt(host.length - 1) === '.') host = host.slice(0, -1);\n"
    "  var protocol = window.location.protocol;\n"
    "  if (protocol !== 'http:' && protocol !== 'https:') return;\n"
    "  var suffix = '" IVREL_UNIX_SOCKET_SUFFIX
    "';\n"
    "  if (host !== 'localhost' && host !== '127.0.0.1' && host !== '[::1]' &&\n"
    "      host !== '" IVREL_LOOPBACK_PSEUDO_HOST
    "' &&\n"
    "      !(host.length > suffix.length && host.slice(-suffix.length) === suffix))\n"
    "    return;\n"
    "  var existing = window.vadurUzor;\n"
    "  var api = existing !== undefined && existing !== null ? existing : {};\n"
    "  Object.defineProperty(api, 'sessionContext', {\n"
    "    value: Object.freeze({username: ";

static const char kScriptTail[] =
    "}),\n"
    "    writable: false, configurable: false\n"
    "  });\n"
    "  if (api !== existing)\n"
    "    Object.defineProperty(window, 'vadurUzor', {value: api, writable: false, configurable: false});\n"
    "})();\n";

char* page_api_username_literal(const char* username) {
  GString* out = g_string_sized_new(strlen(username) + 2);
  g_string_append_c(out, '"');
  for (const unsigned char* p = (const unsigned char*)username; *p != 0; p++) {
    // U+2028 and U+2029 end a line in a script (and in older engines a string).
    if (p[0] == 0xe2 && p[1] == 0x80 && (p[2] == 0xa8 || p[2] == 0xa9)) {
      g_string_append(out, p[2] == 0xa8 ? "\\u2028" : "\\u2029");
      p += 2;
    } else if (*p < 0x20 || *p == '"' || *p == '<' || *p == '\\') {
      g_string_append_printf(out, "\\u%04x", *p);
    } else {
      g_string_append_c(out, (char)*p);
    }
  }
  g_string_append_c(out, '"');
  return g_string_free(out, FALSE);
}

char* page_api_script_new(const char* username) {
  char* literal = page_api_username_literal(username);
  char* script = g_strconcat(kScriptHead, literal, kScriptTail, NULL);
  g_free(literal);
  return script;
}
