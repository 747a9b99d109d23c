// The fixed Diffie-Hellman groups as big-endian primes (generator 2):
// group 1 (1024-bit Oakley group 2) and the 2048-, 4096- and 8192-bit MODP
// groups 14, 16 and 18.
#pragma once

#include <cstddef>

// Prime of group 1, 14, 16 or 18; null for any other number.
const unsigned char* ssh_dh_group_prime(int group, size_t* length);
