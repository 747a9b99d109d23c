/* ivrel-socket-bridge command line: allowlist options, then one command. */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "bridge-helper/helper.h"

/* Turns the command line into one run of a mode and its result into the exit status. Allowlist
   options are read first and fill helper_lists, which the socket checks of the chosen command
   consult; one command must follow, with an exact number of words. Anything else prints the usage
   text and gives HELPER_EXIT_USAGE. The lists stay allocated until the command has returned. */
static int helper_usage(void) {
  fputs(
      "usage: ivrel-socket-bridge [--user-allowlist PATH] [--system-allowlist PATH] "
      "list|service|authorize --socket PATH|bridge --socket PATH\n"
      "compatibility: ivrel-socket-bridge --socket PATH\n",
      stderr);
  return HELPER_EXIT_USAGE;
}

static int helper_list(void) {
  char path[HELPER_PATH_MAX];
  if (helper_user_allowlist_path(path, sizeof path) == 0) helper_allowlist_print(path, getuid(), "user");
  helper_allowlist_print("/etc/ivrelssh/http-unix.allow", 0, "system");
  /* A socket named on several lists is printed once for each of them. */
  for (size_t i = 0; i < helper_lists.extra_count; i++) {
    const HelperExtraList* extra = &helper_lists.extra[i];
    if (extra->scope == HELPER_SCOPE_SYSTEM) {
      helper_allowlist_print(extra->path, 0, "system");
    } else {
      helper_allowlist_print(extra->path, getuid(), "user");
    }
  }
  /* Output is buffered, so a failed write may show only at this flush; without it the exit status
     could claim success. */
  return fflush(stdout) == 0 ? HELPER_EXIT_OK : HELPER_EXIT_IO;
}

static int helper_authorize(const char* socket_path) {
  char message[HELPER_MESSAGE_SIZE];
  if (helper_check_socket(socket_path, message) != 0) {
    fprintf(stderr, "%s\n", message);
    /* This status sets a refused socket apart from a wrong command line, which gives
       HELPER_EXIT_USAGE. */
    return HELPER_EXIT_REFUSED;
  }
  printf("allowed %s\n", socket_path);
  return fflush(stdout) == 0 ? HELPER_EXIT_OK : HELPER_EXIT_IO;
}

/* Reads the allowlist options at the front; returns the index of the first
 * word after them, or -1 after reporting a bad option value. */
static int helper_parse_options(int argc, char** argv) {
  /* Room for one list per word is more than enough, as each option takes two words: with argc 5
     there are at most two lists. */
  helper_lists.extra = calloc((size_t)argc, sizeof *helper_lists.extra);
  helper_lists.extra_count = 0;
  if (helper_lists.extra == NULL) return -1;
  int i = 1;
  while (i < argc) {
    HelperScope scope;
    if (strcmp(argv[i], "--user-allowlist") == 0) {
      scope = HELPER_SCOPE_USER;
    } else if (strcmp(argv[i], "--system-allowlist") == 0) {
      scope = HELPER_SCOPE_SYSTEM;
    } else {
      /* The first word that is not an allowlist option ends them, so options placed after the
         command are not read here. */
      break;
    }
    char resolved[HELPER_PATH_MAX];
    char* copy = NULL;
    /* The order matters: the value must exist before it is resolved, and be resolved before it is
       copied. */
    if (i + 1 >= argc || helper_resolve_extra_allowlist(argv[i + 1], scope, resolved, sizeof resolved) != 0 ||
        (copy = strdup(resolved)) == NULL) {
      fputs("invalid additional allowlist path\n", stderr);
      return -1;
    }
    helper_lists.extra[helper_lists.extra_count].path = copy;
    helper_lists.extra[helper_lists.extra_count].scope = scope;
    /* Counted only once filled in, so after a later bad option main frees exactly the paths stored
       so far. */
    helper_lists.extra_count++;
    i += 2;
  }
  return i;
}

static int helper_run(int argc, char** argv) {
  int first = helper_parse_options(argc, argv);
  if (first < 0) return HELPER_EXIT_USAGE;
  char** words = argv + first;
  int count = argc - first;
  if (count == 1 && strcmp(words[0], "--version") == 0) {
    puts("ivrel-socket-bridge 1");
    return fflush(stdout) == 0 ? HELPER_EXIT_OK : HELPER_EXIT_IO;
  }
  if (count == 1 && strcmp(words[0], "list") == 0) return helper_list();
  if (count == 1 && strcmp(words[0], "service") == 0) return helper_service_run();
  /* The short form without a command word runs bridge mode. */
  if (count == 2 && strcmp(words[0], "--socket") == 0) return helper_bridge_run(words[1]);
  if (count == 3 && strcmp(words[1], "--socket") == 0) {
    if (strcmp(words[0], "authorize") == 0) return helper_authorize(words[2]);
    if (strcmp(words[0], "bridge") == 0) return helper_bridge_run(words[2]);
    if (strcmp(words[0], "fd-bridge") == 0) return helper_fd_bridge_run(words[2]);
  }
  return helper_usage();
}

int main(int argc, char** argv) {
  /* A closed peer makes writes fail instead of ending the program. */
  signal(SIGPIPE, SIG_IGN);
  int status = helper_run(argc, argv);
  for (size_t i = 0; i < helper_lists.extra_count; i++) free(helper_lists.extra[i].path);
  /* Also right when the table could not be allocated: the count is then 0 and free accepts NULL. */
  free(helper_lists.extra);
  return status;
}
