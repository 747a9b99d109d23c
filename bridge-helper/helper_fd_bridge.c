/* fd-bridge mode: a local caller on an AF_UNIX stream socket (our standard
 * input and output) asks with "O" for a connection to the socket and gets
 * the connected descriptor back through SCM_RIGHTS. */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge-helper/helper.h"

/* A connect that hangs longer ends the program through SIGALRM. */
#define HELPER_CONNECT_ALARM_S 10

/* Sends the reply byte, with the descriptor when fd >= 0. 0, or -1 when the
 * send failed or sent other than one byte. */
static int helper_fd_bridge_reply(int fd) {
  uint8_t byte = fd >= 0 ? 0 : 1;
  struct iovec iov = {.iov_base = &byte, .iov_len = 1};
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control;
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  memset(&control, 0, sizeof control);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  if (fd >= 0) {
    msg.msg_control = control.bytes;
    msg.msg_controllen = sizeof control.bytes;
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t n;
  do {
    n = sendmsg(STDOUT_FILENO, &msg, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n == 1 ? 0 : -1;
}

int helper_fd_bridge_run(const char* socket_path) {
  char message[HELPER_MESSAGE_SIZE];
  if (helper_check_socket(socket_path, message) != 0) {
    fprintf(stderr, "%s\n", message);
    return HELPER_EXIT_USAGE;
  }
  if (helper_write_all(STDOUT_FILENO, "R", 1) != 0) return HELPER_EXIT_IO;
  for (;;) {
    char request;
    ssize_t n;
    do {
      n = read(STDIN_FILENO, &request, 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return HELPER_EXIT_OK;
    if (request != 'O') return HELPER_EXIT_USAGE;

    alarm(HELPER_CONNECT_ALARM_S);
    int fd = helper_connect_socket(socket_path, message);
    alarm(0);
    if (fd < 0) fprintf(stderr, "%s\n", message);
    int sent = helper_fd_bridge_reply(fd);
    if (fd >= 0) close(fd);
    if (sent != 0) return HELPER_EXIT_IO;
  }
}
