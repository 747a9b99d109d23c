// Which remote sockets the browser's tabs use, and from that which socket
// bridges of the session may be closed: a bridge stays open while a tab
// uses its socket or streams run on it, and for 30 s after both stopped.
// Plain logic on the main loop; it neither lists nor closes bridges itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

struct SocketTabRegistry {
  std::map<std::string, std::set<std::string>> tabs;  // tab id text -> its paths
  std::map<std::string, double> idle_since;           // path -> monotonic seconds
  std::set<std::string> in_use;
};

// One browser report: tab id, committed path, provisional path.
using SocketTabRecord = std::vector<std::string>;

// A bridge as the retirement question sees it (a copy of a bridge list entry).
struct SocketTabBridge {
  uint64_t id;
  std::string socket_path;
  uint8_t privilege_mode;  // 0 plain, 1 sudo
  uint64_t live_streams;
};

constexpr size_t SOCKET_TABS_MAX = 4096;
constexpr double SOCKET_TABS_IDLE_SECONDS = 30.0;

SocketTabRegistry* socket_tabs_new();
void socket_tabs_free(SocketTabRegistry* registry);

// Throws std::runtime_error "Invalid socket tab identifier." or "Invalid
// socket tab path.".
void socket_tabs_validate(const SocketTabRecord& record);
// The validated update; throws on bad input and "Too many socket tabs.".
void socket_tabs_apply(SocketTabRegistry* registry, const SocketTabRecord& record, double now);
// False when the update was refused for any reason.
bool socket_tabs_update(SocketTabRegistry* registry, uint32_t tab_id, const char* committed, const char* provisional,
                        double now);

// The ids of the bridges to close, in entry order. keep_path (or null): the
// plain bridge of that path stays open.
std::vector<uint64_t> socket_tabs_select_idle(SocketTabRegistry* registry, const std::vector<SocketTabBridge>& bridges,
                                              const char* keep_path, double now);
std::vector<uint64_t> socket_tabs_bridges_to_retire(SocketTabRegistry* registry, const SocketTabBridge* bridges,
                                                    size_t count, const char* keep_path, double now);
