#include "local/root_helpers.h"

#include <string.h>

struct RootHelperManager {
  GMutex mutex;
  GHashTable* tabs;  // tab id -> TabSockets
  gboolean closing;
};

namespace {

struct TabSockets {
  char* committed;
  char* provisional;
};

void tab_sockets_free(gpointer data) {
  auto* tab = static_cast<TabSockets*>(data);
  g_free(tab->committed);
  g_free(tab->provisional);
  g_free(tab);
}

bool is_tab_path(const char* path) {
  return path != nullptr && strlen(path) <= LOCAL_ROOT_TAB_PATH_MAX && strpbrk(path, "\r\n") == nullptr &&
         (path[0] == '\0' || path[0] == '/');
}

}  // namespace

RootHelperManager* local_root_helpers_new(void) {
  auto* manager = g_new0(RootHelperManager, 1);
  g_mutex_init(&manager->mutex);
  manager->tabs = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, tab_sockets_free);
  return manager;
}

void local_root_helpers_close(RootHelperManager* manager) {
  g_mutex_lock(&manager->mutex);
  manager->closing = TRUE;
  g_mutex_unlock(&manager->mutex);
}

void local_root_helpers_free(RootHelperManager* manager) {
  if (manager == nullptr) return;
  local_root_helpers_close(manager);
  g_hash_table_unref(manager->tabs);
  g_mutex_clear(&manager->mutex);
  g_free(manager);
}

gboolean local_root_helpers_set_tab(RootHelperManager* manager, guint32 tab, const char* committed,
                                    const char* provisional) {
  if (tab == 0 || !is_tab_path(committed) || !is_tab_path(provisional)) return FALSE;
  g_mutex_lock(&manager->mutex);
  gpointer key = GUINT_TO_POINTER(tab);
  bool known = g_hash_table_contains(manager->tabs, key);
  if (!known && g_hash_table_size(manager->tabs) >= LOCAL_ROOT_MAX_TABS) {
    g_mutex_unlock(&manager->mutex);
    return FALSE;
  }
  if (committed[0] != '\0' || provisional[0] != '\0') {
    auto* sockets = g_new0(TabSockets, 1);
    sockets->committed = g_strdup(committed);
    sockets->provisional = g_strdup(provisional);
    g_hash_table_replace(manager->tabs, key, sockets);
  } else {
    g_hash_table_remove(manager->tabs, key);
  }
  g_mutex_unlock(&manager->mutex);
  return TRUE;
}
