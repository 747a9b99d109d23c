// Stands in for the launcher in the browser tests: starts the browser with
// the foundation's sandbox launch, its fd 3 becoming the browser's, and
// exits with the browser's exit status (128 + signal when it was killed).
//
//   browser_sandbox_launcher BROWSER DATA CACHE PROXY-PATH
#include <stdio.h>

#include "foundation/ipc.h"
#include "foundation/sandbox.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: browser_sandbox_launcher BROWSER DATA CACHE PROXY-PATH\n");
    return 125;
  }
  GError* error = NULL;
  GSubprocess* browser = sandbox_spawn_browser(argv[1], argv[2], argv[3], argv[4], IPC_CHILD_FD, &error);
  if (browser == NULL) {
    fprintf(stderr, "launcher: %s\n", error->message);
    return 125;
  }
  g_subprocess_wait(browser, NULL, NULL);
  int status = g_subprocess_get_if_exited(browser) ? g_subprocess_get_exit_status(browser)
                                                   : 128 + g_subprocess_get_term_sig(browser);
  g_object_unref(browser);
  return status;
}
