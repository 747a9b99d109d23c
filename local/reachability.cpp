/*
 * Decides which local targets a page may reach and finds the homepage under the same rules.
 * local_resolve_target turns a host and port into a loopback or Unix socket address, or into a
 * PERMISSION_DENIED error; it makes no connection and no DNS query. Socket paths must be the
 * companion's or stand in an allowlist, read through local_read_config_file. local_find_homepage
 * tries the user's file, the system's file and the companion's socket, then passes the result
 * through local_resolve_target. Nothing is cached, so an edited file counts from the next call.
 */
#include "local/reachability.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gio/gunixsocketaddress.h>

#include "bridge-helper/helper.h"
#include "foundation/companion_release.h"
#include "foundation/pseudo_domains.h"
#include "foundation/socket_host.h"

namespace {

constexpr gsize kSocketHostMin = 23;
constexpr gsize kSocketHostMax = 253;
// Linux gives sun_path 108 bytes, one of them for the closing NUL.
constexpr gsize kSunPathMax = 107;
constexpr char kHomepageText[] = "The local homepage must contain one HTTP, HTTPS, or http+unix URL.";

// Returns NULL so that a caller can set the error and return in one statement.
GSocketAddress* refuse(GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, LOCAL_REFUSED_TEXT);
  return nullptr;
}

bool ends_with_ci(const char* s, gsize length, const char* suffix) {
  // The length test keeps the comparison from starting before the string.
  gsize n = strlen(suffix);
  return length >= n && g_ascii_strncasecmp(s + length - n, suffix, n) == 0;
}

// Compares text only and resolves no symlinks. "/run/a/../b" becomes "/run/b", differs and fails,
// so a path has to be spelled plainly before it is matched byte for byte with the lists.
bool is_canonical_path(const char* path) {
  char* canonical = g_canonicalize_filename(path, "/");
  bool same = strcmp(canonical, path) == 0;
  g_free(canonical);
  return same;
}

// A Unix socket a page may reach: the companion's, or one a valid list names.
bool socket_is_listed(const char* path) {
  char* companion = local_companion_socket_path();
  bool listed = strcmp(companion, path) == 0;
  g_free(companion);
  if (!listed) {
    char* user_list = local_user_allowlist_path();
    // The user's list must belong to this user, the system's to root (0).
    listed = local_allowlist_contains(user_list, path, getuid());
    g_free(user_list);
  }
  return listed || local_allowlist_contains(LOCAL_SYSTEM_ALLOWLIST, path, 0);
}

// Two kinds of NULL: without an error the host does not decode and the caller goes on to treat it
// as an ordinary name; with an error it named a socket that is refused.
GSocketAddress* resolve_socket_host(const char* host, gsize length, guint port, GError** error) {
  char target[ADDRESS_SOCKET_TARGET_MAX + 1];
  gsize target_length = 0;
  if (!address_decode_socket_host(host, length, target, sizeof target, &target_length)) return nullptr;
  // Port 80 is the only one accepted, since a socket has no port of its own. The path must be
  // absolute and at most 107 bytes. The list files come last, so they are read only for a
  // well-formed path.
  if (port != 80 || target[0] != '/' || target_length > kSunPathMax || !is_canonical_path(target) ||
      !socket_is_listed(target))
    return refuse(error);
  return g_unix_socket_address_new(target);
}

// The line expanded as This PC reads it: a leading "%t/" or "%T/" only.
char* expand_line(const char* line) {
  // With /run/user/1000 as runtime directory, "%t/app.sock" becomes "/run/user/1000/app.sock"; the
  // 3 skips the marker and its slash.
  if (g_str_has_prefix(line, "%t/")) return g_build_filename(g_get_user_runtime_dir(), line + 3, nullptr);
  if (g_str_has_prefix(line, "%T/")) return g_build_filename("/run", line + 3, nullptr);
  return g_strdup(line);
}

}  // namespace

char* local_companion_socket_path(void) {
  return g_build_filename(g_get_user_runtime_dir(), COMPANION_SERVICE_NAME, nullptr);
}

char* local_user_allowlist_path(void) {
  return g_build_filename(g_get_user_config_dir(), "ivrelssh", "http-unix.allow", nullptr);
}

GSocketAddress* local_resolve_target(const char* host, guint port, GError** error) {
  if (host == nullptr || port < 1 || port > 65535) return refuse(error);
  gsize length = strlen(host);
  if (length >= kSocketHostMin && length <= kSocketHostMax &&
      (ends_with_ci(host, length, IVREL_UNIX_SOCKET_SUFFIX) || ends_with_ci(host, length, IVREL_PIPE_SOCKET_SUFFIX))) {
    // A local error is needed to tell the two kinds of NULL apart, because the caller may pass no
    // error pointer.
    GError* refused = nullptr;
    GSocketAddress* address = resolve_socket_host(host, length, port, &refused);
    if (address != nullptr) return address;
    if (refused != nullptr) {
      g_propagate_error(error, refused);
      return nullptr;
    }
  }
  guint16 alias_port = 0;
  const char* literal = host;
  if (address_this_pc_loopback_host(host, length, &alias_port)) {
    literal = "127.0.0.1";
    // The port encoded in the alias host replaces the one requested.
    port = alias_port;
  } else if (g_ascii_strcasecmp(host, "localhost") == 0 || address_is_loopback_pseudo_host(host)) {
    literal = "127.0.0.1";
  }
  GInetAddress* address = g_inet_address_new_from_string(literal);
  if (address == nullptr || !g_inet_address_get_is_loopback(address)) {
    g_clear_object(&address);
    return refuse(error);
  }
  GSocketAddress* result = g_inet_socket_address_new(address, (guint16)port);
  g_object_unref(address);
  return result;
}

// Returns the whole file as a new string. NULL without an error means only that the file does not
// exist; everything else that goes wrong sets the error.
char* local_read_config_file(const char* path, gsize limit, gboolean check_owner, uid_t owner, GError** error) {
  // A symlink as the last component fails to open, and O_NONBLOCK keeps a FIFO from hanging the
  // call.
  int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT) return nullptr;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Could not read %s: %s", path, g_strerror(err));
    return nullptr;
  }
  struct stat st;
  // Checks the opened descriptor, not the path, so the file tested is the file read. With
  // check_owner, mode 0644 passes, while 0664 fails because 0664 & 022 is 020.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (guint64)st.st_size > limit ||
      (check_owner && (st.st_uid != owner || (st.st_mode & 022) != 0))) {
    close(fd);
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "Invalid permissions, type, or size for %s", path);
    return nullptr;
  }
  char* text = static_cast<char*>(g_malloc(limit + 2));
  gsize used = 0;
  // Asks for one byte more than allowed, since the file may have grown after fstat. With a limit
  // of 10, reading 11 bytes shows it is too long, and the 12-byte buffer still has room for the
  // NUL.
  while (used < limit + 1) {
    ssize_t n = read(fd, text + used, limit + 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      close(fd);
      g_free(text);
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Could not read %s", path);
      return nullptr;
    }
    if (n == 0) break;
    used += (gsize)n;
  }
  close(fd);
  // An embedded NUL would silently cut the text short for the string functions that use it.
  if (used > limit || memchr(text, '\0', used) != nullptr) {
    g_free(text);
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Invalid or oversized configuration: %s", path);
    return nullptr;
  }
  text[used] = '\0';
  return text;
}

// The error is dropped: a list that is missing, malformed or has the wrong owner or mode names
// nothing.
gboolean local_allowlist_contains(const char* list_path, const char* socket_path, uid_t owner) {
  char* text = local_read_config_file(list_path, LOCAL_ALLOWLIST_LIMIT, TRUE, owner, nullptr);
  if (text == nullptr) return FALSE;
  gboolean found = local_allowlist_text_names(text, socket_path);
  g_free(text);
  return found;
}

gboolean local_allowlist_text_names(const char* text, const char* socket_path) {
  gboolean found = FALSE;
  char** lines = g_strsplit(text, "\n", -1);
  for (char** line = lines; *line != nullptr && !found; line++) {
    // Stripping also removes the carriage return of a CRLF file. Comments get no special treatment
    // here; such a line is simply compared whole and does not equal an absolute path.
    char* expanded = expand_line(g_strstrip(*line));
    found = strcmp(expanded, socket_path) == 0;
    g_free(expanded);
  }
  g_strfreev(lines);
  return found;
}

namespace {

// The system allowlist as the helper reads it under pkexec: as root, with
// no XDG_RUNTIME_DIR ("%t" is /run/user/0), "#" starting a comment.
bool helper_as_root_names(const char* socket_path) {
  char message[HELPER_MESSAGE_SIZE];
  FILE* list = helper_allowlist_open(LOCAL_SYSTEM_ALLOWLIST, 0, message);
  if (list == nullptr) return false;
  char entry[HELPER_PATH_MAX];
  bool found = false;
  while (!found && helper_allowlist_next_entry_as(list, entry, 0, nullptr)) found = strcmp(entry, socket_path) == 0;
  fclose(list);
  return found;
}

}  // namespace

gboolean local_is_root_allowlisted_socket(const char* path) {
  struct stat st;
  // lstat does not follow a symlink, so one that points to a socket fails the type test.
  if (path == nullptr || lstat(path, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != 0) return FALSE;
  // Both readings must name the path. For user 1000 a "%t/x" line means /run/user/1000/x here but
  // /run/user/0/x to the helper, so that line alone is not enough.
  return local_allowlist_contains(LOCAL_SYSTEM_ALLOWLIST, path, 0) && helper_as_root_names(path);
}

namespace {

// The address in a homepage file; NULL when it is missing or empty (error
// unset), unreadable or invalid (error set).
WebAddress* read_homepage(const char* path, GError** error) {
  char* text = local_read_config_file(path, LOCAL_HOMEPAGE_LIMIT, FALSE, 0, error);
  if (text == nullptr) return nullptr;
  WebAddress* address = local_homepage_parse(text, error);
  g_free(text);
  return address;
}

bool is_one_url(const char* text) {
  for (const char* p = text; *p != '\0'; p++)
    if ((guchar)*p <= ' ' || (guchar)*p == 0x7f) return false;
  return g_str_has_prefix(text, "http://") || g_str_has_prefix(text, "https://") ||
         g_str_has_prefix(text, "http+unix://");
}

WebAddress* companion_homepage(void) {
  char* path = local_companion_socket_path();
  struct stat st;
  WebAddress* address = nullptr;
  // Offered only when the path itself is a socket owned by this user.
  if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid()) {
    char* escaped = g_uri_escape_string(path, nullptr, FALSE);
    char* url = g_strdup_printf("http+unix://%s/", escaped);
    address = address_parse_input(url, nullptr, nullptr);
    g_free(url);
    g_free(escaped);
  }
  g_free(path);
  return address;
}

bool homepage_is_reachable(const WebAddress* address, GError** error) {
  GUri* uri = g_uri_parse(address->url, G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr || g_uri_get_host(uri) == nullptr) {
    if (uri != nullptr) g_uri_unref(uri);
    refuse(error);
    return false;
  }
  int port = g_uri_get_port(uri);
  // Without an explicit port https means 443 and the rest 80, which is also what
  // resolve_socket_host demands.
  if (port < 0) port = g_ascii_strcasecmp(g_uri_get_scheme(uri), "https") == 0 ? 443 : 80;
  GSocketAddress* target = local_resolve_target(g_uri_get_host(uri), (guint)port, error);
  g_uri_unref(uri);
  if (target == nullptr) return false;
  // Only the verdict matters; the address is dropped and nothing connects to it.
  g_object_unref(target);
  return true;
}

}  // namespace

WebAddress* local_homepage_parse(const char* text, GError** error) {
  // Works on a copy, as g_strstrip edits in place. Blank text leaves the error unset and so counts
  // as no homepage, not as a bad one.
  char* candidate = g_strstrip(g_strdup(text));
  WebAddress* address = nullptr;
  if (candidate[0] != '\0') {
    if (is_one_url(candidate))
      address = address_parse_input(candidate, nullptr, error);
    else
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, kHomepageText);
  }
  g_free(candidate);
  return address;
}

WebAddress* local_find_homepage(GError** error) {
  GError* read_error = nullptr;
  char* user_file = g_build_filename(g_get_user_config_dir(), "ivrelssh", "homepage", nullptr);
  WebAddress* address = read_homepage(user_file, &read_error);
  g_free(user_file);
  // The system's file is read only when the user's is missing or blank. A broken user file ends
  // the search with its error instead of being passed over.
  if (address == nullptr && read_error == nullptr) address = read_homepage(LOCAL_SYSTEM_HOMEPAGE, &read_error);
  if (read_error != nullptr) {
    g_propagate_error(error, read_error);
    return nullptr;
  }
  if (address == nullptr) address = companion_homepage();
  if (address == nullptr) return nullptr;
  if (!homepage_is_reachable(address, error)) {
    address_free(address);
    return nullptr;
  }
  return address;
}
