// The forwarder: the part of a local proxy that faces the SSH side.
//
// A forwarder holds its proxy's credentials (given, empty, or drawn at
// random), its own SocketEngine whose connection slots it routes, and the two
// handlers through which the session program learns that the server refused
// a forwarding or that a socket needs an elevated bridge. The HTTP proxy
// creates one for its session pool; a forwarder can also run its own SOCKS5
// listener (forwarder_start).
//
// Other queues name a forwarder by a ForwarderHandle {forwarder, pool,
// generation}. The generation changes whenever the forwarder becomes active
// again, and the handle is resolved on the pool's control queue before every
// use: a handle of an earlier activation, of a stopped forwarder or of a
// closing pool is stale and its work is dropped. The forwarder stays
// allocated while anybody holds it (its pending count).
//
// The second half of this file is the attach step every routed connection
// slot goes through: it picks the carrier on the server (a direct-tcpip or
// direct-streamlocal relay, or a bridge stream) and ends the slot handed off
// or refused with a close code.
//
// Everything runs on the pool's control queue unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/socket_engine.h"
#include "ssh/core/ssh_error.h"
#include "ssh/dispatch/dispatch.h"
#include "ssh/proxy/forward_target.h"
#include "ssh/proxy/proxy_credentials.h"

struct SessionPool;
struct HttpProxyStarted;  // ssh/proxy/http_proxy_types.h
struct Forwarder;
struct RelayInbox;

// ------------------------------------------------------------- handlers

// The server refused a proxy connection that is still open: pool, the
// proxy's port, the requested host and port, the socket path (empty for TCP
// targets) and the error (its texts valid during the call only).
using ForwarderDeniedHandler = void (*)(void* user_data, SessionPool* pool, int32_t proxy_port, const char* host,
                                        size_t host_length, uint16_t port, const char* socket_path,
                                        size_t socket_path_length, SshError error);

// The session program's answer to a socket-preparation event: 1 when the
// socket has been prepared (the elevated bridge runs), anything else when
// not. Called once, from any thread.
using ForwarderResume = void (*)(void* resume_argument, uint8_t answer);

// A socket target needs an elevated bridge that cannot start without the
// user (a sudo password). The connection waits until resume is called.
using ForwarderBridgeHandler = void (*)(void* user_data, SessionPool* pool, uint32_t proxy_port,
                                        const char* socket_path, size_t socket_path_length, ForwarderResume resume,
                                        void* resume_argument);

// Releases a handler's user data when the handler is replaced or the
// forwarder is freed.
using ForwarderRelease = void (*)(void* user_data);

// Takes over a SOCKS connection right after its handshake (the HTTP proxy in
// SOCKS front mode): the owner takes the descriptor with
// socket_engine_conn_take and answers the client itself.
using ForwarderSocksHook = void (*)(void* user_data, ConnHandle connection, ForwardTarget target);

// Takes every routed connection slot in place of the SSH side: a proxy
// whose targets are reached some other way (the tests' loopback
// configurations). The owner hands the slot off or fails it.
using ForwarderRouteHook = void (*)(void* user_data, Forwarder* forwarder, ConnHandle connection, ForwardTarget target);

// The end of one upstream connect: handed off when the descriptor now
// belongs to an SSH relay or a bridge stream, denied when the SSH server
// refused the forwarding by policy. May be called on the pool's queue only.
using ForwarderConnectCompletion = void (*)(void* user_data, bool handed_off, bool denied);

// The end of a start: the bound port and the forwarder's credentials (valid
// during the call only) on success, none with the error otherwise.
using ForwarderStartCompletion = void (*)(void* user_data, const HttpProxyStarted* started, SshError error);

// --------------------------------------------------------------- records

// A queued start of the forwarder's SOCKS listener.
struct ForwarderStartRequest {
  Forwarder* forwarder;
  int32_t port;
  ForwarderStartCompletion completion;
  void* user_data;
  ForwarderStartRequest* next;
};

struct Forwarder {
  dispatch_queue_t queue;     // the pool's control queue, retained
  SocketEngine* engine;       // own engine on that queue; its owner is this forwarder
  ConnHandle socks_listener;  // (0, 0) while the HTTP proxy owns the listening socket
  SessionPool* pool;
  Forwarder* next;      // the pool's forwarder list
  uint64_t generation;  // current activation; the owner key of its slots, relays and streams
  char* username;       // owned; empty (length 0) when authentication is off
  size_t username_length;
  char* password;  // owned
  size_t password_length;
  int32_t port;  // of its listening socket (the HTTP proxy's or its SOCKS listener's)
  uint8_t auth_required;
  uint8_t http_front;  // the HTTP proxy owns the listening socket; no SOCKS listener
  ForwarderSocksHook socks_hook;
  void* socks_hook_user_data;
  ForwarderRouteHook route_hook;  // none: routes go to the SSH side
  void* route_hook_user_data;
  uint8_t active;  // routes are accepted
  uint8_t restart_in_progress;
  ForwarderStartRequest* start_head;
  ForwarderStartRequest* start_tail;
  uint8_t stopping;  // released by its owner; freed when pending reaches 0
  void (*done)(void* user_data);
  void* done_user_data;
  uint64_t pending;  // holders keeping it allocated
  ForwarderDeniedHandler denied_handler;
  void* denied_user_data;
  ForwarderRelease denied_release;
  ForwarderBridgeHandler bridge_handler;
  void* bridge_user_data;
  ForwarderRelease bridge_release;
};

// (forwarder, pool, generation); pool none when the handle was found stale.
struct ForwarderHandle {
  Forwarder* forwarder;
  SessionPool* pool;
  uint64_t generation;
};

// How long a SOCKS connection of the forwarder's listener may wait between
// the end of its handshake and its hand-off.
constexpr uint64_t FORWARDER_SOCKS_TIME_LIMIT_MS = 120000;

// ------------------------------------------------------------ any thread

// A new forwarder (inactive) for the pool, or none with *error (which may be
// none): "An SSH session pool is required." without a pool, "Invalid
// forwarding credentials." for credentials given while authentication is off
// or outside 1..255 bytes, "Failed to allocate the SSH forwarder." (all
// local errors, code 13). Without credentials and with authentication on,
// the user name and the password are 32 random lower-case hex digits each.
// The registration in the pool is queued on the pool's queue.
Forwarder* forwarder_create(SessionPool* pool, bool auth_required, const ProxyCredentials* credentials,
                            SshError* error);

// Replace a handler on the forwarder's queue; the old one's release runs
// there with its user data. When that cannot be queued the new release runs
// at once with the new user data and the old handler stays.
void forwarder_set_denied_handler(Forwarder* forwarder, ForwarderDeniedHandler handler, void* user_data,
                                  ForwarderRelease release);
void forwarder_set_bridge_handler(Forwarder* forwarder, ForwarderBridgeHandler handler, void* user_data,
                                  ForwarderRelease release);

// Starts (or restarts) the forwarder's own SOCKS5 listener on 127.0.0.1:port
// (0: the system picks one). The completion runs on the forwarder's queue;
// when the request cannot be allocated it runs at once with "Failed to
// allocate proxy startup.".
void forwarder_start(Forwarder* forwarder, int32_t port, ForwarderStartCompletion completion, void* user_data);

// ------------------------------------------------------ pool's queue

// Routes one local socket (the HTTP proxy's end of a socket pair) to
// host:port over SSH. Takes the descriptor and calls completion exactly once
// (false, false when it cannot be routed: host of 256 bytes or more,
// forwarder not active or stopping, no memory). An inbox (its reference
// taken in every case) goes with the socket to a direct SSH relay or a
// bridge stream, which leaves the server's bytes there (relay_inbox.h).
void forwarder_connect_upstream(Forwarder* forwarder, int fd, const char* host, uint16_t port,
                                ForwarderConnectCompletion completion, void* user_data, RelayInbox* inbox = nullptr);

// Called by the socket engine for every routable connection slot it added.
void forwarder_attach_socket(Forwarder* forwarder, ConnHandle connection, ForwardTarget target);

// The HTTP proxy's listening socket runs on `port`: a forwarder that was not
// active takes the pool's next forwarder generation and becomes active.
void forwarder_activate(Forwarder* forwarder, int32_t port);

// Installs (or clears, with none) the SOCKS hand-off hook.
void forwarder_set_socks_hook(Forwarder* forwarder, ForwarderSocksHook hook, void* user_data);
// Installs (or clears, with none) the route hook.
void forwarder_set_route_hook(Forwarder* forwarder, ForwarderRouteHook hook, void* user_data);

// The same handle when live, else the same forwarder and generation with
// pool none. Live: active, the pool not closing, the generation unchanged.
ForwarderHandle forwarder_handle_resolve(ForwarderHandle handle);
bool forwarder_handle_is_live(ForwarderHandle handle);
// Pending count + 1 and a pool hold; only for a handle with a pool.
void forwarder_handle_hold(ForwarderHandle handle);
// The reverse; a stopping forwarder whose count reaches 0 is freed.
void forwarder_handle_release(ForwarderHandle handle);

// Whether the pool has an active forwarder of that generation.
bool forwarder_find_by_generation(SessionPool* pool, uint64_t generation);

// The owner's hold (the HTTP proxy's), with the same free rule.
void forwarder_hold(Forwarder* forwarder);
void forwarder_release_hold(Forwarder* forwarder);

// Ends every route of the current activation: queued starts answered with
// the closing error, the SOCKS listener closed, the engine's slots, relays
// and bridge streams of this generation closed. Handles of it become stale.
void forwarder_stop(Forwarder* forwarder);

// The owner's last call: stop, unlink from the pool, and free once no holder
// remains (engine first, then the forwarder); done(user_data) runs after.
void forwarder_release(Forwarder* forwarder, void (*done)(void* user_data), void* user_data);

// ------------------------------------------------------------ attaching

struct RelayAttachRequest;

// Routes a connection slot to its carrier; always ends with the slot
// refused or the work queued.
void proxy_attach_route(ConnHandle connection, ForwarderHandle forwarder, ForwardTarget target);

// Refuses a connection after an error: marks the slot denied when the server
// refused a TCP forwarding by policy, tells the forwarding-denied handler,
// and fails the slot with proxy_attach_close_code(error).
void proxy_attach_fail(ConnHandle connection, ForwarderHandle forwarder, ForwardTarget target, SshError error);

// The close code for an error: 4 for an open that timed out, 2 for a
// rejection with reason 1 (administratively prohibited), 5 for any other
// rejection, 1 for everything else.
int32_t proxy_attach_close_code(SshError error);

// A relay's open outcome (on the reactor's queue).
void proxy_attach_on_open_result(RelayAttachRequest* request, uint64_t relay_index, uint64_t relay_generation,
                                 int32_t outcome, uint32_t ssh_reason);
