// The socket engine: local sockets kept in slot tables on one serial queue
// (a session pool's control queue) and named from other queues by (index,
// generation) handles.
//
// An engine holds three tables: the outbound TCP connects of the session
// pool (tcp_connect.h), and, for engines owned by a forwarder, the connection
// slots and SOCKS listeners of the local proxies, whose entries and
// operations belong to the proxy module (ssh/proxy). This file keeps what
// every engine shares: the record, the source contexts that count the
// engine's outstanding dispatch sources, and the release, which frees the
// engine only once no source context and no name resolution refers to it.
//
// Everything but socket_engine_release runs on the engine's queue.
#pragma once

#include <cstdint>

#include "ssh/core/slot_table.h"
#include "ssh/dispatch/dispatch.h"

struct ConnectionSlot;  // ssh/proxy
struct SocksListener;   // ssh/proxy
struct TcpConnectSlot;  // ssh/core/tcp_connect.h
struct Forwarder;
struct SocketEngine;

// (index, generation) of a connection slot or SOCKS listener; generation 0
// means no slot.
struct ConnHandle {
  uint64_t index;
  uint64_t generation;
};

// What the release does with the tables the proxy module keeps in an engine.
// The owner installs them; the session pool's engine has none.
struct SocketEngineTableOps {
  // Closes every active listener (its credentials freed, its index pushed).
  void (*close_listeners)(SocketEngine* engine);
  // Closes every active connection slot that is not already closing.
  void (*close_connections)(SocketEngine* engine);
};

struct SocketEngine {
  Forwarder* owner;                  // routes new connection slots; none for a pool's engine
  uint64_t outstanding_contexts;     // source contexts whose source has not finished cancelling
  uint64_t outstanding_resolutions;  // name resolutions still running on the global queue
  dispatch_queue_t queue;            // retained
  SlotTable<SocksListener> listeners;
  SlotTable<ConnectionSlot> connections;
  SlotTable<TcpConnectSlot> tcp_connects;
  uint8_t shut_down;
  uint8_t release_requested;
  void (*release_completion)(void* user_data);
  void* release_user_data;
  const SocketEngineTableOps* table_ops;
};

// First capacities of the tables.
constexpr uint64_t SOCKET_ENGINE_FIRST_CONNECTIONS = 8;
constexpr uint64_t SOCKET_ENGINE_FIRST_LISTENERS = 4;
constexpr uint64_t SOCKET_ENGINE_FIRST_TCP_CONNECTS = 4;

// The context of one dispatch source made by the engine or its users.
struct SourceContext {
  SocketEngine* engine;
  void* source;  // a user pointer at creation, then the source
  uint64_t listener_index;
  uint64_t listener_generation;
  uint64_t conn_index;
  uint64_t conn_generation;
  uint64_t tcp_index;
  uint64_t tcp_generation;
  uint64_t tcp_attempt;
  int fd;                         // closed when the context is freed; -1 for none
  void (*done)(void* user_data);  // called after the context is freed
  void* done_user_data;
};

// A new engine on `queue` (retained), or none when the queue is none or
// memory runs out. The creator sets the owner and the table operations.
SocketEngine* socket_engine_create(dispatch_queue_t queue);

// Any thread; called once. Shuts the engine down on its queue (listeners
// closed, TCP connects cancelled, connection slots closed) and frees it once
// nothing is outstanding; completion(user_data) runs after the free, on the
// queue.
void socket_engine_release(SocketEngine* engine, void (*completion)(void* user_data), void* user_data);

// A zero-filled context counted in the engine's outstanding contexts, with
// fd -1; none when memory runs out. (asserted)
SourceContext* socket_engine_source_ctx_new(SocketEngine* engine, void* user_pointer);
// Closes the context's descriptor, frees it, calls its done callback, counts
// it out and tries to free the engine. (asserted)
void socket_engine_source_ctx_free(SourceContext* context);

// Cancels and releases the source held in *field, if any, and clears it.
void socket_engine_cancel_source(dispatch_source_t* field);

// Frees the engine when its release was requested and no source context
// and no name resolution is outstanding. (asserted)
void socket_engine_try_free(SocketEngine* engine);

// Stops the process unless the caller runs on the engine's queue.
void socket_engine_assert_queue(const SocketEngine* engine);
