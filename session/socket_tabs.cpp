// The socket-tab registry: tab reports in, bridge ids to retire out.
#include "session/socket_tabs.h"

#include <stdexcept>

namespace {

// Decides which socket bridges have gone unused long enough to close. Tab reports are validated
// and stored per tab, and their paths are merged into in_use; a path that leaves this set gets a
// start time in idle_since. Selection then compares the listed bridges with both. Callers supply
// the time, which must come from one steady clock throughout.
constexpr size_t kMaxIdDigits = 20;
constexpr size_t kMaxPathBytes = 4096;
constexpr char kPipePrefix[] = "\\\\.\\pipe\\";

bool valid_path(const std::string& path) {
  // The explicit length 3 keeps the NUL in the search set; without it the string would end before
  // it.
  if (path.size() > kMaxPathBytes || path.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  // Empty is valid and means no socket. Anything else must be an absolute path or begin with the
  // pipe prefix.
  return path.empty() || path[0] == '/' || path.rfind(kPipePrefix, 0) == 0;
}

}  // namespace

SocketTabRegistry* socket_tabs_new() { return new SocketTabRegistry; }

void socket_tabs_free(SocketTabRegistry* registry) { delete registry; }

void socket_tabs_validate(const SocketTabRecord& record) {
  if (record.size() != 3 || record[0].empty() || record[0].size() > kMaxIdDigits ||
      record[0].find_first_not_of("0123456789") != std::string::npos)
    throw std::runtime_error("Invalid socket tab identifier.");
  if (!valid_path(record[1]) || !valid_path(record[2])) throw std::runtime_error("Invalid socket tab path.");
}

void socket_tabs_apply(SocketTabRegistry* registry, const SocketTabRecord& record, double now) {
  // Validation and the limit check come before any change, so a report they reject leaves the
  // registry untouched.
  socket_tabs_validate(record);
  const std::string& id = record[0];
  // At the limit, tabs already known can still change their paths; only new ids are refused.
  if (registry->tabs.find(id) == registry->tabs.end() && registry->tabs.size() >= SOCKET_TABS_MAX)
    throw std::runtime_error("Too many socket tabs.");
  std::set<std::string> paths;
  for (size_t i = 1; i < 3; ++i)
    if (!record[i].empty()) paths.insert(record[i]);
  if (paths.empty())
    registry->tabs.erase(id);
  else
    registry->tabs[id] = std::move(paths);

  // The set is rebuilt from all tabs, since several may share a path. If tab 7 leaves /a at time
  // 100, /a gets idle time 100, unless tab 8 still uses it.
  std::set<std::string> in_use;
  for (const auto& tab : registry->tabs) in_use.insert(tab.second.begin(), tab.second.end());
  for (const std::string& path : registry->in_use)
    if (in_use.find(path) == in_use.end()) registry->idle_since[path] = now;
  for (const std::string& path : in_use) registry->idle_since.erase(path);
  registry->in_use = std::move(in_use);
}

bool socket_tabs_update(SocketTabRegistry* registry, uint32_t tab_id, const char* committed, const char* provisional,
                        double now) {
  // Turns exceptions into false for callers that cannot handle them; null paths count as empty.
  try {
    socket_tabs_apply(registry, {std::to_string(tab_id), committed ? committed : "", provisional ? provisional : ""},
                      now);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<uint64_t> socket_tabs_select_idle(SocketTabRegistry* registry, const std::vector<SocketTabBridge>& bridges,
                                              const char* keep_path, double now) {
  std::vector<uint64_t> retire;
  std::set<std::string> listed;
  for (const SocketTabBridge& bridge : bridges) {
    listed.insert(bridge.socket_path);
    if (registry->in_use.count(bridge.socket_path)) continue;
    // Streams opened by pages that never reported the socket (an iframe, a
    // fetch, a WebSocket) keep it busy; its quiet time starts when they end.
    if (bridge.live_streams > 0) {
      registry->idle_since[bridge.socket_path] = now;
      continue;
    }
    // emplace keeps an existing start time and otherwise stores now, so a bridge first seen here
    // has been idle for 0 seconds. First seen at 100 and listed at 130, it has 30.
    double since = registry->idle_since.emplace(bridge.socket_path, now).first->second;
    // Spares the unprivileged bridge to the kept path; a bridge to it in another privilege mode
    // can still be retired.
    if (bridge.privilege_mode == 0 && keep_path && bridge.socket_path == keep_path) continue;
    if (now - since >= SOCKET_TABS_IDLE_SECONDS) retire.push_back(bridge.id);
  }
  // Forgets paths that no longer have a bridge, so a later bridge on the same path starts a new
  // clock. An empty list therefore clears all idle times.
  for (auto it = registry->idle_since.begin(); it != registry->idle_since.end();) {
    if (listed.count(it->first))
      ++it;
    else
      it = registry->idle_since.erase(it);
  }
  return retire;
}

std::vector<uint64_t> socket_tabs_bridges_to_retire(SocketTabRegistry* registry, const SocketTabBridge* bridges,
                                                    size_t count, const char* keep_path, double now) {
  return socket_tabs_select_idle(registry, std::vector<SocketTabBridge>(bridges, bridges + count), keep_path, now);
}
