/* Service mode: answers authorization questions and reports the state of
 * watched sockets. */
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge-helper/helper.h"
#include "ssh/bridge/bridge_frame_wire.h"

/* Answers one request frame at a time and, between frames, looks at each watched socket and
   reports changes. The loop waits up to a second for input, serves at most one frame, then
   evaluates the whole watch table, so a new watch gets its RESULT before its first state. The
   table is a packed array whose first watch_count entries are in use, each owning its path. A
   handler's -1 ends the program with HELPER_EXIT_IO, while a refused socket is an ordinary answer. */
#define HELPER_MAX_WATCHES 1024
/* Longest socket path or pipe name the client sends. */
#define HELPER_MAX_TARGET 4096
/* A socket that went away is reported missing only after this long. */
#define HELPER_MISSING_GRACE_MS 2999u

/* The first three are sent as the state byte. HELPER_WATCH_UNREPORTED stays inside the program: it
   equals no state that can be found, so the first look at a new watch is reported. */
enum {
  HELPER_WATCH_MISSING = 0,
  HELPER_WATCH_PRESENT = 1,
  HELPER_WATCH_REFUSED = 2,
  HELPER_WATCH_UNREPORTED = 255,
};

typedef struct HelperWatch {
  uint32_t id;
  char* path;
  uint8_t last_reported;
  /* Time at which a present socket was first found gone, or 0 while no grace time is running. */
  uint64_t missing_since;
} HelperWatch;

static HelperWatch watches[HELPER_MAX_WATCHES];
static size_t watch_count;

/* Fills the gap with the last entry, so order is not kept and pointers or positions into the table
   are stale afterwards. For the last entry the copy is onto itself. */
static void helper_watch_remove(size_t position) {
  free(watches[position].path);
  watches[position] = watches[watch_count - 1];
  watch_count--;
}

static int helper_result(uint32_t id, const char* text) {
  return helper_frame_write(BRIDGE_FRAME_RESULT, id, text, strlen(text));
}

static int helper_service_add_watch(uint32_t id, const char* path) {
  if (watch_count == HELPER_MAX_WATCHES) return helper_result(id, "too many socket watches");
  /* The caller's path is on its stack, so the watch needs a copy of its own. */
  char* copy = strdup(path);
  if (copy == NULL) return helper_result(id, "could not allocate socket watch");
  watches[watch_count].id = id;
  watches[watch_count].path = copy;
  watches[watch_count].last_reported = HELPER_WATCH_UNREPORTED;
  watches[watch_count].missing_since = 0;
  watch_count++;
  return helper_result(id, "");
}

/* AUTHORIZE and WATCH. 0 to go on, -1 to end with status 1. */
static int helper_service_target(const HelperFrame* frame) {
  /* Breaking these rules ends the program rather than giving an answer. A NUL inside the payload
     would make the path checked shorter than the one sent. */
  if (frame->id == 0 || frame->payload_length == 0 || frame->payload_length > HELPER_MAX_TARGET ||
      memchr(frame->payload, '\0', frame->payload_length) != NULL) {
    return -1;
  }
  char path[HELPER_MAX_TARGET + 1];
  memcpy(path, frame->payload, frame->payload_length);
  path[frame->payload_length] = '\0';

  char message[HELPER_MESSAGE_SIZE];
  uint8_t answer = 0;
  /* The refusal goes back as a RESULT frame and the program carries on, unless that write fails. */
  if (helper_check_service_socket(path, &answer, message) != 0) return helper_result(frame->id, message);
  if (frame->type == BRIDGE_FRAME_WATCH) return helper_service_add_watch(frame->id, path);
  return helper_frame_write(BRIDGE_FRAME_AUTHORIZE_ANSWER, frame->id, &answer, 1);
}

static int helper_service_handle(const HelperFrame* frame) {
  switch (frame->type) {
    case BRIDGE_FRAME_PING:
      return helper_frame_write(BRIDGE_FRAME_PONG, frame->id, frame->payload, frame->payload_length);
    case BRIDGE_FRAME_UNWATCH:
      if (frame->payload_length != 0) return -1;
      /* Ids are not checked for duplicates when added, so one UNWATCH drops one watch, the first
         in table order. An unknown id is ignored. */
      for (size_t i = 0; i < watch_count; i++) {
        if (watches[i].id == frame->id) {
          helper_watch_remove(i);
          break;
        }
      }
      return 0;
    case BRIDGE_FRAME_AUTHORIZE:
    case BRIDGE_FRAME_WATCH:
      return helper_service_target(frame);
    default:
      return -1;
  }
}

/* The allowlist check is repeated at each look, so a later change to a list shows up as a changed
   state. */
static uint8_t helper_watch_state(const char* path) {
  char message[HELPER_MESSAGE_SIZE];
  if (helper_check_service_socket(path, NULL, message) != 0) return HELPER_WATCH_REFUSED;
  struct stat st;
  /* The check accepts a path that does not exist yet, so a separate lstat is needed to tell
     missing from present. Something other than a socket at the path counts as missing. */
  if (lstat(path, &st) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? HELPER_WATCH_MISSING : HELPER_WATCH_REFUSED;
  }
  return S_ISSOCK(st.st_mode) ? HELPER_WATCH_PRESENT : HELPER_WATCH_MISSING;
}

/* Reports every watch whose state changed; a present socket that goes away
 * must stay away for the grace time before it is reported missing. */
static int helper_service_evaluate(void) {
  for (size_t i = 0; i < watch_count; i++) {
    HelperWatch* watch = &watches[i];
    uint8_t state = helper_watch_state(watch->path);
    /* Only the step from present to missing has to wait. Other changes are reported at once, and a
       socket that returns in time clears the timer and causes no report. */
    if (state != HELPER_WATCH_MISSING || watch->last_reported != HELPER_WATCH_PRESENT) {
      watch->missing_since = 0;
      if (state == watch->last_reported) continue;
    } else {
      uint64_t now = helper_now_ms();
      if (watch->missing_since == 0) {
        watch->missing_since = now;
        continue;
      }
      /* With missing_since 5000, a look at 7999 still waits and one at 8000 reports. */
      if (now - watch->missing_since <= HELPER_MISSING_GRACE_MS) continue;
    }
    if (helper_frame_write(BRIDGE_FRAME_WATCH_STATE, watch->id, &state, 1) != 0) return -1;
    /* Set only after the write succeeded, so it holds what was really sent. */
    watch->last_reported = state;
  }
  return 0;
}

static void helper_service_free(void) {
  for (size_t i = 0; i < watch_count; i++) free(watches[i].path);
  watch_count = 0;
}

static int helper_service_loop(void) {
  uint64_t last_frame = helper_now_ms();
  for (;;) {
    struct pollfd in = {.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
    /* The time-out keeps watches and idleness looked at about once a second even when no frame
       arrives. */
    int ready = poll(&in, 1, 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return HELPER_EXIT_IO;
    }
    if (ready > 0 && (in.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      int status = helper_frame_serve(helper_service_handle, &last_frame);
      if (status >= 0) return status;
    } else {
      /* Only a turn without waiting input can end the program as idle. */
      uint64_t now = helper_now_ms();
      if (now > last_frame && now - last_frame > HELPER_IDLE_LIMIT_MS) return HELPER_EXIT_OK;
    }
    if (helper_service_evaluate() != 0) return HELPER_EXIT_IO;
  }
}

int helper_service_run(void) {
  /* READY goes out before any request is read, so it is the first frame the client gets. */
  if (helper_frame_write(BRIDGE_FRAME_READY, 0, NULL, 0) != 0) return HELPER_EXIT_IO;
  int status = helper_service_loop();
  /* Reached however the loop ended, so the copied paths are released on failure too. */
  helper_service_free();
  return status;
}
