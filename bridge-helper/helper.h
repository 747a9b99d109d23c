/* ivrel-socket-bridge: the small POSIX program that reaches Unix sockets on
 * behalf of the desktop. Plain C on the C library alone, so that it links
 * statically with glibc and musl on every architecture it is shipped for. */
#ifndef IVREL_BRIDGE_HELPER_HELPER_H
#define IVREL_BRIDGE_HELPER_HELPER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Every path the helper builds or accepts is shorter than this. */
#define HELPER_PATH_MAX 4096
/* Messages, including their terminating NUL. */
#define HELPER_MESSAGE_SIZE 512
/* Bridge and service mode end after this long without a frame. */
#define HELPER_IDLE_LIMIT_MS 59999u

#define HELPER_EXIT_OK 0
#define HELPER_EXIT_IO 1
#define HELPER_EXIT_USAGE 2
#define HELPER_EXIT_REFUSED 3

typedef enum HelperScope { HELPER_SCOPE_USER = 0, HELPER_SCOPE_SYSTEM = 1 } HelperScope;

/* One allowlist named on the command line, already resolved. */
typedef struct HelperExtraList {
  char* path;
  HelperScope scope;
} HelperExtraList;

/* The allowlists given on the command line, in their order. Set once by
 * main before any check runs. */
typedef struct HelperLists {
  HelperExtraList* extra;
  size_t extra_count;
} HelperLists;

extern HelperLists helper_lists;

/* ---- allowlists (helper_allowlist.c) ---- */

/* Trims spaces, tabs, CR and LF from both ends, in place; returns the start. */
char* helper_trim(char* text);

/* Expands %%, %T, %t and %u; a trailing lone % stays. Returns 0, or -1 for
 * an unknown % sequence or a result of HELPER_PATH_MAX bytes or more. */
int helper_allowlist_expand(const char* entry, char* out, size_t out_size);
/* The same for a given user: %u is uid, %t the runtime directory given, or
 * /run/user/<uid> when it is NULL or empty. */
int helper_allowlist_expand_as(const char* entry, char* out, size_t out_size, uid_t uid, const char* runtime_dir);

/* Reads the next valid entry of an allowlist, expanded, into entry
 * (HELPER_PATH_MAX bytes). Returns 1 for an entry, 0 at the end. */
int helper_allowlist_next_entry(FILE* list, char* entry);
/* The same as the given user would read it (see helper_allowlist_expand_as):
 * This PC uses it to know what the helper will accept when run as root. */
int helper_allowlist_next_entry_as(FILE* list, char* entry, uid_t uid, const char* runtime_dir);

/* Home directory: $HOME, else the password entry's. 0, or -1 for none. */
int helper_home_dir(char* out, size_t out_size);

/* Default user list path; -1 when it cannot be built. */
int helper_user_allowlist_path(char* out, size_t out_size);

/* Resolves an allowlist named on the command line: absolute, or %h/ and %c/
 * for user lists. 0, or -1 when it cannot be resolved. */
int helper_resolve_extra_allowlist(const char* value, HelperScope scope, char* out, size_t out_size);

/* Opens a list only when it is a regular file owned by owner and writable by
 * nobody else, checked on the open file. NULL with a message otherwise. */
FILE* helper_allowlist_open(const char* list_path, uid_t owner, char* message);

/* 0 when the list is safe and names the socket path, else -1 and a message. */
int helper_allowlist_check_file(const char* list_path, uid_t owner, const char* socket_path, char* message);
int helper_allowlist_match(FILE* list, const char* socket_path, char* message);

/* 0 when a list of the scope allows the socket path, else -1 and a message. */
int helper_allowlist_allows(const char* socket_path, HelperScope scope, char* message);

/* Prints the entries of a safe list for `list`; unsafe lists print nothing. */
void helper_allowlist_print(const char* list_path, uid_t owner, const char* scope_name);

/* ---- socket checks and connect (helper_socket.c) ---- */

HelperScope helper_socket_scope_for(const char* path, uid_t owner, uid_t real_uid, uid_t effective_uid);
HelperScope helper_socket_scope(const char* path, uid_t owner);

/* 0 when the socket may be reached now, else -1 and a message. */
int helper_check_socket(const char* path, char* message);

/* The service-mode check, which also accepts a path that does not exist yet.
 * On success *answer (when given) is 0, or 2 when an elevated bridge is
 * needed. */
int helper_check_service_socket(const char* path, uint8_t* answer, char* message);

/* A connected stream socket to the object checked, or -1 and a message. */
int helper_connect_socket(const char* path, char* message);
#ifdef IVREL_HELPER_TEST_HOOKS
/* Test builds only: runs between the check and the connect. */
extern void (*helper_test_after_socket_check)(const char* path);
#endif

/* ---- input and output (helper_io.c) ---- */

typedef struct HelperFrame {
  uint16_t type;
  uint32_t id;
  uint8_t* payload; /* owned, NULL when empty */
  uint32_t payload_length;
} HelperFrame;

uint64_t helper_now_ms(void);
int helper_write_all(int fd, const void* bytes, size_t length);

/* Reads one whole frame from standard input: 1 a frame, 0 end of input (also
 * inside a frame), -1 a read error, a bad header or no memory. */
int helper_frame_read(HelperFrame* frame);
void helper_frame_free(HelperFrame* frame);

/* Reads one frame, notes the time of it in *last_frame and hands it to
 * handle (which returns -1 when standard output failed or the frame breaks
 * the rules). Returns -1 to go on, else the exit status. */
int helper_frame_serve(int (*handle)(const HelperFrame* frame), uint64_t* last_frame);

/* Writes one frame to standard output: 0, or -1 on failure. */
int helper_frame_write(uint16_t type, uint32_t id, const void* payload, size_t length);

/* ---- modes; each returns the exit status ---- */

int helper_bridge_run(const char* socket_path);
int helper_service_run(void);
int helper_fd_bridge_run(const char* socket_path);

#ifdef __cplusplus
}
#endif

#endif
