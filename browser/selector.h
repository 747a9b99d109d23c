// The server selector: the browser's one window in selector mode, one tile
// per saved server, from which the user opens, adds, configures, shares or
// removes a server through the launcher, or fetches servers from another
// device. The editor is editor.cpp, the sharing pages sharing.cpp.
#pragma once

#include "browser/context.h"

G_BEGIN_DECLS

void selector_window_show(BrowserContext* context);
void selector_rebuild_tiles(BrowserContext* context);
// With an id: that tile is connecting and everything else waits; with NULL:
// all usable again and the chrome out of its connecting state.
void selector_mark_connecting(BrowserContext* context, const char* id);
// The clicked handler of every tile button (data: the context).
void selector_on_tile_action(GtkButton* button, gpointer data);

G_END_DECLS
