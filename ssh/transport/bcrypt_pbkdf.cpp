// bcrypt_pbkdf: the passphrase-based key derivation of encrypted
// openssh-key-v1 files. A PBKDF2-like loop over SHA-512 whose inner function
// is bcrypt_hash, an expensive Blowfish key schedule; the output blocks are
// interleaved over the key rather than concatenated.
#include <openssl/evp.h>

#include <cstring>
#include <new>

#include "ssh/transport/blowfish.h"
#include "ssh/transport/keyfile.h"
#include "ssh/transport/wire.h"

namespace {

constexpr size_t kDigest = 64;  // SHA-512
constexpr size_t kHashWords = 8;
constexpr size_t kHash = 4 * kHashWords;
constexpr size_t kMaxSalt = size_t(1) << 20;
// 32 * 32 = 1024 bytes, which keeps stride, and so the number of blocks computed, at 32 or less.
constexpr size_t kMaxKey = kHash * kHash;

bool sha512(const unsigned char* data, size_t length, unsigned char out[kDigest]) {
  unsigned int n = 0;
  return EVP_Digest(data, length, out, &n, EVP_sha512(), nullptr) == 1 && n == kDigest;
}

}  // namespace

// Keys a Blowfish state from both digests, then enciphers a fixed 32-byte text with it. The cost
// lies in the 1 + 2 * 64 key expansions, each of which rewrites the whole state from its previous
// contents, so they have to run in sequence and in this order.
void ssh_keyfile_bcrypt_hash(const unsigned char pass_digest[64], const unsigned char salt_digest[64],
                             unsigned char out[32]) {
  static const unsigned char kText[kHash + 1] = "OxychromaticBlowfishSwatDynamite";
  BlowfishState state;
  ssh_crypto_blowfish_init(&state);
  ssh_crypto_blowfish_expand(&state, salt_digest, kDigest, pass_digest, kDigest);
  for (int i = 0; i < 64; ++i) {
    ssh_crypto_blowfish_expand(&state, nullptr, 0, salt_digest, kDigest);
    ssh_crypto_blowfish_expand(&state, nullptr, 0, pass_digest, kDigest);
  }

  uint32_t words[kHashWords];
  for (size_t i = 0; i < kHashWords; ++i) words[i] = ssh_buf_get_u32(kText + 4 * i);
  // Each pass enciphers the text as four independent 64-bit blocks, and its result is the input of
  // the next pass.
  for (int i = 0; i < 64; ++i)
    for (size_t w = 0; w < kHashWords; w += 2) ssh_crypto_blowfish_encipher(&state, &words[w], &words[w + 1]);

  // Words leave low byte first: 0x01020304 is written as 04 03 02 01. Changing this order would
  // derive different keys.
  for (size_t i = 0; i < kHashWords; ++i) {
    out[4 * i + 0] = uint8_t(words[i]);
    out[4 * i + 1] = uint8_t(words[i] >> 8);
    out[4 * i + 2] = uint8_t(words[i] >> 16);
    out[4 * i + 3] = uint8_t(words[i] >> 24);
  }
  ssh_crypto_wipe(words, sizeof words);
  ssh_crypto_wipe(&state, sizeof state);
}

int ssh_keyfile_bcrypt_pbkdf(const char* passphrase, size_t passphrase_length, const unsigned char* salt,
                             size_t salt_length, unsigned char* key, size_t key_length, unsigned int rounds) {
  if (rounds == 0 || !passphrase || passphrase_length == 0 || !salt || salt_length == 0 || salt_length > kMaxSalt ||
      !key || key_length == 0 || key_length > kMaxKey)
    return -1;
  // The four extra bytes hold the block number, rewritten for each block while the salt before it
  // stays put.
  auto* counted_salt = new (std::nothrow) unsigned char[salt_length + 4];
  if (!counted_salt) return -1;
  memcpy(counted_salt, salt, salt_length);

  unsigned char pass_digest[kDigest], salt_digest[kDigest];
  unsigned char block[kHash], round_out[kHash];
  // With key_length 48, stride is 79 / 32 = 2 and per_block is 49 / 2 = 24: block 1 fills the even
  // offsets, block 2 the odd ones, and the last 8 bytes of each block go unused.
  const size_t stride = (key_length + kHash - 1) / kHash;
  const size_t per_block = (key_length + stride - 1) / stride;
  int rc = sha512(reinterpret_cast<const unsigned char*>(passphrase), passphrase_length, pass_digest) ? 0 : -1;

  size_t left = key_length;
  for (uint32_t count = 1; rc == 0 && left > 0; ++count) {
    ssh_buf_store_u32(counted_salt + salt_length, count);
    if (!sha512(counted_salt, salt_length + 4, salt_digest)) {
      rc = -1;
      break;
    }
    ssh_keyfile_bcrypt_hash(pass_digest, salt_digest, round_out);
    memcpy(block, round_out, kHash);
    // Round one hashed the salt and block number; each later round hashes the previous output
    // instead, and all outputs are XORed together. With rounds = 1 this loop does not run.
    for (unsigned int r = 1; r < rounds; ++r) {
      if (!sha512(round_out, kHash, salt_digest)) {
        rc = -1;
        break;
      }
      ssh_keyfile_bcrypt_hash(pass_digest, salt_digest, round_out);
      for (size_t j = 0; j < kHash; ++j) block[j] ^= round_out[j];
    }
    // Byte i of block `count` lands at i * stride + count - 1.
    size_t i = 0;
    // i ends as the number of bytes placed, which is what left drops by. For key_length 70 (stride
    // 3, per_block 24), block 2 stops after 23 bytes because its next offset is 70, so left goes
    // 70, 46, 23, 0.
    for (; rc == 0 && i < per_block && i < left; ++i) {
      size_t dest = i * stride + count - 1;
      if (dest >= key_length) break;
      key[dest] = block[i];
    }
    left -= i;
  }

  ssh_crypto_wipe(pass_digest, sizeof pass_digest);
  ssh_crypto_wipe(salt_digest, sizeof salt_digest);
  ssh_crypto_wipe(block, sizeof block);
  ssh_crypto_wipe(round_out, sizeof round_out);
  delete[] counted_salt;
  // Blocks finished before the failure have already put bytes in key, so a failed call must not
  // leave them there.
  if (rc != 0) ssh_crypto_wipe(key, key_length);
  return rc;
}
