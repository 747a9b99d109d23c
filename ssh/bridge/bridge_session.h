// What the session program asks of the bridge client besides routing: sudo
// socket preparation, listing and closing a pool's bridges, and the socket
// service's watches of socket presence. Every call here may be made from any
// thread; results arrive on the pool's control queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/ssh_error.h"

struct SessionPool;

// One running bridge as bridge_list reports it; the path is valid during the
// callback only.
struct BridgeListEntry {
  uint64_t id;  // record index + 1
  const char* socket_path;
  size_t socket_path_length;
  uint8_t privilege_mode;  // 0 plain, 1 sudo
  uint64_t live_streams;   // streams open on it right now
};

using BridgeListCallback = void (*)(void* user_data, const BridgeListEntry* entries, size_t count, SshError error);
using BridgeResultCallback = void (*)(void* user_data, SshError error);
// A presence report of a watched socket; the path is not NUL-terminated.
using SocketWatchHandler = void (*)(void* user_data, const char* path, size_t length, bool present);
// The identity text a Windows helper gave for an opened pipe (empty when it
// gave none); neither text is NUL-terminated.
using BridgePipeIdentityHandler = void (*)(void* user_data, const char* pipe, size_t length, const char* identity,
                                           size_t identity_length);

// Starts (or finds) a sudo bridge for the path with the password (or none);
// kind 0 once it runs, kind 1 code 12 while a password is needed.
void bridge_prepare_sudo_socket(SessionPool* pool, const char* path, size_t length, const char* password,
                                size_t password_length, BridgeResultCallback callback, void* user_data);
// The active bridges that are not closing, in table order; the array is
// freed after the callback.
void bridge_list(SessionPool* pool, BridgeListCallback callback, void* user_data);
// Closes the bridge with that id unless a stream is open or being opened on
// it (a request that took it after the caller's listing); the callback
// always gets kind 0.
void bridge_close(SessionPool* pool, uint64_t id, BridgeResultCallback callback, void* user_data);

// Replaces the watch handler, which hears every presence report on the
// control queue; the previous one's release runs there, and the pool's final
// free releases the last one. When the change cannot be posted, release runs
// at once.
void socket_service_set_watch_handler(SessionPool* pool, SocketWatchHandler handler, void* user_data,
                                      void (*release)(void* user_data));
// The same for the handler of pipe identity texts.
void bridge_set_pipe_identity_handler(SessionPool* pool, BridgePipeIdentityHandler handler, void* user_data,
                                      void (*release)(void* user_data));
// Watches a socket path (or pipe name) through the pool's socket service:
// the handler hears when it appears or goes away. The completion runs once:
// kind 0 when the helper took the watch. A path that is empty or over 4096
// bytes is refused at once, on the caller's thread. Watching a watched path
// replaces its watch.
void socket_service_watch(SessionPool* pool, const char* path, size_t length, BridgeResultCallback completion,
                          void* user_data);
// Drops the watch of the path, if any; the completion gets kind 0.
void socket_service_unwatch(SessionPool* pool, const char* path, size_t length, BridgeResultCallback completion,
                            void* user_data);
