// ivrel-vesk-session: serves one saved server for one browser window.
//
//   ivrel-vesk-session UUID --attach TRANSPORT-DIR   (the launcher's, fd 3 = browser)
//   ivrel-vesk-session UUID                          (its own sandboxed browser)
//
// Checks the command line, loads the saved servers, finds the profile and the
// packaged helpers, and runs the GTK application; the window does the rest.
#include <glib-unix.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "foundation/ipc.h"
#include "session/window.h"

namespace {

// Starts one session process and takes it down again. main checks the arguments and sets up the
// process, start_up fills the app and window structures, run drives the GTK loop, and release
// frees what was filled. Both structures live on main's stack and start zeroed, so release also
// works after a start that stopped halfway. A forced exit leaves from inside run and skips
// release.
constexpr char kApplicationPrefix[] = "dev.ivrelgroup.VadurUzor.Linux.s";

// GLib calls this from the main loop rather than in signal context, so it may use GTK. The source
// stays installed: a second signal repeats the teardown, and run can still remove the source by
// its id.
gboolean on_stop_signal(gpointer data) {
  session_window_teardown(static_cast<SessionWindow*>(data));
  return G_SOURCE_CONTINUE;
}

// A UUID may begin with a digit, which an application id element may not; the "s" ending the
// prefix prevents that. Dashes become underscores, so "3f25-9a" would end as "s3f25_9a".
char* application_id(const char* server_id) {
  char* id = g_strconcat(kApplicationPrefix, server_id, nullptr);
  g_strdelimit(id, "-", '_');
  return id;
}

// A helpers directory beside the program wins; otherwise the installed layout is assumed without a
// check, for example /usr/bin/../share/ivrel-vesk/helpers. The caller frees the result.
char* helpers_dir_of(const char* exe_dir) {
  char* beside = g_build_filename(exe_dir, "helpers", nullptr);
  if (g_file_test(beside, G_FILE_TEST_IS_DIR)) return beside;
  g_free(beside);
  return g_build_filename(exe_dir, "..", "share", "ivrel-vesk", "helpers", nullptr);
}

// Returns a pointer into the store, which start_up copies for the window. The match is
// case-sensitive.
const ServerProfile* find_profile(const ServerStore& store, const char* id) {
  for (guint i = 0; i < store.servers->len; ++i) {
    auto* profile = static_cast<const ServerProfile*>(g_ptr_array_index(store.servers, i));
    if (g_strcmp0(profile->id, id) == 0) return profile;
  }
  return nullptr;
}

// Steps 2 to 5 of the start: the saved servers, the browser socket, the
// profile and the program's places. False: exit status 1.
bool start_up(char** argv, SessionApp* app, SessionWindow* window) {
  char* store_path = server_store_default_path();
  GError* error = nullptr;
  bool loaded = server_store_init(&app->store, store_path, &error);
  g_free(store_path);
  if (!loaded) {
    g_printerr("%s\n", error->message);
    g_error_free(error);
    return false;
  }
  // The descriptor and watch are stored at once, so that release can drop them if a later step
  // fails. No message is handled until the main loop runs.
  if (window->attached) {
    window->browser_fd = ipc_claim_inherited_socket();
    if (window->browser_fd < 0) return false;
    window->work_dir = g_strdup(argv[3]);
    window->browser_watch = g_unix_fd_add(window->browser_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                                          session_window_on_message, window);
  }
  const ServerProfile* profile = find_profile(app->store, argv[1]);
  if (!profile) return false;
  window->profile = server_profile_copy(profile);
  // Gives the real path of the running program, whatever name or link it was started by; the
  // helpers and the browser are found relative to it.
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (!exe) return false;
  app->exe_dir = g_path_get_dirname(exe);
  g_free(exe);
  app->helpers_dir = helpers_dir_of(app->exe_dir);
  app->servers_data_dir = g_build_filename(g_get_user_data_dir(), "ivrel-vesk", "servers", nullptr);
  app->servers_cache_dir = g_build_filename(g_get_user_cache_dir(), "ivrel-vesk", "servers", nullptr);
  return true;
}

int run(const char* server_id, SessionApp* app, SessionWindow* window) {
  char* id = application_id(server_id);
  // Attached sessions skip the single-instance check. A standalone one registers its id, so a
  // second start for the same server activates the first instead.
  app->application = gtk_application_new(id, window->attached ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS);
  g_free(id);
  g_signal_connect(app->application, "activate", G_CALLBACK(session_window_activate), window);
  guint term = g_unix_signal_add(SIGTERM, on_stop_signal, window);
  guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, window);
  // The arguments were already checked in main and are withheld, as GApplication would otherwise
  // try to interpret them.
  int status = g_application_run(G_APPLICATION(app->application), 0, nullptr);
  session_window_clean_up(window);
  if (window->forced_exit) {
    // The SSH side is still shutting down on its own threads; leave it.
    std::fflush(nullptr);
    // Skips exit handlers and destructors, which could collide with the threads still running; the
    // flush above is needed because _exit does not write out stdio buffers.
    _exit(status);
  }
  g_source_remove(term);
  g_source_remove(interrupt);
  return status;
}

void release(SessionApp* app, SessionWindow* window) {
  // The watch goes before the descriptor is closed, so the main loop never holds a source on a
  // closed or reused number.
  if (window->browser_watch) g_source_remove(window->browser_watch);
  if (window->browser_fd >= 0) close(window->browser_fd);
  g_clear_object(&window->browser);
  g_clear_object(&app->application);
  server_profile_free(window->profile);
  g_free(window->work_dir);
  g_free(window->proxy_path);
  g_free(window->data_dir);
  g_free(window->snapshot_path);
  g_free(app->exe_dir);
  g_free(app->helpers_dir);
  g_free(app->servers_data_dir);
  g_free(app->servers_cache_dir);
  server_store_clear(&app->store);
}

}  // namespace

int main(int argc, char** argv) {
  bool attached = argc == 4 && std::strcmp(argv[2], "--attach") == 0;
  if ((argc != 2 && !attached) || !g_uuid_string_is_valid(argv[1])) return 1;
  const char* server_id = argv[1];
  // Files and directories created from here on are closed to group and others.
  umask(077);
  if (!gtk_init_check()) {
    std::fputs("Could not connect to the desktop display.\n", stderr);
    return 1;
  }
  // Stops core dumps and keeps ordinary processes of the same user from attaching to this one,
  // which handles passwords.
  prctl(PR_SET_DUMPABLE, 0);

  SessionApp app{};
  SessionWindow window{};
  window.app = &app;
  // Zero is a valid descriptor, so "none" has to be set explicitly for release to recognise it.
  window.browser_fd = -1;
  window.attached = attached;
  int status = start_up(argv, &app, &window) ? run(server_id, &app, &window) : 1;
  release(&app, &window);
  return status;
}
