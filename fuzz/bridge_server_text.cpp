// Feeds arbitrary helper output through the text that goes into error
// messages, checking that it is valid UTF-8 without NUL, keeps at most the
// tail it promises, and keeps the sudo sentence when the input had it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "ssh/bridge/bridge_text.h"

namespace {

bool valid_utf8(const unsigned char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (c == 0 || len == 0 || i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t length = 0;
  char* text = bridge_server_text(reinterpret_cast<const char*>(data), size, &length);
  if (!text) return 0;
  if (text[length] != '\0' || !valid_utf8(reinterpret_cast<unsigned char*>(text), length)) abort();
  std::string_view sentence = BRIDGE_TEXT_SUDO_PASSWORD;
  std::string_view in(reinterpret_cast<const char*>(data), size), out(text, length);
  if (out.size() > sentence.size() + 1 + 3 * BRIDGE_SERVER_TEXT_TAIL) abort();
  if (in.find(sentence) != std::string_view::npos && out.find(sentence) == std::string_view::npos) abort();
  std::free(text);
  return 0;
}
