/* Blocking frame input and output on standard input and output. */
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "bridge-helper/helper.h"
#include "ssh/bridge/bridge_frame_wire.h"

/* Moves whole frames over standard input and output, and supplies the monotonic clock used for
   idle and grace times, which reads 0 when it fails. A mode calls helper_frame_serve once input is
   waiting; it reads a header, checks it, reads the payload, runs the mode's handler and frees the
   payload. Reads and writes go on until the full length is done, so a frame that has begun holds
   up the single thread until it is complete or fails. */
uint64_t helper_now_ms(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

/* A descriptor inherited in non-blocking mode is waited for rather than
 * taken as failed. */
static void helper_wait_ready(int fd, short events) {
  struct pollfd p = {.fd = fd, .events = events, .revents = 0};
  (void)poll(&p, 1, -1);
}

int helper_write_all(int fd, const void* bytes, size_t length) {
  const uint8_t* p = bytes;
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      helper_wait_ready(fd, POLLOUT);
      continue;
    }
    /* A write that takes nothing counts as a failure, as trying again could loop for ever. */
    if (n <= 0) return -1;
    p += n;
    length -= (size_t)n;
  }
  return 0;
}

/* 1 when all bytes were read, 0 at the end of input, -1 on a read error. */
static int helper_read_exact(int fd, void* bytes, size_t length) {
  uint8_t* p = bytes;
  while (length > 0) {
    ssize_t n = read(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      helper_wait_ready(fd, POLLIN);
      continue;
    }
    if (n < 0) return -1;
    /* Bytes already read are dropped: input that ends partway looks the same as input that ends at
       once. */
    if (n == 0) return 0;
    p += n;
    length -= (size_t)n;
  }
  return 1;
}

int helper_frame_read(HelperFrame* frame) {
  uint8_t raw[BRIDGE_FRAME_HEADER_SIZE];
  /* Cleared first, so that payload is NULL on every early return and freeing the frame does no
     harm. */
  memset(frame, 0, sizeof *frame);
  int r = helper_read_exact(STDIN_FILENO, raw, sizeof raw);
  if (r <= 0) return r;
  BridgeFrameHeader header;
  bridge_frame_header_read(raw, &header);
  /* The length comes from the sender, so it is held to the limit before any memory is asked for. */
  if (header.magic != BRIDGE_FRAME_MAGIC || header.version != BRIDGE_FRAME_VERSION ||
      header.payload_length > BRIDGE_FRAME_MAX_PAYLOAD) {
    return -1;
  }
  frame->type = header.type;
  frame->id = header.id;
  frame->payload_length = header.payload_length;
  if (header.payload_length == 0) return 1;
  frame->payload = malloc(header.payload_length);
  if (frame->payload == NULL) return -1;
  r = helper_read_exact(STDIN_FILENO, frame->payload, header.payload_length);
  if (r <= 0) helper_frame_free(frame);
  return r;
}

int helper_frame_serve(int (*handle)(const HelperFrame* frame), uint64_t* last_frame) {
  HelperFrame frame;
  int r = helper_frame_read(&frame);
  if (r == 0) return HELPER_EXIT_OK;
  /* The frame needs no freeing on these two returns, since a failed read leaves no payload behind. */
  if (r < 0) return HELPER_EXIT_IO;
  *last_frame = helper_now_ms();
  /* The payload is only lent to the handler and is freed right after it, so a handler must copy
     what it wants to keep. */
  int failed = handle(&frame) != 0;
  helper_frame_free(&frame);
  return failed ? HELPER_EXIT_IO : -1;
}

void helper_frame_free(HelperFrame* frame) {
  free(frame->payload);
  memset(frame, 0, sizeof *frame);
}

int helper_frame_write(uint16_t type, uint32_t id, const void* payload, size_t length) {
  uint8_t header[BRIDGE_FRAME_HEADER_SIZE];
  if (!bridge_frame_header_write(type, id, length, header)) return -1;
  if (helper_write_all(STDOUT_FILENO, header, sizeof header) != 0) return -1;
  /* The payload pointer is not touched when length is 0, so callers may pass NULL. */
  if (length > 0 && helper_write_all(STDOUT_FILENO, payload, length) != 0) return -1;
  return 0;
}
