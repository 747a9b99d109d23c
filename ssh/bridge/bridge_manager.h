// What the bridge manager offers the code that routes proxy connections
// through its bridges: record lookups by handle and path, retiring a record
// before a restart, and the hops that cancel a stream, attach a descriptor
// or close a connection on the reactor that holds it. Starting, joining and
// closing bridges are declared with the rest of the client in
// bridge_client.h and bridge_session.h.
//
// Everything here runs on the pool's control queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/bridge/bridge_client.h"

struct RelayInbox;

// The record behind a handle, or none when the handle names no record.
BridgeRecord* bridge_record_get(SessionPool* pool, BridgeHandle handle);
// The first record with exactly that path that is active and not closing,
// with its handle; none and (0, 0) otherwise.
BridgeRecord* bridge_find_live(SessionPool* pool, const char* path, size_t length, BridgeHandle* handle_out);
// Marks a record closing (closing its connection) and inactive, so that the
// next start for its path makes a new one.
void bridge_record_retire(SessionPool* pool, BridgeHandle record);

// Hops to the reactor of a session; nothing happens when the session is
// gone. When a hop cannot be allocated the session is dropped, and with it
// every bridge on it.
void bridge_hop_cancel_stream(SessionPool* pool, uint64_t session_index, uint64_t session_generation,
                              BridgeHandle connection, BridgeHandle stream);
void bridge_hop_close_connection(SessionPool* pool, uint64_t session_index, uint64_t session_generation,
                                 BridgeHandle connection);
// Attaches the descriptor, with the inbox its owner reads (or none), to an
// opened stream (taking both in every case), then runs done(user_data) back
// on the control queue.
void bridge_hop_attach_fd(SessionPool* pool, uint64_t session_index, uint64_t session_generation,
                          BridgeHandle connection, BridgeHandle stream, int fd, RelayInbox* inbox, uint64_t owner_key,
                          void (*done)(void* user_data), void* user_data);
