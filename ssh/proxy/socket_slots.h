// The local proxies' tables of a SocketEngine: connection slots (the
// upstream ends of the HTTP proxy's socket pairs and the clients accepted by
// a SOCKS5 listener) and the SOCKS5 listeners themselves.
//
// A connection slot ends in exactly one of two ways: its descriptor is
// handed off to the next owner (an SSH relay or a bridge stream), or it is
// closed. Either way the callbacks recorded in the slot say which, and
// whether the SSH server refused the forwarding. A slot that came in through
// a SOCKS5 listener carries its handshake state; failing or handing it off
// sends the matching SOCKS5 reply first.
//
// Everything runs on the engine's queue; the functions marked (asserted) stop
// the process when called from another one. Stale handles are never an
// error: lookups say false or none, a hand-off gets -1, fail and close do
// nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/socket_engine.h"
#include "ssh/core/ssh_error.h"
#include "ssh/proxy/forward_target.h"

struct SessionPool;
struct SocksHandshake;
struct RelayInbox;

// Why a connection is refused; the values are the SOCKS5 reply codes, so a
// SOCKS client can be told directly.
enum CloseCode : int32_t {
  CLOSE_CODE_NONE = 0,
  CLOSE_CODE_GENERAL_FAILURE = 1,
  CLOSE_CODE_NOT_ALLOWED = 2,       // refused by policy, forwarder not running, target not allowed
  CLOSE_CODE_HOST_UNREACHABLE = 4,  // the channel open timed out
  CLOSE_CODE_REFUSED = 5,           // the server rejected the channel for another reason
};

enum ConnectionState : int32_t {
  CONN_STATE_HANDSHAKE = 0,  // SOCKS handshake
  CONN_STATE_OPEN = 1,       // being routed
  CONN_STATE_REPLYING = 2,   // a SOCKS reply is being written
  CONN_STATE_CLOSING = 3,
  CONN_STATE_HANDED_OFF = 4,
};

// The next owner's descriptor, or -1 when the slot was not handed off.
using ConnHandOffCallback = void (*)(void* user_data, int fd);
// How the slot ended.
using ConnCloseCallback = void (*)(void* user_data, bool handed_off, bool denied);

struct ConnectionSlot {
  uint64_t generation;
  SessionPool* owner_pool;  // owner key, set when the forwarder routes the slot
  uint64_t owner_generation;
  int fd;                   // -1 when none
  uint64_t listener_index;  // the SOCKS listener that accepted it; 0, 0 for socket pairs
  uint64_t listener_generation;
  dispatch_source_t read_source;
  dispatch_source_t write_source;
  dispatch_source_t timer_source;
  ForwardTarget target;
  ConnHandOffCallback hand_off;
  void* hand_off_user_data;
  int32_t state;                 // ConnectionState
  uint64_t outstanding_sources;  // sources whose cancel handler has not run yet
  ConnCloseCallback close;
  void* close_user_data;
  SocksHandshake* socks;  // owned; none for socket-pair ends
  RelayInbox* inbox;      // owned reference; goes with a socket-pair end to a relay or bridge stream
  uint8_t active;
  uint8_t denied;  // the SSH server refused the forwarding by policy
};

constexpr uint64_t SOCKS_TIME_LIMIT_MAX_MS = 9223372036854ull;
// Clients of one listener between accept and the end of their slot; more are
// closed at once.
constexpr uint64_t SOCKS_MAX_CLIENTS = 512;

struct SocksListener {
  uint64_t generation;
  int fd;  // -1 while no socket is open
  dispatch_source_t read_source;
  SourceContext* read_context;
  char* username;  // owned copies
  size_t username_length;
  char* password;
  size_t password_length;
  uint64_t time_limit_ms;  // between the end of a handshake and the hand-off
  uint8_t auth_required;
  uint8_t active;
  uint64_t clients;  // its slots not yet finished
};

// Installs the connection and listener tables' shutdown in a forwarder's
// engine (socket_engine_create leaves them out).
void socket_engine_use_proxy_tables(SocketEngine* engine);

// ---------------------------------------------------------- connection slots

// Adds an open slot for a descriptor already non-blocking and close-on-exec,
// and routes it through the engine's owner (forwarder_attach_socket). Takes
// the descriptor and the inbox reference. close(user_data, ...) runs exactly
// once: when the slot ends, or at once with (false, false) when no slot can
// be taken.
void socket_engine_add_upstream(SocketEngine* engine, int fd, ConnCloseCallback close, void* user_data,
                                const ForwardTarget& target, RelayInbox* inbox = nullptr);
// Takes the slot's inbox reference (none when it has none).
RelayInbox* socket_engine_conn_take_inbox(SocketEngine* engine, ConnHandle handle);

// A handshake slot (state 0, no target, no callbacks) for an accepted SOCKS
// client; (0, 0) when none can be taken (the descriptor stays the caller's).
ConnHandle socket_engine_add_handshake(SocketEngine* engine, int fd);

// Creates and activates the read source of a live slot with `handler`
// (given the SourceContext); false when it cannot be made.
bool socket_engine_watch_read(SocketEngine* engine, ConnHandle handle, void (*handler)(void* context));
// Creates a source of the slot (read, write or timer; a timer is armed to
// fire once after `timer_ns`) counted as one of the slot's sources, stores
// it in *field and activates it. False when it cannot be made.
bool socket_engine_slot_source(SocketEngine* engine, ConnHandle handle, dispatch_source_type_t type, uint64_t timer_ns,
                               void (*handler)(void* context), dispatch_source_t* field);

// The engine exists, the handle is live and the slot is open. (asserted)
bool socket_engine_conn_lookup(SocketEngine* engine, ConnHandle handle);
// The slot of a live handle, or none.
ConnectionSlot* socket_engine_conn_at(SocketEngine* engine, ConnHandle handle);

// Hands the descriptor to the next owner: allowed for an open slot whose
// target has a requested host and that has no hand-off callback yet; a SOCKS
// slot first sends the success reply. Otherwise callback(user_data, -1) at
// once. (asserted)
void socket_engine_conn_hand_off(SocketEngine* engine, ConnHandle handle, ConnHandOffCallback callback,
                                 void* user_data);
// The same without the target check and without a SOCKS reply. (asserted)
void socket_engine_conn_take(SocketEngine* engine, ConnHandle handle, ConnHandOffCallback callback, void* user_data);
// Refuses an open slot with a code (a SOCKS slot gets the failure reply
// first; code 0 does nothing there); false when nothing was done. (asserted)
bool socket_engine_conn_fail(SocketEngine* engine, ConnHandle handle, int32_t code);
// Closes a live slot unless it is already closing.
void socket_engine_conn_close(SocketEngine* engine, ConnHandle handle);
void socket_engine_conn_set_owner(SocketEngine* engine, ConnHandle handle, SessionPool* pool, uint64_t generation);
// Closes every active slot of that owner key (a forwarder stops).
void socket_engine_close_owner(SocketEngine* engine, SessionPool* pool, uint64_t generation);
void socket_engine_close_all(SocketEngine* engine);
// Closes every slot that the listener accepted.
void socket_engine_close_listener_clients(SocketEngine* engine, ConnHandle listener);

// Ends a slot whose state is already 3 or 4 once its sources are gone.
void socket_engine_conn_finalize(SocketEngine* engine, uint64_t index);
// The probe of an open slot that the peer sent to or closed.
void socket_engine_conn_probe(SocketEngine* engine, ConnHandle handle);
// Read handler of an upstream slot.
void socket_engine_on_conn_readable(void* context);
// Cancel handler of every slot source.
void socket_engine_on_source_cancelled(void* context);

// ---------------------------------------------------------- SOCKS listeners

// Listens on 127.0.0.1:port (0: any) for SOCKS5 clients checked against the
// credentials. Errors are local: code 1 "Failed to create the SOCKS proxy
// listener." (errno 22, 125 for a shut down engine, 12), 3 "Failed to bind
// the SOCKS proxy listener.", 4 "Failed to listen on the SOCKS proxy
// socket.", 2 "Failed to resolve the SOCKS proxy listener address.".
// (asserted)
SshError socks_listener_create(SocketEngine* engine, ConnHandle* listener_out, int32_t port, int32_t* bound_port,
                               const char* username, size_t username_length, const char* password,
                               size_t password_length, bool auth_required, uint64_t time_limit_ms);
// A new listening socket for a live listener whose socket was closed.
SshError socks_listener_reopen(SocketEngine* engine, ConnHandle listener, int32_t port);
SocksListener* socks_listener_at(SocketEngine* engine, ConnHandle listener);
// Stops listening but keeps the slot; done(user_data) runs once the socket
// is closed. The handle must be live. (asserted)
void socks_listener_detach_socket(SocketEngine* engine, ConnHandle listener, void (*done)(void* user_data),
                                  void* user_data);
// Closes a live listener and every connection it accepted; false for a stale
// handle. (asserted)
bool socks_listener_close(SocketEngine* engine, ConnHandle listener);
