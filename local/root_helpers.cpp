/*
 * Keeps one helper process per socket path and turns each request for a connection into a short
 * exchange with it. local_root_connect finds or creates the table entry, helper_authorized brings
 * its process to ready, and helper_open fetches a connected descriptor over the socket pair. Tabs
 * only record the paths they use; local_root_helpers_set_tab and local_root_helpers_expire compare
 * that record with the table to run each helper's unused clock. The manager's mutex covers the
 * tables, a helper's own mutex its process and exchange, and a connection releases the first
 * before it takes the second.
 */
#include "local/root_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kClosed[] = "The local session closed.";
constexpr char kTooMany[] = "Too many root app connections.";
constexpr char kEnded[] = "Root socket access ended. Reload the page to authorize it again.";
constexpr char kPending[] = "Administrator authorization for this root app is still pending.";
constexpr char kNoDescriptor[] = "The authorized helper could not connect to this root app.";
constexpr char kNotAuthorized[] =
    "Administrator authorization was canceled, or the root socket helper could not start. Reload the page to try "
    "again.";
constexpr char kUnsafeProgram[] =
    "This PC will not ask to run %s as root: it or a folder above it can be changed by a user other than root.";

// A failed start goes back to kNew, but local_root_connect then marks the helper ended under the
// same lock, so nobody retries it. A helper that is kNew and not ended has had no start attempt,
// or only ones turned away for too many waiters.
enum class HelperState { kNew, kAuthorizing, kReady };

// Connections waiting for any authorization, the starters included.
gint waiting_total = 0;

}  // namespace

// The table holds one reference and each running local_root_connect another, so a helper removed
// from the table stays valid until the last connection attempt using it returns.
struct RootHelper {
  gint refs;
  GMutex mutex;  // guards everything below but the atomics
  GCond changed;
  GCancellable* cancellable;
  GSocket* socket;
  GSubprocess* process;
  char* path;
  // Set to 1 and never cleared. An ended helper refuses every connection until it leaves the table
  // and a new one takes its place.
  gint ended;
  // Monotonic microseconds since no tab used the path, 0 while one does. It is read and written
  // under the manager's mutex, not this helper's.
  gint64 unreferenced_since;
  HelperState state;
  guint waiters;
};

// The mutex guards both tables and closing. pkexec and program are set once at creation, which is
// why helper_authorized may read them without it.
struct RootHelperManager {
  GMutex mutex;
  GHashTable* helpers;  // path -> RootHelper (one reference)
  GHashTable* tabs;     // tab id -> TabSockets
  guint timer;
  char* pkexec;
  char* program;
  gboolean closing;
};

namespace {

// Neither string is null: an unused one is "", so path_in_use can compare both without checks.
struct TabSockets {
  char* committed;
  char* provisional;
};

void tab_sockets_free(gpointer data) {
  auto* tab = static_cast<TabSockets*>(data);
  g_free(tab->committed);
  g_free(tab->provisional);
  g_free(tab);
}

bool is_tab_path(const char* path) {
  return path != nullptr && strlen(path) <= LOCAL_ROOT_TAB_PATH_MAX && strpbrk(path, "\r\n") == nullptr &&
         (path[0] == '\0' || path[0] == '/');
}

RootHelper* helper_new(const char* path, gint64 unreferenced_since) {
  auto* helper = g_new0(RootHelper, 1);
  helper->refs = 1;
  g_mutex_init(&helper->mutex);
  g_cond_init(&helper->changed);
  helper->cancellable = g_cancellable_new();
  helper->path = g_strdup(path);
  helper->unreferenced_since = unreferenced_since;
  return helper;
}

RootHelper* helper_ref(RootHelper* helper) {
  g_atomic_int_inc(&helper->refs);
  return helper;
}

// Ends the helper process: closing our end gives it end of input, after
// which it exits even when it already runs as root (it can no longer be
// signalled then); pkexec still waiting for authorization is stopped.
void helper_close_process(RootHelper* helper) {
  if (helper->socket != nullptr) {
    g_socket_close(helper->socket, nullptr);
    g_clear_object(&helper->socket);
  }
  if (helper->process != nullptr) {
    g_subprocess_force_exit(helper->process);
    // GSubprocess reaps the child on GLib's worker thread.
    g_clear_object(&helper->process);
  }
}

void helper_unref(gpointer data) {
  auto* helper = static_cast<RootHelper*>(data);
  if (!g_atomic_int_dec_and_test(&helper->refs)) return;
  // Connections already handed out hold their own reference to this cancellable, so cancelling it
  // ends them even though the helper itself is about to be freed. No lock is needed, as the last
  // reference is gone.
  g_cancellable_cancel(helper->cancellable);
  helper_close_process(helper);
  g_object_unref(helper->cancellable);
  g_mutex_clear(&helper->mutex);
  g_cond_clear(&helper->changed);
  g_free(helper->path);
  g_free(helper);
}

// Cancels a helper that leaves the table: its connections end with it.
void helper_cancel(RootHelper* helper) {
  // Touches only the atomic flag and the cancellable, so callers may hold just the manager's mutex
  // while another thread holds the helper's. Cancelling wakes a starter blocked in
  // helper_wait_ready, and that starter then wakes the other waiters.
  g_atomic_int_set(&helper->ended, 1);
  g_cancellable_cancel(helper->cancellable);
}

// Returning TRUE makes the table drop the entry, which releases the table's reference through
// helper_unref.
gboolean remove_cancelled(gpointer key, gpointer value, gpointer data) {
  helper_cancel(static_cast<RootHelper*>(value));
  return TRUE;
}

// Needs the manager's mutex. It scans every tab, so one pass over a full helper table can look at
// 32 times 4096 tab entries.
bool path_in_use(RootHelperManager* manager, const char* path) {
  GHashTableIter iter;
  gpointer value;
  g_hash_table_iter_init(&iter, manager->tabs);
  while (g_hash_table_iter_next(&iter, nullptr, &value)) {
    auto* tab = static_cast<TabSockets*>(value);
    if (strcmp(tab->committed, path) == 0 || strcmp(tab->provisional, path) == 0) return true;
  }
  return false;
}

gboolean expire_every_second(gpointer data) {
  local_root_helpers_expire(static_cast<RootHelperManager*>(data), g_get_monotonic_time());
  return G_SOURCE_CONTINUE;
}

// Marks the helper ended after a failure and ends its process. Called with
// the helper's mutex held.
void helper_fail(RootHelper* helper) {
  helper_cancel(helper);
  helper_close_process(helper);
  g_cond_broadcast(&helper->changed);
}

// Starts pkexec with the helper on one end of a new socket pair.
bool helper_spawn(RootHelper* helper, const char* pkexec, const char* program, GError** error) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    int err = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Could not create the root socket connection: %s",
                g_strerror(err));
    return false;
  }
  // The launcher takes ownership of stdin and stdout separately, so each needs a descriptor of its
  // own. The minimum of 3 keeps the copy off the standard descriptors.
  int output = fcntl(pair[1], F_DUPFD_CLOEXEC, 3);
  if (output < 0) {
    close(pair[0]);
    close(pair[1]);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not prepare the root socket helper.");
    return false;
  }
  helper->socket = g_socket_new_from_fd(pair[0], error);
  // A GSocket owns the descriptor only on success; after a failure pair[0] must still be closed
  // here.
  if (helper->socket == nullptr) {
    close(pair[0]);
    close(pair[1]);
    close(output);
    return false;
  }
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_take_stdin_fd(launcher, pair[1]);
  g_subprocess_launcher_take_stdout_fd(launcher, output);
  const char* argv[] = {pkexec, "--disable-internal-agent", program, "fd-bridge", "--socket", helper->path, nullptr};
  helper->process = g_subprocess_launcher_spawnv(launcher, argv, error);
  // Freeing the launcher closes our copies of the child's end. If they stayed open, a helper that
  // exited would not show up as end of input in helper_wait_ready.
  g_object_unref(launcher);
  return helper->process != nullptr;
}

// Waits (without the helper's mutex) for the helper's "R".
bool helper_wait_ready(RootHelper* helper, GError** error) {
  g_socket_set_timeout(helper->socket, LOCAL_ROOT_AUTHORIZATION_TIMEOUT_S);
  char byte = 0;
  // A timeout or a cancellation gives n < 0 with its own error. End of input gives n == 0, as when
  // pkexec exits without starting the helper, and is reported below as not authorized.
  gssize n = g_socket_receive(helper->socket, &byte, 1, helper->cancellable, error);
  if (n < 0) return false;
  g_socket_set_timeout(helper->socket, LOCAL_ROOT_EXCHANGE_TIMEOUT_S);
  if (n == 1 && byte == 'R') return true;
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kNotAuthorized);
  return false;
}

// Brings a new helper to ready, or waits for the one authorizing. Called
// and returns with the helper's mutex held; false with the error.
bool helper_authorized(RootHelperManager* manager, RootHelper* helper, GError** error) {
  if (helper->state == HelperState::kReady) return true;
  if (helper->state == HelperState::kAuthorizing) {
    // g_atomic_int_add returns the value before the addition: with a limit of 8, the callers that
    // see 0 to 7 stay and the one that sees 8 must give its place back. When the helper's own
    // limit is reached first, the addition never runs, hence the condition on the line that undoes
    // it.
    if (helper->waiters >= LOCAL_ROOT_MAX_WAITERS_PER_HELPER ||
        g_atomic_int_add(&waiting_total, 1) >= LOCAL_ROOT_MAX_WAITERS) {
      if (helper->waiters < LOCAL_ROOT_MAX_WAITERS_PER_HELPER) g_atomic_int_add(&waiting_total, -1);
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, kPending);
      return false;
    }
    helper->waiters++;
    // g_cond_wait releases the mutex while it sleeps and may wake without cause, so the state is
    // checked again each time.
    while (helper->state == HelperState::kAuthorizing && !g_atomic_int_get(&helper->ended))
      g_cond_wait(&helper->changed, &helper->mutex);
    helper->waiters--;
    g_atomic_int_add(&waiting_total, -1);
    if (helper->state == HelperState::kReady && !g_atomic_int_get(&helper->ended)) return true;
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, kEnded);
    return false;
  }
  if (g_atomic_int_add(&waiting_total, 1) >= LOCAL_ROOT_MAX_WAITERS) {
    g_atomic_int_add(&waiting_total, -1);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, kPending);
    return false;
  }
  char* program = nullptr;
  // The program is checked again before every start, and the resolved path is what gets run, so a
  // link changed after the check does not change which path pkexec is given.
  bool ok = local_root_helper_program_is_safe(manager->program, &program, error) &&
            helper_spawn(helper, manager->pkexec, program, error);
  g_free(program);
  if (ok) {
    helper->state = HelperState::kAuthorizing;
    // The starter counts as a waiter too, so with a limit of 4 only three more connections can
    // wait beside it.
    helper->waiters++;
    // The administrator may take up to two minutes: other connections
    // to this path must not wait on the mutex meanwhile.
    g_mutex_unlock(&helper->mutex);
    ok = helper_wait_ready(helper, error);
    g_mutex_lock(&helper->mutex);
    helper->waiters--;
    // Expiry or closing can end the helper while the mutex is free, even just as its "R" arrives;
    // such a helper must not become ready.
    if (ok && g_atomic_int_get(&helper->ended)) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, kEnded);
      ok = false;
    }
    helper->state = ok ? HelperState::kReady : HelperState::kNew;
    // Wakes all waiters on success and failure alike. They can go on only once this thread
    // releases the mutex, and by then local_root_connect has marked a failed helper ended.
    g_cond_broadcast(&helper->changed);
  }
  g_atomic_int_add(&waiting_total, -1);
  return ok;
}

// Asks the ready helper for one connection: "O", then one byte 0 with
// exactly one descriptor.
GSocketConnection* helper_open(RootHelper* helper, GError** error) {
  const char request = 'O';
  if (g_socket_send(helper->socket, &request, 1, helper->cancellable, error) != 1) {
    if (error != nullptr && *error == nullptr) g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, kNoDescriptor);
    return nullptr;
  }
  // Starts as 1 so that a read that delivers nothing cannot pass for the 0 that announces a
  // descriptor.
  char byte = 1;
  struct iovec iov = {&byte, 1};
  // The union gives the buffer the alignment of a cmsghdr. It has room for four descriptors, so
  // surplus ones arrive where the loop below can close them.
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int) * 4)];
  } control;
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  // recvmsg is called on the descriptor directly, outside GSocket, so the time limit and the
  // cancellation have to be applied by this wait.
  if (!g_socket_condition_timed_wait(helper->socket, G_IO_IN, LOCAL_ROOT_EXCHANGE_TIMEOUT_S * G_USEC_PER_SEC,
                                     helper->cancellable, error))
    return nullptr;
  ssize_t n;
  do {
    n = recvmsg(g_socket_get_fd(helper->socket), &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int err = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "%s", g_strerror(err));
    return nullptr;
  }
  int kept = -1;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // The data length divided by the size of an int: with a 16-byte header, a cmsg_len of 20 gives
    // (20 - 16) / 4 = 1 descriptor.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      // Keeps the first descriptor of a complete, well-formed reply and closes all others.
      // Received descriptors are already open in this process, so skipping one would leak it.
      // After a wrong byte or a truncated message none is kept.
      if (kept < 0 && n == 1 && byte == 0 && (msg.msg_flags & MSG_CTRUNC) == 0)
        kept = fd;
      else
        close(fd);
    }
  }
  if (kept < 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, kNoDescriptor);
    return nullptr;
  }
  GSocket* socket = g_socket_new_from_fd(kept, error);
  if (socket == nullptr) {
    close(kept);
    return nullptr;
  }
  GSocketConnection* connection = g_socket_connection_factory_create_connection(socket);
  // The connection holds its own reference to the socket, so this one is released.
  g_object_unref(socket);
  return connection;
}

}  // namespace

RootHelperManager* local_root_helpers_new(const char* pkexec, const char* helper_program) {
  auto* manager = g_new0(RootHelperManager, 1);
  g_mutex_init(&manager->mutex);
  // The table owns a copy of the path as key and one reference to the helper, and removing an
  // entry releases both.
  manager->helpers = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, helper_unref);
  manager->tabs = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, tab_sockets_free);
  manager->pkexec = g_strdup(pkexec);
  manager->program = g_strdup(helper_program);
  manager->timer = g_timeout_add_seconds(1, expire_every_second, manager);
  return manager;
}

void local_root_helpers_close(RootHelperManager* manager) {
  g_mutex_lock(&manager->mutex);
  manager->closing = TRUE;
  g_hash_table_foreach_remove(manager->helpers, remove_cancelled, nullptr);
  g_mutex_unlock(&manager->mutex);
}

void local_root_helpers_free(RootHelperManager* manager) {
  if (manager == nullptr) return;
  // The timer holds a bare pointer to the manager, so it goes first. No local_root_connect may
  // still be running here, since it reads the manager's paths without a lock.
  if (manager->timer != 0) g_source_remove(manager->timer);
  local_root_helpers_close(manager);
  g_hash_table_unref(manager->helpers);
  g_hash_table_unref(manager->tabs);
  g_mutex_clear(&manager->mutex);
  g_free(manager->pkexec);
  g_free(manager->program);
  g_free(manager);
}

gboolean local_root_helpers_set_tab(RootHelperManager* manager, guint32 tab, const char* committed,
                                    const char* provisional) {
  if (tab == 0 || !is_tab_path(committed) || !is_tab_path(provisional)) return FALSE;
  g_mutex_lock(&manager->mutex);
  gpointer key = GUINT_TO_POINTER(tab);
  if (!g_hash_table_contains(manager->tabs, key) && g_hash_table_size(manager->tabs) >= LOCAL_ROOT_MAX_TABS) {
    g_mutex_unlock(&manager->mutex);
    return FALSE;
  }
  if (committed[0] != '\0' || provisional[0] != '\0') {
    auto* sockets = g_new0(TabSockets, 1);
    sockets->committed = g_strdup(committed);
    sockets->provisional = g_strdup(provisional);
    g_hash_table_replace(manager->tabs, key, sockets);
  } else {
    g_hash_table_remove(manager->tabs, key);
  }
  // Only the provisional path clears an ended helper: a tab that merely stays on its committed
  // path does not bring up a new authorization.
  auto* reloaded = static_cast<RootHelper*>(g_hash_table_lookup(manager->helpers, provisional));
  if (reloaded != nullptr && g_atomic_int_get(&reloaded->ended)) g_hash_table_remove(manager->helpers, provisional);
  gint64 now = g_get_monotonic_time();
  GHashTableIter iter;
  gpointer path, value;
  // Every helper is looked at, since this tab may have been the last user of its old path or the
  // first of its new one. A clock already running is left alone, so unrelated tab changes do not
  // prolong a helper's life.
  g_hash_table_iter_init(&iter, manager->helpers);
  while (g_hash_table_iter_next(&iter, &path, &value)) {
    auto* helper = static_cast<RootHelper*>(value);
    if (path_in_use(manager, static_cast<const char*>(path)))
      helper->unreferenced_since = 0;
    else if (helper->unreferenced_since == 0)
      helper->unreferenced_since = now;
  }
  g_mutex_unlock(&manager->mutex);
  return TRUE;
}

void local_root_helpers_expire(RootHelperManager* manager, gint64 now_us) {
  g_mutex_lock(&manager->mutex);
  GHashTableIter iter;
  gpointer path, value;
  g_hash_table_iter_init(&iter, manager->helpers);
  while (g_hash_table_iter_next(&iter, &path, &value)) {
    auto* helper = static_cast<RootHelper*>(value);
    if (path_in_use(manager, static_cast<const char*>(path))) {
      helper->unreferenced_since = 0;
    } else if (helper->unreferenced_since == 0) {
      helper->unreferenced_since = now_us;
    } else if (now_us - helper->unreferenced_since > LOCAL_ROOT_UNUSED_LIMIT_US) {
      // With the limit of 29999999, a helper unused since 5000000 is kept at 34999999 and ended at
      // 35000000, exactly 30 seconds on. Marking it before removal lets a connection attempt that
      // still holds a reference notice.
      helper_cancel(helper);
      g_hash_table_iter_remove(&iter);
    }
  }
  g_mutex_unlock(&manager->mutex);
}

guint local_root_helpers_count(RootHelperManager* manager) {
  g_mutex_lock(&manager->mutex);
  guint count = g_hash_table_size(manager->helpers);
  g_mutex_unlock(&manager->mutex);
  return count;
}

GSocketConnection* local_root_connect(RootHelperManager* manager, const char* path, GCancellable** cancellable,
                                      GError** error) {
  g_mutex_lock(&manager->mutex);
  if (manager->closing) {
    g_mutex_unlock(&manager->mutex);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_CANCELLED, kClosed);
    return nullptr;
  }
  auto* helper = static_cast<RootHelper*>(g_hash_table_lookup(manager->helpers, path));
  if (helper == nullptr) {
    if (g_hash_table_size(manager->helpers) >= LOCAL_ROOT_MAX_HELPERS) {
      g_mutex_unlock(&manager->mutex);
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_BUSY, kTooMany);
      return nullptr;
    }
    // A path that no tab uses yet starts its unused clock at once, so a helper started for it
    // still expires if no tab ever names it.
    helper = helper_new(path, path_in_use(manager, path) ? 0 : g_get_monotonic_time());
    g_hash_table_insert(manager->helpers, g_strdup(path), helper);
  }
  // Taken before the manager's mutex is released; otherwise expiry could free the helper in
  // between.
  helper_ref(helper);
  g_mutex_unlock(&manager->mutex);

  // Held through helper_open as well, so exchanges with one helper run one at a time and each "O"
  // is matched with its own reply.
  g_mutex_lock(&helper->mutex);
  GSocketConnection* connection = nullptr;
  GError* failure = nullptr;
  if (g_atomic_int_get(&helper->ended) || g_cancellable_is_cancelled(helper->cancellable)) {
    g_set_error_literal(&failure, G_IO_ERROR, G_IO_ERROR_CANCELLED, kEnded);
  } else if (helper_authorized(manager, helper, &failure)) {
    connection = helper_open(helper, &failure);
  }
  // Being turned away for too many waiters leaves the helper alone, because another connection may
  // still be waiting for the administrator's answer.
  if (connection != nullptr) {
    *cancellable = G_CANCELLABLE(g_object_ref(helper->cancellable));
  } else if (!g_error_matches(failure, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    // Any other failure ends the helper until the page reloads.
    helper_fail(helper);
  }
  g_mutex_unlock(&helper->mutex);
  helper_unref(helper);
  if (failure != nullptr) g_propagate_error(error, failure);
  return connection;
}

gboolean local_root_helper_program_is_safe(const char* program, char** resolved, GError** error) {
  char* real = realpath(program, nullptr);
  bool safe = real != nullptr;
  struct stat st;
  if (safe) safe = stat(real, &st) == 0 && S_ISREG(st.st_mode);
  // Checks the file itself and then each parent: /usr/bin/x, /usr/bin, /usr and /. Write access to
  // any of these folders would be enough to swap the program.
  for (char* dir = safe ? g_strdup(real) : nullptr; dir != nullptr;) {
    // 022 selects the write bits of group and others: mode 0755 gives 0 and passes, 0775 gives 020
    // and is refused.
    if (stat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) safe = false;
    if (strcmp(dir, "/") == 0 || !safe) {
      g_free(dir);
      break;
    }
    char* parent = g_path_get_dirname(dir);
    g_free(dir);
    dir = parent;
  }
  if (!safe) {
    // A missing program ends here too, named as it was given because there is no resolved path.
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, kUnsafeProgram, real != nullptr ? real : program);
    free(real);
    return FALSE;
  }
  *resolved = g_strdup(real);
  free(real);
  return TRUE;
}
