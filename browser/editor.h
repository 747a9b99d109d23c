// The server editor: a modal window over the selector to add or configure a
// saved server, with the guided set-up of a new SSH key (key_guide.h). It
// saves through the store's save hook (the launcher); the rules that turn
// the form into a profile are editor_rules.h.
#pragma once

#include "browser/context.h"

G_BEGIN_DECLS

// profile NULL: a new server. The profile is copied.
void selector_editor_open(BrowserContext* context, const ServerProfile* profile);

G_END_DECLS
