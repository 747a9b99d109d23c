/*
 * Runs the child processes at the two ends of a PCM FIFO and manages the FIFO's lifetime.
 * web_audio_output_new creates the FIFO and gives it to pacat as standard input;
 * web_audio_start_private_server starts the daemon only where that FIFO is visible as playback.pcm
 * in the runtime directory. Both look the daemon up through the same two functions. The two ways
 * to stop a process share stop_process and differ only in whether they wait.
 */
#include "foundation/web_audio.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <initializer_list>

#include "foundation/sandbox.h"

static const char kNoAudioTools[] = "Web audio needs the private PulseAudio daemon and pacat playback utility.";
// The socket path is WEB_AUDIO_RUNTIME_DIR plus /pulse/native, the place web_audio_start_daemon
// gives the server, so these must change together. With autospawn off, a client that finds no
// server does not start one itself.
static const char kClientConf[] =
    "default-server = unix:/run/ivrel-vesk/pulse/native\nautospawn = no\nenable-shm = no\n";

static gboolean has_daemon(const char* dir) {
  char* path = g_build_filename(dir, "pulseaudio", NULL);
  // A searchable directory also passes the executable test, hence the second check.
  gboolean ok = g_file_test(path, G_FILE_TEST_IS_EXECUTABLE) && !g_file_test(path, G_FILE_TEST_IS_DIR);
  g_free(path);
  return ok;
}

char* web_audio_find_private_pulse_dir(void) {
  if (has_daemon(WEB_AUDIO_SANDBOX_PULSE_DIR)) return g_strdup(WEB_AUDIO_SANDBOX_PULSE_DIR);
  char* exe = g_file_read_link("/proc/self/exe", NULL);
  if (exe != NULL) {
    char* exe_dir = g_path_get_dirname(exe);
    // Resolved against the program's own directory: /opt/x/bin/app gives /opt/x/libexec/pulse. The
    // result is returned as it is, so it is freed only when no daemon is there.
    char* dir = g_canonicalize_filename("../libexec/pulse", exe_dir);
    g_free(exe_dir);
    g_free(exe);
    if (has_daemon(dir)) return dir;
    g_free(dir);
  }
  if (has_daemon("/usr/local/lib/ivrel-vesk/pulse")) return g_strdup("/usr/local/lib/ivrel-vesk/pulse");
  return NULL;
}

// A daemon on the search path wins over the one in private_dir. The caller frees the result, which
// is NULL when neither place has one.
char* web_audio_find_daemon(const char* private_dir) {
  gchar** dirs = g_strsplit(WEB_AUDIO_DAEMON_SEARCH_PATH, ":", -1);
  char* found = NULL;
  for (gchar** d = dirs; found == NULL && *d != NULL; d++)
    if (has_daemon(*d)) found = g_build_filename(*d, "pulseaudio", NULL);
  g_strfreev(dirs);
  if (found == NULL && private_dir != NULL && has_daemon(private_dir))
    found = g_build_filename(private_dir, "pulseaudio", NULL);
  return found;
}

// Takes over the path string and frees it, so it can serve as a destroy notify. The directory goes
// after the FIFO because rmdir only removes an empty one.
void web_audio_remove_fifo(gpointer data) {
  char* fifo_path = (char*)data;
  if (fifo_path == NULL) return;
  g_unlink(fifo_path);
  char* dir = g_path_get_dirname(fifo_path);
  g_rmdir(dir);
  g_free(dir);
  g_free(fifo_path);
}

// Force-exits the process, waits for it when asked, and drops the reference.
// An attached FIFO goes now rather than when the subprocess object is
// finalized: GLib's child watch holds a reference of its own for a moment
// after the exit, so that can happen later on GLib's worker thread.
static void stop_process(gpointer data, gboolean wait) {
  GSubprocess* process = (GSubprocess*)data;
  if (process == NULL) return;
  g_subprocess_force_exit(process);
  if (wait) g_subprocess_wait(process, NULL, NULL);
  // Stealing detaches the path without running its destroy notify, so the FIFO is removed once,
  // here. A process without the data yields NULL, which web_audio_remove_fifo ignores.
  web_audio_remove_fifo(g_object_steal_data(G_OBJECT(process), "audio-fifo"));
  g_object_unref(process);
}

void web_audio_stop_process(gpointer process) { stop_process(process, TRUE); }

void web_audio_release_output(gpointer process) { stop_process(process, FALSE); }

GSubprocess* web_audio_output_new(char** fifo_path, GError** error) {
  char* private_dir = web_audio_find_private_pulse_dir();
  // Only the daemon's existence matters here; its path is freed unused, and pacat is the program
  // that gets started.
  char* daemon = web_audio_find_daemon(private_dir);
  char* pacat = g_find_program_in_path("pacat");
  gboolean tools = daemon != NULL && pacat != NULL;
  g_free(private_dir);
  g_free(daemon);
  if (!tools) {
    g_free(pacat);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, kNoAudioTools);
    return NULL;
  }
  char* dir = g_dir_make_tmp("ivrel-vesk-audio-XXXXXX", error);
  if (dir == NULL) {
    g_free(pacat);
    return NULL;
  }
  char* fifo = g_build_filename(dir, "playback.pcm", NULL);
  g_free(dir);
  int fd = -1;
  // A read-only open would block until a writer appears. With O_RDWR it returns at once on Linux,
  // and pacat, holding a write end itself, sees no end of file when the daemon closes its end. A
  // failed mkfifo leaves fd at -1 and shares the error path.
  if (mkfifo(fifo, 0600) == 0) fd = open(fifo, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Could not create audio output: %s", g_strerror(err));
    web_audio_remove_fifo(fifo);
    g_free(pacat);
    return NULL;
  }
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // The launcher now owns fd and closes it when released, so the failure path below has no close.
  g_subprocess_launcher_take_stdin_fd(launcher, fd);
  g_subprocess_launcher_set_child_setup(launcher, sandbox_set_parent_death_signal, NULL, NULL);
  // Raw PCM has no header, so format, rate and channels must equal those of the pipe sink in
  // web_audio_start_daemon.
  GSubprocess* process = g_subprocess_launcher_spawn(launcher, error, pacat, "--playback", "--raw", "--format=s16le",
                                                     "--rate=48000", "--channels=2", "--latency-msec=60",
                                                     "--client-name=Ivrel Vesk", "--stream-name=Web audio", NULL);
  g_object_unref(launcher);
  g_free(pacat);
  if (process == NULL) {
    web_audio_remove_fifo(fifo);
    return NULL;
  }
  // The process gets its own copy of the path for cleanup, while the caller owns the other one.
  g_object_set_data_full(G_OBJECT(process), "audio-fifo", g_strdup(fifo), web_audio_remove_fifo);
  *fifo_path = fifo;
  return process;
}

static gboolean write_text(const char* dir, const char* name, const char* text, GError** error) {
  char* path = g_build_filename(dir, name, NULL);
  gboolean ok = g_file_set_contents(path, text, -1, error);
  g_free(path);
  return ok;
}

GSubprocess* web_audio_start_daemon(const char* runtime_dir, const char* daemon, const char* private_dir,
                                    GError** error) {
  char* pulse_dir = g_build_filename(runtime_dir, "pulse", NULL);
  char* fifo = g_build_filename(runtime_dir, "playback.pcm", NULL);
  char* native = g_build_filename(pulse_dir, "native", NULL);
  char* start_pa = g_build_filename(pulse_dir, "start.pa", NULL);
  // After .fail, a command that fails ends the daemon's startup instead of being skipped.
  char* script = g_strdup_printf(
      ".fail\nload-module module-native-protocol-unix socket=%s auth-anonymous=1\n"
      "load-module module-pipe-sink sink_name=web_audio file=%s format=s16le rate=48000 channels=2 "
      "use_system_clock_for_timing=yes\nload-module module-suspend-on-idle timeout=1\n"
      "set-default-sink web_audio\n",
      native, fifo);
  // Declared before the first goto, since C++ does not allow a jump past an initialised variable.
  GSubprocess* process = NULL;
  GSubprocessLauncher* launcher = NULL;
  GPtrArray* argv = g_ptr_array_new();

  if (g_mkdir_with_parents(pulse_dir, 0700) != 0) {
    int err = errno;
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), "Cannot create %s: %s", pulse_dir, g_strerror(err));
    goto out;
  }
  if (!write_text(pulse_dir, "client.conf", kClientConf, error) || !write_text(pulse_dir, "start.pa", script, error))
    goto out;

  launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  // The array only borrows its strings; start_pa is freed separately at the end.
  g_ptr_array_add(argv, (gpointer)daemon);
  // Without daemonizing, the server stays the direct child that force-exit and the parent-death
  // signal act on. -n skips the default script, and -F must stay last because start_pa follows as
  // its argument.
  for (const char* arg :
       {"--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes", "--disallow-exit=yes",
        "--realtime=no", "--high-priority=no", "--log-target=stderr", "-n", "-F"})
    g_ptr_array_add(argv, (gpointer)arg);
  g_ptr_array_add(argv, start_pa);
  if (private_dir != NULL) {
    // The slash keeps /app/pulse from matching /app/pulse2/pulseaudio. Only a daemon from
    // private_dir gets that directory for libraries and modules; one from the system uses its own.
    char* prefix = g_strconcat(private_dir, "/", NULL);
    if (g_str_has_prefix(daemon, prefix)) {
      g_subprocess_launcher_setenv(launcher, "LD_LIBRARY_PATH", private_dir, TRUE);
      g_ptr_array_add(argv, (gpointer) "-p");
      g_ptr_array_add(argv, (gpointer)private_dir);
    }
    g_free(prefix);
  }
  g_ptr_array_add(argv, NULL);
  g_subprocess_launcher_setenv(launcher, "PULSE_RUNTIME_PATH", pulse_dir, TRUE);
  g_subprocess_launcher_set_child_setup(launcher, sandbox_set_parent_death_signal, NULL, NULL);
  process = g_subprocess_launcher_spawnv(launcher, (const gchar* const*)argv->pdata, error);
  if (process != NULL) {
    gboolean up = FALSE;
    // The socket's appearance is the sign of readiness. 300 rounds of 10 ms block the calling
    // thread for about 3 seconds at most.
    for (int i = 0; i < 300 && !(up = g_file_test(native, G_FILE_TEST_EXISTS)); i++) g_usleep(10 * 1000);
    if (!up) {
      web_audio_stop_process(process);
      process = NULL;
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "The private web audio server did not start.");
    }
  }
out:
  if (launcher != NULL) g_object_unref(launcher);
  g_ptr_array_unref(argv);
  g_free(script);
  g_free(start_pa);
  g_free(native);
  g_free(fifo);
  g_free(pulse_dir);
  return process;
}

// A missing FIFO or daemon returns NULL with error unset, while a failed start returns NULL with
// it set, so callers must look at error to tell them apart.
GSubprocess* web_audio_start_private_server(GError** error) {
  if (!g_file_test(WEB_AUDIO_RUNTIME_DIR "/playback.pcm", G_FILE_TEST_EXISTS)) return NULL;
  char* private_dir = web_audio_find_private_pulse_dir();
  char* daemon = web_audio_find_daemon(private_dir);
  GSubprocess* process = NULL;
  if (daemon != NULL) process = web_audio_start_daemon(WEB_AUDIO_RUNTIME_DIR, daemon, private_dir, error);
  g_free(daemon);
  g_free(private_dir);
  return process;
}
