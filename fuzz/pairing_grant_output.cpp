// What a server prints while the grant's command runs, as the pairing
// program turns it into success or a sentence. The first byte picks the
// exit status, the rest splits into standard output and standard error.
#include <glib.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "pairing/grant_command.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int32_t status = static_cast<int8_t>(data[0]);
  size_t split = data[1] % (size - 1);
  std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string out = rest.substr(0, split), err = rest.substr(split);
  std::string text = pairing_grant_command_outcome(0, "", true, status, out, err);
  // Success only with status 0 and the marker; a failure always says why,
  // in valid UTF-8 and bounded by the standard-error cut.
  bool marked = status == 0 && out.find(PAIRING_GRANT_MARKER) != std::string::npos;
  if (text.empty() != marked) __builtin_trap();
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) __builtin_trap();
  if (text.size() > 3 * 8192 + 128) __builtin_trap();
  return 0;
}
