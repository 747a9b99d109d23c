// Proxy connections handed to the bridge client in a build without the
// socket-bridge helper: no bridge can carry them, so each one is refused
// through the proxy's attach logic with "not available".
#include "ssh/bridge/bridge_client.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/socket_slots.h"

namespace {

void refuse(ConnHandle connection, ForwarderHandle forwarder, const ForwardTarget& target) {
  if (!forwarder_handle_resolve(forwarder).pool) {
    socket_engine_conn_fail(forwarder.forwarder->engine, connection, CLOSE_CODE_NOT_ALLOWED);
    return;
  }
  proxy_attach_fail(connection, forwarder, target, bridge_not_available());
}

}  // namespace

void bridge_route_proxy_conn(ConnHandle connection, const char*, size_t, uint8_t privilege_mode,
                             ForwarderHandle forwarder, ForwardTarget target) {
  bridge_count_route(privilege_mode);
  refuse(connection, forwarder, target);
}

void bridge_route_raise_event(ConnHandle connection, const char*, size_t, ForwarderHandle forwarder,
                              ForwardTarget target, SshError) {
  refuse(connection, forwarder, target);
}
