/* Bridge mode: many client streams to one Unix socket, multiplexed with
 * poll on one thread. Socket connects and writes block. */
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bridge-helper/helper.h"
#include "ssh/bridge/bridge_frame_wire.h"

#define HELPER_MAX_STREAMS 1024
#define HELPER_READ_CHUNK 65536

typedef struct HelperStream {
  uint32_t id;
  int fd;
} HelperStream;

typedef struct HelperBridge {
  const char* socket_path;
  HelperStream streams[HELPER_MAX_STREAMS];
  size_t count;
} HelperBridge;

static HelperBridge bridge;
static uint8_t read_buffer[HELPER_READ_CHUNK];

static void helper_stream_remove(HelperStream* table, size_t* count, size_t position) {
  close(table[position].fd);
  memmove(&table[position], &table[position + 1], (*count - position - 1) * sizeof table[0]);
  (*count)--;
}

/* The first stream with this id, or -1. A duplicate id is not refused, so
 * the earlier stream keeps receiving its frames. */
static long helper_stream_find(uint32_t id) {
  for (size_t i = 0; i < bridge.count; i++) {
    if (bridge.streams[i].id == id) return (long)i;
  }
  return -1;
}

static int helper_bridge_open(uint32_t id) {
  if (bridge.count == HELPER_MAX_STREAMS) {
    static const char kTooMany[] = "too many streams";
    return helper_frame_write(BRIDGE_FRAME_OPEN_FAILED, id, kTooMany, sizeof kTooMany - 1);
  }
  char message[HELPER_MESSAGE_SIZE];
  int fd = helper_connect_socket(bridge.socket_path, message);
  if (fd < 0) return helper_frame_write(BRIDGE_FRAME_OPEN_FAILED, id, message, strlen(message));
  bridge.streams[bridge.count].id = id;
  bridge.streams[bridge.count].fd = fd;
  bridge.count++;
  return helper_frame_write(BRIDGE_FRAME_OPEN_OK, id, NULL, 0);
}

/* 0 to go on, -1 when standard output failed. */
static int helper_bridge_handle(const HelperFrame* frame) {
  if (frame->type == BRIDGE_FRAME_OPEN) return helper_bridge_open(frame->id);
  long at = helper_stream_find(frame->id);
  if (at < 0) {
    if (frame->id == 0) return 0;
    return helper_frame_write(BRIDGE_FRAME_CLOSE, frame->id, NULL, 0);
  }
  HelperStream* stream = &bridge.streams[at];
  switch (frame->type) {
    case BRIDGE_FRAME_DATA:
      if (helper_write_all(stream->fd, frame->payload, frame->payload_length) != 0) {
        uint32_t id = stream->id;
        helper_stream_remove(bridge.streams, &bridge.count, (size_t)at);
        return helper_frame_write(BRIDGE_FRAME_CLOSE, id, NULL, 0);
      }
      return 0;
    case BRIDGE_FRAME_EOF:
      (void)shutdown(stream->fd, SHUT_WR);
      return 0;
    case BRIDGE_FRAME_CLOSE:
      helper_stream_remove(bridge.streams, &bridge.count, (size_t)at);
      return 0;
    case BRIDGE_FRAME_PING:
      return helper_frame_write(BRIDGE_FRAME_PONG, frame->id, frame->payload, frame->payload_length);
    default:
      return 0;
  }
}

/* Serves one stream whose socket is readable. 0 to go on, -1 when standard
 * output failed. */
static int helper_bridge_pump(size_t position) {
  HelperStream* stream = &bridge.streams[position];
  ssize_t n = read(stream->fd, read_buffer, sizeof read_buffer);
  if (n > 0) return helper_frame_write(BRIDGE_FRAME_DATA, stream->id, read_buffer, (size_t)n);
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  uint32_t id = stream->id;
  /* Only a clean end of file is reported as EOF: after a read error the
   * client must not take what it received as complete. */
  if (n == 0) (void)helper_frame_write(BRIDGE_FRAME_EOF, id, NULL, 0);
  (void)helper_frame_write(BRIDGE_FRAME_CLOSE, id, NULL, 0);
  helper_stream_remove(bridge.streams, &bridge.count, position);
  return 0;
}

/* Poll time-out for this turn. *expired is set once the idle limit has
 * passed; the caller then only looks whether input is already waiting. */
static int helper_bridge_timeout(uint64_t last_frame, int* expired) {
  uint64_t now = helper_now_ms();
  *expired = 0;
  if (last_frame == 0 || now == 0 || now < last_frame) return 1000;
  uint64_t quiet = now - last_frame;
  if (quiet > HELPER_IDLE_LIMIT_MS) {
    *expired = 1;
    return 0;
  }
  uint64_t left = HELPER_IDLE_LIMIT_MS + 1 - quiet;
  if (left > 1000) return 1000;
  return left < 1 ? 1 : (int)left;
}

int helper_bridge_run(const char* socket_path) {
  char message[HELPER_MESSAGE_SIZE];
  if (helper_check_socket(socket_path, message) != 0) {
    fprintf(stderr, "%s\n", message);
    return HELPER_EXIT_USAGE;
  }
  bridge.socket_path = socket_path;
  bridge.count = 0;
  if (helper_frame_write(BRIDGE_FRAME_READY, 0, NULL, 0) != 0) return HELPER_EXIT_IO;
  uint64_t last_frame = helper_now_ms();

  static struct pollfd fds[HELPER_MAX_STREAMS + 1];
  for (;;) {
    fds[0].fd = STDIN_FILENO;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    size_t watched = bridge.count;
    for (size_t i = 0; i < watched; i++) {
      fds[i + 1].fd = bridge.streams[i].fd;
      fds[i + 1].events = POLLIN;
      fds[i + 1].revents = 0;
    }
    int expired;
    int timeout = helper_bridge_timeout(last_frame, &expired);
    int ready = poll(fds, (nfds_t)(watched + 1), timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return HELPER_EXIT_IO;
    }
    if (ready == 0) {
      if (expired) return HELPER_EXIT_OK;
      continue;
    }

    /* Last to first, so that removing a stream never moves one that is
     * still to be visited. */
    for (size_t i = watched; i > 0; i--) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (helper_bridge_pump(i - 1) != 0) return HELPER_EXIT_IO;
    }

    /* Idleness is judged only after input has been looked at, so frames
     * that queued up while a socket write blocked are still served. */
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) == 0) {
      if (expired) return HELPER_EXIT_OK;
      continue;
    }
    int status = helper_frame_serve(helper_bridge_handle, &last_frame);
    if (status >= 0) return status;
  }
}
