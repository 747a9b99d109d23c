// The new-key guide's check of a public key line and the setup commands built
// from a line it accepts: an accepted line never puts a quote or a line break
// into a command, and the POSIX command holds the line whole.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "browser/key_guide_commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* line = reinterpret_cast<const char*>(data);
  if (!key_guide_check_line(line, size)) return 0;
  std::string text(line, size);
  if (text.find_first_of("'\"\r\n\\`$") != std::string::npos) __builtin_trap();
  for (gboolean windows : {0, 1}) {
    char* command = key_guide_build_authorize_command(text.c_str(), windows);
    if (command == nullptr || strstr(command, text.c_str()) == nullptr) __builtin_trap();
    g_free(command);
  }
  return 0;
}
