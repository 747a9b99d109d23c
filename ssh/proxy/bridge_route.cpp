// Routing proxy connections through socket bridges: the route's steps on
// the pool's control queue (a bridge for the path, a stream on it, the
// socket handed over), the one retry after a bridge or its session went
// away, and the socket-preparation event with its resume. Stream work hops
// to the reactor that holds the bridge. Starting and keeping bridges is the
// bridge manager's.
//
// Every route holds its ForwarderHandle until it is freed and looks the
// forwarder, the record and the proxy connection up again after every hop
// and callback; a route ends its proxy connection exactly once when it
// cannot hand it over, and cancels a stream it opened for nothing.
#include "ssh/proxy/bridge_route.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_manager.h"
#include "ssh/bridge/bridge_session.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor.h"
#include "ssh/core/relay_inbox.h"
#include "ssh/core/session_pool.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/socket_slots.h"

namespace {

constexpr uint64_t kStreamOpenTimeoutMs = 30000;
constexpr size_t kMaxIdentity = 4096;
constexpr char kNoSession[] = "No active SSH session is available.";
constexpr char kNoStream[] = "The remote socket bridge could not open the stream.";

struct BridgeRoute {
  BridgeStreamOpener opener;  // first: the opener's completion finds its route
  BridgeStartRequest start;
  BridgeWaiter waiter;
  ForwarderHandle forwarder;  // held while the route lives
  ConnHandle connection;
  ForwardTarget target;  // its socket path is the route's
  uint8_t privilege_mode;
  BridgeHandle record;
  BridgeHandle bridge;  // the record's connection
  SessionPool* pool;
  uint64_t session_index;
  uint64_t session_generation;
  SSHReactor* reactor;
  BridgeHandle stream;
  int32_t open_result;  // BridgeStreamOpenResult, or -1 before any open
  uint8_t retried;      // a stream was prepared on a second record, a restarted bridge or after a resume
  SshError error;
  char* error_text;
  char* identity;
  size_t identity_length;
  RelayInbox* inbox;  // the connection's inbox, taken at the hand-off (owned reference)
};

// A connection waiting for the session program's answer to the
// socket-preparation event.
struct ResumeRecord {
  ForwarderHandle forwarder;  // held
  ConnHandle connection;
  ForwardTarget target;
  int32_t close_code;
  uint8_t answer;
};

SocketEngine* engine_of(ForwarderHandle handle) { return handle.forwarder->engine; }

bool forwarder_live(ForwarderHandle handle) { return forwarder_handle_resolve(handle).pool != nullptr; }

bool connection_open(ForwarderHandle handle, ConnHandle connection) {
  return socket_engine_conn_lookup(engine_of(handle), connection);
}

void end_connection(ForwarderHandle handle, ConnHandle connection, int32_t code) {
  socket_engine_conn_fail(engine_of(handle), connection, code);
}

void clear_result(BridgeRoute* route) {
  std::free(route->error_text);
  route->error_text = nullptr;
  route->error = SshError{};
  std::free(route->identity);
  route->identity = nullptr;
  route->identity_length = 0;
  route->stream = BridgeHandle{0, 0};
  route->open_result = -1;
}

void free_route(BridgeRoute* route) {
  ForwarderHandle handle = route->forwarder;
  relay_inbox_give_up(route->inbox);
  std::free(route->error_text);
  std::free(route->identity);
  std::free(route);
  forwarder_handle_release(handle);
}

void cancel_stream(BridgeRoute* route) {
  if (route->open_result != BRIDGE_STREAM_OPENED) return;
  bridge_hop_cancel_stream(route->pool, route->session_index, route->session_generation, route->bridge, route->stream);
}

BridgeRoute* new_route(ConnHandle connection, ForwarderHandle handle, const ForwardTarget& target, uint8_t mode) {
  auto* route = static_cast<BridgeRoute*>(std::calloc(1, sizeof(BridgeRoute)));
  if (!route) return nullptr;
  forwarder_handle_hold(handle);
  route->forwarder = handle;
  route->connection = connection;
  route->target = target;
  route->privilege_mode = mode;
  route->pool = handle.forwarder->pool;
  route->open_result = -1;
  return route;
}

void prepare_stream(BridgeRoute* route, BridgeHandle record, bool retried);
void raise_event(ConnHandle connection, const char* path, size_t length, ForwarderHandle handle,
                 const ForwardTarget& target, const SshError& error);

// ------------------------------------------------------ decisions

bool bridge_went_away(int32_t result) {
  return result == BRIDGE_STREAM_CONNECTION_FAILED || result == BRIDGE_STREAM_SESSION_LOST;
}

// After a failure that no retry mends: the socket-preparation event where
// the user can still help, else the connection ends with the error.
void route_continue(BridgeRoute* route, BridgeHandle concerned, const SshError& error, int32_t result) {
  const ForwardTarget& target = route->target;
  BridgeRecord* record = bridge_record_get(route->pool, concerned);
  if ((record && record->closed_by_user) || !ssh_pool_if_usable(route->pool)) {
    SshError closing;
    ssh_error_closing(&closing);
    proxy_attach_fail(route->connection, route->forwarder, target, closing);
    return;
  }
  bool socket = target.kind == FORWARD_TARGET_SOCKET;
  if (!route->retried && socket && error.kind == SSH_ERROR_LOCAL && error.code == SSH_LOCAL_SUDO_PASSWORD_NEEDED) {
    raise_event(route->connection, target.socket_path, target.socket_path_len, route->forwarder, target, error);
    return;
  }
  if (!route->retried && record && record->privilege_mode == 1 && (record->closing || bridge_went_away(result)) &&
      route->forwarder.forwarder->bridge_handler) {
    raise_event(route->connection, record->socket_path, record->socket_path_length, route->forwarder, target, error);
    return;
  }
  proxy_attach_fail(route->connection, route->forwarder, target, error);
}

// The end of a bridge start for the route (the first, or a restart with the
// retry flag already set).
void on_bridge_ready(void* data, BridgeStartResult result) {
  auto* route = static_cast<BridgeRoute*>(data);
  if (result.error.kind != SSH_ERROR_NONE) {
    route_continue(route, result.concerned, result.error, -1);
    free_route(route);
    return;
  }
  if (!forwarder_live(route->forwarder) || !connection_open(route->forwarder, route->connection)) {
    end_connection(route->forwarder, route->connection, CLOSE_CODE_NOT_ALLOWED);
    free_route(route);
    return;
  }
  prepare_stream(route, result.record, route->retried);
}

// The stream could not be opened because its bridge (or the bridge's
// session) went away, was closing, or stopped answering: once per route,
// another live bridge for the path is used, or the bridge is started again.
void retry_stream(BridgeRoute* route, BridgeRecord* record) {
  BridgeHandle other{};
  BridgeRecord* live = bridge_find_live(route->pool, record->socket_path, record->socket_path_length, &other);
  if (live && other.index != route->record.index && live->privilege_mode == record->privilege_mode) {
    prepare_stream(route, other, true);
    return;
  }
  ssh_log(SSH_LOG_RELAY, SSH_LOG_INFO, "Restarting socket bridge %{public}llu",
          static_cast<unsigned long long>(route->record.index + 1));
  BridgeHandle old = route->record;
  uint8_t mode = record->privilege_mode;
  bridge_record_retire(route->pool, old);
  clear_result(route);
  route->retried = 1;
  BridgeStartOptions options{};
  options.socket_path = route->target.socket_path;
  options.socket_path_length = route->target.socket_path_len;
  options.privilege_mode = mode;
  options.record_hint = old;
  bridge_start(route->pool, &route->start, &route->waiter, on_bridge_ready, route, options);
}

void attached(void* data) { free_route(static_cast<BridgeRoute*>(data)); }

// The proxy connection's descriptor (-1 when it is gone), on the control
// queue.
void on_fd(void* data, int fd) {
  auto* route = static_cast<BridgeRoute*>(data);
  SessionPool* pool = route->pool;
  ForwarderHandle resolved = forwarder_handle_resolve(route->forwarder);
  BridgeRecord* record = bridge_record_get(pool, route->record);
  SSHReactor* reactor =
      resolved.pool ? ssh_pool_session_at(pool, route->session_index, route->session_generation) : nullptr;
  if (fd < 0 || !record || !record->active || record->closing || reactor != route->reactor || !reactor) {
    if (fd >= 0) close(fd);
    cancel_stream(route);
    free_route(route);
    return;
  }
  RelayInbox* inbox = route->inbox;
  route->inbox = nullptr;
  bridge_hop_attach_fd(pool, route->session_index, route->session_generation, route->bridge, route->stream, fd, inbox,
                       resolved.generation, attached, route);
}

// The stream's outcome, back on the control queue.
void stream_prepared(BridgeRoute* route) {
  ForwarderHandle handle = route->forwarder;
  if (!forwarder_live(handle)) {
    cancel_stream(route);
    end_connection(handle, route->connection, CLOSE_CODE_NOT_ALLOWED);
    free_route(route);
    return;
  }
  BridgeRecord* record = bridge_record_get(route->pool, route->record);
  if (!record) {
    cancel_stream(route);
    end_connection(handle, route->connection, CLOSE_CODE_GENERAL_FAILURE);
    free_route(route);
    return;
  }
  if (route->open_result != BRIDGE_STREAM_OPENED) {
    bool gone = record->closing || record->closed_by_user || bridge_went_away(route->open_result) ||
                route->open_result == BRIDGE_STREAM_TIMED_OUT;
    if (!route->retried && gone && connection_open(handle, route->connection) && ssh_pool_if_usable(route->pool)) {
      retry_stream(route, record);
      return;
    }
    route_continue(route, route->record, route->error, route->open_result);
    free_route(route);
    return;
  }
  const ForwardTarget& target = route->target;
  bool matches = target.kind == FORWARD_TARGET_SOCKET && record->socket_path_length == target.socket_path_len &&
                 std::memcmp(record->socket_path, target.socket_path, target.socket_path_len) == 0;
  if (!connection_open(handle, route->connection) || !record->active || !matches) {
    cancel_stream(route);
    end_connection(handle, route->connection, CLOSE_CODE_NOT_ALLOWED);
    free_route(route);
    return;
  }
  SessionPool* pool = route->pool;
  auto identity_handler = reinterpret_cast<BridgePipeIdentityHandler>(pool->pipe_identity_handler.callback);
  if (identity_handler && bridge_pipe_name_valid(target.socket_path, target.socket_path_len))
    identity_handler(pool->pipe_identity_handler.user_data, target.socket_path, target.socket_path_len,
                     route->identity ? route->identity : "", route->identity_length);
  route->inbox = socket_engine_conn_take_inbox(engine_of(handle), route->connection);
  // The stream reads the owner's bytes from its outbox: the owner learns so
  // with the hand-off's answer, before it sends any.
  relay_inbox_claim(relay_inbox_outbox(route->inbox));
  socket_engine_conn_hand_off(engine_of(handle), route->connection, on_fd, route);
}

void stream_result(void* data) { stream_prepared(static_cast<BridgeRoute*>(data)); }

// The open's outcome on the reactor (possibly inside bridge_stream_open).
void on_stream_open(BridgeStreamOpener* opener, SSHReactor*, BridgeHandle, BridgeHandle stream, int32_t result,
                    const unsigned char* payload, size_t payload_length) {
  auto* route = reinterpret_cast<BridgeRoute*>(opener);
  route->stream = stream;
  route->open_result = result;
  if (result == BRIDGE_STREAM_OPENED) {
    if (payload_length >= 1 && payload_length <= kMaxIdentity) {
      route->identity = static_cast<char*>(std::malloc(payload_length));
      if (route->identity) {
        std::memcpy(route->identity, payload, payload_length);
        route->identity_length = payload_length;
      }
    }
  } else {
    SshError error{};
    int32_t code = SSH_CODE_SESSION_UNAVAILABLE;
    if (result == BRIDGE_STREAM_CANCELLED) code = SSH_CODE_CANCELLED;
    if (result == BRIDGE_STREAM_FAILED) code = SSH_CODE_REJECTED;
    if (result == BRIDGE_STREAM_TIMED_OUT) code = SSH_CODE_OPEN_TIMED_OUT;
    SshError borrowed = payload_length > 0 ? ssh_error_of(code, reinterpret_cast<const char*>(payload), payload_length)
                                           : ssh_error_of(code, kNoStream, sizeof kNoStream - 1);
    ssh_error_copy(&error, &route->error_text, &borrowed);
    route->error = error;
  }
  dispatch_async_f(route->forwarder.forwarder->queue, route, stream_result);
}

// On the reactor of the record's session.
void prepare_on_reactor(void* data) {
  auto* route = static_cast<BridgeRoute*>(data);
  BridgeHandle stream{};
  int result = bridge_stream_open(route->reactor, route->bridge.index, route->bridge.generation, &stream,
                                  &route->opener, nullptr, kStreamOpenTimeoutMs);
  if (result == 0) return;  // the opener hears the outcome
  // The bridge is no longer there to take streams (it is closing or gone):
  // the same as a stream whose connection failed.
  route->open_result = BRIDGE_STREAM_CONNECTION_FAILED;
  ssh_error_format(&route->error, &route->error_text, SSH_CODE_COULD_NOT_START,
                   "Failed to prepare a remote socket bridge stream (code %d).", result);
  dispatch_async_f(route->forwarder.forwarder->queue, route, stream_result);
}

void prepare_stream(BridgeRoute* route, BridgeHandle record_handle, bool retried) {
  BridgeRecord* record = bridge_record_get(route->pool, record_handle);
  if (!forwarder_live(route->forwarder) || !record) {
    end_connection(route->forwarder, route->connection, CLOSE_CODE_GENERAL_FAILURE);
    free_route(route);
    return;
  }
  clear_result(route);
  route->record = record_handle;
  route->bridge = record->connection;
  route->session_index = record->session_index;
  route->session_generation = record->session_generation;
  route->retried = retried ? 1 : 0;
  route->opener.on_open = on_stream_open;
  route->reactor = ssh_pool_session_at(route->pool, record->session_index, record->session_generation);
  if (!route->reactor) {
    route->open_result = BRIDGE_STREAM_SESSION_LOST;
    route->error = SSH_ERROR_LITERAL(SSH_CODE_SESSION_UNAVAILABLE, kNoSession);
    stream_prepared(route);
    return;
  }
  dispatch_async_f(ssh_reactor_queue(route->reactor), route, prepare_on_reactor);
}

// ------------------------------------------------------ socket-preparation event

void on_resume(void* data) {
  auto* resume = static_cast<ResumeRecord*>(data);
  ForwarderHandle handle = resume->forwarder;
  const ForwardTarget& target = resume->target;
  BridgeHandle record{};
  bool ready = resume->answer == 1 && forwarder_live(handle) &&
               bridge_find_live(handle.forwarder->pool, target.socket_path, target.socket_path_len, &record) &&
               connection_open(handle, resume->connection);
  if (!ready) {
    end_connection(handle, resume->connection, resume->close_code);
  } else if (BridgeRoute* route = new_route(resume->connection, handle, target, 1)) {
    prepare_stream(route, record, true);
  } else {
    end_connection(handle, resume->connection, CLOSE_CODE_GENERAL_FAILURE);
  }
  std::free(resume);
  forwarder_handle_release(handle);
}

// Any thread, once.
void resume_route(void* argument, uint8_t answer) {
  auto* resume = static_cast<ResumeRecord*>(argument);
  resume->answer = answer;
  dispatch_async_f(resume->forwarder.forwarder->queue, resume, on_resume);
}

void raise_event(ConnHandle connection, const char* path, size_t length, ForwarderHandle handle,
                 const ForwardTarget& target, const SshError& error) {
  Forwarder* forwarder = handle.forwarder;
  if (!forwarder_live(handle) || !forwarder->bridge_handler || !connection_open(handle, connection)) {
    proxy_attach_fail(connection, handle, target, error);
    return;
  }
  auto* resume = static_cast<ResumeRecord*>(std::calloc(1, sizeof(ResumeRecord)));
  if (!resume) {
    end_connection(handle, connection, proxy_attach_close_code(error));
    return;
  }
  forwarder_handle_hold(handle);
  resume->forwarder = handle;
  resume->connection = connection;
  resume->target = target;
  resume->close_code = proxy_attach_close_code(error);
  forwarder->bridge_handler(forwarder->bridge_user_data, forwarder->pool, static_cast<uint32_t>(forwarder->port), path,
                            length, resume_route, resume);
}

}  // namespace

void bridge_route_proxy_conn(ConnHandle connection, const char*, size_t length, uint8_t privilege_mode,
                             ForwarderHandle handle, const ForwardTarget& target) {
  if (!forwarder_live(handle)) {
    end_connection(handle, connection, CLOSE_CODE_NOT_ALLOWED);
    return;
  }
  BridgeRoute* route = new_route(connection, handle, target, privilege_mode);
  if (!route) {
    end_connection(handle, connection, CLOSE_CODE_GENERAL_FAILURE);
    return;
  }
  BridgeStartOptions options{};
  options.socket_path = route->target.socket_path;
  options.socket_path_length = length;
  options.privilege_mode = privilege_mode;
  bridge_start(route->pool, &route->start, &route->waiter, on_bridge_ready, route, options);
}

void bridge_route_raise_event(ConnHandle connection, const char* path, size_t length, ForwarderHandle handle,
                              const ForwardTarget& target, SshError error) {
  raise_event(connection, path, length, handle, target, error);
}
