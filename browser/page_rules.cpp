#include "browser/page_rules.h"

#include <string.h>

static gboolean has_prefix_nocase(const char* text, const char* prefix) {
  return g_ascii_strncasecmp(text, prefix, strlen(prefix)) == 0;
}

PageUriKind page_uri_kind(const char* uri) {
  if (uri == NULL) return PAGE_URI_UNSUPPORTED;
  if (has_prefix_nocase(uri, "http+unix:") || has_prefix_nocase(uri, "http+pipe:") ||
      has_prefix_nocase(uri, "vaduruzor:"))
    return PAGE_URI_APP_LINK;
  if (has_prefix_nocase(uri, "http://") || has_prefix_nocase(uri, "https://") || strcmp(uri, "about:blank") == 0)
    return PAGE_URI_WEB;
  // WebKit asks about sub-frames made from inline content too; they carry no
  // address of their own to refuse.
  if (has_prefix_nocase(uri, "data:") || has_prefix_nocase(uri, "blob:") || strcmp(uri, "about:srcdoc") == 0)
    return PAGE_URI_FRAME_CONTENT;
  return PAGE_URI_UNSUPPORTED;
}
