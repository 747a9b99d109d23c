// The parts of the bridge client still answered without a helper: bridge
// starts are answered "not available" (kind 4), lookups find nothing, and
// closing a record has nothing to stop. The socket service is
// socket_service.cpp's.
#include "ssh/bridge/bridge_client.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ssh/core/session_pool.h"

namespace {

std::atomic<uint64_t> route_counts[2];
std::atomic<uint64_t> start_counts[2];

}  // namespace

void bridge_close_record(SessionPool*, uint64_t, uint64_t) {}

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

BridgeRequestCounts bridge_request_counts() {
  return BridgeRequestCounts{{route_counts[0].load(), route_counts[1].load()},
                             {start_counts[0].load(), start_counts[1].load()}};
}

void bridge_count_route(uint8_t privilege_mode) { route_counts[privilege_mode ? 1 : 0].fetch_add(1); }
