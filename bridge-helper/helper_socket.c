/* Which sockets may be reached (scope and checks), and connecting to them:
 * the socket connected to is the object that was checked, never what a path
 * names again later (a link swapped in after the check is not followed). */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE /* O_PATH */
#endif
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "bridge-helper/helper.h"

static int helper_path_is_or_below(const char* path, const char* dir) {
  size_t n = strlen(dir);
  return strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == '/');
}

HelperScope helper_socket_scope_for(const char* path, uid_t owner, uid_t real_uid, uid_t effective_uid) {
  char runtime[64];
  snprintf(runtime, sizeof runtime, "/run/user/%ld", (long)real_uid);
  if (helper_path_is_or_below(path, runtime) && owner == real_uid) return HELPER_SCOPE_USER;
  if (owner != real_uid || effective_uid == 0 || helper_path_is_or_below(path, "/run")) {
    return HELPER_SCOPE_SYSTEM;
  }
  return HELPER_SCOPE_USER;
}

HelperScope helper_socket_scope(const char* path, uid_t owner) {
  return helper_socket_scope_for(path, owner, getuid(), geteuid());
}

/* Opens the path itself without following a final link (O_PATH: no rights
 * over the object are needed, nothing is done to it) and checks the object
 * opened: the descriptor, or -1 and a message. Connecting through the
 * descriptor reaches this very object, whatever the path names by then. */
static int helper_open_checked_socket(const char* path, char* message) {
  if (path[0] != '/') {
    snprintf(message, HELPER_MESSAGE_SIZE, "socket path must be absolute");
    return -1;
  }
  int object = open(path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (object < 0 || fstat(object, &st) != 0) {
    /* The text peers have always been given for a path that cannot be looked at. */
    snprintf(message, HELPER_MESSAGE_SIZE, "lstat failed: %s", strerror(errno));
    if (object >= 0) close(object);
    return -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    snprintf(message, HELPER_MESSAGE_SIZE, "target is not a Unix socket");
    close(object);
    return -1;
  }
  HelperScope scope = helper_socket_scope(path, st.st_uid);
  if (helper_allowlist_allows(path, scope, message) != 0) {
    close(object);
    return -1;
  }
  if (scope == HELPER_SCOPE_SYSTEM && geteuid() != 0) {
    snprintf(message, HELPER_MESSAGE_SIZE, "root/system socket requires socket bridge");
    close(object);
    return -1;
  }
  return object;
}

int helper_check_socket(const char* path, char* message) {
  int object = helper_open_checked_socket(path, message);
  if (object < 0) return -1;
  close(object);
  return 0;
}

int helper_check_service_socket(const char* path, uint8_t* answer, char* message) {
  if (answer != NULL) *answer = 0;
  if (path[0] != '/') {
    snprintf(message, HELPER_MESSAGE_SIZE, "socket path must be absolute");
    return -1;
  }
  struct stat st;
  uid_t owner;
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      snprintf(message, HELPER_MESSAGE_SIZE, "target is not a Unix socket");
      return -1;
    }
    owner = st.st_uid;
  } else if (errno == ENOENT || errno == ENOTDIR) {
    owner = getuid(); /* not there yet: taken as the user's own */
  } else {
    snprintf(message, HELPER_MESSAGE_SIZE, "lstat failed: %s", strerror(errno));
    return -1;
  }
  HelperScope scope = helper_socket_scope(path, owner);
  if (helper_allowlist_allows(path, scope, message) != 0) return -1;
  if (scope == HELPER_SCOPE_SYSTEM && geteuid() != 0 && answer != NULL) *answer = 2;
  return 0;
}

#ifdef IVREL_HELPER_TEST_HOOKS
void (*helper_test_after_socket_check)(const char* path) = NULL;
#endif

int helper_connect_socket(const char* path, char* message) {
  int object = helper_open_checked_socket(path, message);
  if (object < 0) return -1;
#ifdef IVREL_HELPER_TEST_HOOKS
  if (helper_test_after_socket_check != NULL) helper_test_after_socket_check(path);
#endif
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  /* Paths a socket address could not hold stay refused, as the bridge
   * client's own limit expects, though the descriptor's name would fit. */
  if (strlen(path) >= sizeof address.sun_path) {
    snprintf(message, HELPER_MESSAGE_SIZE, "socket path is too long");
    close(object);
    return -1;
  }
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d", object);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    snprintf(message, HELPER_MESSAGE_SIZE, "socket failed: %s", strerror(errno));
    close(object);
    return -1;
  }
  int connected = connect(fd, (struct sockaddr*)&address, sizeof address);
  int error = errno;
  close(object);
  if (connected == 0) return fd;
  close(fd);
  snprintf(message, HELPER_MESSAGE_SIZE, "connect failed: %s", strerror(error));
  return -1;
}
