// What the bridge client reads from a server: an installer's report line
// naming the executable, and the platform text that names the packaged
// helper. Both are outside bytes; nothing here runs or quotes anything.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_script.h"

namespace {

constexpr char kReport[] = "IVREL_SOCKET_BRIDGE_EXECUTABLE=";
// The closing slash is part of the test, so a sibling such as
// /var/tmp/vaduruzor-socket-bridge-old/ does not match.
constexpr char kSudoRoot[] = "/var/tmp/vaduruzor-socket-bridge/";

// The length test has to come first: with fewer than n bytes, length - n would wrap around and
// memcmp would read outside the text.
bool has_suffix(const char* bytes, size_t length, const char* suffix) {
  size_t n = std::strlen(suffix);
  return length >= n && std::memcmp(bytes + length - n, suffix, n) == 0;
}

bool has_prefix(const char* bytes, size_t length, const char* prefix) {
  size_t n = std::strlen(prefix);
  return length >= n && std::memcmp(bytes, prefix, n) == 0;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

// Works in place on the output, which needs no terminating NUL: finds the report line, trims it,
// checks its ending against the id, and only then allocates. The caller releases the copy with
// free(). *length_out stays 0 on every failure.
char* bridge_script_parse_install_output(const char* output, size_t output_length, const char* install_id,
                                         size_t id_length, bool sudo, size_t* length_out) {
  if (length_out) *length_out = 0;
  if (!output || !install_id || id_length == 0) return nullptr;
  constexpr size_t kReportLength = sizeof kReport - 1;
  const char* value = nullptr;
  size_t value_length = 0;
  // Each later match overwrites value, which is how the last report line wins over earlier ones.
  for (size_t start = 0; start < output_length;) {
    const char* line = output + start;
    const auto* feed = static_cast<const char*>(std::memchr(line, '\n', output_length - start));
    size_t line_length = feed ? static_cast<size_t>(feed - line) : output_length - start;
    if (has_prefix(line, line_length, kReport)) {
      value = line + kReportLength;
      value_length = line_length - kReportLength;
    }
    // A last line without a line feed moves start to output_length + 1, so the loop condition must
    // be "less than", not "not equal".
    start += line_length + 1;
  }
  if (!value) return nullptr;
  while (value_length > 0 && is_space(value[0])) {
    ++value;
    --value_length;
  }
  while (value_length > 0 && is_space(value[value_length - 1])) --value_length;

  // Checks that the value ends in before, the id and suffix, in that order. For id "ab12" and
  // "/x/ab12/ivrel-socket-bridge" (27 bytes, suffix 20), id_at is offset 3 and the "/" is compared
  // at offset 2. The length test keeps both pointers inside the value.
  auto preceded = [&](const char* suffix, const char* before) {
    size_t suffix_length = std::strlen(suffix);
    size_t before_length = std::strlen(before);
    if (value_length < before_length + id_length + suffix_length) return false;
    const char* id_at = value + value_length - suffix_length - id_length;
    return has_suffix(value, value_length, suffix) && std::memcmp(id_at, install_id, id_length) == 0 &&
           std::memcmp(id_at - before_length, before, before_length) == 0;
  };
  bool windows =
      value_length >= 3 && std::isalpha(static_cast<unsigned char>(value[0])) && value[1] == ':' && value[2] == '\\';
  if (windows) {
    if (sudo || !preceded("\\ivrel-socket-bridge.exe", "\\IvrelSSH-Bridge-")) return nullptr;
  } else {
    if (value_length == 0 || value[0] != '/' || !preceded("/ivrel-socket-bridge", "/")) return nullptr;
    if (sudo && !has_prefix(value, value_length, kSudoRoot)) return nullptr;
  }
  // (The endings above already keep out the stand-in path of the
  // companion-installed helper and anything shorter than 4 bytes.)
  if (std::memchr(value, '\0', value_length)) return nullptr;
  auto* copy = static_cast<char*>(std::malloc(value_length + 1));
  if (!copy) return nullptr;
  std::memcpy(copy, value, value_length);
  copy[value_length] = '\0';
  if (length_out) *length_out = value_length;
  return copy;
}

// Splits the text into exactly two lower-cased words, then chooses by system and architecture. The
// result is a string literal, so it must not be freed.
const char* bridge_script_binary_for_platform(const char* text, size_t length) {
  if (!text) return nullptr;
  // Seven characters and a NUL each: "aarch64" and "windows" just fit. A longer word is refused
  // rather than cut, so it cannot turn into a known one.
  char words[2][8];
  size_t count = 0;
  size_t i = 0;
  while (true) {
    while (i < length && is_space(text[i])) ++i;
    if (i == length) break;
    if (count == 2) return nullptr;
    size_t n = 0;
    while (i < length && !is_space(text[i])) {
      if (n == 7) return nullptr;
      words[count][n++] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i++])));
    }
    words[count++][n] = '\0';
  }
  if (count != 2) return nullptr;
  auto is = [](const char* word, const char* a, const char* b = nullptr) {
    return std::strcmp(word, a) == 0 || (b && std::strcmp(word, b) == 0);
  };
  const char* arch = words[0];
  const char* kind = words[1];
  bool x64 = is(arch, "x86_64", "amd64");
  bool arm64 = is(arch, "aarch64", "arm64");
  bool x86 = is(arch, "x86");
  if (is(kind, "windows")) {
    if (x64) return "ivrel-socket-bridge-windows-x64.exe";
    if (arm64) return "ivrel-socket-bridge-windows-arm64.exe";
    if (x86) return "ivrel-socket-bridge-windows-x86.exe";
    return nullptr;
  }
  // Both Mac architectures share one binary name.
  if (is(kind, "darwin")) return x64 || arm64 ? "ivrel-socket-bridge-macos" : nullptr;
  bool glibc = is(kind, "glibc");
  if (!glibc && !is(kind, "musl")) return nullptr;
  if (x64) return glibc ? "ivrel-socket-bridge-linux-x86_64-glibc" : "ivrel-socket-bridge-linux-x86_64-musl";
  if (arm64) return glibc ? "ivrel-socket-bridge-linux-aarch64-glibc" : "ivrel-socket-bridge-linux-aarch64-musl";
  // Reached by "x86 glibc", for instance: 32-bit x86 has a name only under Windows.
  return nullptr;
}
