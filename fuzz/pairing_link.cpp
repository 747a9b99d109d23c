// Pairing links as pasted by the user.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pairing/pairing_error.h"
#include "pairing/pairing_link.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    PairingSession session =
        pairing_parse_link(std::string_view(reinterpret_cast<const char*>(data), size), 1700000000000);
    pairing_verification_fingerprint(session);
  } catch (const PairingError&) {
  }
  return 0;
}
