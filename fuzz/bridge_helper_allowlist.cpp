// Reads arbitrary bytes as an http-unix.allow file with the helper's line
// reader, and expands them as one entry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bridge-helper/helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs once per process, so every input sees the same runtime directory.
  static bool init = [] {
    setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    return true;
  }();
  (void)init;

  if (size > 0) {
    FILE* list = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (list == nullptr) return 0;
    char entry[HELPER_PATH_MAX];
    while (helper_allowlist_next_entry(list, entry)) {
      // The length is checked first because entry[n - 1] below needs at least one character.
      size_t n = strnlen(entry, sizeof entry);
      if (n == 0 || n >= HELPER_PATH_MAX) abort();
      if (strchr(entry, '#') != nullptr) abort();
      if (entry[0] == ' ' || entry[0] == '\t' || entry[n - 1] == ' ' || entry[n - 1] == '\t') abort();
    }
    fclose(list);
  }

  // The copy adds the terminator that the raw input lacks; a NUL inside the input ends the entry
  // early.
  std::string text(reinterpret_cast<const char*>(data), size);
  char out[HELPER_PATH_MAX];
  // Only a return of 0 requires out to be terminated within its size.
  if (helper_allowlist_expand(text.c_str(), out, sizeof out) == 0 && strnlen(out, sizeof out) >= HELPER_PATH_MAX) {
    abort();
  }
  return 0;
}
