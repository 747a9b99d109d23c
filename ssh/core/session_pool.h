// The session pool: what a program holds to talk to one SSH server.
//
// Work that needs the server asks the pool for a live, authenticated
// connection and gets a SessionRef (slot index, generation) and the
// connection's reactor. The pool makes connections on demand, one at a
// time: TCP connect, transport with a cipher preference chosen for the
// processor, reactor, handshake and user authentication; work arriving
// meanwhile waits in a pending list and is answered in arrival order when
// the creation ends. Shutting the pool down lets the bridge client remove
// what it installed, fails the waiting work, tears every connection down,
// frees the pool and calls the owner back.
//
// All pool state lives on the control queue of the owner's ControlContext;
// only ssh_pool_await_session, ssh_pool_shutdown and
// ssh_pool_remote_is_windows may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/bridge/bridge_client.h"
#include "ssh/core/auth_state.h"
#include "ssh/core/context.h"
#include "ssh/core/ssh_error.h"
#include "ssh/core/tcp_connect.h"

struct SSHReactor;
struct SshTransport;
struct SocketService;

// The bytes of a packaged helper binary, filled by the owner's loader. A
// kind other than 0 in `error` means the binary is not available. The
// caller calls release(release_argument) when it no longer needs the bytes.
struct PackagedBinary {
  const unsigned char* bytes;
  uint64_t length;
  void (*release)(void* argument);
  void* release_argument;
  SshError error;
};

// Called on the control queue whenever the bridge client needs a helper
// binary by name.
using PackagedBinaryLoad = void (*)(PackagedBinary* out, void* user_data, const char* name, size_t length);

// What the owner hands to ssh_pool_create; every text is (pointer, length),
// length 0 meaning absent, and is copied.
struct SessionPoolConfig {
  const char* host;  // 1 to 2^31-1 bytes, no NUL
  size_t host_length;
  const char* user;  // the same
  size_t user_length;
  int32_t port;            // below 1: 22
  int32_t mode;            // AuthMode: 0 key file (then agent), 1 password, 2 agent only
  const char* public_key;  // optional public-key line of the private key
  size_t public_key_length;
  const char* private_key;  // contents of the key file (mode 0)
  size_t private_key_length;
  const char* passphrase;
  size_t passphrase_length;
  const char* password;  // mode 1: present, possibly empty
  size_t password_length;
  const char* agent_socket;  // absent: SSH_AUTH_SOCK (mode 2 needs one)
  size_t agent_socket_length;
  // Never use an agent, whatever SSH_AUTH_SOCK says (a grant of access to
  // another device must use exactly the given key).
  bool no_agent;
  SshHostKeyCallback host_key_callback;  // required; runs on the control queue
  void* host_key_user_data;
  void (*host_key_release)(void* user_data);  // at the final free, when set
  PackagedBinaryLoad binary_loader;
  void* binary_loader_user_data;
  void (*binary_loader_release)(void* user_data);
  const RemoteAllowlistEntry* allowlist;
  uint64_t allowlist_count;
};

struct SessionRef {
  uint64_t index;
  uint64_t generation;  // never 0 for a live slot
};

struct SessionSlot {
  uint64_t generation;
  SSHReactor* reactor;  // none when free
};

// The answer of ssh_pool_with_session: index 0, generation 0 and no
// reactor with an error.
using SessionWorkCallback = void (*)(void* request, uint64_t index, uint64_t generation, SSHReactor* reactor,
                                     SshError error);

struct PendingSessionWork {
  SessionWorkCallback callback;
  void* request;
  SessionRef avoid;  // a session the work must not be given; generation 0 for none
};

// The connection being made (at most one per pool).
struct SessionCreation {
  TcpConnectRequester requester;  // first: the connector hands it back
  SessionPool* pool;
  SshTransport* transport;  // until the reactor owns it
  bool abort_requested;
  bool banner_is_windows;
  SshError result;
  char* result_text;
  SSHReactor* reactor;
};

// A handler of the bridge client's socket service (watch events, pipe
// identities); the bridge client gives the callback its meaning.
struct SocketServiceHandler {
  void* callback;
  void* user_data;
  void (*release)(void* user_data);
};

struct SessionPool {
  // Bridge client: the socket service, created on first use.
  SocketService* socket_service;
  bool shutdown_requested;
  void (*shutdown_completion)(void* user_data);
  void* shutdown_user_data;
  uint64_t holds;
  uint64_t live_reactors;
  dispatch_queue_t queue;  // retained control queue
  SocketEngine* engine;
  SlotTable<SessionSlot> slots;
  PendingSessionWork* pending;
  uint64_t pending_count;
  uint64_t pending_capacity;
  TcpConnectHandle tcp;
  SessionCreation* creation;
  bool stopping;
  bool stopped;
  SshHostKeyCallback host_key_callback;
  void* host_key_user_data;
  uint8_t remote_is_windows;  // atomic; set, never cleared
  // Bridge client state.
  BridgeRecord* bridge_records;
  uint64_t bridge_record_count;
  uint64_t bridge_record_capacity;
  BridgeInstallState install;  // the helper's installations (bridge_install.h)
  BridgeStartRequest* bridge_starts;
  uint8_t remote_user_is_root;  // 255 until known
  uint8_t streamlocal_refused;  // the server refused direct-streamlocal channels
  char* user_install_id;        // 64 hexadecimal digits
  size_t user_install_id_length;
  char* sudo_install_id;
  size_t sudo_install_id_length;
  bool closing;
  bool sessions_closing_started;
  Forwarder* forwarders;
  uint64_t forwarder_generation;
  // Whether the owner of a relay (a forwarder, by its generation) is still
  // there to take the relay back after it moves to a new connection; set by
  // the first forwarder created on the pool. None: no relay has an owner to
  // come back to.
  bool (*relay_owner_live)(SessionPool* pool, uint64_t owner_key);
  uint64_t relay_number;
  // Waiters for the one remote user-id lookup (the proxies' attach logic).
  void* uid_waiters;
  void* uid_waiters_tail;
  char* allowlist_args;
  PackagedBinaryLoad binary_loader;
  void* binary_loader_user_data;
  void (*binary_loader_release)(void* user_data);
  SocketServiceHandler watch_handler;
  SocketServiceHandler pipe_identity_handler;
  void (*host_key_release)(void* user_data);
  // The configuration copy.
  char* host;
  size_t host_length;
  char* user;
  size_t user_length;
  int32_t port;
  int32_t mode;
  char* public_key;
  size_t public_key_length;
  char* private_key;
  size_t private_key_length;
  char* passphrase;
  size_t passphrase_length;
  char* password;
  size_t password_length;
  char* agent_socket;
  size_t agent_socket_length;
  bool no_agent;
};

// The cipher preference of new connections, chosen once per process from
// OpenSSL's CPU settings: AES-GCM first with AES-NI and carry-less
// multiplication (or the ARM equivalents), else chacha20-poly1305 first.
const char* ssh_pool_pick_ciphers();

// ------------------------------------------------------ for the owner

// A new pool (no connection yet), or none with *error set (kind 2, code 0).
// Any thread. The configuration's texts may be wiped right after the call.
SessionPool* ssh_pool_create(ControlContext* context, const SessionPoolConfig* config, SshError* error);
// callback(user_data, error) once, on the control queue: kind 0 when a
// connection is ready (making one if needed), else why none can be had.
// Any thread.
void ssh_pool_await_session(SessionPool* pool, void (*callback)(void* user_data, SshError error), void* user_data);
// Closes everything on the control queue and frees the pool; completion
// (when given) runs there afterwards. The pool must not be used after the
// call. Any thread.
void ssh_pool_shutdown(SessionPool* pool, void (*completion)(void* user_data), void* user_data);
// The server runs Windows (its identification line, or what the bridge
// client learnt). Any thread.
bool ssh_pool_remote_is_windows(SessionPool* pool);
// Marks the server as Windows (the bridge client). Any thread.
void ssh_pool_mark_remote_windows(SessionPool* pool);

// -------------------------------------- for the library, control queue

void ssh_pool_with_session(SessionPool* pool, void* request, SessionWorkCallback callback);
// The same with any session but `avoid`: a usable one when there is one,
// else a new connection, even while `avoid` itself is still usable (a
// command whose channel open timed out on a session that carries other
// work).
void ssh_pool_with_other_session(SessionPool* pool, void* request, SessionWorkCallback callback, SessionRef avoid);
SSHReactor* ssh_pool_session_at(SessionPool* pool, uint64_t index, uint64_t generation);
void ssh_pool_drop_session(SessionPool* pool, uint64_t index, uint64_t generation);
// The pool while it takes new work, else none.
SessionPool* ssh_pool_if_usable(SessionPool* pool);
void ssh_pool_hold(SessionPool* pool);
void ssh_pool_release_hold(SessionPool* pool);
void ssh_pool_continue_shutdown(SessionPool* pool);
// Closes the relays and bridge streams of an owner key (a forwarder's
// generation) on every connection, on each reactor's queue; a connection
// for which that cannot be queued is dropped instead.
void ssh_pool_close_owner(SessionPool* pool, uint64_t owner_key);

// -------------------------------------------------- internal, shared

// Checks and copies the configuration into a zeroed pool: 0, or -1 for an
// invalid configuration and -2 when a copy cannot be made (the copies made
// are freed).
int ssh_pool_copy_config(SessionPool* pool, const SessionPoolConfig* config);
// Wipes the secrets and frees every configuration copy.
void ssh_pool_free_config(SessionPool* pool);
// The AuthConfig of a new connection, from the pool's copies.
AuthConfig ssh_pool_auth_config(SessionPool* pool);
