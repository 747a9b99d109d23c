// The remote socket bridge client as the connection core and the local
// proxies call it: bridge connections living in a reactor, bridge records,
// bridge starts, helper installation and the socket service of a pool.
//
// Reactor-side entry points run on the reactor's queue of the connection
// they concern; pool-side ones on the pool's control queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/bridge/bridge_conn.h"
#include "ssh/bridge/bridge_install.h"
#include "ssh/bridge/bridge_script.h"
#include "ssh/core/socket_engine.h"
#include "ssh/core/ssh_error.h"

struct SSHReactor;
struct SessionPool;
struct SocketServiceRequest;
struct SocketService;

// ---------------------------------------------------------------- records

// One running bridge of a pool for a socket path and privilege mode.
struct BridgeRecord {
  uint64_t generation;
  char* socket_path;  // owned, NUL-terminated
  size_t socket_path_length;
  BridgeHandle connection;  // its BridgeConnection in the reactor
  SessionPool* pool;
  uint64_t session_index;  // the SessionRef of the reactor holding it
  uint64_t session_generation;
  uint8_t privilege_mode;  // 0 plain, 1 sudo
  uint8_t closing;
  uint8_t closed_by_user;
  uint8_t active;
};

// Answers of the socket service for a path.
enum SocketAuthorizationAnswer : int32_t {
  SOCKET_AUTHORIZATION_DIRECT = 0,        // the SSH user may reach it directly
  SOCKET_AUTHORIZATION_PLAIN_BRIDGE = 1,  // through a plain bridge (Windows pipes)
  SOCKET_AUTHORIZATION_SUDO_BRIDGE = 2,   // it needs an elevated bridge
};

// The cached answer of the server's socket service for one socket path.
struct SocketAuthorization {
  char* socket_path;  // stored with the record, not terminated
  size_t socket_path_length;
  SocketServiceRequest* pending;  // set while the helper's answer is awaited
  int32_t answer;                 // SocketAuthorizationAnswer
};

// A waiter of an authorization request (the caller's memory).
struct SocketAuthorizationWaiter {
  SocketAuthorizationWaiter* next;
  void (*callback)(void* user_data, SshError error);
  void* user_data;
};

// A request to the socket service (the caller's memory for an
// authorization, part of the record for a watch), filled by the service.
struct SocketServiceRequest {
  SocketServiceRequest* next;  // in the pending queue or the sent list
  uint32_t id;
  uint8_t expects_state;  // an authorization, answered with a state byte
  uint8_t listed;         // not listed, pending or sent
  uint32_t result;
  uint64_t deadline;  // monotonic nanoseconds while sent
  // Cleared before it is called: each request completes once.
  void (*completion)(void* user_data, SshError error);
  void* completion_data;
  // Authorizations only.
  SocketService* service;
  SocketAuthorization* authorization;
  SocketAuthorizationWaiter* waiters;
  SocketAuthorizationWaiter* waiters_tail;
};

// What the caller of bridge_start asks for.
struct BridgeStartOptions {
  const char* socket_path;  // the caller's, valid until the callback has run
  size_t socket_path_length;
  uint8_t privilege_mode;     // 0 plain, 1 sudo
  const char* sudo_password;  // or none
  size_t sudo_password_length;
  BridgeHandle record_hint;
};

struct BridgeStartResult {
  BridgeHandle record;     // (0, 0) on failure
  BridgeHandle concerned;  // on failure the record the start made, else the waiter's hint
  SshError error;          // kind 0 once the bridge runs
};

struct BridgeWaiter {
  BridgeWaiter* next;
  void (*callback)(void* user_data, BridgeStartResult result);
  void* user_data;
  BridgeHandle record_hint;
};

// A bridge start (the caller's memory, filled by bridge_start).
struct BridgeStartRequest {
  BridgeStartOptions options;
  SessionPool* pool;
  BridgeHandle created;
  BridgeHandle concerned;
  BridgeStartRequest* next;
  BridgeWaiter* waiters;
  BridgeWaiter* waiters_tail;
  SSHReactor* reactor;
  char* command;
  size_t command_length;
  char* input_line;
  size_t input_line_length;
  SshError error;
  char* error_text;
  // A password brought by a waiter that joined this start without one of
  // its own (borrowed until that waiter's callback has run): a start that
  // sudo refuses for want of a password is tried once more with it.
  const char* joined_password;
  size_t joined_password_length;
  uint8_t password_retried;
  uint8_t reinstalled;  // the helper was found missing and installed again
};

// A row of the remote allowlist table of a pool's configuration.
struct RemoteAllowlistEntry {
  const char* path;  // template; user rows may begin with "%h/" or "%c/"
  size_t path_length;
  uint8_t scope;  // 0 user, 1 system
};

// ------------------------------------------------- on the control queue

// (Helper installation: bridge_install.h; its command texts: bridge_script.h.)
// The pool's shutdown: the helper is closed and every request fails.
void socket_service_stop(SessionPool* pool);
void bridge_close_record(SessionPool* pool, uint64_t index, uint64_t generation);
// The pool's final free, after socket_service_stop.
void socket_service_free(SessionPool* pool);

BridgeRecord* bridge_find_by_path(SessionPool* pool, const char* path, size_t length, BridgeHandle* handle_out);
void bridge_start(SessionPool* pool, BridgeStartRequest* request, BridgeWaiter* waiter,
                  void (*callback)(void* user_data, BridgeStartResult result), void* user_data,
                  BridgeStartOptions options);
// A Windows pipe name: 10 to 110 bytes, "\\.\pipe\" followed only by a-z,
// 0-9, '-', '.' and '_'.
bool bridge_pipe_name_valid(const char* name, size_t length);
// The cached authorization of exactly that path; none while the pool closes.
SocketAuthorization* socket_service_find_authorization(SessionPool* pool, const char* path, size_t length);
// Joins a pending authorization (found with
// socket_service_find_authorization); the waiter stays the caller's until
// its callback has run.
void socket_service_wait_authorization(SocketAuthorization* authorization, SocketAuthorizationWaiter* waiter,
                                       void (*callback)(void* user_data, SshError error), void* user_data);
// Asks the pool's socket service whether the path may be reached, and how.
// The request and the first waiter stay the caller's until the waiter's
// callback has run; kind 0 means the cached authorization holds the answer.
// Invalid paths and allocation failures are answered before the call
// returns. It does not consult the cache.
void socket_service_authorize(SessionPool* pool, const char* path, size_t length, SocketServiceRequest* request,
                              SocketAuthorizationWaiter* waiter, void (*callback)(void* user_data, SshError error),
                              void* user_data);
