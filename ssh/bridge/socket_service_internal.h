// The socket service's records and what its two halves call in each other:
// socket_service.cpp (the helper connection, its timer, requests and the
// authorization cache) and socket_service_watch.cpp (watches and the
// handlers they report to). Not for other modules: they use bridge_client.h
// and bridge_session.h. Everything here runs on the pool's control queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/bridge/bridge_client.h"
#include "ssh/bridge/bridge_session.h"
#include "ssh/bridge/socket_service_frames.h"
#include "ssh/core/session_pool.h"

// One connection attempt: from the installation to the connection's end.
struct SocketServiceConn {
  SocketService* service;
  SessionRef session;
  SSHReactor* reactor;
  BridgeHandle handle;  // set on the reactor when READY arrives
  BridgeScript command;
  char* helper_path;  // the installed executable the command runs
  size_t helper_path_length;
  // How it ended, written on the reactor before the end step is posted.
  uint32_t end_event;
  int32_t start_result;  // bridge_conn_start's non-zero result
  char* end_message;     // the connection's text, NUL-terminated
  size_t end_message_length;
  bool ready;
};

// A watched path (the path follows the record).
struct SocketWatch {
  SocketWatch* next;
  SocketServiceRequest request;  // its id is the watch id
  SocketService* service;
  uint8_t registered;  // WATCH went out on the current connection
  uint8_t removed;
  BridgeResultCallback completion;  // the first WATCH's answer, called once
  void* completion_data;
  size_t path_length;
  char path[];
};

struct SocketService {
  SessionPool* pool;
  SocketServiceRequest* pending_first;  // waiting for a running connection
  SocketServiceRequest* pending_last;
  SocketServiceRequest* sent;  // newest first
  SocketWatch* watches;        // newest first
  SocketAuthorization** cache;
  size_t cache_count;
  size_t cache_capacity;
  uint32_t last_id;
  uint64_t restart_not_before;  // monotonic ns
  uint64_t idle_deadline;
  uint64_t armed_deadline;  // 0: the timer is disarmed
  uint8_t running;          // READY arrived on the current connection
  uint8_t closing;          // its close has been dispatched
  uint8_t reinstalled;      // a vanished helper was installed again
  dispatch_source_t timer;
  SocketServiceConn* connection;
};

// Request states (SocketServiceRequest::listed).
inline constexpr uint8_t SOCKET_REQUEST_UNLISTED = 0;
inline constexpr uint8_t SOCKET_REQUEST_PENDING = 1;
inline constexpr uint8_t SOCKET_REQUEST_SENT = 2;

inline constexpr size_t SOCKET_SERVICE_MAX_PATH = 4096;

// The pool's service, made with its timer on first use; none without memory.
SocketService* socket_service_get(SessionPool* pool);
// An absolute path without NUL, CR or LF, or a Windows pipe name; 1 to 4096
// bytes.
bool socket_service_path_valid(const char* path, size_t length);
// The next request id: never 0, never one that a queued or sent request or a
// live watch holds; after 0xFFFFFFFF the count starts again at 1.
bool socket_service_take_id(SocketService* service, uint32_t* id_out);
// Whether frames can go out now: a running connection that is not closing.
bool socket_service_can_send(SocketService* service);
// Queues a request until the connection runs: `send` is called with kind 0
// then, or with the failure that ends the attempt first. Starts the service
// when it has no connection.
void socket_service_queue(SocketService* service, SocketServiceRequest* request,
                          void (*send)(void* user_data, SshError error), void* user_data);
// Sends a frame for the request; `completion` gets the answer (or at once
// "Could not send a socket service request.").
void socket_service_send_request(SocketService* service, SocketServiceRequest* request,
                                 void (*completion)(void* user_data, SshError error), void* user_data, uint32_t type,
                                 uint32_t id, const char* payload, size_t length);
// UNWATCH for a registered watch; nothing is answered.
void socket_service_send_unwatch(SocketService* service, uint32_t id);
// Takes the request out of the pending queue or the sent list; false when it
// was in neither.
bool socket_service_unlink_request(SocketService* service, SocketServiceRequest* request);
void socket_service_rearm(SocketService* service);
// "The SSH connection is closing."
SshError socket_service_closing_error();
// Kind 1, code 11.
SshError socket_service_error(const char* message, size_t length);

// Watch half.
// After READY: every watch not registered and not waiting is sent again.
void socket_service_register_watches(SocketService* service);
// A WATCH_STATE frame.
void socket_service_on_watch_state(SocketService* service, uint32_t id, uint8_t state);
// Whether a live watch holds the id.
bool socket_service_watch_holds_id(SocketService* service, uint32_t id);
// Stop: every watch is freed without calling anything.
void socket_service_free_watches(SocketService* service);
