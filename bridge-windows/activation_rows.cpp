// Rows of activations.tsv as plain text.
#include "bridge-windows/activation_rows.h"

#include <stdexcept>

#include "bridge-windows/pipe_text.h"

namespace {

// Turns the text of the activation registrations into a map from normalized pipe name to task
// path. It walks the content line by line and throws at the first bad row, so a caller gets the
// whole table or an exception.
[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

}  // namespace

std::map<std::string, std::string> pipe_activation_parse_rows(std::string_view content) {
  std::map<std::string, std::string> rows;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    // Without a final newline, end is content.size(), so start passes the size and the loop ends.
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    size_t tab = line.find('\t');
    if (tab == std::string_view::npos || tab == 0 || tab == line.size() - 1 ||
        line.find('\t', tab + 1) != std::string_view::npos) {
      fail("Invalid row in activations.tsv; expected pipe, tab, task path.");
    }
    for (size_t i = 0; i < line.size(); i++) {
      // The cast matters: where char is signed, UTF-8 bytes from 0x80 up would be negative and
      // rejected as control characters.
      if (i != tab && static_cast<unsigned char>(line[i]) < 0x20) fail("Invalid control character in activations.tsv.");
    }
    std::string pipe = pipe_policy_normalize_path(line.substr(0, tab));
    std::string_view task = line.substr(tab + 1);
    if (task.front() != '\\' || task.back() == '\\') fail("Task activation requires an absolute task path.");
    if (!rows.emplace(std::move(pipe), std::string(task)).second) fail("Duplicate named pipe in activations.tsv.");
  }
  return rows;
}
