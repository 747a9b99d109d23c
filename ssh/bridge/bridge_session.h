// What the session program asks of the bridge client besides routing: sudo
// socket preparation, listing and closing a pool's bridges, and the socket
// service's watches of socket presence. Every call here may be made from any
// thread; results arrive on the pool's control queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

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

// Starts (or finds) a sudo bridge for the path with the password (or none);
// kind 0 once it runs, kind 1 code 12 while a password is needed.
void bridge_prepare_sudo_socket(SessionPool* pool, const char* path, size_t length, const char* password,
                                size_t password_length, BridgeResultCallback callback, void* user_data);
// The active bridges that are not closing, in table order; the array is
// freed after the callback.
void bridge_list(SessionPool* pool, BridgeListCallback callback, void* user_data);
// Closes the bridge with that id; the callback always gets kind 0.
void bridge_close(SessionPool* pool, uint64_t id, BridgeResultCallback callback, void* user_data);

// Replaces the watch handler; the previous one's release runs on the control
// queue, and the pool's final free releases the last one.
void socket_service_set_watch_handler(SessionPool* pool, SocketWatchHandler handler, void* user_data,
                                      void (*release)(void* user_data));
void socket_service_watch(SessionPool* pool, const char* path, size_t length, BridgeResultCallback completion,
                          void* user_data);
void socket_service_unwatch(SessionPool* pool, const char* path, size_t length, BridgeResultCallback completion,
                            void* user_data);

// ------------------------------------------------------------------------
// Test configuration of a build without the socket-bridge helper, where no
// bridge can run: preparation answers "not available", listings are empty
// and watches are refused, unless a test sets what the client reports. Any
// thread.

// With a password set, preparation asks for it (kind 1 code 12) until it is
// given and then succeeds; null restores "not available".
void bridge_standin_set_sudo_password(const char* password);
// What bridge_list reports from now on (copied); bridge_close drops the
// entry it names.
void bridge_standin_set_bridges(const BridgeListEntry* entries, size_t count);
// Watches succeed from now on instead of being refused.
void bridge_standin_accept_watches(bool accept);
// Reports the presence of a socket to the pool's watch handler (on its
// control queue), as the socket service does.
void bridge_standin_report_socket(SessionPool* pool, const char* path, bool present);
// The calls made so far, one line each ("list", "close 3", "watch /p",
// "unwatch /p", "prepare /p", "prepare /p with password"), and a reset.
std::string bridge_standin_calls();
void bridge_standin_reset();
