// Feeds arbitrary server output to the reading of an installer's report and
// of a platform text, checking what an accepted path and a helper name
// promise.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_script.h"

namespace {

bool ends_with(const char* text, size_t length, const char* suffix) {
  size_t n = std::strlen(suffix);
  return length >= n && std::memcmp(text + length - n, suffix, n) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool sudo = data[0] & 1;
  const auto* output = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;
  static const char kId[] = "0123abcd";
  size_t path_length = 7;
  char* path = bridge_script_parse_install_output(output, length, kId, sizeof kId - 1, sudo, &path_length);
  if (path) {
    if (path[path_length] != '\0' || std::strlen(path) != path_length) abort();
    bool posix = ends_with(path, path_length, "/0123abcd/ivrel-socket-bridge") && path[0] == '/';
    bool windows = ends_with(path, path_length, "\\IvrelSSH-Bridge-0123abcd\\ivrel-socket-bridge.exe");
    if (!posix && !windows) abort();
    if (sudo && (!posix || std::strncmp(path, "/var/tmp/vaduruzor-socket-bridge/", 33) != 0)) abort();
    std::free(path);
  } else if (path_length != 0) {
    abort();
  }
  const char* name = bridge_script_binary_for_platform(output, length);
  if (name && std::strncmp(name, "ivrel-socket-bridge-", 20) != 0) abort();
  return 0;
}
