// Blowfish as the bcrypt key derivation uses it: the initial state, the
// salted key expansion and the block encipherment. Nothing else in the
// system encrypts with Blowfish.
#pragma once

#include <cstddef>
#include <cstdint>

struct BlowfishState {
  uint32_t p[18];
  uint32_t s[4][256];
};

// Loads the standard initial tables (the hexadecimal digits of pi).
void ssh_crypto_blowfish_init(BlowfishState* state);

// Mixes key (and, when data is non-null with a non-zero length, the salt
// data) into the state. Without data this is the plain Blowfish key schedule
// step; with it, the salted expansion of eksblowfish. Both byte strings are
// read cyclically; their lengths must not be 0.
void ssh_crypto_blowfish_expand(BlowfishState* state, const unsigned char* data, size_t data_length,
                                const unsigned char* key, size_t key_length);

// Enciphers one 64-bit block held as two big-endian halves.
void ssh_crypto_blowfish_encipher(const BlowfishState* state, uint32_t* left, uint32_t* right);
