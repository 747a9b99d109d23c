// Closing socket bridges that no tab has used for a while: the browser's tab
// reports feed the registry, and a 1 s tick lists the pool's bridges and
// closes those the registry gives up.
#include <cstdlib>
#include <vector>

#include "session/controller_internal.h"
#include "ssh/bridge/bridge_session.h"

namespace {

struct BridgeListing {
  SessionController* controller;  // a reference
  std::vector<SocketTabBridge> bridges;
};

double monotonic_seconds() { return static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC; }

void on_bridge_closed(void*, SshError error) {
  if (error.kind != SSH_ERROR_NONE)
    g_warning("Could not retire idle socket bridge: %.*s", static_cast<int>(error.message_length), error.message);
}

gboolean retire_idle(gpointer data) {
  auto* listing = static_cast<BridgeListing*>(data);
  SessionController* controller = listing->controller;
  controller->listing = false;
  if (controller->callback && controller->pool) {
    const char* keep = controller->unprivileged ? controller->homepage_socket : nullptr;
    std::vector<uint64_t> retire;
    try {
      retire = socket_tabs_bridges_to_retire(controller->registry, listing->bridges.data(), listing->bridges.size(),
                                             keep, monotonic_seconds());
    } catch (const std::exception&) {
      // Out of memory: ask again on the next tick.
    }
    for (uint64_t id : retire) bridge_close(controller->pool, id, on_bridge_closed, nullptr);
  }
  session_ctl_unref(controller);
  delete listing;
  return G_SOURCE_REMOVE;
}

// On the control queue; a failed listing counts as no bridges.
void on_bridge_list(void* data, const BridgeListEntry* entries, size_t count, SshError) {
  auto* listing = new BridgeListing{static_cast<SessionController*>(data), {}};
  for (size_t i = 0; i < count; ++i)
    listing->bridges.push_back(SocketTabBridge{entries[i].id,
                                               std::string(entries[i].socket_path, entries[i].socket_path_length),
                                               entries[i].privilege_mode, entries[i].live_streams});
  g_idle_add(retire_idle, listing);
}

}  // namespace

gboolean session_ctl_idle_tick(gpointer data) {
  auto* controller = static_cast<SessionController*>(data);
  if (controller->listing || !controller->pool) return G_SOURCE_CONTINUE;
  controller->listing = true;
  bridge_list(controller->pool, on_bridge_list, session_ctl_ref(controller));
  return G_SOURCE_CONTINUE;
}

bool session_ctl_update_socket_tab(SessionController* controller, uint32_t tab_id, const char* committed,
                                   const char* provisional) {
  return socket_tabs_update(controller->registry, tab_id, committed, provisional, monotonic_seconds());
}
