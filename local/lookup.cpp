/*
 * Finds the companion's home page address on a worker thread, first installing the companion if
 * asked. The start function hands the install flag to a GTask, and the worker installs, looks up
 * the address, and if nothing is found starts the user sockets and looks once more. Downloads, the
 * install script and systemctl all run through one command runner, which turns a failing command's
 * output into the error text. The finish function, called from the callback, hands over the
 * address or the error.
 */
#include "local/lookup.h"

#include <string.h>
#include <sys/utsname.h>

#include "foundation/companion_release.h"
#include "foundation/file_tree.h"
#include "local/reachability.h"

namespace {

constexpr char kScript[] = "install.sh";
// The limits are strings because they go straight into curl's argument list; this one is 2 MiB in
// bytes, the archive's is 512 MiB.
constexpr char kScriptLimit[] = "2097152";
constexpr char kScriptTime[] = "120";
constexpr char kArchiveLocal[] = "ivrel-dazi.tar.gz";
constexpr char kArchiveLimit[] = "536870912";
constexpr char kArchiveTime[] = "180";
constexpr char kTempTemplate[] = "ivrel-vesk-install-XXXXXX";
constexpr char kFailed[] = "The operation failed.";
constexpr char kNoSocket[] =
    "Ivrel Dazi was installed, but its local socket did not start. Check the user service "
    "org.zaduzuder.IvrelDazi.socket, then press Home to try again.";

gboolean download(const char* url, const char* output, const char* max_time, const char* max_size,
                  GCancellable* cancellable, GError** error) {
  // curl honours --disable only as the first argument; it skips the user's curlrc. --fail turns an
  // HTTP error status into a failed command instead of saving the error page as the script or
  // archive, and --proto-redir keeps redirects on https.
  const char* argv[] = {"curl",       "--disable", "--fail",         "--silent",      "--show-error",
                        "--location", "--proto",   "=https",         "--proto-redir", "=https",
                        "--max-time", max_time,    "--max-filesize", max_size,        "--output",
                        output,       url,         nullptr};
  return local_run_command(argv, nullptr, nullptr, cancellable, error);
}

gboolean install(GCancellable* cancellable, GError** error) {
  char* platform = local_platform();
  const char* archive = companion_archive_for_platform(platform);
  // Having an archive for the platform is not enough; its name must also carry the Linux prefix.
  // The message needs the platform string, so it is freed only after this check.
  if (archive == nullptr || !g_str_has_prefix(archive, "ivrel-dazi-linux-")) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "Ivrel Dazi is not packaged for %s.", platform);
    g_free(platform);
    return FALSE;
  }
  g_free(platform);
  char* dir = g_dir_make_tmp(kTempTemplate, error);
  if (dir == nullptr) return FALSE;
  char* script_path = g_build_filename(dir, kScript, nullptr);
  char* archive_path = g_build_filename(dir, kArchiveLocal, nullptr);
  char* script_url = companion_release_url(kScript);
  char* archive_url = companion_release_url(archive);
  const char* sh[] = {"/bin/sh", script_path, nullptr};
  // The chain stops at the first failure, so the script runs only with both files in place and
  // error is set at most once. The directory is removed whichever step failed.
  gboolean ok = download(script_url, script_path, kScriptTime, kScriptLimit, cancellable, error) &&
                download(archive_url, archive_path, kArchiveTime, kArchiveLimit, cancellable, error) &&
                local_run_command(sh, dir, archive_path, cancellable, error);
  // The script may leave files of its own (read-only ones too).
  file_tree_remove(dir);
  g_free(script_url);
  g_free(archive_url);
  g_free(script_path);
  g_free(archive_path);
  g_free(dir);
  return ok;
}

void lookup_worker(GTask* task, gpointer source, gpointer data, GCancellable* cancellable) {
  bool installing = GPOINTER_TO_INT(data) != 0;
  GError* error = nullptr;
  if (installing && !install(cancellable, &error)) {
    g_task_return_error(task, error);
    return;
  }
  WebAddress* address = local_find_homepage(&error);
  // No address and no error means nothing was found, which may only mean that the sockets are not
  // running. A real error or a cancellation skips this second try.
  if (address == nullptr && error == nullptr && !g_cancellable_is_cancelled(cancellable)) {
    const char* start[] = {"systemctl", "--user", "start", "ivrelkeftd.socket", COMPANION_SERVICE_NAME ".socket",
                           nullptr};
    // The result is ignored on purpose: the lookup that follows decides whether starting the
    // sockets helped.
    local_run_command(start, nullptr, nullptr, cancellable, nullptr);
    address = local_find_homepage(&error);
  }
  // After an install, finding nothing is an error; in a plain lookup it is a valid result,
  // returned as a null address.
  if (installing && address == nullptr && error == nullptr)
    g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, kNoSocket);
  if (error != nullptr)
    g_task_return_error(task, error);
  else
    g_task_return_pointer(task, address, reinterpret_cast<GDestroyNotify>(address_free));
}

}  // namespace

char* local_platform(void) {
  struct utsname names;
  const char* machine = uname(&names) == 0 ? names.machine : "unknown";
#ifdef __GLIBC__
  const char* libc = "glibc";
#else
  const char* libc = "musl";
#endif
  return g_strdup_printf("%s %s", machine, libc);
}

char* local_text_tail(const char* text, gsize max) {
  gsize length = strlen(text);
  // Keeps at most max bytes, then moves forward past UTF-8 continuation bytes so the text never
  // starts inside a character. For the bytes 61 C3 A9 62 and max 2, start goes from 2 to 3 and
  // only the last letter remains.
  gsize start = length > max ? length - max : 0;
  while (start < length && (static_cast<guchar>(text[start]) & 0xC0) == 0x80) start++;
  return g_strdup(text + start);
}

gboolean local_run_command(const char* const* argv, const char* cwd, const char* archive, GCancellable* cancellable,
                           GError** error) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(
      static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
  if (cwd != nullptr) g_subprocess_launcher_set_cwd(launcher, cwd);
  if (archive != nullptr) g_subprocess_launcher_setenv(launcher, "ZADUZUDER_INSTALL_ARCHIVE", archive, TRUE);
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv, error);
  g_object_unref(launcher);
  if (process == nullptr) return FALSE;
  GBytes* output = nullptr;
  // This fails on cancellation too, while the child may still be running. It is killed and then
  // waited for, so it is gone before the caller removes the directory it works in.
  if (!g_subprocess_communicate(process, nullptr, cancellable, &output, nullptr, error)) {
    g_subprocess_force_exit(process);
    g_subprocess_wait(process, nullptr, nullptr);
    g_object_unref(process);
    return FALSE;
  }
  gboolean ok = g_subprocess_get_successful(process);
  g_object_unref(process);
  if (!ok) {
    gsize size = 0;
    const char* bytes = output != nullptr ? static_cast<const char*>(g_bytes_get_data(output, &size)) : "";
    // The output is raw bytes with a length and may not end in a zero, so the size is passed
    // along. Making it valid UTF-8 has to come before the tail is cut, which relies on well-formed
    // characters.
    char* text = g_utf8_make_valid(bytes, (gssize)size);
    g_strstrip(text);
    // The browser's channel carries at most 64 KiB a message; the end of
    // the output says what went wrong.
    char* tail = local_text_tail(text, LOCAL_COMMAND_OUTPUT_MAX);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, tail[0] != '\0' ? tail : kFailed);
    g_free(tail);
    g_free(text);
  }
  if (output != nullptr) g_bytes_unref(output);
  return ok;
}

void local_lookup_start(gboolean install, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(nullptr, cancellable, callback, data);
  g_task_set_task_data(task, GINT_TO_POINTER(install ? 1 : 0), nullptr);
  // A cancelled task still completes only when the worker returns, so the callback never runs
  // while a command or the directory cleanup is in progress.
  g_task_set_return_on_cancel(task, FALSE);
  g_task_run_in_thread(task, lookup_worker);
  g_object_unref(task);
}

WebAddress* local_lookup_finish(GAsyncResult* result, GError** error) {
  // Ownership of the address passes to the caller, who frees it with address_free. Null with no
  // error set means that nothing was found.
  return static_cast<WebAddress*>(g_task_propagate_pointer(G_TASK(result), error));
}
