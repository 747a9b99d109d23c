// OpenSSH public key lines sent by a requesting device.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pairing/pairing_error.h"
#include "pairing/pairing_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    pairing_parse_public_key(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const PairingError&) {
  }
  return 0;
}
