// Pipe-name form and allowlist lines of the Windows helper, as plain text.
#include "bridge-windows/pipe_text.h"

#include <stdexcept>

namespace {

bool name_byte_allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

// Text made only of these characters comes out empty: the first loop stops at the end and the
// second has nothing left to drop.
std::string win_util_trim_space(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && is_space(text[begin])) begin++;
  while (end > begin && is_space(text[end - 1])) end--;
  return std::string(text.substr(begin, end - begin));
}

void win_util_ascii_lowercase(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string pipe_policy_normalize_path(std::string_view name) {
  std::string lowered(name);
  win_util_ascii_lowercase(lowered);
  // The prefix is compared in the lowered copy, so "\\.\PIPE\x" passes. Lowering keeps the length,
  // so the sizes can come from the original: 10 to 110 bytes, the 9 of the prefix included.
  if (lowered.compare(0, PIPE_POLICY_PREFIX.size(), PIPE_POLICY_PREFIX) != 0 ||
      name.size() <= PIPE_POLICY_PREFIX.size() || name.size() > PIPE_POLICY_MAX_NAME) {
    throw std::runtime_error("Enter a local named pipe path beginning with \\\\.\\pipe\\.");
  }
  // A further backslash or a byte outside ASCII is refused here.
  for (char c : name.substr(PIPE_POLICY_PREFIX.size())) {
    if (!name_byte_allowed(c)) {
      throw std::runtime_error("Pipe names may contain letters, numbers, dots, hyphens, and underscores.");
    }
  }
  return lowered;
}

bool pipe_policy_allowlist_lists(std::string_view content, std::string_view normalized_name) {
  size_t start = 0;
  // With <=, content ending in a line feed gets one more pass over an empty line, which is
  // skipped. For "a\n", start goes 0, 2, 3 and the loop ends.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string line = win_util_trim_space(content.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // Only the line is normalized here, so normalized_name must already be in lower case or it can
    // never match.
    if (pipe_policy_normalize_path(line) == normalized_name) return true;
  }
  return false;
}
