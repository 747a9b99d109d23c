// Initialisation, random bytes, digests, HMAC, Diffie-Hellman bignums, AES
// contexts and the PEM passphrase callback. Public-key operations are in
// crypto_pkey.cpp.
#include "ssh/transport/crypto.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <cstring>

namespace {

// Wraps OpenSSL's digest, HMAC, bignum and cipher calls in small functions that report plain
// integers. Success is not coded alike: digest and HMAC functions return 1 for it, while the
// random, Diffie-Hellman, byte-import and cipher functions return 0. Digests and HMACs run init,
// update, final, but a digest context dies in final whereas an HMAC context needs
// ssh_crypto_hmac_free. A cipher context is set up once and then keeps its running state across
// packets.
constexpr uint32_t kNoBackendSetup = 1;

// Non-zero once either init function has run. ssh_crypto_init counts each call,
// ssh_crypto_init_if_needed only moves it from 0 to 1.
uint32_t g_init_count = 0;
uint32_t g_init_flags = 0;

// OpenSSL 3 loads its default provider on first use; nothing to do here.
void crypto_backend_setup() {}

// The caller owns *ctx after a return of 1 and gives it up in digest_final. On failure *ctx is
// null, so nothing is left to free.
int digest_init(EVP_MD_CTX** ctx, const char* name) {
  *ctx = EVP_MD_CTX_new();
  const EVP_MD* md = EVP_get_digestbyname(name);
  if (!*ctx || !md || EVP_DigestInit_ex(*ctx, md, nullptr) != 1) {
    EVP_MD_CTX_free(*ctx);
    *ctx = nullptr;
    return 0;
  }
  return 1;
}

int digest_update(EVP_MD_CTX* ctx, const void* data, size_t length) { return EVP_DigestUpdate(ctx, data, length); }

// Frees the context even when finalising fails, so it must be called once and ctx not used again.
// out needs the full digest size: 20, 32, 48 or 64 bytes for the four digests below.
int digest_final(EVP_MD_CTX* ctx, unsigned char* out) {
  int ok = EVP_DigestFinal_ex(ctx, out, nullptr);
  EVP_MD_CTX_free(ctx);
  return ok == 1 ? 1 : 0;
}

}  // namespace

int ssh_crypto_init(uint32_t flags) {
  // Only the first call can run the set-up. If that call carries the flag, the count still becomes
  // 1 and later calls without the flag skip the step too.
  if (g_init_count == 0 && (flags & kNoBackendSetup) == 0) crypto_backend_setup();
  g_init_count += 1;
  g_init_flags |= flags;
  return 0;
}

void ssh_crypto_init_if_needed() {
  if (g_init_count == 0) {
    crypto_backend_setup();
    g_init_count = 1;
  }
}

int ssh_crypto_random(void* buffer, size_t length) {
  // RAND_bytes takes an int, so a larger length would be cut by the cast and leave part of the
  // buffer unfilled.
  if (length > size_t(INT_MAX)) return -1;
  return RAND_bytes(static_cast<unsigned char*>(buffer), int(length)) == 1 ? 0 : -1;
}

int ssh_crypto_sha1_init(EVP_MD_CTX** ctx) { return digest_init(ctx, "sha1"); }
int ssh_crypto_sha1_update(EVP_MD_CTX* ctx, const void* data, size_t length) {
  return digest_update(ctx, data, length);
}
int ssh_crypto_sha1_final(EVP_MD_CTX* ctx, unsigned char* out) { return digest_final(ctx, out); }
int ssh_crypto_sha256_init(EVP_MD_CTX** ctx) { return digest_init(ctx, "sha256"); }
int ssh_crypto_sha256_update(EVP_MD_CTX* ctx, const void* data, size_t length) {
  return digest_update(ctx, data, length);
}
int ssh_crypto_sha256_final(EVP_MD_CTX* ctx, unsigned char* out) { return digest_final(ctx, out); }
int ssh_crypto_sha384_init(EVP_MD_CTX** ctx) { return digest_init(ctx, "sha384"); }
int ssh_crypto_sha384_update(EVP_MD_CTX* ctx, const void* data, size_t length) {
  return digest_update(ctx, data, length);
}
int ssh_crypto_sha384_final(EVP_MD_CTX* ctx, unsigned char* out) { return digest_final(ctx, out); }
int ssh_crypto_sha512_init(EVP_MD_CTX** ctx) { return digest_init(ctx, "sha512"); }
int ssh_crypto_sha512_update(EVP_MD_CTX* ctx, const void* data, size_t length) {
  return digest_update(ctx, data, length);
}
int ssh_crypto_sha512_final(EVP_MD_CTX* ctx, unsigned char* out) { return digest_final(ctx, out); }

int ssh_crypto_hmac_init(EVP_MAC_CTX** ctx, const void* key, size_t key_length, const char* digest) {
  *ctx = nullptr;
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (!mac) return 0;
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  // The context holds its own reference to the algorithm, so the fetched one can go at once, on
  // the failure path as well.
  EVP_MAC_free(mac);
  if (!c) return 0;
  // Key and digest name travel as parameters, which is why EVP_MAC_init gets a null key. The casts
  // only satisfy OSSL_PARAM's non-const pointers, and length 0 makes OpenSSL measure the string
  // itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<void*>(key), key_length),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(c, nullptr, 0, params) != 1) {
    EVP_MAC_CTX_free(c);
    return 0;
  }
  *ctx = c;
  return 1;
}

int ssh_crypto_hmac_sha1_init(EVP_MAC_CTX** ctx, const void* key, size_t key_length) {
  return ssh_crypto_hmac_init(ctx, key, key_length, "SHA1");
}

int ssh_crypto_hmac_sha256_init(EVP_MAC_CTX** ctx, const void* key, size_t key_length) {
  return ssh_crypto_hmac_init(ctx, key, key_length, "SHA2-256");
}

int ssh_crypto_hmac_sha512_init(EVP_MAC_CTX** ctx, const void* key, size_t key_length) {
  return ssh_crypto_hmac_init(ctx, key, key_length, "SHA2-512");
}

int ssh_crypto_hmac_update(EVP_MAC_CTX* ctx, const void* data, size_t length) {
  return EVP_MAC_update(ctx, static_cast<const unsigned char*>(data), length) == 1 ? 1 : 0;
}

// Leaves the context alive. The capacity is always given as 64, so OpenSSL cannot notice a smaller
// buffer; SHA2-512 fills all 64 bytes, SHA-1 only 20.
int ssh_crypto_hmac_final(EVP_MAC_CTX* ctx, unsigned char* out) {
  size_t len = 0;
  return EVP_MAC_final(ctx, out, &len, 64) == 1 ? 1 : 0;
}

void ssh_crypto_hmac_free(EVP_MAC_CTX* ctx) { EVP_MAC_CTX_free(ctx); }

BIGNUM* ssh_crypto_bn_new() { return BN_new(); }

int ssh_crypto_dh_keypair(BIGNUM* x, BIGNUM* e, const BIGNUM* g, const BIGNUM* p, size_t n, BN_CTX* ctx) {
  // The upper bound keeps 8 * n - 1 within an int. For n = 256 the exponent has exactly 2047 bits,
  // since BN_RAND_TOP_ONE forces the top one.
  if (!x || !e || !g || !p || !ctx || n == 0 || n > size_t(INT_MAX / 8)) return -1;
  // The exponent is secret: drawn from the private generator and used in
  // constant time.
  if (BN_priv_rand(x, int(8 * n - 1), BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) != 1) return -1;
  // Must precede the exponentiation: BN_mod_exp looks at this flag to choose its constant-time
  // path. The flag stays on x, so ssh_crypto_dh_shared benefits when given the same x.
  BN_set_flags(x, BN_FLG_CONSTTIME);
  return BN_mod_exp(e, g, x, p, ctx) == 1 ? 0 : -1;
}

int ssh_crypto_dh_shared(const BIGNUM* x, BIGNUM* k, const BIGNUM* f, const BIGNUM* p, BN_CTX* ctx) {
  if (!x || !k || !f || !p || !ctx) return -1;
  return BN_mod_exp(k, f, x, p, ctx) == 1 ? 0 : -1;
}

// Wipes the value before freeing it and nulls the caller's pointer, so a repeated call does
// nothing.
void ssh_crypto_bn_clear_free(BIGNUM** bn) {
  if (*bn) {
    BN_clear_free(*bn);
    *bn = nullptr;
  }
}

int ssh_crypto_bn_from_bytes(BIGNUM* bn, size_t length, const unsigned char* bytes) {
  if (length > size_t(INT_MAX)) return -1;
  return BN_bin2bn(bytes, int(length), bn) ? 0 : -1;
}

int ssh_crypto_cipher_init(EVP_CIPHER_CTX** out, SshCipherGetter cipher, const unsigned char* iv,
                           const unsigned char* key, int encrypt) {
  // Stored in *out before anything can fail, so the caller frees the context after an error too.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  *out = ctx;
  if (!ctx) return 1;
  const EVP_CIPHER* c = cipher();
  if (EVP_CipherInit_ex(ctx, c, nullptr, key, iv, encrypt) != 1) return 1;
  // Whole blocks only: with padding on, CBC decryption would hold back and
  // strip the last block.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  if (EVP_CIPHER_get_mode(c) == EVP_CIPH_GCM_MODE) {
    // The whole 12-byte IV is the fixed field plus invocation counter.
    if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IV_FIXED, -1, const_cast<unsigned char*>(iv)) != 1) return 1;
  }
  return 0;
}

// For GCM, one call with both flags and length 52 is 4 length bytes, 32 of payload and a 16-byte
// tag. After the first-call step buf is 4 further on and length 48; the last-call step leaves 32,
// so buf + length is the tag. Returns 0 on success, 1 on failure.
int ssh_crypto_cipher_crypt(EVP_CIPHER_CTX* ctx, SshCipherGetter cipher, int encrypt, unsigned char* buf, size_t length,
                            int first_last) {
  constexpr size_t kTag = 16;
  int outl = 0;
  if (EVP_CIPHER_get_mode(EVP_CIPHER_CTX_get0_cipher(ctx)) != EVP_CIPH_GCM_MODE) {
    // CTR and CBC: whole blocks, transformed in place; no finalising work
    // with padding off.
    if (length > size_t(INT_MAX)) return 1;
    if (EVP_CipherUpdate(ctx, buf, &outl, buf, int(length)) != 1 || size_t(outl) != length) return 1;
    return 0;
  }

  bool first = first_last & SSH_CRYPT_FIRST;
  bool last = first_last & SSH_CRYPT_LAST;
  if (first) {
    unsigned char iv[12];
    // Loads the current IV into the context and steps the counter for the next packet. It runs
    // once per packet in both directions, so a skipped or repeated first call puts the two ends
    // out of step.
    if (length < 4 || EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_IV_GEN, sizeof iv, iv) != 1) return 1;
    // The packet length is authenticated, not encrypted.
    if (EVP_CipherUpdate(ctx, nullptr, &outl, buf, 4) != 1) return 1;
    buf += 4;
    length -= 4;
  }
  if (last) {
    if (length < kTag) return 1;
    length -= kTag;
    // When decrypting, the expected tag has to be known before EVP_CipherFinal_ex, which does the
    // comparison.
    if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTag, buf + length) != 1) return 1;
  }
  // Nothing remains to transform if the last call carries only the tag.
  if (length) {
    if (length > size_t(INT_MAX) || EVP_CipherUpdate(ctx, buf, &outl, buf, int(length)) != 1 || size_t(outl) != length)
      return 1;
  }
  if (last) {
    unsigned char scratch[32];
    // GCM writes no bytes here; scratch just gives the call somewhere to point. In decryption this
    // is where a wrong tag shows up, after buf was already decrypted in place, so on failure its
    // contents must be discarded. In encryption the tag exists only after this call.
    if (EVP_CipherFinal_ex(ctx, scratch, &outl) <= 0) return 1;
    if (encrypt && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTag, buf + length) != 1) return 1;
  }
  return 0;
}

int ssh_crypto_pem_passphrase_cb(char* buffer, int size, int, void* passphrase) {
  if (!buffer || size <= 0) return 0;
  const char* text = passphrase ? static_cast<const char*>(passphrase) : "";
  size_t n = strlen(text);
  // Leaves room for the terminator, which the returned count excludes: with size 10, a
  // 12-character passphrase is cut to 9.
  if (n > size_t(size - 1)) n = size_t(size - 1);
  memcpy(buffer, text, n);
  buffer[n] = '\0';
  return int(n);
}
