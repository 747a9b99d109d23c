// Attaching routed proxy connections: the choice of carrier for a target
// (a direct-tcpip relay, a direct-streamlocal relay, or a bridge stream),
// the direct relay's steps between the control queue and the chosen
// session's reactor, and refusals with their close codes.
//
// Every record that travels holds its ForwarderHandle, and every step that
// acts on the connection looks it up again first: a connection that closed
// meanwhile, a stopped forwarder or a closing pool end the work with close
// code 2, and a relay that opened for nothing is cancelled.
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_client.h"
#include "ssh/core/command.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor.h"
#include "ssh/core/relay.h"
#include "ssh/core/relay_inbox.h"
#include "ssh/core/session_pool.h"
#include "ssh/proxy/bridge_route.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/socket_slots.h"

struct RelayAttachRequest {
  ForwarderHandle forwarder;  // held for the request's whole life
  ConnHandle connection;
  ForwardTarget target;
  SessionRef session;
  RelayRef relay;
  SSHReactor* reactor;
  RelayRoute route;  // its text points into target
  uint8_t retry_allowed;
  SshError error;
  char* error_text;   // owned text behind error
  int fd;             // -1 until handed off
  RelayInbox* inbox;  // the socket's inbox from the hand-off on (owned reference)
  uint64_t relay_number;
  uint64_t owner_key;
};

namespace {

constexpr char kInvalidPath[] = "The remote Unix socket path is invalid.";
constexpr char kTimedOut[] = "The remote server took too long to open the channel.";
constexpr char kNoUserId[] = "Could not determine the remote user ID.";
constexpr char kNoLookupWaiter[] = "Could not allocate a remote user lookup waiter.";
constexpr char kUserIdCommand[] = "id -u";
constexpr uint64_t kMaxSocketPath = 4096;
constexpr uint8_t kUserUnknown = 255;

// A socket waiting for the socket service's answer about its path, for the
// remote user lookup, or for a sudo bridge to start.
struct SocketAttachWaiter {
  ForwarderHandle forwarder;  // held
  ConnHandle connection;
  ForwardTarget target;
  SocketServiceRequest request;
  SocketAuthorizationWaiter node;
  BridgeStartRequest start;
  BridgeWaiter start_node;
};

// One waiter of the pool's remote user lookup (pool->uid_waiters).
struct UserLookupNode {
  UserLookupNode* next;
  void (*callback)(SocketAttachWaiter* waiter, const SshError* error);
  SocketAttachWaiter* waiter;
};

SocketEngine* engine_of(ForwarderHandle handle) { return handle.forwarder->engine; }

void refuse(ForwarderHandle handle, ConnHandle connection, int32_t code) {
  socket_engine_conn_fail(engine_of(handle), connection, code);
}

// The handle is live and the connection still open.
bool still_wanted(ForwarderHandle handle, ConnHandle connection) {
  return forwarder_handle_resolve(handle).pool != nullptr && socket_engine_conn_lookup(engine_of(handle), connection);
}

void set_error(RelayAttachRequest* request, const SshError& error) {
  std::free(request->error_text);
  request->error_text = nullptr;
  ssh_error_copy(&request->error, &request->error_text, &error);
}

void clear_error(RelayAttachRequest* request) {
  std::free(request->error_text);
  request->error_text = nullptr;
  request->error = SshError{};
}

void free_request(RelayAttachRequest* request) {
  ForwarderHandle handle = request->forwarder;
  if (request->fd >= 0) close(request->fd);
  relay_inbox_give_up(request->inbox);
  std::free(request->error_text);
  std::free(request);
  forwarder_handle_release(handle);
}

// An idle control queue runs the step on this thread (with what it queues
// there): a request's last step, its free, woke a worker of its own ahead
// of the request's first bytes.
void post_to_control(RelayAttachRequest* request, dispatch_function_t step) {
  dispatch_async_or_drain_f(request->forwarder.forwarder->queue, request, step);
}

bool socket_path_valid(const ForwardTarget& target) {
  const char* path = target.socket_path;
  uint64_t length = target.socket_path_len;
  if (length < 1 || length > kMaxSocketPath) return false;
  if (std::memchr(path, '\0', length) || std::memchr(path, '\n', length) || std::memchr(path, '\r', length))
    return false;
  return path[0] == '/' || bridge_pipe_name_valid(path, length);
}

void on_session(void* context, uint64_t index, uint64_t generation, SSHReactor* reactor, SshError error);

// A direct relay for a TCP target or a socket path (control queue; the
// handle already resolved by the caller for socket paths).
void start_direct_relay(ConnHandle connection, ForwarderHandle handle, const ForwardTarget& target) {
  auto* request = static_cast<RelayAttachRequest*>(std::calloc(1, sizeof(RelayAttachRequest)));
  if (!request) {
    refuse(handle, connection, CLOSE_CODE_GENERAL_FAILURE);
    return;
  }
  forwarder_handle_hold(handle);
  request->forwarder = handle;
  request->connection = connection;
  request->target = target;
  request->retry_allowed = 1;
  request->fd = -1;
  if (target.kind == FORWARD_TARGET_SOCKET) {
    request->route = RelayRoute{RELAY_ROUTE_UNIX, request->target.socket_path, request->target.socket_path_len, 0};
  } else {
    request->route = RelayRoute{RELAY_ROUTE_TCP, request->target.upstream_host, request->target.upstream_host_len,
                                request->target.upstream_port};
  }
  ssh_pool_with_session(handle.pool, request, on_session);
}

// ------------------------------------------------------ socket targets

void socket_target(ConnHandle connection, ForwarderHandle handle, const ForwardTarget& target, const SshError* error) {
  if (error && error->kind != SSH_ERROR_NONE) {
    if (error->kind == SSH_ERROR_LOCAL && error->code == SSH_LOCAL_SUDO_PASSWORD_NEEDED)
      bridge_route_raise_event(connection, target.socket_path, target.socket_path_len, handle, target, *error);
    else
      proxy_attach_fail(connection, handle, target, *error);
    return;
  }
  if (!still_wanted(handle, connection) || target.socket_path_len == 0) {
    refuse(handle, connection, CLOSE_CODE_NOT_ALLOWED);
    return;
  }
  SessionPool* pool = handle.forwarder->pool;
  BridgeHandle bridge{};
  if (BridgeRecord* record = bridge_find_by_path(pool, target.socket_path, target.socket_path_len, &bridge)) {
    bridge_route_proxy_conn(connection, target.socket_path, target.socket_path_len, record->privilege_mode, handle,
                            target);
    return;
  }
  SocketAuthorization* authorization =
      socket_service_find_authorization(pool, target.socket_path, target.socket_path_len);
  if ((authorization && authorization->answer != SOCKET_AUTHORIZATION_DIRECT) || pool->streamlocal_refused) {
    bridge_route_proxy_conn(connection, target.socket_path, target.socket_path_len, 0, handle, target);
    return;
  }
  start_direct_relay(connection, handle, target);
}

SocketAttachWaiter* new_waiter(ConnHandle connection, ForwarderHandle handle, const ForwardTarget& target) {
  auto* waiter = static_cast<SocketAttachWaiter*>(std::calloc(1, sizeof(SocketAttachWaiter)));
  if (!waiter) return nullptr;
  forwarder_handle_hold(handle);
  waiter->forwarder = handle;
  waiter->connection = connection;
  waiter->target = target;
  return waiter;
}

void free_waiter(SocketAttachWaiter* waiter) {
  ForwarderHandle handle = waiter->forwarder;
  std::free(waiter);
  forwarder_handle_release(handle);
}

// The waiter's step with `error`, or with the closing error when the step
// succeeded but the pool no longer takes work; then the waiter is freed.
void finish_waiter(SocketAttachWaiter* waiter, const SshError& error) {
  SshError outcome = error;
  if (outcome.kind == SSH_ERROR_NONE && !ssh_pool_if_usable(waiter->forwarder.forwarder->pool))
    ssh_error_closing(&outcome);
  socket_target(waiter->connection, waiter->forwarder, waiter->target, &outcome);
  free_waiter(waiter);
}

void on_root_authorization(void* context, SshError error) {
  finish_waiter(static_cast<SocketAttachWaiter*>(context), error);
}

void on_sudo_bridge(void* context, BridgeStartResult result) {
  finish_waiter(static_cast<SocketAttachWaiter*>(context), result.error);
}

// The remote user is known (or could not be learnt): root reaches the
// socket through a plain bridge, anyone else through a sudo bridge.
void after_user_lookup(SocketAttachWaiter* waiter, const SshError* error) {
  SessionPool* pool = waiter->forwarder.forwarder->pool;
  const ForwardTarget& target = waiter->target;
  SshError closing{};
  if ((!error || error->kind == SSH_ERROR_NONE) &&
      (!forwarder_handle_resolve(waiter->forwarder).pool || !ssh_pool_if_usable(pool))) {
    ssh_error_closing(&closing);
    error = &closing;
  }
  if (error && error->kind != SSH_ERROR_NONE) {
    socket_target(waiter->connection, waiter->forwarder, target, error);
    free_waiter(waiter);
    return;
  }
  if (pool->remote_user_is_root == 1) {
    SocketAuthorization* authorization =
        socket_service_find_authorization(pool, target.socket_path, target.socket_path_len);
    if (authorization && !authorization->pending) {
      socket_target(waiter->connection, waiter->forwarder, target, nullptr);
      free_waiter(waiter);
    } else if (authorization) {
      socket_service_wait_authorization(authorization, &waiter->node, on_root_authorization, waiter);
    } else {
      socket_service_authorize(pool, target.socket_path, target.socket_path_len, &waiter->request, &waiter->node,
                               on_root_authorization, waiter);
    }
    return;
  }
  BridgeStartOptions options{};
  options.socket_path = target.socket_path;
  options.socket_path_length = target.socket_path_len;
  options.privilege_mode = 1;
  bridge_start(pool, &waiter->start, &waiter->start_node, on_sudo_bridge, waiter, options);
}

// Standard output of "id -u" without surrounding white space: 1 for root,
// 0 for another user, -1 when it is not a user id.
int parse_user_id(const CommandResult& result) {
  const unsigned char* begin = result.standard_output;
  const unsigned char* end = begin + result.standard_output_length;
  while (begin < end && std::isspace(*begin)) ++begin;
  while (end > begin && std::isspace(end[-1])) --end;
  if (begin == end || result.exit_status != 0) return -1;
  bool root = true;
  for (const unsigned char* p = begin; p < end; ++p) {
    if (*p < '0' || *p > '9') return -1;
    if (*p != '0') root = false;
  }
  return root ? 1 : 0;
}

// The end of the pool's one "id -u": every queued waiter learns the outcome,
// in the order they came. Output that is no user id leaves the user unknown,
// so that the next socket that needs it asks again.
void on_user_id(void* context, const CommandResult* result, SshError error) {
  auto* pool = static_cast<SessionPool*>(context);
  SshError outcome = error;
  if (outcome.kind == SSH_ERROR_NONE) {
    int root = result ? parse_user_id(*result) : -1;
    if (!ssh_pool_if_usable(pool))
      ssh_error_closing(&outcome);
    else if (root < 0)
      ssh_error_make(&outcome, SSH_CODE_SESSION_UNAVAILABLE, kNoUserId, sizeof kNoUserId - 1);
    else
      pool->remote_user_is_root = static_cast<uint8_t>(root);
  }
  auto* node = static_cast<UserLookupNode*>(pool->uid_waiters);
  pool->uid_waiters = nullptr;
  pool->uid_waiters_tail = nullptr;
  while (node) {
    UserLookupNode* next = node->next;
    auto callback = node->callback;
    SocketAttachWaiter* waiter = node->waiter;
    std::free(node);
    callback(waiter, outcome.kind == SSH_ERROR_NONE ? nullptr : &outcome);
    node = next;
  }
}

// Queues the waiter behind the pool's remote user lookup, starting it when
// none runs yet.
void wait_for_user_lookup(SessionPool* pool, SocketAttachWaiter* waiter) {
  auto* node = static_cast<UserLookupNode*>(std::calloc(1, sizeof(UserLookupNode)));
  if (!node) {
    SshError error = SSH_ERROR_LITERAL(SSH_CODE_SESSION_UNAVAILABLE, kNoLookupWaiter);
    after_user_lookup(waiter, &error);
    return;
  }
  node->callback = after_user_lookup;
  node->waiter = waiter;
  auto* tail = static_cast<UserLookupNode*>(pool->uid_waiters_tail);
  pool->uid_waiters_tail = node;
  if (tail) {
    tail->next = node;
    return;
  }
  pool->uid_waiters = node;
  CommandRequest request{};
  request.command = kUserIdCommand;
  request.command_length = sizeof kUserIdCommand - 1;
  ssh_command_run_queued(pool, on_user_id, pool, request);
}

void after_authorization(ConnHandle connection, ForwarderHandle handle, const ForwardTarget& target,
                         const SshError* error) {
  if (error && error->kind != SSH_ERROR_NONE) {
    socket_target(connection, handle, target, error);
    return;
  }
  // A socket that needs an elevated bridge: unless the remote user is known
  // to be root, learn who it is first.
  SessionPool* pool = handle.forwarder->pool;
  SocketAuthorization* authorization =
      socket_service_find_authorization(pool, target.socket_path, target.socket_path_len);
  if (!authorization || authorization->pending || authorization->answer != SOCKET_AUTHORIZATION_SUDO_BRIDGE ||
      pool->remote_user_is_root == 1 || !still_wanted(handle, connection)) {
    socket_target(connection, handle, target, nullptr);
    return;
  }
  SocketAttachWaiter* waiter = new_waiter(connection, handle, target);
  if (!waiter) {
    refuse(handle, connection, CLOSE_CODE_GENERAL_FAILURE);
    return;
  }
  // after_user_lookup answers a pool that no longer takes work with the
  // closing error.
  if (ssh_pool_if_usable(pool) && pool->remote_user_is_root == kUserUnknown)
    wait_for_user_lookup(pool, waiter);
  else
    after_user_lookup(waiter, nullptr);
}

void on_authorization(void* context, SshError error) {
  auto* waiter = static_cast<SocketAttachWaiter*>(context);
  after_authorization(waiter->connection, waiter->forwarder, waiter->target, &error);
  free_waiter(waiter);
}

void route_socket(ConnHandle connection, ForwarderHandle handle, const ForwardTarget& target) {
  if (!forwarder_handle_resolve(handle).pool) {
    refuse(handle, connection, CLOSE_CODE_NOT_ALLOWED);
    return;
  }
  if (!socket_path_valid(target)) {
    SshError error{};
    ssh_error_local(&error, SSH_LOCAL_INVALID_SOCKET_PATH, kInvalidPath, sizeof kInvalidPath - 1, 0);
    socket_target(connection, handle, target, &error);
    return;
  }
  SessionPool* pool = handle.forwarder->pool;
  if (bridge_find_by_path(pool, target.socket_path, target.socket_path_len, nullptr)) {
    socket_target(connection, handle, target, nullptr);
    return;
  }
  SocketAuthorization* authorization =
      socket_service_find_authorization(pool, target.socket_path, target.socket_path_len);
  if (authorization && !authorization->pending) {
    after_authorization(connection, handle, target, nullptr);
    return;
  }
  SocketAttachWaiter* waiter = new_waiter(connection, handle, target);
  if (!waiter) {
    refuse(handle, connection, CLOSE_CODE_GENERAL_FAILURE);
    return;
  }
  if (authorization)
    socket_service_wait_authorization(authorization, &waiter->node, on_authorization, waiter);
  else
    socket_service_authorize(pool, waiter->target.socket_path, waiter->target.socket_path_len, &waiter->request,
                             &waiter->node, on_authorization, waiter);
}

// ------------------------------------------------------- direct relays

struct CancelRecord {
  SSHReactor* reactor;
  RelayRef relay;
};

void cancel_on_reactor(void* context) {
  auto* record = static_cast<CancelRecord*>(context);
  ssh_relay_cancel_open(record->reactor, record->relay.index, record->relay.generation);
  std::free(record);
}

// Gives up the relay that opened for the request (control queue).
void cancel_relay(RelayAttachRequest* request) {
  SessionPool* pool = request->forwarder.forwarder->pool;
  SSHReactor* reactor = ssh_pool_session_at(pool, request->session.index, request->session.generation);
  if (!reactor || request->relay.generation == 0) return;
  auto* record = static_cast<CancelRecord*>(std::malloc(sizeof(CancelRecord)));
  if (!record) {
    ssh_pool_drop_session(pool, request->session.index, request->session.generation);
    return;
  }
  *record = CancelRecord{reactor, request->relay};
  dispatch_async_f(ssh_reactor_queue(reactor), record, cancel_on_reactor);
}

void relay_failed(RelayAttachRequest* request) {
  const SshError& error = request->error;
  ForwarderHandle handle = request->forwarder;
  if (request->route.kind == RELAY_ROUTE_UNIX && error.kind == SSH_ERROR_SSH && error.code == SSH_CODE_REJECTED) {
    // A server without streamlocal support (reason 3) is remembered for the
    // pool; any other refusal (forwarding switched off, a path the server
    // cannot reach) tries the bridge for this connection only.
    if (error.open_reason == 3) handle.forwarder->pool->streamlocal_refused = 1;
    bridge_route_proxy_conn(request->connection, request->target.socket_path, request->target.socket_path_len, 0,
                            handle, request->target);
  } else {
    proxy_attach_fail(request->connection, handle, request->target, error);
  }
  free_request(request);
}

void attach_on_reactor(void* context) {
  auto* request = static_cast<RelayAttachRequest*>(context);
  int fd = request->fd;
  request->fd = -1;
  RelayInbox* inbox = request->inbox;
  request->inbox = nullptr;
  int result = ssh_relay_attach(request->reactor, request->relay.index, request->relay.generation, fd,
                                request->relay_number, request->owner_key, request->route.kind, request->route.target,
                                request->route.target_length, request->route.port, inbox);
  if (result != 0)
    ssh_log(SSH_LOG_RELAY, SSH_LOG_ERROR, "Failed to attach an SSH proxy relay (code %{public}d)", result);
  post_to_control(request, [](void* data) { free_request(static_cast<RelayAttachRequest*>(data)); });
}

void on_hand_off(void* context, int fd) {
  auto* request = static_cast<RelayAttachRequest*>(context);
  ForwarderHandle resolved = forwarder_handle_resolve(request->forwarder);
  SessionPool* pool = request->forwarder.forwarder->pool;
  SSHReactor* reactor =
      resolved.pool ? ssh_pool_session_at(pool, request->session.index, request->session.generation) : nullptr;
  if (fd < 0 || !reactor) {
    if (fd >= 0) close(fd);
    cancel_relay(request);
    free_request(request);
    return;
  }
  request->relay_number = pool->relay_number;
  pool->relay_number = slot_generation_next(pool->relay_number);
  request->reactor = reactor;
  request->fd = fd;
  request->owner_key = resolved.generation;
  // The slot's last source is often cancelled after the reactor's read that
  // opened the relay has ended: an idle reactor attaches on this thread,
  // and the request's first bytes go out with it, rather than waking a
  // worker for them.
  dispatch_async_or_drain_f(ssh_reactor_queue(reactor), request, attach_on_reactor);
}

void relay_opened(void* context) {
  auto* request = static_cast<RelayAttachRequest*>(context);
  ForwarderHandle handle = request->forwarder;
  SessionPool* pool = handle.forwarder->pool;
  bool failed = request->error.kind != SSH_ERROR_NONE;
  // Nobody waits for the relay any more: no retry, no hand-off.
  if (!still_wanted(handle, request->connection)) {
    if (!failed) cancel_relay(request);
    refuse(handle, request->connection, CLOSE_CODE_NOT_ALLOWED);
    free_request(request);
    return;
  }
  if (failed && request->retry_allowed && request->error.kind == SSH_ERROR_SSH &&
      (request->error.code == SSH_CODE_SESSION_UNAVAILABLE || request->error.code == SSH_CODE_COULD_NOT_START ||
       request->error.code == SSH_CODE_OPEN_TIMED_OUT)) {
    // A session that lost its connection or could not start the open is
    // dropped. A time-out alone says nothing against a shared session that
    // still answers (a slow target): it stays, and the pool hands out a new
    // one only when it has failed meanwhile.
    if (request->error.code != SSH_CODE_OPEN_TIMED_OUT)
      ssh_pool_drop_session(pool, request->session.index, request->session.generation);
    request->retry_allowed = 0;
    request->relay = RelayRef{};
    clear_error(request);
    ssh_pool_with_session(pool, request, on_session);
    return;
  }
  if (failed) {
    relay_failed(request);
    return;
  }
  request->inbox = socket_engine_conn_take_inbox(handle.forwarder->engine, request->connection);
  // The relay reads the owner's bytes from its outbox: the owner learns so
  // with the hand-off's answer, before it sends any.
  relay_inbox_claim(relay_inbox_outbox(request->inbox));
  socket_engine_conn_hand_off(handle.forwarder->engine, request->connection, on_hand_off, request);
}

void open_on_reactor(void* context) {
  auto* request = static_cast<RelayAttachRequest*>(context);
  RelayRef unused{};
  int code =
      ssh_relay_open(request->reactor, &unused, request, proxy_attach_on_open_result, &request->route,
                     SSH_RELAY_ORIGINATOR, sizeof SSH_RELAY_ORIGINATOR - 1, 0, nullptr, SSH_RELAY_OPEN_TIMEOUT_MS);
  if (code == 0) return;  // the outcome follows
  clear_error(request);
  ssh_error_format(&request->error, &request->error_text, SSH_CODE_COULD_NOT_START,
                   "Failed to start opening an SSH channel (code %d).", code);
  post_to_control(request, relay_opened);
}

void on_session(void* context, uint64_t index, uint64_t generation, SSHReactor* reactor, SshError error) {
  auto* request = static_cast<RelayAttachRequest*>(context);
  if (error.kind != SSH_ERROR_NONE) {
    set_error(request, error);
    relay_failed(request);
    return;
  }
  if (!still_wanted(request->forwarder, request->connection)) {
    refuse(request->forwarder, request->connection, CLOSE_CODE_NOT_ALLOWED);
    free_request(request);
    return;
  }
  request->session = SessionRef{index, generation};
  request->reactor = reactor;
  // An idle reactor sends the open from this thread (with the write pass it
  // queues): no worker is woken for the step that starts the server's part.
  dispatch_async_or_drain_f(ssh_reactor_queue(reactor), request, open_on_reactor);
}

}  // namespace

// ------------------------------------------------------------ interface

void proxy_attach_route(ConnHandle connection, ForwarderHandle handle, ForwardTarget target) {
  dispatch_assert_queue(handle.forwarder->queue);
  switch (target.kind) {
    case FORWARD_TARGET_TCP:
      start_direct_relay(connection, handle, target);
      return;
    case FORWARD_TARGET_SOCKET:
      route_socket(connection, handle, target);
      return;
    default:
      refuse(handle, connection, CLOSE_CODE_NOT_ALLOWED);
      return;
  }
}

void proxy_attach_on_open_result(RelayAttachRequest* request, uint64_t relay_index, uint64_t relay_generation,
                                 int32_t outcome, uint32_t ssh_reason) {
  request->relay = RelayRef{relay_index, relay_generation};
  clear_error(request);
  switch (outcome) {
    case RELAY_OUTCOME_OPENED:
      break;
    case RELAY_OUTCOME_REJECTED:
      ssh_error_format(&request->error, &request->error_text, SSH_CODE_REJECTED,
                       "The SSH server rejected the channel (reason %u).", ssh_reason);
      request->error.open_reason = ssh_reason;
      break;
    case RELAY_OUTCOME_TIMED_OUT:
      ssh_error_make(&request->error, SSH_CODE_OPEN_TIMED_OUT, kTimedOut, sizeof kTimedOut - 1);
      break;
    case RELAY_OUTCOME_CANCELLED:
      ssh_error_make(&request->error, SSH_CODE_CANCELLED, SSH_ERROR_CANCELLED_MESSAGE,
                     sizeof SSH_ERROR_CANCELLED_MESSAGE - 1);
      break;
    default:
      request->error = ssh_error_session_unavailable();
      break;
  }
  // The outcome is taken on the reactor's thread when the control queue is
  // idle, with what it queues there (the end of the socket's sources, the
  // hand-off's answer): the attach and the first bytes of the request then
  // follow on this thread, without waking another.
  dispatch_async_or_drain_f(request->forwarder.forwarder->queue, request, relay_opened);
}

int32_t proxy_attach_close_code(SshError error) {
  if (error.kind != SSH_ERROR_SSH) return CLOSE_CODE_GENERAL_FAILURE;
  if (error.code == SSH_CODE_OPEN_TIMED_OUT) return CLOSE_CODE_HOST_UNREACHABLE;
  if (error.code == SSH_CODE_REJECTED) return error.open_reason == 1 ? CLOSE_CODE_NOT_ALLOWED : CLOSE_CODE_REFUSED;
  return CLOSE_CODE_GENERAL_FAILURE;
}

void proxy_attach_fail(ConnHandle connection, ForwarderHandle handle, ForwardTarget target, SshError error) {
  Forwarder* forwarder = handle.forwarder;
  SocketEngine* engine = forwarder->engine;
  if (ConnectionSlot* slot = socket_engine_conn_at(engine, connection))
    slot->denied = error.kind == SSH_ERROR_SSH && target.kind == FORWARD_TARGET_TCP && error.open_reason == 1;
  if (forwarder->denied_handler && forwarder_handle_resolve(handle).pool &&
      socket_engine_conn_lookup(engine, connection)) {
    bool socket = target.kind == FORWARD_TARGET_SOCKET;
    forwarder->denied_handler(forwarder->denied_user_data, forwarder->pool, forwarder->port, target.requested.host,
                              target.requested.host_len, target.requested.port, socket ? target.socket_path : "",
                              socket ? target.socket_path_len : 0, error);
  }
  socket_engine_conn_fail(engine, connection, proxy_attach_close_code(error));
}
