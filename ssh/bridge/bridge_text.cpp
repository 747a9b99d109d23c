// Server text made fit for an error message (see bridge_text.h).
#include "ssh/bridge/bridge_text.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kReactedTo[] = {BRIDGE_TEXT_SUDO_PASSWORD};
constexpr unsigned char kReplacement[] = {0xEF, 0xBF, 0xBD};

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 character at text[0] (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0.
size_t character_length(const unsigned char* text, size_t available) {
  unsigned char lead = text[0];
  if (lead < 0x80) return lead == 0 ? 0 : 1;
  size_t length;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (available < length || text[1] < low || text[1] > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (!continuation(text[i])) return 0;
  return length;
}

}  // namespace

char* bridge_server_text(const char* text, size_t length, size_t* length_out) {
  if (length_out) *length_out = 0;
  if (!text) length = 0;
  std::string_view whole(text ? text : "", length);
  size_t start = length > BRIDGE_SERVER_TEXT_TAIL ? length - BRIDGE_SERVER_TEXT_TAIL : 0;
  // A character cut by the limit is dropped rather than shown as garbage.
  while (start > 0 && start < length && continuation(static_cast<unsigned char>(text[start]))) ++start;
  std::string_view tail = whole.substr(start);
  std::string_view lead;
  for (std::string_view sentence : kReactedTo) {
    if (whole.find(sentence) != std::string_view::npos && tail.find(sentence) == std::string_view::npos) {
      lead = sentence;
      break;
    }
  }
  // Every byte becomes at most one replacement character.
  size_t capacity = lead.size() + 1 + tail.size() * sizeof kReplacement + 1;
  auto* out = static_cast<char*>(std::malloc(capacity));
  if (!out) return nullptr;
  size_t n = 0;
  if (!lead.empty()) {
    std::memcpy(out, lead.data(), lead.size());
    n = lead.size();
    out[n++] = '\n';
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(tail.data());
  for (size_t i = 0; i < tail.size();) {
    size_t step = character_length(bytes + i, tail.size() - i);
    if (step == 0) {
      std::memcpy(out + n, kReplacement, sizeof kReplacement);
      n += sizeof kReplacement;
      ++i;
      continue;
    }
    std::memcpy(out + n, bytes + i, step);
    n += step;
    i += step;
  }
  out[n] = '\0';
  if (length_out) *length_out = n;
  return out;
}
