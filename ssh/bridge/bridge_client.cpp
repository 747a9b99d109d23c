// The parts of the bridge client still answered without a helper: bridge
// starts and socket-service requests are answered "not available" (kind 4),
// lookups find nothing, and shutdown steps have nothing to stop. Tests may fix
// the socket service's answer instead
// (socket_service_set_fixed_answer), so that sockets the SSH user may reach
// directly go through direct-streamlocal relays.
#include "ssh/bridge/bridge_client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ssh/core/session_pool.h"

namespace {

constexpr char kInvalidPath[] = "Invalid socket path.";

std::atomic<int32_t> fixed_answer{-1};
std::atomic<uint64_t> route_counts[2];
std::atomic<uint64_t> start_counts[2];

// The cached answers every path shares while an answer is fixed.
SocketAuthorization fixed_authorizations[] = {
    {nullptr, 0, nullptr, SOCKET_AUTHORIZATION_DIRECT},
    {nullptr, 0, nullptr, SOCKET_AUTHORIZATION_PLAIN_BRIDGE},
    {nullptr, 0, nullptr, SOCKET_AUTHORIZATION_SUDO_BRIDGE},
};

bool valid_socket_path(const char* path, size_t length) {
  if (!path || length == 0) return false;
  if (std::memchr(path, '\0', length) || std::memchr(path, '\n', length) || std::memchr(path, '\r', length))
    return false;
  if (path[0] == '/') return length <= 4096;
  return bridge_pipe_name_valid(path, length);
}

}  // namespace

void socket_service_stop(SessionPool*) {}

void bridge_close_record(SessionPool*, uint64_t, uint64_t) {}

void socket_service_free(SessionPool*) {}

BridgeRecord* bridge_find_by_path(SessionPool*, const char*, size_t, BridgeHandle* handle_out) {
  if (handle_out) *handle_out = BridgeHandle{0, 0};
  return nullptr;
}

void bridge_start(SessionPool*, BridgeStartRequest*, BridgeWaiter*, void (*callback)(void*, BridgeStartResult),
                  void* user_data, BridgeStartOptions options) {
  start_counts[options.privilege_mode ? 1 : 0].fetch_add(1);
  callback(user_data, BridgeStartResult{BridgeHandle{0, 0}, options.record_hint, bridge_not_available()});
}

SshError bridge_not_available() {
  static constexpr char kNoLoader[] = "No packaged socket-bridge binary loader was configured.";
  SshError error{};
  error.kind = SSH_ERROR_PACKAGED_HELPER;
  error.code = SSH_PACKAGED_NO_LOADER;
  error.message = kNoLoader;
  error.message_length = sizeof kNoLoader - 1;
  return error;
}

bool bridge_pipe_name_valid(const char* name, size_t length) {
  static const char kPrefix[] = "\\\\.\\pipe\\";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (!name || length < 10 || length > 110 || std::memcmp(name, kPrefix, kPrefixLength) != 0) return false;
  for (size_t i = kPrefixLength; i < length; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void socket_service_set_fixed_answer(int32_t answer) { fixed_answer.store(answer); }

BridgeRequestCounts bridge_request_counts() {
  return BridgeRequestCounts{{route_counts[0].load(), route_counts[1].load()},
                             {start_counts[0].load(), start_counts[1].load()}};
}

void bridge_count_route(uint8_t privilege_mode) { route_counts[privilege_mode ? 1 : 0].fetch_add(1); }

SocketAuthorization* socket_service_find_authorization(SessionPool* pool, const char* path, size_t length) {
  int32_t answer = fixed_answer.load();
  if (answer < 0 || answer > SOCKET_AUTHORIZATION_SUDO_BRIDGE || !path || pool->closing || pool->stopping ||
      !valid_socket_path(path, length))
    return nullptr;
  return &fixed_authorizations[answer];
}

void socket_service_wait_authorization(SocketAuthorization*, SocketAuthorizationWaiter*, void (*)(void*, SshError),
                                       void*) {
  // Only pending authorizations take waiters, and none is ever pending here.
}

void socket_service_authorize(SessionPool*, const char* path, size_t length, SocketServiceRequest*,
                              SocketAuthorizationWaiter*, void (*callback)(void*, SshError), void* user_data) {
  if (!valid_socket_path(path, length)) {
    SshError error;
    ssh_error_local(&error, SSH_LOCAL_SOCKET_SERVICE, kInvalidPath, sizeof kInvalidPath - 1, 0);
    callback(user_data, error);
    return;
  }
  callback(user_data, fixed_answer.load() < 0 ? bridge_not_available() : SshError{});
}
