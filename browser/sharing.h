// The sharing pages of the selector window: fetch servers from another
// device (paste its sharing link, or show a QR code that requests servers)
// and share one saved server. The page only shows progress; the pairing
// program does the work, started and relayed by the launcher.
#pragma once

#include "browser/context.h"

G_BEGIN_DECLS

// "Fetch from another device": the two choices.
void selector_show_fetch_page(BrowserContext* context);
// "Share Server": starts sharing profile at once.
void selector_show_share_page(BrowserContext* context, const ServerProfile* profile);

G_END_DECLS
