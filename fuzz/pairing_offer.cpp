// Offers of a shared server.
#include <cstddef>
#include <cstdint>

#include "pairing/pairing_error.h"
#include "pairing/pairing_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    pairing_read_offer(PairingBytes(data, data + size));
  } catch (const PairingError&) {
  }
  return 0;
}
