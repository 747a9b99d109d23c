/*
 * Builds the bubblewrap command line for the browser and starts it with its descriptors at fixed
 * numbers. Three sealed memory files (syscall filter, account line, bus configuration) are made
 * first, then the arguments are collected in mount order, then the launcher moves the message
 * socket to fd 3 and the files to 4, 5 and 6. The numbers in the argument list and in the launcher
 * calls must agree. GPU and sound are optional and their absence only changes arguments, whereas a
 * missing Wayland display, bubblewrap or memory file ends the start with an error.
 */
#include "foundation/sandbox.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtk/gtk.h>

#include <initializer_list>

#include "foundation/web_audio.h"

static const char kNeedsWayland[] =
    "A Wayland desktop and bubblewrap are required for isolated browser windows. The app will not open an "
    "unsandboxed session.";
static const char kBusConfig[] =
    "<busconfig><type>session</type><listen>unix:tmpdir=/run/ivrel-vesk</listen><auth>EXTERNAL</auth>"
    "<policy context=\"default\"><allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/>"
    "</policy></busconfig>";

#if !defined(__x86_64__)
#error "the browser's syscall policy is written for x86-64"
#endif

// Two instructions per call: on a match the jump falls through to the EPERM return, otherwise it
// skips it. The loaded number stays in the accumulator, so these pairs can follow one another
// without loading it again. An error return lets the caller carry on, unlike the kills above the
// list.
#define SECCOMP_DENY(nr)                           \
  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, (nr), 0, 1), \
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA))

// The architecture is checked first because a system call number means nothing without it. Denials
// must stand before the final ALLOW, which takes every number not matched earlier.
static const struct sock_filter kSeccompFilter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    // The whole process: killing one thread would leave the browser hanging.
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x40000000, 0, 1),  // x32 system calls
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    SECCOMP_DENY(__NR_keyctl),
    SECCOMP_DENY(__NR_add_key),
    SECCOMP_DENY(__NR_request_key),
    SECCOMP_DENY(__NR_ptrace),
    SECCOMP_DENY(__NR_process_vm_readv),
    SECCOMP_DENY(__NR_process_vm_writev),
    SECCOMP_DENY(__NR_open_by_handle_at),
    SECCOMP_DENY(__NR_bpf),
    SECCOMP_DENY(__NR_perf_event_open),
    SECCOMP_DENY(__NR_userfaultfd),
    SECCOMP_DENY(__NR_kexec_load),
    SECCOMP_DENY(__NR_init_module),
    SECCOMP_DENY(__NR_finit_module),
    SECCOMP_DENY(__NR_delete_module),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
};
// Six instructions of checks, 14 denials of two each and the final ALLOW make 6 + 28 + 1 = 35. One
// more denial raises the constant to 37.
static_assert(G_N_ELEMENTS(kSeccompFilter) == SANDBOX_SECCOMP_FILTER_LENGTH);

// The length is in bytes, not instructions: 35 entries of 8 bytes give 280. The returned array is
// static and must not be freed.
const void* sandbox_seccomp_filter(gsize* length) {
  *length = sizeof kSeccompFilter;
  return kSeccompFilter;
}

// The setting survives exec of an ordinary program. Linux ties it to the thread that created the
// child, so a child started from a short-lived thread gets SIGTERM when that thread ends.
void sandbox_set_parent_death_signal(gpointer unused) { prctl(PR_SET_PDEATHSIG, SIGTERM); }

// Runs inside the sandbox and mirrors the choice in sandbox_spawn_browser: a proxy directory is
// mounted as the transport directory, a lone socket at the fixed socket path. Whether the
// directory exists tells the two apart.
const char* sandbox_proxy_socket_path(void) {
  return g_file_test(SANDBOX_TRANSPORT_DIR, G_FILE_TEST_IS_DIR) ? SANDBOX_TRANSPORT_DIR "/proxy" : SANDBOX_PROXY_SOCKET;
}

// A sealed memory file holding data, read by bubblewrap from offset 0
// (it reads --ro-bind-data and --seccomp from the current offset).
static int sealed_memfd(const char* name, const void* data, gsize length) {
  int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const char* p = (const char*)data;
  gsize done = 0;
  while (done < length) {
    ssize_t n = write(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes sets no errno, so one is supplied for the caller's message.
      if (n == 0) errno = EIO;
      goto fail;
    }
    done += (gsize)n;
  }
  if (lseek(fd, 0, SEEK_SET) != 0) goto fail;
  // Sealing comes last, since F_SEAL_WRITE would refuse the writes above. F_SEAL_SEAL then fixes
  // the set of seals itself.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) goto fail;
  return fd;
fail:
  // close may overwrite the errno that the caller reports.
  int err = errno;
  close(fd);
  errno = err;
  return -1;
}

static char* desktop_decoration_layout(void) {
  // The default settings need an initialized GTK with a display. Without them, or with an empty
  // layout, NULL is returned and the browser's variable stays unset.
  if (!gtk_is_initialized() && !gtk_init_check()) return NULL;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == NULL) return NULL;
  char* layout = NULL;
  g_object_get(settings, "gtk-decoration-layout", &layout, NULL);
  if (layout != NULL && layout[0] == '\0') g_clear_pointer(&layout, g_free);
  return layout;
}

// Distributions differ in which of these paths they have, and bubblewrap refuses to start when the
// source of a bind is missing.
static void add_ro_bind_if_exists(GPtrArray* args, const char* path) {
  if (g_file_test(path, G_FILE_TEST_EXISTS)) sandbox_arg_add3(args, "--ro-bind", path, path);
}

static void add_setenv(GPtrArray* args, const char* name, const char* value) {
  sandbox_arg_add3(args, "--setenv", name, value);
}

// Sound is optional: on failure the reason is printed, no arguments are added and the browser
// starts without it. On success the caller owns the returned process and must tie it to the
// browser or stop it.
static GSubprocess* start_audio(GPtrArray* args) {
  GError* error = NULL;
  char* fifo = NULL;
  GSubprocess* pacat = web_audio_output_new(&fifo, &error);
  if (pacat == NULL) {
    g_printerr("Audio unavailable: %s\n", error != NULL ? error->message : "No output device");
    g_clear_error(&error);
    return NULL;
  }
  char* private_dir = web_audio_find_private_pulse_dir();
  if (private_dir != NULL) sandbox_arg_add3(args, "--ro-bind", private_dir, WEB_AUDIO_SANDBOX_PULSE_DIR);
  g_free(private_dir);
  // A read-only bind protects the directory entry but still lets a FIFO be opened for writing.
  sandbox_arg_add3(args, "--ro-bind", fifo, SANDBOX_RUNTIME_DIR "/playback.pcm");
  add_setenv(args, "PULSE_CLIENTCONFIG", SANDBOX_RUNTIME_DIR "/pulse/client.conf");
  g_free(fifo);
  return pacat;
}

static void close_fds(int* fds, int n) {
  for (int i = 0; i < n; i++)
    if (fds[i] >= 0) close(fds[i]);
}

// Fills the array in the order of descriptors 4, 5 and 6. The entries start at -1 so that
// close_fds can skip those not yet made; after a failure none is left open.
static gboolean make_memory_files(int fds[3], GError** error) {
  fds[0] = fds[1] = fds[2] = -1;
  gsize filter_length = 0;
  const void* filter = sandbox_seccomp_filter(&filter_length);
  fds[0] = sealed_memfd("ivrel-vesk-seccomp", filter, filter_length);
  if (fds[0] < 0) {
    int err = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Could not prepare the browser syscall policy: %s",
                g_strerror(err));
    return FALSE;
  }
  // The account keeps the real numeric ids, which bubblewrap maps unchanged by default, but
  // invents the name and home. For uid and gid 1000 the line starts "browser:x:1000:1000:".
  char* passwd =
      g_strdup_printf("browser:x:%u:%u:Ivrel Vesk:/home/browser:/bin/false\n", (unsigned)getuid(), (unsigned)getgid());
  fds[1] = sealed_memfd("ivrel-vesk-passwd", passwd, strlen(passwd));
  g_free(passwd);
  if (fds[1] < 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not prepare the sandbox account.");
    close_fds(fds, 3);
    return FALSE;
  }
  // The terminating NUL is left out, as it is not valid in XML.
  fds[2] = sealed_memfd("ivrel-vesk-bus", kBusConfig, sizeof kBusConfig - 1);
  if (fds[2] < 0) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not prepare the private session bus.");
    close_fds(fds, 3);
    return FALSE;
  }
  return TRUE;
}

// Takes over socket_fd in every case: the early failures close it, later the launcher does. The
// caller keeps the path strings and owns the returned process, which is NULL with error set on
// failure.
GSubprocess* sandbox_spawn_browser(const char* browser_path, const char* data_dir, const char* cache_dir,
                                   const char* proxy_path, int socket_fd, GError** error) {
  const char* runtime_dir = g_getenv("XDG_RUNTIME_DIR");
  const char* display = g_getenv("WAYLAND_DISPLAY");
  char* bwrap = g_find_program_in_path("bwrap");
  if (runtime_dir == NULL || display == NULL || display[0] == '\0' || bwrap == NULL) {
    g_free(bwrap);
    close(socket_fd);
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, kNeedsWayland);
    return NULL;
  }
  int memfds[3];
  if (!make_memory_files(memfds, error)) {
    g_free(bwrap);
    close(socket_fd);
    return NULL;
  }
  // WAYLAND_DISPLAY may be a full path or a name below the runtime directory: "wayland-1" with
  // /run/user/1000 gives /run/user/1000/wayland-1.
  char* wayland = g_path_is_absolute(display) ? g_strdup(display) : g_build_filename(runtime_dir, display, NULL);

  GPtrArray* args = g_ptr_array_new_with_free_func(g_free);
  sandbox_arg_add(args, bwrap);
  // bubblewrap carries out these operations in the order given, so directories come before what is
  // mounted in them, and --clearenv before each --setenv. The numbers 4, 5 and 6 are the memory
  // files' descriptors in the child. The plain /sys directories stay empty unless the GPU
  // arguments fill them.
  for (const char* arg : {"--unshare-all",
                          "--unshare-user",
                          "--die-with-parent",
                          "--new-session",
                          "--cap-drop",
                          "ALL",
                          "--clearenv",
                          "--seccomp",
                          "4",
                          "--ro-bind-data",
                          "5",
                          "/etc/passwd",
                          "--ro-bind-data",
                          "6",
                          SANDBOX_RUNTIME_DIR "/dbus.conf",
                          "--proc",
                          "/proc",
                          "--dev",
                          "/dev",
                          "--tmpfs",
                          "/tmp",
                          "--dir",
                          "/home/browser",
                          "--dir",
                          SANDBOX_RUNTIME_DIR,
                          "--dir",
                          "/app",
                          "--dir",
                          "/sys/block",
                          "--dir",
                          "/sys/bus",
                          "--dir",
                          "/sys/class",
                          "--dir",
                          "/sys/dev",
                          "--dir",
                          "/sys/devices",
                          "--chdir",
                          "/home/browser"})
    sandbox_arg_add(args, arg);
  gboolean gpu = sandbox_add_gpu_binds(args);
  sandbox_arg_add3(args, "--ro-bind", "/usr", "/usr");
  for (const char* path : {"/lib", "/lib64", "/bin", "/sbin", "/etc/fonts", "/etc/ssl/certs",
                           "/etc/ca-certificates/extracted", "/etc/pki/tls/certs", "/etc/pki/ca-trust/extracted",
                           "/etc/crypto-policies/back-ends", "/etc/ld.so.cache", "/etc/localtime"})
    add_ro_bind_if_exists(args, path);
  sandbox_arg_add3(args, "--ro-bind", browser_path, SANDBOX_BROWSER_PATH);
  sandbox_arg_add3(args, "--bind", data_dir, "/home/browser/data");
  sandbox_arg_add3(args, "--bind", cache_dir, "/home/browser/cache");
  // A bound directory also shows a socket that is later recreated in it, while a bind of the
  // socket itself stays with the old one.
  sandbox_arg_add3(args, "--ro-bind", proxy_path,
                   g_file_test(proxy_path, G_FILE_TEST_IS_DIR) ? SANDBOX_TRANSPORT_DIR : SANDBOX_PROXY_SOCKET);
  // Whatever the desktop calls its socket, it is wayland-0 inside, matching the variable set
  // below.
  sandbox_arg_add3(args, "--ro-bind", wayland, SANDBOX_RUNTIME_DIR "/wayland-0");
  GSubprocess* pacat = start_audio(args);
  // Without a usable render node GTK draws with cairo and Mesa with its software renderer.
  if (!gpu) {
    add_setenv(args, "GSK_RENDERER", "cairo");
    add_setenv(args, "LIBGL_ALWAYS_SOFTWARE", "1");
    add_setenv(args, "IVREL_VESK_SOFTWARE_RENDERING", "1");
  }
  const char* const env[][2] = {
      {"HOME", "/home/browser"},
      {"XDG_DATA_HOME", "/home/browser/data"},
      {"XDG_CACHE_HOME", "/home/browser/cache"},
      {"XDG_CONFIG_HOME", "/home/browser/config"},
      {"XDG_RUNTIME_DIR", SANDBOX_RUNTIME_DIR},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"GDK_BACKEND", "wayland"},
      {"PATH", WEB_AUDIO_DAEMON_SEARCH_PATH},
      {"LANG", "C.UTF-8"},
      {"GTK_A11Y", "none"},
  };
  for (const auto& pair : env) add_setenv(args, pair[0], pair[1]);
  char* layout = desktop_decoration_layout();
  if (layout != NULL) add_setenv(args, "IVREL_VESK_DECORATION_LAYOUT", layout);
  g_free(layout);
  // The first "--" ends bubblewrap's options, the second those of dbus-run-session, which starts
  // the private bus, runs the browser on it and ends the bus when the browser exits.
  for (const char* arg : {"--", "/usr/bin/dbus-run-session", "--config-file=" SANDBOX_RUNTIME_DIR "/dbus.conf", "--",
                          SANDBOX_BROWSER_PATH})
    sandbox_arg_add(args, arg);
  g_ptr_array_add(args, NULL);

  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_take_fd(launcher, socket_fd, 3);
  for (int i = 0; i < 3; i++) g_subprocess_launcher_take_fd(launcher, memfds[i], 4 + i);
  GSubprocess* browser = g_subprocess_launcher_spawnv(launcher, (const gchar* const*)args->pdata, error);
  g_subprocess_launcher_close(launcher);  // the parent's copies of the passed descriptors
  g_object_unref(launcher);
  // The player's life follows the browser object: its destructor releases it. If the spawn failed
  // there is no object to hold it, so it is stopped here.
  if (browser != NULL && pacat != NULL)
    g_object_set_data_full(G_OBJECT(browser), "audio-output", pacat, web_audio_release_output);
  else if (pacat != NULL)
    web_audio_stop_process(pacat);
  g_ptr_array_unref(args);
  g_free(wayland);
  g_free(bwrap);
  return browser;
}
