// The server selector: the browser's one window in selector mode, one tile
// per saved server, from which the user opens a server through the launcher.
#pragma once

#include "browser/context.h"

G_BEGIN_DECLS

void selector_window_show(BrowserContext* context);
void selector_rebuild_tiles(BrowserContext* context);
// With an id: that tile is connecting and everything else waits; with NULL:
// all usable again and the chrome out of its connecting state.
void selector_mark_connecting(BrowserContext* context, const char* id);

G_END_DECLS
