// Grants and declined answers, read against the fingerprint in the seeds.
#include <cstddef>
#include <cstdint>

#include "pairing/pairing_error.h"
#include "pairing/pairing_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    pairing_read_grant(PairingBytes(data, data + size), "SHA256:SQfC+vTbLURn9cTkVxIS8fGQ3FKNAJWeB0o139+gV4M");
  } catch (const PairingError&) {
  }
  return 0;
}
