/* http-unix.allow files: reading, expanding and matching their entries, and
 * deciding which lists apply to a socket's scope. */
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bridge-helper/helper.h"

/* Decides whether a socket path is named on a list that group and others cannot write. A check
   picks the lists of one scope, opens each through a test of its type, owner and mode, then reads
   it line by line: trim, cut the comment, expand the % sequences, compare. The first match ends
   the search, and a list that cannot be used counts as one without a match. The check functions
   leave the reason for a refusal in the caller's HELPER_MESSAGE_SIZE buffer. The table defined
   here must be filled before the first check, as it is read on each one. */
HelperLists helper_lists;

static const char kUnsafe[] = "allowlist is missing or unsafe";

static int helper_is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/* The start returned may lie past the pointer passed in, so a caller that owns the memory must
   keep its own pointer. Text made up of blanks alone comes back as an empty string. */
char* helper_trim(char* text) {
  while (helper_is_blank(*text)) text++;
  size_t n = strlen(text);
  while (n > 0 && helper_is_blank(text[n - 1])) text[--n] = '\0';
  return text;
}

/* Appends text to out at *used; -1 when it does not fit below the limit. */
static int helper_append(char* out, size_t out_size, size_t* used, const char* text, size_t length) {
  /* *used stays below limit, so the subtraction cannot wrap. With limit 4096 and *used 4090, 5
     bytes fit and put the NUL at index 4095, the last one; 6 bytes are refused. */
  size_t limit = out_size < HELPER_PATH_MAX ? out_size : HELPER_PATH_MAX;
  if (length >= limit - *used) return -1;
  memcpy(out + *used, text, length);
  *used += length;
  out[*used] = '\0';
  return 0;
}

int helper_allowlist_expand(const char* entry, char* out, size_t out_size) {
  /* getuid gives the real user, so a changed effective user does not alter what %u and %t stand
     for. */
  return helper_allowlist_expand_as(entry, out, out_size, getuid(), getenv("XDG_RUNTIME_DIR"));
}

/* Copies the entry one piece at a time, where a piece is one plain character or the value of a %
   sequence. For uid 1000, "/srv/%u/a%%" gives "/srv/1000/a%". On -1, out may hold the part built
   so far and must not be used. */
int helper_allowlist_expand_as(const char* entry, char* out, size_t out_size, uid_t uid, const char* runtime_dir) {
  size_t used = 0;
  if (out_size == 0) return -1;
  out[0] = '\0';
  for (const char* p = entry; *p != '\0'; p++) {
    char number[32];
    const char* piece = p;
    size_t length = 1;
    /* A % that ends the entry fails this test and is copied as a plain character. */
    if (*p == '%' && p[1] != '\0') {
      p++;
      switch (*p) {
        case '%':
          piece = "%";
          break;
        case 'T':
          piece = "/run";
          length = 4;
          break;
        case 't': {
          if (runtime_dir != NULL && runtime_dir[0] != '\0') {
            /* The directory is inserted as it stands; a % inside it is not expanded again. */
            piece = runtime_dir;
          } else {
            snprintf(number, sizeof number, "/run/user/%ld", (long)uid);
            piece = number;
          }
          length = strlen(piece);
          break;
        }
        case 'u':
          snprintf(number, sizeof number, "%ld", (long)uid);
          piece = number;
          length = strlen(piece);
          break;
        default:
          return -1;
      }
    }
    if (helper_append(out, out_size, &used, piece, length) != 0) return -1;
  }
  return 0;
}

/* Reads one line into line (HELPER_PATH_MAX bytes), keeping at most
 * HELPER_PATH_MAX - 1 bytes of it; the rest of a longer line is read and
 * dropped so that it never turns into a line of its own. Returns 0 at the
 * end of the file, else 1 and flags for an over-long line and a NUL byte. */
static int helper_read_line(FILE* list, char* line, int* too_long, int* has_nul) {
  size_t kept = 0;
  int c = EOF;
  int any = 0;
  *too_long = 0;
  *has_nul = 0;
  while ((c = getc(list)) != EOF) {
    /* Set by a newline too, so an empty line is not taken for the end, and a last line without a
       newline still counts. */
    any = 1;
    if (c == '\n') break;
    if (c == '\0') *has_nul = 1;
    /* The last byte of the buffer is held back for the NUL. */
    if (kept < HELPER_PATH_MAX - 1) {
      line[kept++] = (char)c;
    } else {
      *too_long = 1;
    }
  }
  line[kept] = '\0';
  return any;
}

int helper_allowlist_next_entry(FILE* list, char* entry) {
  return helper_allowlist_next_entry_as(list, entry, getuid(), getenv("XDG_RUNTIME_DIR"));
}

/* Skips lines that name nothing instead of stopping at them, so one bad line does not hide the
   entries after it. On 0, entry may hold leftovers of a line that failed to expand. */
int helper_allowlist_next_entry_as(FILE* list, char* entry, uid_t uid, const char* runtime_dir) {
  char line[HELPER_PATH_MAX];
  int too_long, has_nul;
  while (helper_read_line(list, line, &too_long, &has_nul)) {
    char* text = helper_trim(line);
    if (text[0] == '\0' || text[0] == '#') continue;
    char* hash = strchr(text, '#');
    /* The entry of an over-long line can only be trusted when the part that
     * was cut off lies inside its comment. A NUL byte would end the entry
     * early, so such a line names nothing. */
    if ((too_long && hash == NULL) || has_nul) continue;
    /* A # ends the entry wherever it stands, so a path that contains one cannot be listed.
       "/run/a.sock  # web" is cut here, and the second trim drops the two spaces left behind. */
    if (hash != NULL) *hash = '\0';
    text = helper_trim(text);
    if (text[0] == '\0') continue;
    if (helper_allowlist_expand_as(text, entry, HELPER_PATH_MAX, uid, runtime_dir) != 0) continue;
    return 1;
  }
  return 0;
}

static int helper_copy_path(char* out, size_t out_size, const char* a, const char* b) {
  int n = snprintf(out, out_size, "%s%s", a, b);
  /* snprintf returns the length it wanted to write. A path that does not fit is refused, since a
     shortened one would name another file. */
  if (n < 0 || (size_t)n >= out_size || n >= HELPER_PATH_MAX) return -1;
  return 0;
}

int helper_home_dir(char* out, size_t out_size) {
  const char* home = getenv("HOME");
  /* An empty HOME is treated like an unset one, which brings in the password entry of the real
     user. */
  if (home == NULL || home[0] == '\0') {
    struct passwd* pw = getpwuid(getuid());
    home = pw != NULL ? pw->pw_dir : NULL;
  }
  if (home == NULL || home[0] == '\0') return -1;
  return helper_copy_path(out, out_size, home, "");
}

int helper_user_allowlist_path(char* out, size_t out_size) {
  const char* config = getenv("XDG_CONFIG_HOME");
  if (config != NULL && config[0] != '\0') {
    return helper_copy_path(out, out_size, config, "/ivrelssh/http-unix.allow");
  }
  char home[HELPER_PATH_MAX];
  if (helper_home_dir(home, sizeof home) != 0) return -1;
  return helper_copy_path(out, out_size, home, "/.config/ivrelssh/http-unix.allow");
}

int helper_resolve_extra_allowlist(const char* value, HelperScope scope, char* out, size_t out_size) {
  if (value == NULL) return -1;
  if (value[0] == '/') return helper_copy_path(out, out_size, value, "");
  int is_home = strncmp(value, "%h/", 3) == 0;
  int is_config = strncmp(value, "%c/", 3) == 0;
  /* The % forms depend on the user's own environment, so a system list must be given as an
     absolute path. */
  if ((!is_home && !is_config) || scope != HELPER_SCOPE_USER) return -1;
  char home[HELPER_PATH_MAX];
  if (helper_home_dir(home, sizeof home) != 0) return -1;
  const char* rest = value + 2; /* from its slash */
  /* For "%h/lists/a" and home "/home/u", rest is "/lists/a" and the result "/home/u/lists/a". */
  if (is_home) return helper_copy_path(out, out_size, home, rest);
  const char* config = getenv("XDG_CONFIG_HOME");
  char base[HELPER_PATH_MAX];
  if (config != NULL && config[0] != '\0') {
    if (helper_copy_path(base, sizeof base, config, "") != 0) return -1;
  } else if (helper_copy_path(base, sizeof base, home, "/.config") != 0) {
    return -1;
  }
  return helper_copy_path(out, out_size, base, rest);
}

static int helper_stat_is_safe(const struct stat* st, uid_t owner) {
  /* Mode 0644 passes; 0664 and 0646 fail, because group or others could add entries. */
  return S_ISREG(st->st_mode) && st->st_uid == owner && (st->st_mode & 022) == 0;
}

FILE* helper_allowlist_open(const char* list_path, uid_t owner, char* message) {
  /* No links, and no waiting on a FIFO or device put in the list's place:
   * the checks below are made on the very file that is read. */
  int fd = open(list_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    /* Kept now, because the lstat below may change errno. */
    int error = errno;
    struct stat st;
    /* The system's error text is given only for a list that is otherwise acceptable, such as one
       its owner has made unreadable. Everything else gets the general message. */
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || lstat(list_path, &st) != 0 ||
        !helper_stat_is_safe(&st, owner)) {
      snprintf(message, HELPER_MESSAGE_SIZE, "%s", kUnsafe);
    } else {
      snprintf(message, HELPER_MESSAGE_SIZE, "failed to read allowlist: %s", strerror(error));
    }
    return NULL;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !helper_stat_is_safe(&st, owner)) {
    close(fd);
    snprintf(message, HELPER_MESSAGE_SIZE, "%s", kUnsafe);
    return NULL;
  }
  int flags = fcntl(fd, F_GETFL);
  /* Non-blocking mode was wanted for the open alone; reading goes on in the ordinary way. */
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  FILE* list = fdopen(fd, "r");
  if (list == NULL) {
    int error = errno;
    /* fdopen takes over the descriptor only when it succeeds, so it is closed here. After success,
       the caller's fclose closes both. */
    close(fd);
    snprintf(message, HELPER_MESSAGE_SIZE, "failed to read allowlist: %s", strerror(error));
  }
  return list;
}

int helper_allowlist_match(FILE* list, const char* socket_path, char* message) {
  char entry[HELPER_PATH_MAX];
  while (helper_allowlist_next_entry(list, entry)) {
    /* The bytes must be equal: there are no wildcards or prefixes, and "/run//a.sock" does not
       match an entry "/run/a.sock". */
    if (strcmp(entry, socket_path) == 0) return 0;
  }
  snprintf(message, HELPER_MESSAGE_SIZE, "socket is not on the allowlist");
  return -1;
}

int helper_allowlist_check_file(const char* list_path, uid_t owner, const char* socket_path, char* message) {
  FILE* list = helper_allowlist_open(list_path, owner, message);
  if (list == NULL) return -1;
  int result = helper_allowlist_match(list, socket_path, message);
  fclose(list);
  return result;
}

int helper_allowlist_allows(const char* socket_path, HelperScope scope, char* message) {
  /* System lists must belong to root, user lists to the real user. The same owner is asked of the
     default list and of the extra ones. */
  uid_t owner = scope == HELPER_SCOPE_SYSTEM ? 0 : getuid();
  char default_path[HELPER_PATH_MAX];
  int have_default = 1;
  if (scope == HELPER_SCOPE_SYSTEM) {
    snprintf(default_path, sizeof default_path, "/etc/ivrelssh/http-unix.allow");
  } else {
    /* Without a home or configuration directory the default list is passed over, but extra user
       lists still count. */
    have_default = helper_user_allowlist_path(default_path, sizeof default_path) == 0;
  }
  if (have_default && helper_allowlist_check_file(default_path, owner, socket_path, message) == 0) {
    return 0;
  }
  for (size_t i = 0; i < helper_lists.extra_count; i++) {
    const HelperExtraList* extra = &helper_lists.extra[i];
    if (extra->scope != scope) continue;
    if (helper_allowlist_check_file(extra->path, owner, socket_path, message) == 0) return 0;
  }
  /* Replaces the message of whichever list was tried last, which would say little about the search
     as a whole. */
  snprintf(message, HELPER_MESSAGE_SIZE, "socket is not on a safe allowlist");
  return -1;
}

void helper_allowlist_print(const char* list_path, uid_t owner, const char* scope_name) {
  char message[HELPER_MESSAGE_SIZE];
  FILE* list = helper_allowlist_open(list_path, owner, message);
  if (list == NULL) return;
  char entry[HELPER_PATH_MAX];
  while (helper_allowlist_next_entry(list, entry)) {
    struct stat st;
    /* lstat does not follow links, so an entry that is a symbolic link shows as missing even when
       it leads to a socket. */
    int available = lstat(entry, &st) == 0 && S_ISSOCK(st.st_mode);
    printf("%s\t%s\t%s\n", scope_name, entry, available ? "available" : "missing");
  }
  fclose(list);
}
