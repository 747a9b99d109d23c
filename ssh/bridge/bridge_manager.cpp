// The bridge manager: a pool's bridge records, one live bridge per socket
// path and privilege mode, and the starts that make them (install the
// helper, build its command, run it on a session, wait for READY), shared by
// every request for the same path. Requests from the session program
// (preparation, listing, closing) are in bridge_manager_calls.cpp; routing
// proxy connections through bridges belongs to the proxies.
//
// Records and starts live on the pool's control queue; a bridge's
// connection lives on its session's reactor and is reached by hops with
// (index, generation) handles that are checked again on arrival.
#include "ssh/bridge/bridge_manager.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_conn.h"
#include "ssh/bridge/bridge_install.h"
#include "ssh/bridge/bridge_script.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor.h"
#include "ssh/core/relay_inbox.h"
#include "ssh/core/session_pool.h"
#include "ssh/transport/wire.h"

namespace {

constexpr char kOtherModeActive[] = "The remote Unix socket path is already bridged with a different privilege mode.";
constexpr char kOtherModeStarting[] =
    "The remote Unix socket path is already being bridged with a different privilege mode.";
constexpr char kCommandAlloc[] = "Failed to allocate the socket bridge command.";
constexpr char kStateAlloc[] = "Failed to allocate socket bridge state.";
constexpr char kTookTooLong[] = "The remote socket bridge took too long to start.";
constexpr char kBridgeFailed[] = "The remote socket bridge failed.";
// Limits handed to bridge_conn_start in milliseconds, 5 seconds to open and 10 to become ready.
// Running into either gives the caller the same kTookTooLong message.
constexpr uint64_t kOpenTimeoutMs = 5000;
constexpr uint64_t kReadyTimeoutMs = 10000;
constexpr uint64_t kFirstRecords = 4;

SshError closing_error() {
  SshError error;
  ssh_error_closing(&error);
  return error;
}

// The lengths are compared first, so memcmp stays within both texts and a path that is a prefix of
// another does not match it.
bool same_path(const BridgeRecord& record, const char* path, size_t length) {
  return record.socket_path_length == length && std::memcmp(record.socket_path, path, length) == 0;
}

// The input line can carry the sudo password, hence ssh_secret_free. The fields are reset so that
// a second call does nothing: start_fail calls this whatever stage the start had reached.
void free_command(BridgeStartRequest* request) {
  std::free(request->command);
  request->command = nullptr;
  request->command_length = 0;
  ssh_secret_free(request->input_line, request->input_line_length);
  request->input_line = nullptr;
  request->input_line_length = 0;
}

void unlink_start(SessionPool* pool, BridgeStartRequest* request) {
  // Walks the links rather than the entries, so removing the head needs no case of its own. A
  // request that is not listed leaves the list as it was.
  for (BridgeStartRequest** at = &pool->bridge_starts; *at; at = &(*at)->next) {
    if (*at == request) {
      *at = request->next;
      request->next = nullptr;
      return;
    }
  }
}

// Compares addresses without reading the request, so it can be asked about one whose storage its
// caller has already taken back.
bool start_is_pending(SessionPool* pool, const BridgeStartRequest* request) {
  for (BridgeStartRequest* at = pool->bridge_starts; at; at = at->next)
    if (at == request) return true;
  return false;
}

// Marks the record only and tells the connection nothing; bridge_close_record does both. active is
// left alone, so a bridge that ran is still found by the next start as the one to replace.
void mark_closing(SessionPool* pool, uint64_t index) {
  if (index < pool->bridge_record_count) pool->bridge_records[index].closing = 1;
}

// Answers every waiter of a start in join order, the request already off
// the pending list. The first callback may free the request's storage (it
// is the first caller's), so everything is taken out of it first.
void answer_waiters(SessionPool* pool, BridgeStartRequest* request, BridgeHandle record, const SshError& error) {
  BridgeWaiter* waiter = request->waiters;
  request->waiters = request->waiters_tail = nullptr;
  // A record made by this start takes precedence over the one the start was asked to replace.
  BridgeHandle concerned = request->created.generation ? request->created : request->concerned;
  char* owned = nullptr;
  SshError outcome;
  // The error may borrow text that a callback could free, so all waiters are given one copy that
  // lives until the loop is done.
  ssh_error_copy(&outcome, &owned, &error);
  std::free(request->error_text);
  request->error_text = nullptr;
  while (waiter) {
    // Read before the callback, which may free the waiter's storage.
    BridgeWaiter* next = waiter->next;
    BridgeStartResult result{};
    result.record = record;
    // On success each waiter hears of the record it named itself or inherited on joining. On
    // failure they all hear of the same one.
    result.concerned = record.generation ? waiter->record_hint : concerned;
    result.error = outcome;
    waiter->callback(waiter->user_data, result);
    waiter = next;
  }
  std::free(owned);
  // Gives back the hold bridge_start took for the whole start; the holds for reactor hops are
  // counted separately.
  ssh_pool_release_hold(pool);
}

// Declared early because start_fail and restart_after_missing_helper go back to it for another
// attempt.
void ensure_helper(SessionPool* pool, BridgeStartRequest* request);

// A start that ended without a bridge: its record (if any) never becomes
// active. A sudo start that wanted a password that a joined waiter brought
// is tried once more with it.
void start_fail(SessionPool* pool, BridgeStartRequest* request, const SshError& error) {
  if (request->created.generation) mark_closing(pool, request->created.index);
  free_command(request);
  // Once the pool is no longer usable there is no retry, and the waiters get the closing error in
  // place of the one that happened.
  bool usable = ssh_pool_if_usable(pool) != nullptr;
  // Applies only if the start had no password of its own. Example: the first caller gives none, a
  // second joins with one, sudo asks for a password, and the start runs again with the second
  // caller's.
  if (usable && error.kind == SSH_ERROR_LOCAL && error.code == SSH_LOCAL_SUDO_PASSWORD_NEEDED &&
      request->options.privilege_mode == 1 && !request->options.sudo_password && request->joined_password &&
      !request->password_retried) {
    request->password_retried = 1;
    request->options.sudo_password = request->joined_password;
    request->options.sudo_password_length = request->joined_password_length;
    // The next attempt appends a record of its own. The request stays on the pending list
    // meanwhile, so new callers for the path still join it.
    request->created = BridgeHandle{0, 0};
    ensure_helper(pool, request);
    return;
  }
  unlink_start(pool, request);
  answer_waiters(pool, request, BridgeHandle{0, 0}, usable ? error : closing_error());
}

// ------------------------------------------------------ connection events

// The owner of one started connection on the reactor: where its events go.
// It is also the hop record of both hops back (READY and the end), so that
// neither can fail for want of memory.
struct ConnOwner {
  SessionPool* pool;
  BridgeStartRequest* request;  // until READY or the end reached the control queue
  // Kept apart from the request because on_end still needs it after the request has been answered.
  uint64_t record_index;
  BridgeHandle connection;  // set on READY
  // Set on the reactor before on_ready is queued. on_end uses it to tell a bridge that ran from a
  // start that failed.
  bool ready;
  uint32_t event;  // the ending event
  uint32_t code;
  char* message;  // its copy, or none
  size_t message_length;
};

// Turns the ending event into the error for the waiters. Where the text is built or copied it
// lives in *owned, which the caller frees once the error has been delivered; the fixed texts leave
// *owned null.
SshError event_error(const ConnOwner& owner, uint8_t privilege_mode, char** owned) {
  *owned = nullptr;
  SshError error{};
  switch (owner.event) {
    case BRIDGE_EVENT_CLOSED:
      return SSH_ERROR_LITERAL(SSH_CODE_CANCELLED, SSH_ERROR_CANCELLED_MESSAGE);
    case BRIDGE_EVENT_REJECTED:
      // Reason 2, for example, gives "... channel (reason 2).", and the number is also stored in
      // open_reason for callers that decide by it.
      ssh_error_format(&error, owned, SSH_CODE_REJECTED,
                       "The SSH server rejected the socket bridge channel (reason %u).", owner.code);
      error.open_reason = owner.code;
      return error;
    case BRIDGE_EVENT_OPEN_TIMED_OUT:
    case BRIDGE_EVENT_READY_TIMED_OUT:
      return SSH_ERROR_LITERAL(SSH_CODE_OPEN_TIMED_OUT, kTookTooLong);
    default:
      break;
  }
  if (owner.message && owner.message_length > 0) {
    // The sudo script reports a missing password only as text. Mapping it to the local code is
    // what lets start_fail recognise the case and try a joined waiter's password.
    bool needs_password = owner.event == BRIDGE_EVENT_HELPER_ENDED && privilege_mode == 1 &&
                          memmem(owner.message, owner.message_length, BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED,
                                 std::strlen(BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED));
    if (needs_password)
      return ssh_error_local_of(SSH_LOCAL_SUDO_PASSWORD_NEEDED, BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED,
                                std::strlen(BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED));
    // Copied because on_end frees the owner, and the message with it, before the error is used.
    SshError borrowed = ssh_error_of(SSH_CODE_SESSION_UNAVAILABLE, owner.message, owner.message_length);
    ssh_error_copy(&error, owned, &borrowed);
    return error;
  }
  return SSH_ERROR_LITERAL(SSH_CODE_SESSION_UNAVAILABLE, kBridgeFailed);
}

void free_owner(ConnOwner* owner) {
  std::free(owner->message);
  std::free(owner);
}

void on_ready(void* data) {
  auto* owner = static_cast<ConnOwner*>(data);
  SessionPool* pool = owner->pool;
  BridgeStartRequest* request = owner->request;
  // The request may be freed as soon as its waiters are answered, so the owner lets go of it here.
  // The owner itself lives on until on_end.
  owner->request = nullptr;
  ssh_pool_release_hold(pool);  // the start's hop to the reactor
  // The start may have ended or moved on to another record while this hop was queued. The index
  // comparison catches a request that is still pending, but with a newer attempt.
  bool found = request && start_is_pending(pool, request) && request->created.index == owner->record_index &&
               owner->record_index < pool->bridge_record_count;
  SSHReactor* reactor = nullptr;
  uint64_t session_index = 0, session_generation = 0;
  if (found) {
    BridgeRecord& record = pool->bridge_records[owner->record_index];
    session_index = record.session_index;
    session_generation = record.session_generation;
    // Looked up again by index and generation, since the session may have ended between READY and
    // now.
    reactor = ssh_pool_session_at(pool, session_index, session_generation);
  }
  if (!found || !ssh_pool_if_usable(pool) || !reactor) {
    // Nobody can use the bridge any more: it is closed at once.
    bridge_hop_close_connection(pool, session_index, session_generation, owner->connection);
    if (found) {
      mark_closing(pool, owner->record_index);
      free_command(request);
      unlink_start(pool, request);
      answer_waiters(pool, request, BridgeHandle{0, 0}, closing_error());
    }
    return;
  }
  BridgeRecord& record = pool->bridge_records[owner->record_index];
  // The record is completed before the waiters are answered, so a callback that looks the path up
  // already finds the live bridge.
  record.connection = owner->connection;
  record.active = 1;
  // The log counts from 1, so the record at index 0 appears as bridge 1.
  ssh_log(SSH_LOG_RELAY, SSH_LOG_INFO, "Socket bridge %{public}llu is ready",
          static_cast<unsigned long long>(owner->record_index + 1));
  free_command(request);
  unlink_start(pool, request);
  answer_waiters(pool, request, BridgeHandle{owner->record_index, record.generation}, SshError{});
}

// Runs when the helper the pool believed installed is not on the server. Forgetting the cached
// path makes ensure_helper install it again, instead of handing back the same missing file.
void restart_after_missing_helper(SessionPool* pool, BridgeStartRequest* request) {
  const char* path = request->options.privilege_mode ? pool->install.sudo_path : pool->install.user_path;
  size_t length = request->options.privilege_mode ? pool->install.sudo_path_length : pool->install.user_path_length;
  if (path) bridge_install_forget(pool, path, length);
  // Allows one reinstallation for each request. If the new copy is reported missing too, on_end
  // fails the start.
  request->reinstalled = 1;
  mark_closing(pool, request->created.index);
  request->created = BridgeHandle{0, 0};
  free_command(request);
  ensure_helper(pool, request);
}

void on_end(void* data) {
  auto* owner = static_cast<ConnOwner*>(data);
  SessionPool* pool = owner->pool;
  // on_ready has already given back the hop's hold and answered the waiters, so only the record is
  // left to mark.
  if (owner->ready) {
    // The bridge ran: the next request for its path starts a new one.
    mark_closing(pool, owner->record_index);
    free_owner(owner);
    return;
  }
  BridgeStartRequest* request = owner->request;
  ssh_pool_release_hold(pool);  // the start's hop to the reactor
  // The start is over or belongs to a newer attempt, so this end concerns nobody and only the
  // owner is freed.
  if (!request || !start_is_pending(pool, request) || request->created.index != owner->record_index) {
    free_owner(owner);
    return;
  }
  // Worked out while the owner still has the message, since both paths below free the owner before
  // they go on.
  bool missing = owner->message && bridge_script_helper_missing(owner->message, owner->message_length);
  if (missing && !request->reinstalled && ssh_pool_if_usable(pool)) {
    free_owner(owner);
    restart_after_missing_helper(pool, request);
    return;
  }
  // Holds the error's text across start_fail, which copies it for the waiters. It can be freed
  // only after that call.
  char* owned = nullptr;
  SshError error = event_error(*owner, request->options.privilege_mode, &owned);
  free_owner(owner);
  start_fail(pool, request, error);
  std::free(owned);
}

// On the reactor queue.
void on_conn_event(void* user_data, uint64_t index, uint64_t generation, uint32_t event, uint32_t code,
                   const char* message, size_t message_length) {
  // Notes the event in the owner and hops to the control queue, because records and requests must
  // not be touched from the reactor. The owner serves as the hop record, so nothing is allocated
  // that the hop depends on.
  auto* owner = static_cast<ConnOwner*>(user_data);
  if (event == BRIDGE_EVENT_READY) {
    owner->connection = BridgeHandle{index, generation};
    owner->ready = true;
    dispatch_async_f(owner->pool->queue, owner, on_ready);
    return;
  }
  owner->event = event;
  owner->code = code;
  if (message && message_length > 0) {
    // The text is copied because on_end reads it later on another queue. Without memory the end is
    // still reported, with the general kBridgeFailed message.
    owner->message = static_cast<char*>(std::malloc(message_length));
    if (owner->message) {
      std::memcpy(owner->message, message, message_length);
      owner->message_length = message_length;
    }
  }
  dispatch_async_f(owner->pool->queue, owner, on_end);
}

// ------------------------------------------------------------ starting

struct StartHop {
  BridgeStartRequest* request;
  SSHReactor* reactor;
  int result;
};

void start_conn_failed(void* data) {
  auto* hop = static_cast<StartHop*>(data);
  BridgeStartRequest* request = hop->request;
  SessionPool* pool = request->pool;
  int result = hop->result;
  std::free(hop);
  // The hop's hold goes, but the start still has its own from bridge_start, so the pool can be
  // used until the waiters are answered.
  ssh_pool_release_hold(pool);
  SshError error;
  char* owned = nullptr;
  // A result of -5, for example, reads "... socket bridge (code -5)." The formatted text is in
  // owned, so it is freed only after start_fail has copied it.
  ssh_error_format(&error, &owned, SSH_CODE_COULD_NOT_START, "Failed to start the remote socket bridge (code %d).",
                   result);
  start_fail(pool, request, error);
  std::free(owned);
}

// On the session's reactor.
void start_conn(void* data) {
  auto* hop = static_cast<StartHop*>(data);
  BridgeStartRequest* request = hop->request;
  auto* owner = static_cast<ConnOwner*>(std::calloc(1, sizeof(ConnOwner)));
  // The starting value is the answer when the owner cannot be allocated, so both failures leave by
  // the same path below.
  int result = SSH_ERROR_ALLOC;
  if (owner) {
    owner->pool = request->pool;
    owner->request = request;
    // Taken from this attempt. A later attempt changes request->created, and the difference is how
    // on_ready and on_end detect an outdated event.
    owner->record_index = request->created.index;
    BridgeHandle handle{};
    result = bridge_conn_start(hop->reactor, &handle, request->command, request->command_length,
                               reinterpret_cast<const unsigned char*>(request->input_line), request->input_line_length,
                               owner, on_conn_event, nullptr, kOpenTimeoutMs, kReadyTimeoutMs);
  }
  if (result == 0) {
    std::free(hop);
    return;  // the owner hears the rest
  }
  // After a failed start no event is expected, so the owner is freed here and the failure travels
  // back in the hop, which needs no new memory.
  std::free(owner);
  hop->result = result;
  dispatch_async_f(request->pool->queue, hop, start_conn_failed);
}

void on_session(void* data, uint64_t index, uint64_t generation, SSHReactor* reactor, SshError error) {
  auto* request = static_cast<BridgeStartRequest*>(data);
  SessionPool* pool = request->pool;
  if (error.kind != SSH_ERROR_NONE) {
    start_fail(pool, request, error);
    return;
  }
  // The session is written to the record now because on_ready looks up the reactor through it, and
  // closing the bridge later goes the same way.
  if (request->created.index < pool->bridge_record_count) {
    BridgeRecord& record = pool->bridge_records[request->created.index];
    record.session_index = index;
    record.session_generation = generation;
  }
  request->reactor = reactor;
  auto* hop = static_cast<StartHop*>(std::calloc(1, sizeof(StartHop)));
  if (!hop) {
    SshError alloc = SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, "Failed to allocate the socket bridge context.");
    start_fail(pool, request, alloc);
    return;
  }
  *hop = StartHop{request, reactor, 0};
  // Keeps the pool alive while the start is with the reactor. Exactly one of start_conn_failed,
  // on_ready or on_end gives it back for each attempt.
  ssh_pool_hold(pool);
  dispatch_async_f(ssh_reactor_queue(reactor), hop, start_conn);
}

// Appends an inactive record for the start's path; false without memory.
bool record_add(SessionPool* pool, BridgeStartRequest* request) {
  // Capacity goes 0, 4, 8, 16. Growing may move the array, so a BridgeRecord pointer or reference
  // must not be kept across a start; handles hold the index instead.
  if (pool->bridge_record_count == pool->bridge_record_capacity) {
    uint64_t capacity = pool->bridge_record_capacity ? pool->bridge_record_capacity * 2 : kFirstRecords;
    auto* grown = static_cast<BridgeRecord*>(std::realloc(pool->bridge_records, capacity * sizeof(BridgeRecord)));
    // A failed realloc leaves the old array in place, so the existing records stay valid.
    if (!grown) return false;
    pool->bridge_records = grown;
    pool->bridge_record_capacity = capacity;
  }
  size_t length = request->options.socket_path_length;
  // The record outlives the request, so it needs its own path. The extra byte is for the closing
  // NUL, which the stored length leaves out.
  char* path = static_cast<char*>(std::malloc(length + 1));
  if (!path) return false;
  std::memcpy(path, request->options.socket_path, length);
  path[length] = '\0';
  BridgeRecord& record = pool->bridge_records[pool->bridge_record_count];
  record = BridgeRecord{};
  // Generation 0 means "no record" in a handle, so a real one starts at 1. The new record is
  // inactive until on_ready.
  record.generation = 1;
  record.socket_path = path;
  record.socket_path_length = length;
  record.pool = pool;
  record.privilege_mode = request->options.privilege_mode;
  request->created = BridgeHandle{pool->bridge_record_count, 1};
  // Counted last, so that the failures above leave no half-made record behind.
  ++pool->bridge_record_count;
  return true;
}

void start_with_helper(void* data, const char* helper, size_t helper_length, SshError error) {
  auto* request = static_cast<BridgeStartRequest*>(data);
  SessionPool* pool = request->pool;
  if (error.kind != SSH_ERROR_NONE) {
    start_fail(pool, request, error);
    return;
  }
  // Installing takes several remote commands, and the pool may have begun to shut down in the
  // meantime.
  if (!ssh_pool_if_usable(pool)) {
    start_fail(pool, request, closing_error());
    return;
  }
  const BridgeStartOptions& options = request->options;
  const char* allowlist = pool->allowlist_args ? pool->allowlist_args : "";
  BridgeScript script{};
  bool built = options.privilege_mode == 1
                   ? bridge_script_sudo_bridge_command(&script, options.socket_path, options.socket_path_length, helper,
                                                       helper_length, allowlist, std::strlen(allowlist),
                                                       options.sudo_password, options.sudo_password_length)
                   : bridge_script_bridge_command(&script, options.socket_path, options.socket_path_length, helper,
                                                  helper_length, allowlist, std::strlen(allowlist));
  if (!built) {
    bridge_script_free(&script);
    start_fail(pool, request, ssh_error_local_of(SSH_LOCAL_INTERNAL, kCommandAlloc, sizeof kCommandAlloc - 1));
    return;
  }
  // The request takes over the script's command and input, so the script is not freed here.
  // Anything left from an earlier attempt goes first.
  free_command(request);
  request->command = script.command;
  request->command_length = script.command_length;
  request->input_line = script.input;
  request->input_line_length = script.input_length;
  // Added only once the command exists, so an earlier failure leaves no record. From here on
  // start_fail finds created set and marks the record closing.
  if (!record_add(pool, request)) {
    start_fail(pool, request, ssh_error_local_of(SSH_LOCAL_INTERNAL, kStateAlloc, sizeof kStateAlloc - 1));
    return;
  }
  ssh_pool_with_session(pool, request, on_session);
}

void after_sudo_check(void* data, SshError error) {
  auto* request = static_cast<BridgeStartRequest*>(data);
  SessionPool* pool = request->pool;
  if (error.kind != SSH_ERROR_NONE) {
    start_fail(pool, request, error);
    return;
  }
  // The copy may have been forgotten while sudo was checking. With no path, ensure_helper takes
  // its last branch and installs again, so this does not loop back into the check.
  if (!pool->install.sudo_path) {
    ensure_helper(pool, request);
    return;
  }
  start_with_helper(request, pool->install.sudo_path, pool->install.sudo_path_length, SshError{});
}

// Installs the helper when needed. A sudo start with a password on an
// installed copy has sudo check that password first: the installation
// would have, and the bridge's own attempt would otherwise be the only one.
void ensure_helper(SessionPool* pool, BridgeStartRequest* request) {
  const BridgeStartOptions& options = request->options;
  if (options.privilege_mode == 0) {
    bridge_install_ensure(pool, start_with_helper, request);
  } else if (options.sudo_password && pool->install.sudo_path) {
    bridge_install_check_sudo(pool, options.sudo_password, options.sudo_password_length, after_sudo_check, request);
  } else {
    bridge_install_ensure_sudo(pool, options.sudo_password, options.sudo_password_length, start_with_helper, request);
  }
}

// Calls back before bridge_start returns. On these paths the caller's request and waiter have not
// been linked anywhere.
void answer_now(void (*callback)(void*, BridgeStartResult), void* user_data, BridgeHandle record,
                BridgeHandle concerned, const SshError& error) {
  BridgeStartResult result{};
  result.record = record;
  result.concerned = concerned;
  result.error = error;
  callback(user_data, result);
}

}  // namespace

// ------------------------------------------------------------ interface

BridgeRecord* bridge_record_get(SessionPool* pool, BridgeHandle handle) {
  // Covers the empty handle as well as one past the end. The pointer returned is good only until
  // the next record is added, which may move the array.
  if (!pool || handle.generation == 0 || handle.index >= pool->bridge_record_count) return nullptr;
  BridgeRecord* record = &pool->bridge_records[handle.index];
  return record->generation == handle.generation ? record : nullptr;
}

// Finds the bridge that can take traffic now: READY has arrived and nothing has marked it closing.
// The privilege mode is not compared, because only one mode may be live for a path.
BridgeRecord* bridge_find_live(SessionPool* pool, const char* path, size_t length, BridgeHandle* handle_out) {
  if (handle_out) *handle_out = BridgeHandle{0, 0};
  if (!pool || !path) return nullptr;
  for (uint64_t i = 0; i < pool->bridge_record_count; ++i) {
    BridgeRecord& record = pool->bridge_records[i];
    if (record.active && !record.closing && same_path(record, path, length)) {
      if (handle_out) *handle_out = BridgeHandle{i, record.generation};
      return &record;
    }
  }
  return nullptr;
}

// Prefers a live bridge and falls back to one that ran and is closing. With record 0 closing and
// record 1 live the answer is 1; with both closing it is 0.
BridgeRecord* bridge_find_by_path(SessionPool* pool, const char* path, size_t length, BridgeHandle* handle_out) {
  if (BridgeRecord* live = bridge_find_live(pool, path, length, handle_out)) return live;
  if (!pool || !path) return nullptr;
  for (uint64_t i = 0; i < pool->bridge_record_count; ++i) {
    BridgeRecord& record = pool->bridge_records[i];
    if (record.active && same_path(record, path, length)) {
      if (handle_out) *handle_out = BridgeHandle{i, record.generation};
      return &record;
    }
  }
  return nullptr;
}

void bridge_close_record(SessionPool* pool, uint64_t index, uint64_t generation) {
  BridgeRecord* record = bridge_record_get(pool, BridgeHandle{index, generation});
  // A second close does nothing, so the connection is sent a single close through here.
  if (!record || record->closing) return;
  record->closing = 1;
  // Before READY the connection handle is still empty, and the hop then returns without doing
  // anything.
  bridge_hop_close_connection(pool, record->session_index, record->session_generation, record->connection);
}

void bridge_record_retire(SessionPool* pool, BridgeHandle handle) {
  BridgeRecord* record = bridge_record_get(pool, handle);
  if (!record) return;
  bridge_close_record(pool, handle.index, handle.generation);
  // Cleared even if the record was closing already. After this neither lookup by path returns it
  // and a new start does not count it as replaced.
  record->active = 0;
}

void bridge_start(SessionPool* pool, BridgeStartRequest* request, BridgeWaiter* waiter,
                  void (*callback)(void* user_data, BridgeStartResult result), void* user_data,
                  BridgeStartOptions options) {
  const char* path = options.socket_path;
  size_t length = options.socket_path_length;
  BridgeHandle hint = options.record_hint;
  if (!ssh_pool_if_usable(pool)) {
    answer_now(callback, user_data, BridgeHandle{0, 0}, hint, closing_error());
    return;
  }
  // A closing record neither serves nor blocks the start; the first one of
  // the same mode is the one this start replaces.
  BridgeHandle closing_found{0, 0};
  for (uint64_t i = 0; i < pool->bridge_record_count; ++i) {
    BridgeRecord& record = pool->bridge_records[i];
    // Inactive records are starts under way, failed ones or retired ones. The first kind is dealt
    // with through the pending list below.
    if (!record.active || !same_path(record, path, length)) continue;
    if (record.closing) {
      if (record.privilege_mode == options.privilege_mode && closing_found.generation == 0)
        closing_found = BridgeHandle{i, record.generation};
      continue;
    }
    // A path has one privilege mode at a time, so a live bridge of the other mode refuses the
    // request rather than being replaced.
    if (record.privilege_mode != options.privilege_mode) {
      answer_now(callback, user_data, BridgeHandle{0, 0}, hint,
                 ssh_error_local_of(SSH_LOCAL_PRIVILEGE_CONFLICT, kOtherModeActive, sizeof kOtherModeActive - 1));
      return;
    }
    answer_now(callback, user_data, BridgeHandle{i, record.generation}, hint, SshError{});
    return;
  }
  for (BridgeStartRequest* pending = pool->bridge_starts; pending; pending = pending->next) {
    if (pending->options.socket_path_length != length || std::memcmp(pending->options.socket_path, path, length) != 0)
      continue;
    if (pending->options.privilege_mode != options.privilege_mode) {
      answer_now(callback, user_data, BridgeHandle{0, 0}, hint,
                 ssh_error_local_of(SSH_LOCAL_PRIVILEGE_CONFLICT, kOtherModeStarting, sizeof kOtherModeStarting - 1));
      return;
    }
    *waiter = BridgeWaiter{nullptr, callback, user_data, hint.generation ? hint : pending->options.record_hint};
    // The tail is always set here: a listed start has at least its first waiter, and the waiters
    // are taken off only after it is unlinked.
    pending->waiters_tail->next = waiter;
    pending->waiters_tail = waiter;
    // Only the first password brought by a joining caller is kept, and only as a pointer, so it
    // has to stay valid while the start may use it. start_fail turns to it if sudo asks for one.
    if (options.sudo_password && !pending->options.sudo_password && !pending->joined_password) {
      pending->joined_password = options.sudo_password;
      pending->joined_password_length = options.sudo_password_length;
    }
    return;
  }
  *request = BridgeStartRequest{};
  request->options = options;
  // The caller's own hint wins; the closing record found above is used only when none was given.
  if (request->options.record_hint.generation == 0) request->options.record_hint = closing_found;
  request->pool = pool;
  request->concerned = request->options.record_hint;
  *waiter = BridgeWaiter{nullptr, callback, user_data, request->options.record_hint};
  request->waiters = request->waiters_tail = waiter;
  // The replaced record leaves the path lookups now, before the new bridge is ready, so it is not
  // found as a predecessor twice.
  if (closing_found.generation) pool->bridge_records[closing_found.index].active = 0;
  // Listing, waiter and hold all have to be in place before ensure_helper, which may fail or
  // finish within the call and then unlinks the request, answers and releases the hold.
  request->next = pool->bridge_starts;
  pool->bridge_starts = request;
  ssh_pool_hold(pool);
  ensure_helper(pool, request);
}

// ------------------------------------------------------------ queue hops

namespace {

// One record for all three hops to a session's reactor; each fills in just the fields it uses.
struct ReactorHop {
  SSHReactor* reactor;
  BridgeHandle connection;
  BridgeHandle stream;
  int fd;
  RelayInbox* inbox;  // owned reference, handed to the stream
  uint64_t owner_key;
  SessionPool* pool;
  void (*done)(void* user_data);
  void* user_data;
};

// The hop record, or none when the session is gone (the descriptor closed)
// or the record cannot be allocated (the session dropped).
ReactorHop* new_hop(SessionPool* pool, uint64_t session_index, uint64_t session_generation, int fd) {
  // Generation 0 means that no session was ever assigned, so the lookup is skipped.
  SSHReactor* reactor = session_generation ? ssh_pool_session_at(pool, session_index, session_generation) : nullptr;
  if (!reactor) {
    // new_hop takes over the descriptor even when it fails, so its callers must not close it
    // again. -1 stands for none.
    if (fd >= 0) close(fd);
    return nullptr;
  }
  auto* hop = static_cast<ReactorHop*>(std::calloc(1, sizeof(ReactorHop)));
  if (!hop) {
    if (fd >= 0) close(fd);
    // The reactor cannot be told without a record, and dropping the whole session keeps the
    // connection from going on as if nothing had been asked.
    ssh_pool_drop_session(pool, session_index, session_generation);
    return nullptr;
  }
  hop->reactor = reactor;
  hop->pool = pool;
  hop->fd = fd;
  return hop;
}

void cancel_on_reactor(void* data) {
  auto* hop = static_cast<ReactorHop*>(data);
  bridge_stream_cancel(hop->reactor, hop->connection.index, hop->connection.generation, hop->stream.index,
                       hop->stream.generation);
  std::free(hop);
}

void close_on_reactor(void* data) {
  auto* hop = static_cast<ReactorHop*>(data);
  bridge_conn_close(hop->reactor, hop->connection.index, hop->connection.generation, true);
  std::free(hop);
}

void attach_done(void* data) {
  auto* hop = static_cast<ReactorHop*>(data);
  // Taken out before the hop is freed. The hold is released before done runs, so done must not
  // count on this hop to keep the pool alive.
  void (*done)(void*) = hop->done;
  void* user_data = hop->user_data;
  SessionPool* pool = hop->pool;
  std::free(hop);
  ssh_pool_release_hold(pool);
  done(user_data);
}

void attach_on_reactor(void* data) {
  auto* hop = static_cast<ReactorHop*>(data);
  bridge_stream_attach_fd(hop->reactor, hop->connection.index, hop->connection.generation, hop->stream.index,
                          hop->stream.generation, hop->fd, hop->owner_key, hop->inbox);
  // The descriptor and the inbox reference now belong to the stream, so the hop gives them up and
  // brings back only the completion.
  hop->fd = -1;
  hop->inbox = nullptr;
  dispatch_async_f(hop->pool->queue, hop, attach_done);
}

}  // namespace

void bridge_hop_cancel_stream(SessionPool* pool, uint64_t session_index, uint64_t session_generation,
                              BridgeHandle connection, BridgeHandle stream) {
  // A stream that was never opened has generation 0 and needs no cancelling.
  if (stream.generation == 0) return;
  ReactorHop* hop = new_hop(pool, session_index, session_generation, -1);
  if (!hop) return;
  hop->connection = connection;
  hop->stream = stream;
  dispatch_async_f(ssh_reactor_queue(hop->reactor), hop, cancel_on_reactor);
}

void bridge_hop_close_connection(SessionPool* pool, uint64_t session_index, uint64_t session_generation,
                                 BridgeHandle connection) {
  // Without a connection there is nothing to close. No hold is taken for this hop, since
  // close_on_reactor frees it without going back to the pool.
  if (connection.generation == 0) return;
  ReactorHop* hop = new_hop(pool, session_index, session_generation, -1);
  if (!hop) return;
  hop->connection = connection;
  dispatch_async_f(ssh_reactor_queue(hop->reactor), hop, close_on_reactor);
}

// Takes over fd and inbox whatever happens, and calls done exactly once: within the call when no
// hop can be made, otherwise later on the control queue.
void bridge_hop_attach_fd(SessionPool* pool, uint64_t session_index, uint64_t session_generation,
                          BridgeHandle connection, BridgeHandle stream, int fd, RelayInbox* inbox, uint64_t owner_key,
                          void (*done)(void* user_data), void* user_data) {
  ReactorHop* hop = new_hop(pool, session_index, session_generation, fd);
  if (!hop) {
    // new_hop has already closed the descriptor, which leaves the inbox reference to give up
    // before the caller is told.
    relay_inbox_give_up(inbox);
    done(user_data);
    return;
  }
  hop->inbox = inbox;
  hop->connection = connection;
  hop->stream = stream;
  hop->owner_key = owner_key;
  hop->done = done;
  hop->user_data = user_data;
  // The reactor hops back to the pool's queue afterwards, so the pool has to last until
  // attach_done releases it.
  ssh_pool_hold(pool);
  dispatch_async_f(ssh_reactor_queue(hop->reactor), hop, attach_on_reactor);
}
