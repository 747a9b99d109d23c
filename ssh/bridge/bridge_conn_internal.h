// What the connection and stream halves of the bridge client call in each
// other. Not for other modules: they use bridge_conn.h.
#pragma once

#include "ssh/bridge/bridge_conn.h"

// Limits shared by both halves.
inline constexpr uint64_t BRIDGE_INPUT_LIMIT = 4194304;  // frame buffer plus queues toward sockets
inline constexpr size_t BRIDGE_SEND_LIMIT = 4194288;     // pending channel output plus a new payload
inline constexpr size_t BRIDGE_READ_CHUNK = 65536;

inline constexpr char BRIDGE_TEXT_STREAM_BUFFER[] = "Failed to buffer transformed socket bridge data";
inline constexpr char BRIDGE_TEXT_READ_BUFFER[] = "Failed to allocate socket bridge read buffer";

// The entry at index whatever its state, when its generation matches.
BridgeConnection* bridge_conn_entry(SSHReactor* reactor, uint64_t index, uint64_t generation);
// Fails the connection with event 7 and the text, then closes its channel.
void bridge_conn_fail_protocol(SSHReactor* reactor, BridgeConnection* connection, const char* text);
// Gives the entry back to the reactor's table (its streams are all gone).
void bridge_conn_release(SSHReactor* reactor, BridgeConnection* connection);
// Bytes still waiting in the connection's channel's outgoing buffer.
size_t bridge_conn_pending_output(SSHReactor* reactor, const BridgeConnection* connection);

// Stream events of the frame dispatch; each may end the stream or the
// connection, so callers look both up again afterwards.
void bridge_stream_open_done(SSHReactor* reactor, BridgeHandle connection, uint64_t slot, int32_t result,
                             const unsigned char* payload, size_t length, bool send_close);
// DATA (end clear) or EOF (end set) from the helper; frame_size is the
// frame's whole size. False when it failed the connection.
bool bridge_stream_deliver(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream,
                           const unsigned char* bytes, size_t length, bool end, uint64_t frame_size);
// CLOSE from the helper for an opened stream.
void bridge_stream_on_helper_close(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream);
// Removes a stream without sending anything; the caller reports the window.
void bridge_stream_remove(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream);
// The failure fan-out's share: every pending open is answered with
// `result` and the message, every stream removed.
void bridge_streams_end_all(SSHReactor* reactor, uint64_t index, uint64_t generation, int32_t result,
                            const char* message, size_t message_length);
void bridge_streams_free(BridgeConnection* connection);
