/* Which sockets may be reached (scope and checks), and connecting to them. */
#include <errno.h>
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

int helper_check_socket(const char* path, char* message) {
  if (path[0] != '/') {
    snprintf(message, HELPER_MESSAGE_SIZE, "socket path must be absolute");
    return -1;
  }
  struct stat st;
  if (lstat(path, &st) != 0) {
    snprintf(message, HELPER_MESSAGE_SIZE, "lstat failed: %s", strerror(errno));
    return -1;
  }
  if (!S_ISSOCK(st.st_mode)) {
    snprintf(message, HELPER_MESSAGE_SIZE, "target is not a Unix socket");
    return -1;
  }
  HelperScope scope = helper_socket_scope(path, st.st_uid);
  if (helper_allowlist_allows(path, scope, message) != 0) return -1;
  if (scope == HELPER_SCOPE_SYSTEM && geteuid() != 0) {
    snprintf(message, HELPER_MESSAGE_SIZE, "root/system socket requires socket bridge");
    return -1;
  }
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

int helper_connect_socket(const char* path, char* message, int retry) {
  static const char kLaunchd[] = "/launchd/";
  int launchd = strncmp(path, kLaunchd, sizeof kLaunchd - 1) == 0;
  if (launchd) {
    if (strlen(path) >= HELPER_PATH_MAX) {
      snprintf(message, HELPER_MESSAGE_SIZE, "socket path is too long");
      return -1;
    }
  } else if (helper_check_socket(path, message) != 0) {
    return -1;
  }

  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      snprintf(message, HELPER_MESSAGE_SIZE, "socket failed: %s", strerror(errno));
      return -1;
    }
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    size_t length = strlen(path);
    if (length >= sizeof address.sun_path) {
      close(fd);
      snprintf(message, HELPER_MESSAGE_SIZE, "socket path is too long");
      return -1;
    }
    memcpy(address.sun_path, path, length);
    if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0) return fd;
    int error = errno;
    close(fd);
    if (launchd && retry && (error == ECONNREFUSED || error == ENOENT)) {
      retry = 0;
      continue;
    }
    snprintf(message, HELPER_MESSAGE_SIZE, "connect failed: %s", strerror(error));
    return -1;
  }
}
