// Which addresses a page may navigate to, without WebKit: the scheme decides,
// because WebKit's navigation decisions do not say whether they are for the
// main frame or a sub-frame.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef enum {
  PAGE_URI_WEB,            // http://, https:// and about:blank: left to WebKit
  PAGE_URI_FRAME_CONTENT,  // data:, blob:, about:srcdoc: what frames are made of
  PAGE_URI_APP_LINK,       // http+unix:, http+pipe:, vaduruzor:
  PAGE_URI_UNSUPPORTED,
} PageUriKind;

PageUriKind page_uri_kind(const char* uri);

G_END_DECLS
