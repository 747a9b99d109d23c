// The session program's bridge calls in a build without the socket-bridge
// helper: arguments are checked and copied like the real client does, then
// every answer comes from the control queue: sudo preparation "not
// available", an empty bridge list and closes that change nothing. The test configuration of bridge_session.h can set
// other answers; nothing here starts a helper.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/bridge/bridge_client.h"
#include "ssh/bridge/bridge_session.h"
#include "ssh/core/session_pool.h"

namespace {

// Answers the session's bridge calls from one process-wide state, shared by all pools, that the
// bridge_standin_ functions set and read: a sudo password, a list of bridges and a log of calls.
// An accepted call is logged, reads or changes the state under its lock, and posts its callback to
// the pool's queue. Refused preparation input is the exception: it is answered at once on the
// caller's thread and not logged. No callback runs with the lock held, so one may call back in.
constexpr char kInvalidPreparation[] = "Invalid socket preparation input.";
constexpr char kSudoNeeded[] = "A sudo password is required to start the socket bridge.";
constexpr size_t kMaxPath = 4096;

struct StandinBridge {
  uint64_t id;
  std::string path;
  uint8_t privilege_mode;
  uint64_t live_streams;
};

struct StandinState {
  std::mutex lock;
  bool has_password = false;
  std::string password;
  std::vector<StandinBridge> bridges;
  std::string calls;
};

StandinState& state() {
  // Never freed, so no destructor takes it away at exit while another thread may still use it.
  static StandinState* instance = new StandinState;
  return *instance;
}

// Takes the lock itself, and the mutex is not recursive: a caller that already holds the guard
// would deadlock.
void record(const std::string& line) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().calls += line + "\n";
}

void answer_on_queue(SessionPool* pool, BridgeResultCallback callback, void* user_data, SshError error) {
  dispatch_async(pool->queue, [callback, user_data, error] { callback(user_data, error); });
}

}  // namespace

void bridge_prepare_sudo_socket(SessionPool* pool, const char* path, size_t length, const char* password,
                                size_t password_length, BridgeResultCallback callback, void* user_data) {
  // A length of 4096 passes and 4097 does not. A null password with length 0 means none was given,
  // while a non-null one of length 0 counts as given.
  if (!path || length > kMaxPath || (!password && password_length != 0)) {
    SshError error;
    ssh_error_local(&error, SSH_LOCAL_PROXY_SETUP, kInvalidPreparation, sizeof kInvalidPreparation - 1, 0);
    callback(user_data, error);
    return;
  }
  std::string path_text(path, length);
  std::string given(password ? password : "", password_length);
  // The log tells that a password came, not its text.
  record("prepare " + path_text + (password ? " with password" : ""));
  SshError error = bridge_not_available();
  {
    std::lock_guard<std::mutex> guard(state().lock);
    // Without a set password the answer stays not available. With one, a match clears the error,
    // and a missing or different password asks for it.
    if (state().has_password) {
      if (password && given == state().password)
        error = SshError{};
      else
        ssh_error_local(&error, SSH_LOCAL_SUDO_PASSWORD_NEEDED, kSudoNeeded, sizeof kSudoNeeded - 1, 0);
    }
  }
  answer_on_queue(pool, callback, user_data, error);
}

void bridge_list(SessionPool* pool, BridgeListCallback callback, void* user_data) {
  record("list");
  std::vector<StandinBridge> bridges;
  {
    std::lock_guard<std::mutex> guard(state().lock);
    bridges = state().bridges;
  }
  // The block owns a copy of the list, since a close or reset may change the shared one before it
  // runs. The entries point into that copy's strings, so they end with the callback.
  dispatch_async(pool->queue, [bridges = std::move(bridges), callback, user_data] {
    std::vector<BridgeListEntry> entries;
    for (const StandinBridge& bridge : bridges)
      entries.push_back(BridgeListEntry{bridge.id, bridge.path.data(), bridge.path.size(), bridge.privilege_mode,
                                        bridge.live_streams});
    callback(user_data, entries.empty() ? nullptr : entries.data(), entries.size(), SshError{});
  });
}

void bridge_close(SessionPool* pool, uint64_t id, BridgeResultCallback callback, void* user_data) {
  record("close " + std::to_string(id));
  {
    std::lock_guard<std::mutex> guard(state().lock);
    auto& bridges = state().bridges;
    for (auto it = bridges.begin(); it != bridges.end(); ++it) {
      if (it->id == id) {
        bridges.erase(it);
        // erase invalidates the iterator, so the loop must stop here.
        break;
      }
    }
  }
  answer_on_queue(pool, callback, user_data, SshError{});
}

void bridge_standin_set_sudo_password(const char* password) {
  std::lock_guard<std::mutex> guard(state().lock);
  // Null switches the check off, whereas an empty string is a password that must be matched.
  state().has_password = password != nullptr;
  state().password = password ? password : "";
}

void bridge_standin_set_bridges(const BridgeListEntry* entries, size_t count) {
  std::lock_guard<std::mutex> guard(state().lock);
  state().bridges.clear();
  for (size_t i = 0; i < count; ++i)
    state().bridges.push_back(StandinBridge{entries[i].id,
                                            std::string(entries[i].socket_path, entries[i].socket_path_length),
                                            entries[i].privilege_mode, entries[i].live_streams});
}

std::string bridge_standin_calls() {
  std::lock_guard<std::mutex> guard(state().lock);
  return state().calls;
}

void bridge_standin_reset() {
  std::lock_guard<std::mutex> guard(state().lock);
  // The fields are cleared one by one because the held lock lives in the same object.
  state().has_password = false;
  state().password.clear();
  state().bridges.clear();
  state().calls.clear();
}
