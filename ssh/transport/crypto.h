// The one layer of the SSH transport that talks to OpenSSL libcrypto: digests,
// MACs, random bytes, public-key operations, key agreement, bignums and AES
// contexts. Byte strings that carry integers are unsigned big-endian.
#pragma once

#include <cstddef>
#include <cstdint>

// Process-wide initialisation. Flag bit 1: do not set up the crypto back end.
// OpenSSL 3 needs no global set-up, so the set-up step is empty; the count and
// mask are kept so the library start-up and the first transport share one
// entry point.
int ssh_crypto_init(uint32_t flags);
void ssh_crypto_init_if_needed();
