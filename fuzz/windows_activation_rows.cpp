// Reads arbitrary bytes as an activations.tsv content with the Windows
// helper's row reader; every row it keeps must hold to the file's rules.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

#include "bridge-windows/activation_rows.h"
#include "bridge-windows/pipe_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& [pipe, task] : pipe_activation_parse_rows(text)) {
      if (pipe_policy_normalize_path(pipe) != pipe) abort();
      if (task.empty() || task.front() != '\\' || task.back() == '\\') abort();
      for (char c : task) {
        if (static_cast<unsigned char>(c) < 0x20) abort();
      }
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
