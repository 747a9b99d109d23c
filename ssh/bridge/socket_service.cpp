// The pool's socket service: one helper in service mode over an SSH exec
// channel, installed for the user on first need, that answers authorization
// requests (cached per path for the pool's life) and carries the watches of
// socket_service_watch.cpp. It restarts after a failure while work remains
// and closes a helper that falls silent or leaves a request unanswered.
// Watches themselves, and the handlers they report to, live in
// socket_service_watch.cpp; bridges are the bridge manager's.
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/socket_service_internal.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor.h"

namespace {

constexpr uint64_t kNsPerSec = 1000000000ull;
// Counted from the helper's latest accepted frame. With the last frame at 5 s and a request sent
// at 10 s, the idle limit falls at 50 s and the request limit at 40 s, so the timer is armed for
// 40 s.
constexpr uint64_t kIdleLimitNs = 45 * kNsPerSec;
constexpr uint64_t kRequestLimitNs = 30 * kNsPerSec;
// Holds back only restarts made by the timer; socket_service_queue starts a missing connection at
// once, whatever time is left.
constexpr uint64_t kRestartDelayNs = 5 * kNsPerSec;
constexpr uint64_t kCloseRetryNs = 1 * kNsPerSec;
constexpr uint64_t kTimerLeewayNs = 100000000ull;
constexpr uint64_t kStartLimitMs = 10000;
constexpr size_t kFirstCacheCapacity = 8;

constexpr char kInvalidPath[] = "Invalid socket path.";
constexpr char kNoAuthorization[] = "Could not allocate a socket authorization request.";
constexpr char kNoSend[] = "Could not send a socket service request.";
constexpr char kNoChannel[] = "Could not allocate the socket service channel.";
constexpr char kNoCommand[] = "Could not allocate the socket service command.";
constexpr char kStartFailed[] = "Could not start the socket service (code %d).";
constexpr char kStopped[] = "The remote socket service stopped.";

uint64_t now_ns() { return dispatch_time(DISPATCH_TIME_NOW, 0); }

// ------------------------------------------------------------ request lists

void push_pending(SocketService* service, SocketServiceRequest* request) {
  // Pending requests keep their order of arrival: the new one goes to the tail, and an empty list
  // gets it as both first and last.
  request->next = nullptr;
  request->listed = SOCKET_REQUEST_PENDING;
  if (service->pending_last)
    service->pending_last->next = request;
  else
    service->pending_first = request;
  service->pending_last = request;
}

// Completes every request of a detached list with the error.
void complete_list(SocketServiceRequest* request, const SshError& error) {
  while (request) {
    // Everything needed from the request is read and cleared before its completion runs. The
    // completion may free the request or list it again, as send_authorization does when it moves
    // it to the sent list and so overwrites next.
    SocketServiceRequest* next = request->next;
    request->next = nullptr;
    request->listed = SOCKET_REQUEST_UNLISTED;
    request->deadline = 0;
    auto completion = request->completion;
    void* data = request->completion_data;
    request->completion = nullptr;
    request->completion_data = nullptr;
    if (completion) completion(data, error);
    request = next;
  }
}

// Every pending request, then every sent one, fails with the error.
void fail_all_requests(SocketService* service, const SshError& error) {
  SocketServiceRequest* pending = service->pending_first;
  SocketServiceRequest* sent = service->sent;
  // Both lists are emptied before the first completion runs, so a request queued by a completion
  // starts a new list and is not failed in the same pass.
  service->pending_first = service->pending_last = nullptr;
  service->sent = nullptr;
  complete_list(pending, error);
  complete_list(sent, error);
}

// Unlinks the sent request with this id without calling its completion; the caller does that. Null
// when no sent request has the id, for example because socket_service_unlink_request removed it
// before the answer came.
SocketServiceRequest* take_sent(SocketService* service, uint32_t id) {
  for (SocketServiceRequest** link = &service->sent; *link; link = &(*link)->next) {
    SocketServiceRequest* request = *link;
    if (request->id != id) continue;
    *link = request->next;
    request->next = nullptr;
    request->listed = SOCKET_REQUEST_UNLISTED;
    request->deadline = 0;
    return request;
  }
  return nullptr;
}

// An id counts as used while a pending request, a sent request or a watch holds it; a second
// holder would make an answer or a watch state ambiguous.
bool id_in_use(SocketService* service, uint32_t id) {
  for (SocketServiceRequest* r = service->pending_first; r; r = r->next)
    if (r->id == id) return true;
  for (SocketServiceRequest* r = service->sent; r; r = r->next)
    if (r->id == id) return true;
  return socket_service_watch_holds_id(service, id);
}

// ------------------------------------------------------------ reactor jobs

struct FrameJob {
  // A job carries copies of all it needs, because it runs on the reactor's queue while the
  // service's fields belong to the control queue. The payload lies in the same block, so one
  // free() releases the whole job.
  SSHReactor* reactor;
  BridgeHandle connection;
  uint32_t type;
  uint32_t id;
  size_t length;
  unsigned char payload[];
};

// Runs on the reactor and owns the job. No result goes back to the control queue, so a frame that
// cannot be sent closes the connection instead of leaving its request to run into the time limit.
void send_on_reactor(void* data) {
  auto* job = static_cast<FrameJob*>(data);
  // The type takes the low 32 bits and the id the high 32: type 3 with id 5 gives
  // 0x0000000500000003. The id is widened before the shift, which would be undefined on a 32-bit
  // value.
  uint64_t type_and_id = static_cast<uint64_t>(job->type) | (static_cast<uint64_t>(job->id) << 32);
  if (!bridge_conn_send_frame(job->reactor, job->connection.index, job->connection.generation, type_and_id,
                              job->length ? job->payload : nullptr, job->length))
    bridge_conn_close(job->reactor, job->connection.index, job->connection.generation, false);
  std::free(job);
}

// A helper that stopped reading never acts on an EOF: the channel is closed
// at once.
void close_on_reactor(void* data) {
  auto* job = static_cast<FrameJob*>(data);
  bridge_conn_close(job->reactor, job->connection.index, job->connection.generation, false);
  std::free(job);
}

// The reactor of the connection's session while it is still in its slot.
SSHReactor* connection_reactor(SocketService* service) {
  SocketServiceConn* conn = service->connection;
  // The connection is zero-filled at first, so generation 0 means that on_session has not given it
  // a session yet.
  if (!conn || conn->session.generation == 0) return nullptr;
  return ssh_pool_session_at(service->pool, conn->session.index, conn->session.generation);
}

// Must run on the control queue, since it reads the service's connection. The payload is copied,
// so the caller's buffer may go once this returns. Null when there is no session in its slot or no
// memory; the caller then has nothing to free.
FrameJob* new_job(SocketService* service, uint32_t type, uint32_t id, const void* payload, size_t length) {
  SSHReactor* reactor = connection_reactor(service);
  if (!reactor) return nullptr;
  auto* job = static_cast<FrameJob*>(std::malloc(sizeof(FrameJob) + length));
  if (!job) return nullptr;
  job->reactor = reactor;
  job->connection = service->connection->handle;
  job->type = type;
  job->id = id;
  job->length = length;
  if (length) std::memcpy(job->payload, payload, length);
  return job;
}

// Dispatches the close of a running connection; false when it cannot be.
bool close_connection(SocketService* service) {
  FrameJob* job = new_job(service, 0, 0, nullptr, 0);
  if (!job) return false;
  // From here socket_service_can_send is false, so no further frame is dispatched to this
  // connection and the timer does not close it twice. end_attempt clears the flag.
  service->closing = 1;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_INFO, "Closing the remote socket service");
  dispatch_async_f(ssh_reactor_queue(job->reactor), job, close_on_reactor);
  return true;
}

// ------------------------------------------------------------ the timer

void set_timer(SocketService* service, uint64_t deadline) {
  // Remembered so that socket_service_rearm can leave the timer alone when the deadline has not
  // changed. 0 stands for a timer that is not armed.
  service->armed_deadline = deadline;
  if (deadline == 0) {
    dispatch_source_set_timer(service->timer, DISPATCH_TIME_FOREVER, DISPATCH_TIME_FOREVER, kTimerLeewayNs);
    return;
  }
  uint64_t now = now_ns();
  // A deadline already past gives a delay of 0, so the timer fires at once; the unsigned
  // subtraction would otherwise wrap to a huge value.
  int64_t delay = deadline > now ? static_cast<int64_t>(deadline - now) : 0;
  dispatch_source_set_timer(service->timer, dispatch_time(DISPATCH_TIME_NOW, delay), DISPATCH_TIME_FOREVER,
                            kTimerLeewayNs);
}

// Sent requests do not count: they fail with the connection that carried them. Pending requests
// and watches outlast it and are reasons to start another.
bool has_work(SocketService* service) { return service->pending_first || service->watches; }

void start_service(SocketService* service);

// With no connection the timer means that a restart is due; with a running one, that the helper
// may be silent or late. While a connection is starting or closing there is nothing for it to do.
void on_timer(void* data) {
  auto* service = static_cast<SocketService*>(data);
  // The timer fires once per arming. Forgetting the old deadline lets the rearm at the end set the
  // timer again even when the same deadline still applies.
  service->armed_deadline = 0;
  if (service->pool->closing) return;
  uint64_t now = now_ns();
  if (!service->connection) {
    if (has_work(service) && now >= service->restart_not_before) start_service(service);
  } else if (socket_service_can_send(service)) {
    bool late = now >= service->idle_deadline;
    // The sent list is not sorted by deadline, so it is walked until one overdue request is found.
    // A single one is enough to close the connection.
    for (SocketServiceRequest* r = service->sent; r && !late; r = r->next) late = now >= r->deadline;
    if (late && !close_connection(service)) {
      // The overdue deadline is still in place. Returning past the rearm matters, as that would
      // arm a time already gone and fire again at once, over and over, until the close succeeds.
      set_timer(service, now + kCloseRetryNs);
      return;
    }
  }
  socket_service_rearm(service);
}

// Gives back the hold that socket_service_get took for the timer. The service is read through the
// timer's context, so it has to exist until the cancellation has been handled.
void on_timer_cancelled(void* data) {
  SessionPool* pool = static_cast<SocketService*>(data)->pool;
  ssh_pool_release_hold(pool);
}

// ------------------------------------------------------------ connection

void free_conn(SocketServiceConn* conn) {
  // An attempt can end at any stage; the fields it did not reach are still zero from calloc.
  bridge_script_free(&conn->command);
  std::free(conn->helper_path);
  std::free(conn->end_message);
  std::free(conn);
}

// The end of a connection attempt, with the error every waiting request
// gets. A helper that vanished from the server before READY is installed
// again once, and the waiting requests wait for that.
void end_attempt(SocketServiceConn* conn, const SshError& error) {
  SocketService* service = conn->service;
  SessionPool* pool = service->pool;
  // Judged before the state below is reset. It needs a helper that ended before READY and a known
  // helper path; the reinstalled flag stops a second round until a connection has become ready.
  bool missing = !conn->ready && conn->end_event == BRIDGE_EVENT_HELPER_ENDED && conn->helper_path &&
                 bridge_script_helper_missing(conn->end_message, conn->end_message_length) && !service->reinstalled &&
                 !pool->closing;
  // Cleared before anything below can start a new connection, because start_service returns at
  // once while one is set.
  if (service->connection == conn) service->connection = nullptr;
  service->running = 0;
  service->closing = 0;
  service->restart_not_before = now_ns() + kRestartDelayNs;
  // A registration dies with its connection. Clearing the marks lets
  // socket_service_register_watches set the watches up again at the next READY.
  for (SocketWatch* watch = service->watches; watch; watch = watch->next) watch->registered = 0;
  if (missing) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_NOTICE, "The socket service helper is gone from the server; installing it again");
    bridge_install_forget(pool, conn->helper_path, conn->helper_path_length);
    service->reinstalled = 1;
    // Lifts the delay set above, so the new attempt need not wait. The pending requests stay
    // listed and are completed by that attempt.
    service->restart_not_before = 0;
    if (has_work(service)) start_service(service);
  } else {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_INFO, "The remote socket service ended: %{public}.*s",
            static_cast<int>(error.message_length), error.message);
    fail_all_requests(service, error);
  }
  socket_service_rearm(service);
  // Kept until after the requests have failed, because the error's text may lie in
  // conn->end_message. The pool hold goes last, since the service is reached through the pool.
  free_conn(conn);
  ssh_pool_release_hold(pool);
}

// Posted by the reactor when the connection ended or could not start.
void end_step(void* data) {
  auto* conn = static_cast<SocketServiceConn*>(data);
  SshError error{};
  char* owned = nullptr;
  // A start code takes precedence, then the helper's own text, then the general sentence. The
  // formatted text may be held by owned, which is therefore freed only after end_attempt has
  // passed the error on.
  if (conn->start_result != 0)
    ssh_error_format(&error, &owned, SSH_CODE_COULD_NOT_START, kStartFailed, conn->start_result);
  else if (conn->end_message && conn->end_message_length > 0)
    error = socket_service_error(conn->end_message, conn->end_message_length);
  else
    error = socket_service_error(kStopped, sizeof kStopped - 1);
  end_attempt(conn, error);
  std::free(owned);
}

// Opens the service for sending. The running flag and the idle deadline are set before the rearm,
// which reads both; then the watches are registered, and last the waiting requests are sent.
void ready_step(void* data) {
  auto* conn = static_cast<SocketServiceConn*>(data);
  SocketService* service = conn->service;
  if (service->connection != conn) return;
  conn->ready = true;
  service->running = 1;
  // This helper did start, so a later disappearance may be answered with one more installation.
  service->reinstalled = 0;
  service->idle_deadline = now_ns() + kIdleLimitNs;
  socket_service_rearm(service);
  if (service->pool->closing) {
    // A stop that came while the connection was still starting could not close it, as it was not
    // running yet. Now it is, so the stop is repeated to close it.
    socket_service_stop(service->pool);
    return;
  }
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_INFO, "The remote socket service is ready");
  socket_service_register_watches(service);
  SocketServiceRequest* pending = service->pending_first;
  // Detached first, because each completion sends its request and puts it on the sent list. The
  // empty error tells send_authorization to go ahead.
  service->pending_first = service->pending_last = nullptr;
  complete_list(pending, SshError{});
}

// A frame's copy on its way from the reactor to the control queue, freed by frame_step. The
// connection is only borrowed: end_step frees it, so frames must be posted ahead of that step.
struct ReceivedFrame {
  SocketServiceConn* conn;
  uint32_t type;
  uint32_t id;
  size_t length;
  unsigned char payload[];
};

// The answer that completes a sent request.
void answer_request(SocketServiceRequest* request, const ReceivedFrame& received) {
  BridgeFrame frame{};
  frame.type = received.type;
  frame.id = received.id;
  frame.payload = received.length ? received.payload : nullptr;
  frame.payload_length = received.length;
  SocketServiceAnswer answer;
  SshError error{};
  // The result is stored in the request before the completion runs, since the completion receives
  // only the error and reads the state from there.
  if (socket_service_read_answer(&frame, request->expects_state != 0, &answer))
    request->result = answer.result;
  else
    error = socket_service_error(answer.message, answer.message_length);
  auto completion = request->completion;
  void* data = request->completion_data;
  request->completion = nullptr;
  request->completion_data = nullptr;
  if (completion) completion(data, error);
  // Freed after the completion, because answer.message may point into this text. The request
  // itself is not touched any more, as the completion may have freed it.
  std::free(answer.text);
}

// Every accepted frame moves the idle deadline, whatever its type; a PONG does nothing else and
// ends in the default case. An answer whose id no sent request has is dropped.
void frame_step(void* data) {
  auto* frame = static_cast<ReceivedFrame*>(data);
  SocketService* service = frame->conn->service;
  service->idle_deadline = now_ns() + kIdleLimitNs;
  socket_service_rearm(service);
  if (!service->pool->closing) {
    switch (frame->type) {
      case BRIDGE_FRAME_WATCH_STATE:
        // Reading the first byte needs no length check here: on_conn_frame lets a WATCH_STATE
        // through only with exactly one byte, 0 to 2.
        socket_service_on_watch_state(service, frame->id, frame->payload[0]);
        break;
      case BRIDGE_FRAME_RESULT:
      case BRIDGE_FRAME_AUTHORIZE_ANSWER:
        if (SocketServiceRequest* request = take_sent(service, frame->id)) {
          // The request just taken may have had the earliest deadline, so the timer is set for
          // what remains before the completion runs.
          socket_service_rearm(service);
          answer_request(request, *frame);
        }
        break;
      default:
        break;
    }
  }
  std::free(frame);
}

// On the reactor, from here on.

void on_conn_event(void* user_data, uint64_t index, uint64_t generation, uint32_t event, uint32_t, const char* message,
                   size_t length) {
  auto* conn = static_cast<SocketServiceConn*>(user_data);
  dispatch_queue_t queue = conn->service->pool->queue;
  if (event == BRIDGE_EVENT_READY) {
    // Stored before ready_step is posted, so the control queue finds the handle in place when it
    // builds its first frame.
    conn->handle = BridgeHandle{index, generation};
    dispatch_async_f(queue, conn, ready_step);
    return;
  }
  conn->end_event = event;
  if (message && length > 0) {
    // The message is copied for use on the control queue. If that fails, end_message stays null
    // and end_step falls back to the general sentence; the end itself is still reported.
    conn->end_message = static_cast<char*>(std::malloc(length + 1));
    if (conn->end_message) {
      std::memcpy(conn->end_message, message, length);
      conn->end_message[length] = '\0';
      conn->end_message_length = length;
    }
  }
  // Must be the last use of conn here, because end_step frees it on the other queue.
  dispatch_async_f(queue, conn, end_step);
}

// Checks and copies a frame, then posts it to the control queue. A frame outside the rules, or one
// that cannot be copied, gives false and nothing is posted.
bool on_conn_frame(void* user_data, const BridgeFrame* frame) {
  if (!socket_service_frame_acceptable(frame)) return false;
  auto* conn = static_cast<SocketServiceConn*>(user_data);
  auto* copy = static_cast<ReceivedFrame*>(std::malloc(sizeof(ReceivedFrame) + frame->payload_length));
  if (!copy) return false;
  copy->conn = conn;
  copy->type = frame->type;
  copy->id = frame->id;
  copy->length = frame->payload_length;
  if (frame->payload_length) std::memcpy(copy->payload, frame->payload, frame->payload_length);
  dispatch_async_f(conn->service->pool->queue, copy, frame_step);
  return true;
}

void start_on_reactor(void* data) {
  auto* conn = static_cast<SocketServiceConn*>(data);
  BridgeHandle handle{};
  int result =
      bridge_conn_start(conn->reactor, &handle, conn->command.command, conn->command.command_length,
                        reinterpret_cast<const unsigned char*>(conn->command.input), conn->command.input_length, conn,
                        on_conn_event, on_conn_frame, kStartLimitMs, kStartLimitMs);
  // On success the rest is reported through on_conn_event, which also records the handle at READY;
  // the local one is not kept. On failure end_step is posted from here, and it frees the
  // connection.
  if (result == 0) return;
  conn->start_result = result;
  dispatch_async_f(conn->service->pool->queue, conn, end_step);
}

// Back on the control queue.

void on_session(void* request, uint64_t index, uint64_t generation, SSHReactor* reactor, SshError error) {
  auto* conn = static_cast<SocketServiceConn*>(request);
  SessionPool* pool = conn->service->pool;
  // The pool may have begun to close while the session was awaited, so a session that did arrive
  // is turned down with the closing error.
  if (error.kind == SSH_ERROR_NONE && pool->closing) error = socket_service_closing_error();
  if (error.kind != SSH_ERROR_NONE) {
    end_attempt(conn, error);
    return;
  }
  conn->session = SessionRef{index, generation};
  conn->reactor = reactor;
  dispatch_async_f(ssh_reactor_queue(reactor), conn, start_on_reactor);
}

// Second stage of a start, once the helper's path is known: builds the command and asks for a
// session. Each failure goes through end_attempt, which answers the waiting requests and frees the
// connection.
void on_installed(void* user_data, const char* path, size_t length, SshError error) {
  auto* conn = static_cast<SocketServiceConn*>(user_data);
  SessionPool* pool = conn->service->pool;
  if (error.kind == SSH_ERROR_NONE && pool->closing) error = socket_service_closing_error();
  if (error.kind != SSH_ERROR_NONE) {
    end_attempt(conn, error);
    return;
  }
  const char* allowlist = pool->allowlist_args ? pool->allowlist_args : "";
  // The path is kept beyond the command because end_attempt needs it to forget the installation
  // when the helper turns out to be missing.
  conn->helper_path = static_cast<char*>(std::malloc(length + 1));
  if (!conn->helper_path ||
      !bridge_script_service_command(&conn->command, path, length, allowlist, std::strlen(allowlist))) {
    end_attempt(conn, socket_service_error(kNoCommand, sizeof kNoCommand - 1));
    return;
  }
  std::memcpy(conn->helper_path, path, length);
  conn->helper_path[length] = '\0';
  conn->helper_path_length = length;
  ssh_pool_with_session(pool, conn, on_session);
}

// Starts the chain on_installed, on_session, start_on_reactor, which ends in ready_step or
// end_step. At most one connection exists at a time, so calls made while one is starting, running
// or closing do nothing.
void start_service(SocketService* service) {
  SessionPool* pool = service->pool;
  if (pool->closing || service->connection) return;
  auto* conn = static_cast<SocketServiceConn*>(std::calloc(1, sizeof(SocketServiceConn)));
  if (!conn) {
    // The delay keeps the timer from retrying at once for watches that remain, as the requests are
    // failed here.
    service->restart_not_before = now_ns() + kRestartDelayNs;
    fail_all_requests(service, socket_service_error(kNoChannel, sizeof kNoChannel - 1));
    socket_service_rearm(service);
    return;
  }
  conn->service = service;
  // Set before the installation is asked for, so that further calls see an attempt under way. The
  // hold below keeps the pool until end_attempt releases it.
  service->connection = conn;
  service->closing = 0;
  socket_service_rearm(service);
  ssh_pool_hold(pool);
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_INFO, "Starting the remote socket service");
  bridge_install_ensure(pool, on_installed, conn);
}

// ------------------------------------------------------------ authorizations

bool grow_cache(SocketService* service) {
  if (service->cache_count < service->cache_capacity) return true;
  size_t capacity = service->cache_capacity ? service->cache_capacity * 2 : kFirstCacheCapacity;
  if (capacity > SIZE_MAX / sizeof(SocketAuthorization*)) return false;
  auto* grown =
      static_cast<SocketAuthorization**>(std::realloc(service->cache, capacity * sizeof(SocketAuthorization*)));
  if (!grown) return false;
  service->cache = grown;
  service->cache_capacity = capacity;
  return true;
}

void drop_from_cache(SocketService* service, SocketAuthorization* authorization) {
  for (size_t i = 0; i < service->cache_count; ++i) {
    if (service->cache[i] != authorization) continue;
    // The last entry fills the gap, so dropping A from A, B, C leaves C, B. Order does not matter
    // because lookups scan the whole array.
    service->cache[i] = service->cache[--service->cache_count];
    break;
  }
  std::free(authorization);
}

// Ends an authorization, answered or failed. Success keeps the entry with its state; failure drops
// it before the waiters run, so errors are not cached and the next request for the path asks
// again.
void on_authorization_answer(void* data, SshError error) {
  auto* request = static_cast<SocketServiceRequest*>(data);
  SocketAuthorization* authorization = request->authorization;
  if (error.kind == SSH_ERROR_NONE) {
    authorization->answer = static_cast<int32_t>(request->result);
    // A null pending marks the entry as answered: socket_service_wait_authorization then calls
    // back at once.
    authorization->pending = nullptr;
  } else {
    drop_from_cache(request->service, authorization);
  }
  request->authorization = nullptr;
  // The first waiter may free the request itself.
  SocketAuthorizationWaiter* waiter = request->waiters;
  // The waiters are detached and the request is left alone from here on. Each next pointer is read
  // before its callback, which may free the waiter too.
  request->waiters = request->waiters_tail = nullptr;
  while (waiter) {
    SocketAuthorizationWaiter* next = waiter->next;
    waiter->next = nullptr;
    waiter->callback(waiter->user_data, error);
    waiter = next;
  }
}

// Completion of the pending stage, also called directly when the service can send. An error from a
// failed start goes straight to the waiters; otherwise the request moves on to the sent stage with
// on_authorization_answer as its completion.
void send_authorization(void* data, SshError error) {
  auto* request = static_cast<SocketServiceRequest*>(data);
  if (error.kind != SSH_ERROR_NONE) {
    on_authorization_answer(request, error);
    return;
  }
  SocketAuthorization* authorization = request->authorization;
  request->expects_state = 1;
  socket_service_send_request(request->service, request, on_authorization_answer, request, BRIDGE_FRAME_AUTHORIZE,
                              request->id, authorization->socket_path, authorization->socket_path_length);
}

}  // namespace

// ------------------------------------------------------------ shared

SshError socket_service_error(const char* message, size_t length) {
  SshError error;
  ssh_error_local(&error, SSH_LOCAL_SOCKET_SERVICE, message, length, 0);
  return error;
}

SshError socket_service_closing_error() {
  SshError error;
  ssh_error_closing(&error);
  return error;
}

bool socket_service_path_valid(const char* path, size_t length) {
  if (!path || length == 0 || length > SOCKET_SERVICE_MAX_PATH) return false;
  // Anything without a leading slash has to pass as a pipe name. Absolute paths are refused if
  // they contain NUL, LF or CR; the length is limited for both.
  if (path[0] != '/') return bridge_pipe_name_valid(path, length);
  return !std::memchr(path, '\0', length) && !std::memchr(path, '\n', length) && !std::memchr(path, '\r', length);
}

// Creates the service on first use and returns the same one afterwards; null when memory or the
// timer is not to be had. The timer starts unarmed, and its pool hold is released by the cancel
// handler.
SocketService* socket_service_get(SessionPool* pool) {
  if (pool->socket_service) return pool->socket_service;
  auto* service = static_cast<SocketService*>(std::calloc(1, sizeof(SocketService)));
  if (!service) return nullptr;
  service->pool = pool;
  service->timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, pool->queue);
  if (!service->timer) {
    std::free(service);
    return nullptr;
  }
  dispatch_set_context(service->timer, service);
  dispatch_source_set_event_handler_f(service->timer, on_timer);
  dispatch_source_set_cancel_handler_f(service->timer, on_timer_cancelled);
  dispatch_source_set_timer(service->timer, DISPATCH_TIME_FOREVER, DISPATCH_TIME_FOREVER, kTimerLeewayNs);
  dispatch_activate(service->timer);
  ssh_pool_hold(pool);
  pool->socket_service = service;
  return service;
}

bool socket_service_take_id(SocketService* service, uint32_t* id_out) {
  // Fewer ids are in use than there are ids, so this ends.
  for (;;) {
    // 0 is skipped because socket_service_frame_acceptable refuses it for answers: after
    // 4294967295 comes 1. Ids still in use are passed over.
    uint32_t id = service->last_id == UINT32_MAX ? 1 : service->last_id + 1;
    service->last_id = id;
    if (!id_in_use(service, id)) {
      *id_out = id;
      return true;
    }
  }
}

// True only between READY and the dispatch of a close; a connection that is still starting does
// not count.
bool socket_service_can_send(SocketService* service) {
  return service->connection && service->running && !service->closing;
}

void socket_service_queue(SocketService* service, SocketServiceRequest* request,
                          void (*send)(void* user_data, SshError error), void* user_data) {
  request->completion = send;
  request->completion_data = user_data;
  // A pending request has no time limit of its own. It shares the outcome of the current attempt:
  // sent at READY, or failed when the attempt ends, unless a reinstallation follows.
  request->deadline = 0;
  push_pending(service, request);
  if (!service->connection) start_service(service);
  socket_service_rearm(service);
}

// The id must equal request->id, by which take_sent finds the request again. If nothing can be
// sent, the completion runs before this returns and the request is not listed.
void socket_service_send_request(SocketService* service, SocketServiceRequest* request,
                                 void (*completion)(void* user_data, SshError error), void* user_data, uint32_t type,
                                 uint32_t id, const char* payload, size_t length) {
  FrameJob* job = socket_service_can_send(service) ? new_job(service, type, id, payload, length) : nullptr;
  if (!job) {
    completion(user_data, socket_service_error(kNoSend, sizeof kNoSend - 1));
    return;
  }
  dispatch_async_f(ssh_reactor_queue(job->reactor), job, send_on_reactor);
  request->completion = completion;
  request->completion_data = user_data;
  request->deadline = now_ns() + kRequestLimitNs;
  request->next = service->sent;
  request->listed = SOCKET_REQUEST_SENT;
  service->sent = request;
  socket_service_rearm(service);
}

// Nothing is listed and no answer is awaited. Without a running connection there is nothing to
// undo at the helper, as registrations end with their connection.
void socket_service_send_unwatch(SocketService* service, uint32_t id) {
  FrameJob* job = socket_service_can_send(service) ? new_job(service, BRIDGE_FRAME_UNWATCH, id, nullptr, 0) : nullptr;
  if (job) dispatch_async_f(ssh_reactor_queue(job->reactor), job, send_on_reactor);
}

// Withdraws a request without calling its completion; false when it is on neither list. If it was
// the last pending one, its predecessor becomes the tail: removing B from A, B leaves A, and
// removing a lone A leaves null.
bool socket_service_unlink_request(SocketService* service, SocketServiceRequest* request) {
  SocketServiceRequest** link = request->listed == SOCKET_REQUEST_PENDING ? &service->pending_first
                                : request->listed == SOCKET_REQUEST_SENT  ? &service->sent
                                                                          : nullptr;
  SocketServiceRequest* previous = nullptr;
  for (; link && *link; previous = *link, link = &(*link)->next) {
    if (*link != request) continue;
    *link = request->next;
    if (service->pending_last == request) service->pending_last = previous;
    request->next = nullptr;
    request->listed = SOCKET_REQUEST_UNLISTED;
    request->deadline = 0;
    socket_service_rearm(service);
    return true;
  }
  return false;
}

// Computes the next moment the timer is needed from the current state, so it has to run after each
// change to the connection, the lists or a deadline. A starting or closing connection, or a
// closing pool, leaves the timer unarmed.
void socket_service_rearm(SocketService* service) {
  if (!service->timer) return;
  uint64_t deadline = 0;
  if (service->pool->closing) {
    deadline = 0;
  } else if (!service->connection) {
    if (has_work(service)) deadline = service->restart_not_before;
  } else if (socket_service_can_send(service)) {
    deadline = service->idle_deadline;
    for (SocketServiceRequest* r = service->sent; r; r = r->next)
      if (r->deadline != 0 && r->deadline < deadline) deadline = r->deadline;
  }
  if (deadline != service->armed_deadline) set_timer(service, deadline);
}

// ------------------------------------------------------------ the interface

void socket_service_authorize(SessionPool* pool, const char* path, size_t length, SocketServiceRequest* request,
                              SocketAuthorizationWaiter* waiter, void (*callback)(void* user_data, SshError error),
                              void* user_data) {
  // The caller owns request and waiter and must keep both until the callback, which can run before
  // this returns. No cached entry is looked for here: a second call for the same path makes a
  // second entry.
  dispatch_assert_queue(pool->queue);
  if (pool->closing) {
    callback(user_data, socket_service_closing_error());
    return;
  }
  // A pipe name is checked here and refused by a POSIX helper; it says
  // nothing about the server's platform, which only the identification line
  // and the platform detection decide.
  if (!socket_service_path_valid(path, length)) {
    callback(user_data, socket_service_error(kInvalidPath, sizeof kInvalidPath - 1));
    return;
  }
  SocketService* service = socket_service_get(pool);
  auto* authorization = service && grow_cache(service)
                            ? static_cast<SocketAuthorization*>(std::malloc(sizeof(SocketAuthorization) + length))
                            : nullptr;
  uint32_t id = 0;
  if (!authorization || !socket_service_take_id(service, &id)) {
    std::free(authorization);
    callback(user_data, socket_service_error(kNoAuthorization, sizeof kNoAuthorization - 1));
    return;
  }
  *request = SocketServiceRequest{};
  request->id = id;
  request->service = service;
  request->authorization = authorization;
  // The path lies in the same block right behind the structure, without a final NUL, so one free()
  // releases both and its length must go with it.
  authorization->socket_path = reinterpret_cast<char*>(authorization + 1);
  std::memcpy(authorization->socket_path, path, length);
  authorization->socket_path_length = length;
  authorization->pending = request;
  authorization->answer = SOCKET_AUTHORIZATION_DIRECT;
  service->cache[service->cache_count++] = authorization;
  waiter->next = nullptr;
  waiter->callback = callback;
  waiter->user_data = user_data;
  request->waiters = request->waiters_tail = waiter;
  if (socket_service_can_send(service))
    send_authorization(request, SshError{});
  else
    socket_service_queue(service, request, send_authorization, request);
}

// Compares length and bytes, so "/a" and "/a/" are different entries. The entry found may still be
// pending, and it is freed if its request fails, so the pointer should not be kept.
SocketAuthorization* socket_service_find_authorization(SessionPool* pool, const char* path, size_t length) {
  if (!pool || !path || pool->closing || pool->stopping || !pool->socket_service) return nullptr;
  SocketService* service = pool->socket_service;
  for (size_t i = 0; i < service->cache_count; ++i) {
    SocketAuthorization* authorization = service->cache[i];
    if (authorization->socket_path_length == length && std::memcmp(authorization->socket_path, path, length) == 0)
      return authorization;
  }
  return nullptr;
}

// Joins the request already under way instead of sending another. Waiters are called in the order
// they joined; for an answered entry the callback runs before this returns.
void socket_service_wait_authorization(SocketAuthorization* authorization, SocketAuthorizationWaiter* waiter,
                                       void (*callback)(void* user_data, SshError error), void* user_data) {
  waiter->next = nullptr;
  waiter->callback = callback;
  waiter->user_data = user_data;
  SocketServiceRequest* request = authorization->pending;
  if (!request) {
    callback(user_data, SshError{});
    return;
  }
  if (request->waiters_tail)
    request->waiters_tail->next = waiter;
  else
    request->waiters = waiter;
  request->waiters_tail = waiter;
}

// Can run twice: ready_step repeats it for a connection that was not running the first time.
// Clearing the timer pointer makes later rearms return at once, and the service itself stays until
// socket_service_free.
void socket_service_stop(SessionPool* pool) {
  SocketService* service = pool->socket_service;
  if (!service) return;
  if (service->timer) {
    dispatch_source_cancel(service->timer);
    dispatch_release(service->timer);
    service->timer = nullptr;
  }
  service->armed_deadline = 0;
  if (socket_service_can_send(service)) close_connection(service);
  fail_all_requests(service, socket_service_closing_error());
  socket_service_free_watches(service);
}

// Comes after socket_service_stop, as neither the timer nor the listed requests are dealt with
// here. Each cache entry is one block, path included.
void socket_service_free(SessionPool* pool) {
  SocketService* service = pool->socket_service;
  if (!service) return;
  for (size_t i = 0; i < service->cache_count; ++i) std::free(service->cache[i]);
  std::free(service->cache);
  socket_service_free_watches(service);
  std::free(service);
  pool->socket_service = nullptr;
}
