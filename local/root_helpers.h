// Which socket paths the browser's tabs use (the browser's message 4): the
// record that keeps root helpers alive while a tab needs their socket.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define LOCAL_ROOT_MAX_TABS 4096
#define LOCAL_ROOT_TAB_PATH_MAX 4096

typedef struct RootHelperManager RootHelperManager;

RootHelperManager* local_root_helpers_new(void);
// Closes the manager and frees it.
void local_root_helpers_free(RootHelperManager* manager);
// Marks the manager closing and ends every helper.
void local_root_helpers_close(RootHelperManager* manager);
// Records a tab's committed and provisional paths (both empty: forgets the
// tab). False for a tab id 0, a path that is neither empty nor absolute, one
// holding a line break or longer than LOCAL_ROOT_TAB_PATH_MAX bytes, or a
// new tab beyond LOCAL_ROOT_MAX_TABS.
gboolean local_root_helpers_set_tab(RootHelperManager* manager, guint32 tab, const char* committed,
                                    const char* provisional);

G_END_DECLS
