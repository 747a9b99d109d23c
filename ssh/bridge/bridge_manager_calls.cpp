// The session program's requests to the bridge manager: sudo socket
// preparation with the password the user typed, the list of running bridges
// with their live streams, and closing an idle bridge. Each call copies its
// arguments and hops to the pool's control queue; the bridge itself is
// reached on its reactor. Starting and routing are not here.
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_manager.h"
#include "ssh/bridge/bridge_session.h"
#include "ssh/core/reactor.h"
#include "ssh/core/session_pool.h"
#include "ssh/transport/wire.h"

namespace {

constexpr char kInvalidInput[] = "Invalid socket preparation input.";
constexpr char kPrepareAlloc[] = "Failed to allocate the sudo socket preparation request.";
constexpr char kProxyGone[] = "The SOCKS proxy is no longer active.";
constexpr char kInvalidPath[] = "The remote Unix socket path is invalid.";
constexpr char kListFailed[] = "Could not list socket bridges.";
// Longest accepted path in bytes, not counting the terminator: 4096 passes and 4097 is refused.
constexpr size_t kMaxPath = 4096;

// Checks the length first, so the later read of path[0] always has a byte to look at. The searches
// cover the whole given length, so a zero byte in the middle is refused rather than cutting the
// path short. A path with no leading slash passes only as a pipe name.
bool path_valid(const char* path, size_t length) {
  if (length < 1 || length > kMaxPath) return false;
  if (std::memchr(path, '\0', length) || std::memchr(path, '\n', length) || std::memchr(path, '\r', length))
    return false;
  return path[0] == '/' || bridge_pipe_name_valid(path, length);
}

// ------------------------------------------------------ sudo preparation

struct Preparation {
  SessionPool* pool;
  // Owned, zero-terminated copy. The start options point into it, so it is kept until the result
  // has been delivered.
  char* path;
  size_t path_length;
  char* password;  // wiped before it is freed
  size_t password_length;
  // Tells an empty password from none; the buffer above is allocated in both cases, so its pointer
  // cannot.
  bool has_password;
  BridgeResultCallback callback;
  void* user_data;
  // The request and the waiter are handed to bridge_start by address, so they live inside the
  // preparation and last until on_prepared runs.
  BridgeStartRequest start;
  BridgeWaiter waiter;
};

// Also cleans up a half-built preparation: calloc left its fields zero, and the password is copied
// only once both buffers exist, so there is no secret to wipe at that point.
void free_preparation(Preparation* preparation) {
  std::free(preparation->path);
  ssh_secret_free(preparation->password, preparation->password_length);
  std::free(preparation);
}

// The single end of every preparation that reached the queue. The pool pointer is read out first
// because the preparation is freed before the hold is released.
void finish_preparation(Preparation* preparation, const SshError& error) {
  SessionPool* pool = preparation->pool;
  SshError outcome = error;
  // A start that succeeded is still reported as closing when the pool became unusable meanwhile.
  // An error that is already set is kept.
  if (outcome.kind == SSH_ERROR_NONE && !ssh_pool_if_usable(pool)) ssh_error_closing(&outcome);
  preparation->callback(preparation->user_data, outcome);
  free_preparation(preparation);
  ssh_pool_release_hold(pool);
}

void on_prepared(void* data, BridgeStartResult result) {
  finish_preparation(static_cast<Preparation*>(data), result.error);
}

void prepare_on_queue(void* data) {
  auto* preparation = static_cast<Preparation*>(data);
  SessionPool* pool = preparation->pool;
  // Paired with the release in finish_preparation, so every way out of this function has to end
  // there, at once or through on_prepared.
  ssh_pool_hold(pool);
  if (!ssh_pool_if_usable(pool)) {
    finish_preparation(preparation, ssh_error_local_of(SSH_LOCAL_SOCKS_GONE, kProxyGone, sizeof kProxyGone - 1));
    return;
  }
  // An empty path gets past the entry check and is refused here, so it is reported as an invalid
  // socket path and not as invalid input.
  if (!path_valid(preparation->path, preparation->path_length)) {
    finish_preparation(preparation,
                       ssh_error_local_of(SSH_LOCAL_INVALID_SOCKET_PATH, kInvalidPath, sizeof kInvalidPath - 1));
    return;
  }
  BridgeStartOptions options{};
  options.socket_path = preparation->path;
  options.socket_path_length = preparation->path_length;
  options.privilege_mode = 1;
  // Without a password the options keep a null pointer; an empty password gives a non-null pointer
  // with length 0.
  if (preparation->has_password) {
    options.sudo_password = preparation->password;
    options.sudo_password_length = preparation->password_length;
  }
  bridge_start(pool, &preparation->start, &preparation->waiter, on_prepared, preparation, options);
}

// ------------------------------------------------------------ listing

struct Listing {
  SessionPool* pool;
  BridgeListCallback callback;
  void* user_data;
  // This and the next two arrays run in parallel: one position describes the same bridge in each,
  // with two slots per bridge in sessions.
  BridgeListEntry* entries;
  BridgeHandle* connections;
  uint64_t* sessions;  // (index, generation) pairs
  size_t count;
  size_t next;  // the entry whose streams are counted next
  // Set before each hop, because the function run on the reactor receives nothing but the listing.
  SSHReactor* reactor;
};

void count_next(Listing* listing);

// Gives back the hold of one hop. The hold taken in list_on_queue still covers the pool while the
// next entry is handled.
void counted(void* data) {
  auto* listing = static_cast<Listing*>(data);
  ssh_pool_release_hold(listing->pool);
  ++listing->next;
  count_next(listing);
}

// Only one hop is under way at a time, so the reactor can write to the listing without a lock. A
// connection that is no longer found leaves the entry's count at zero.
void count_on_reactor(void* data) {
  auto* listing = static_cast<Listing*>(data);
  const BridgeHandle& handle = listing->connections[listing->next];
  if (BridgeConnection* connection = bridge_conn_get(listing->reactor, handle.index, handle.generation))
    listing->entries[listing->next].live_streams = connection->id_count;
  // Runs whether or not the connection was found; without it the listing would never be answered
  // or freed.
  dispatch_async_f(listing->pool->queue, listing, counted);
}

// Counts the streams (open or opening) of each listed bridge on its
// reactor, one after the other, then answers.
void count_next(Listing* listing) {
  SessionPool* pool = listing->pool;
  // Leaves the function at each hop and is entered again from counted. A bridge whose session is
  // gone is skipped but stays in the list with zero streams.
  while (listing->next < listing->count) {
    size_t i = listing->next;
    // The bridge at position 2 has its session index in slot 4 and its generation in slot 5.
    SSHReactor* reactor = ssh_pool_session_at(pool, listing->sessions[2 * i], listing->sessions[2 * i + 1]);
    if (reactor) {
      listing->reactor = reactor;
      ssh_pool_hold(pool);
      dispatch_async_f(ssh_reactor_queue(reactor), listing, count_on_reactor);
      return;
    }
    ++listing->next;
  }
  // The entries are freed as soon as the callback returns, so it must copy what it wants to keep.
  // An empty list is passed as a null pointer with count 0 and no error.
  listing->callback(listing->user_data, listing->count ? listing->entries : nullptr, listing->count, SshError{});
  std::free(listing->entries);
  std::free(listing->connections);
  std::free(listing->sessions);
  std::free(listing);
  ssh_pool_release_hold(pool);
}

void list_on_queue(void* data) {
  auto* listing = static_cast<Listing*>(data);
  SessionPool* pool = listing->pool;
  ssh_pool_hold(pool);
  // Counts first to size the arrays, then fills them in a second pass. Both passes must use the
  // same condition, or the second could write past the end.
  size_t count = 0;
  for (uint64_t i = 0; i < pool->bridge_record_count; ++i)
    if (pool->bridge_records[i].active && !pool->bridge_records[i].closing) ++count;
  if (count > 0) {
    listing->entries = static_cast<BridgeListEntry*>(std::calloc(count, sizeof(BridgeListEntry)));
    listing->connections = static_cast<BridgeHandle*>(std::calloc(count, sizeof(BridgeHandle)));
    listing->sessions = static_cast<uint64_t*>(std::calloc(2 * count, sizeof(uint64_t)));
    // One check serves all three allocations, since freeing a null pointer does nothing.
    if (!listing->entries || !listing->connections || !listing->sessions) {
      listing->callback(listing->user_data, nullptr, 0,
                        ssh_error_local_of(SSH_LOCAL_INTERNAL, kListFailed, sizeof kListFailed - 1));
      std::free(listing->entries);
      std::free(listing->connections);
      std::free(listing->sessions);
      std::free(listing);
      ssh_pool_release_hold(pool);
      return;
    }
  }
  for (uint64_t i = 0; i < pool->bridge_record_count; ++i) {
    const BridgeRecord& record = pool->bridge_records[i];
    if (!record.active || record.closing) continue;
    size_t at = listing->count++;
    // The id is the record's position plus one, so the first record is 1 and 0 names none;
    // bridge_close subtracts the one again.
    listing->entries[at] =
        BridgeListEntry{i + 1, record.socket_path, record.socket_path_length, record.privilege_mode, 0};
    // The handles are copied because the records may change between hops; the counting afterwards
    // reads only these copies.
    listing->connections[at] = record.connection;
    listing->sessions[2 * at] = record.session_index;
    listing->sessions[2 * at + 1] = record.session_generation;
  }
  count_next(listing);
}

// ------------------------------------------------------------ closing

struct Closing {
  SessionPool* pool;
  uint64_t id;
  BridgeResultCallback callback;
  void* user_data;
  SSHReactor* reactor;
  BridgeHandle connection;
  // Written on the reactor and read back on the control queue. It stays false when a stream keeps
  // the bridge.
  bool closed;
};

// Reports no error in every case: closed, already closing, unknown id or still in use. The
// callback therefore does not tell whether the bridge was closed.
void finish_close(Closing* closing) {
  SessionPool* pool = closing->pool;
  closing->callback(closing->user_data, SshError{});
  std::free(closing);
  ssh_pool_release_hold(pool);
}

void closed_on_reactor(void* data) {
  auto* closing = static_cast<Closing*>(data);
  SessionPool* pool = closing->pool;
  ssh_pool_release_hold(pool);  // the hop's
  // Looks the record up again by id, so no pointer into the record array is kept across the hop.
  // The id cannot be 0 here, as close_on_queue has turned that away.
  BridgeRecord* record = closing->id - 1 < pool->bridge_record_count ? &pool->bridge_records[closing->id - 1] : nullptr;
  // A bridge that is still in use leaves its record untouched, so it can go on serving and be
  // listed again.
  if (closing->closed && record) {
    record->closed_by_user = 1;
    record->closing = 1;
  }
  finish_close(closing);
}

// A bridge is closed only while nothing uses it: a stream that is open or
// being opened (a request that took the bridge between the caller's listing
// and this close) keeps it, and the caller's next idle check decides again.
void close_on_reactor(void* data) {
  auto* closing = static_cast<Closing*>(data);
  BridgeConnection* connection =
      bridge_conn_get(closing->reactor, closing->connection.index, closing->connection.generation);
  if (!connection) {
    closing->closed = true;  // already ending; its record follows
  } else if (connection->id_count == 0) {
    bridge_conn_close(closing->reactor, closing->connection.index, closing->connection.generation, true);
    closing->closed = true;
  }
  // Returns to the control queue because the records are changed there, not on the reactor.
  dispatch_async_f(closing->pool->queue, closing, closed_on_reactor);
}

void close_on_queue(void* data) {
  auto* closing = static_cast<Closing*>(data);
  SessionPool* pool = closing->pool;
  ssh_pool_hold(pool);
  // Zero is tested first because subtracting one from it would wrap around. With three records,
  // ids 1 to 3 pass and 4 ends here.
  if (closing->id == 0 || closing->id - 1 >= pool->bridge_record_count) {
    finish_close(closing);
    return;
  }
  BridgeRecord& record = pool->bridge_records[closing->id - 1];
  // The close is already under way, so this only notes that the user asked for it too; no hop is
  // made.
  if (record.closing) {
    record.closed_by_user = 1;
    finish_close(closing);
    return;
  }
  SSHReactor* reactor = ssh_pool_session_at(pool, record.session_index, record.session_generation);
  if (!reactor || !record.active) {
    // No bridge runs behind it (its session is gone, or it never started).
    record.closed_by_user = 1;
    record.closing = 1;
    finish_close(closing);
    return;
  }
  closing->reactor = reactor;
  closing->connection = record.connection;
  // A second hold, for the hop alone, released in closed_on_reactor; the first lasts until
  // finish_close.
  ssh_pool_hold(pool);
  dispatch_async_f(ssh_reactor_queue(reactor), closing, close_on_reactor);
}

}  // namespace

void bridge_prepare_sudo_socket(SessionPool* pool, const char* path, size_t length, const char* password,
                                size_t password_length, BridgeResultCallback callback, void* user_data) {
  // A null password is accepted only with length 0, which means that none was given. This failure
  // and a failed allocation call back before the function returns; other outcomes come after the
  // hop to the queue.
  if (!path || length > kMaxPath || (!password && password_length != 0)) {
    callback(user_data, ssh_error_local_of(SSH_LOCAL_PROXY_SETUP, kInvalidInput, sizeof kInvalidInput - 1));
    return;
  }
  auto* preparation = static_cast<Preparation*>(std::calloc(1, sizeof(Preparation)));
  if (preparation) {
    // The extra byte holds the terminator and keeps the request above zero bytes even for an empty
    // path, so a null result always means failure.
    preparation->path = static_cast<char*>(std::malloc(length + 1));
    preparation->password = static_cast<char*>(std::malloc(password_length + 1));
  }
  if (!preparation || !preparation->path || !preparation->password) {
    if (preparation) free_preparation(preparation);
    callback(user_data, ssh_error_local_of(SSH_LOCAL_INTERNAL, kPrepareAlloc, sizeof kPrepareAlloc - 1));
    return;
  }
  preparation->pool = pool;
  std::memcpy(preparation->path, path, length);
  preparation->path[length] = '\0';
  preparation->path_length = length;
  // Skipped for length 0, when the source may be null, which memcpy does not allow.
  if (password_length) std::memcpy(preparation->password, password, password_length);
  preparation->password[password_length] = '\0';
  preparation->password_length = password_length;
  preparation->has_password = password != nullptr;
  preparation->callback = callback;
  preparation->user_data = user_data;
  dispatch_async_f(pool->queue, preparation, prepare_on_queue);
}

void bridge_list(SessionPool* pool, BridgeListCallback callback, void* user_data) {
  auto* listing = static_cast<Listing*>(std::calloc(1, sizeof(Listing)));
  if (!listing) {
    SshError error = ssh_error_local_of(SSH_LOCAL_INTERNAL, kListFailed, sizeof kListFailed - 1);
    // With no listing to carry them, the callback and its data are captured by value; the answer
    // still comes from the control queue, as it does for a normal listing.
    dispatch_async(pool->queue, [callback, user_data, error] { callback(user_data, nullptr, 0, error); });
    return;
  }
  listing->pool = pool;
  listing->callback = callback;
  listing->user_data = user_data;
  dispatch_async_f(pool->queue, listing, list_on_queue);
}

void bridge_close(SessionPool* pool, uint64_t id, BridgeResultCallback callback, void* user_data) {
  auto* closing = static_cast<Closing*>(std::calloc(1, sizeof(Closing)));
  if (!closing) {
    // Nothing is closed when the request cannot be allocated, and the answer is the same as for a
    // bridge that stays in use.
    dispatch_async(pool->queue, [callback, user_data] { callback(user_data, SshError{}); });
    return;
  }
  closing->pool = pool;
  closing->id = id;
  closing->callback = callback;
  closing->user_data = user_data;
  dispatch_async_f(pool->queue, closing, close_on_queue);
}
