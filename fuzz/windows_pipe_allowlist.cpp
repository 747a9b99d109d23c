// Reads arbitrary bytes as an http-pipe.allow content with the Windows
// helper's line reader, and their first line as a pipe name.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge-windows/pipe_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    pipe_policy_allowlist_lists(text, "\\\\.\\pipe\\listed");
  } catch (const std::runtime_error&) {
  }
  try {
    std::string name = pipe_policy_normalize_path(text.substr(0, text.find('\n')));
    if (name.size() > PIPE_POLICY_MAX_NAME || name.compare(0, PIPE_POLICY_PREFIX.size(), PIPE_POLICY_PREFIX) != 0) {
      abort();
    }
    if (pipe_policy_normalize_path(name) != name) abort();
  } catch (const std::runtime_error&) {
  }
  return 0;
}
