// chacha20-poly1305@openssh.com: ChaCha20 with a 64-bit sequence-number nonce
// for the payload (key bytes 0-31) and for the length field (key bytes 32-63),
// and a Poly1305 tag over the encrypted length and packet, keyed per packet
// from the first ChaCha20 block.
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <climits>
#include <cstring>

#include "ssh/transport/errors.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/wire.h"

namespace {

constexpr size_t kTag = 16;
constexpr size_t kPolyKey = 32;

// OpenSSL's ChaCha20 IV: 32-bit little-endian block counter, then the nonce.
// With the upper counter word zero this is the original 64-bit counter and
// 64-bit nonce layout that the construction uses.
void make_iv(unsigned char iv[16], uint32_t counter, uint32_t seqno) {
  iv[0] = uint8_t(counter);
  iv[1] = uint8_t(counter >> 8);
  iv[2] = uint8_t(counter >> 16);
  iv[3] = uint8_t(counter >> 24);
  memset(iv + 4, 0, 4);
  unsigned char* w = iv + 8;
  // The sequence number has 32 bits, so the upper half of the 64-bit nonce stays zero.
  ssh_buf_put_u64(&w, seqno);
}

// Passing only an IV keeps the key loaded by init and restarts the keystream at the given block,
// so calls on one context do not depend on each other. ChaCha20 XORs a keystream, so the same
// operation both encrypts and decrypts. Callers bound len so that it fits an int.
bool chacha_run(EVP_CIPHER_CTX* ctx, uint32_t counter, uint32_t seqno, unsigned char* out, const unsigned char* in,
                size_t len) {
  unsigned char iv[16];
  make_iv(iv, counter, seqno);
  int outl = 0;
  if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, -1) != 1) return false;
  return len == 0 || (EVP_CipherUpdate(ctx, out, &outl, in, int(len)) == 1 && size_t(outl) == len);
}

// Initialising with a key starts a new MAC computation, so one context serves packet after packet,
// each with its own key.
bool poly_tag(EVP_MAC_CTX* poly, const unsigned char* key, const unsigned char* data, size_t len,
              unsigned char tag[kTag]) {
  size_t outl = 0;
  return EVP_MAC_init(poly, key, kPolyKey, nullptr) == 1 && EVP_MAC_update(poly, data, len) == 1 &&
         EVP_MAC_final(poly, tag, &outl, kTag) == 1 && outl == kTag;
}

}  // namespace

int ssh_cipher_chachapoly_init(SshChachaPolyCtx* ctx, const unsigned char* key, size_t key_len) {
  if (key_len != 64) return SSH_ERROR_INVAL;
  // Null pointers let the free function run after any of the allocations below has failed.
  memset(ctx, 0, sizeof *ctx);
  ctx->main_ctx = EVP_CIPHER_CTX_new();
  ctx->header_ctx = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  if (mac) {
    ctx->poly_ctx = EVP_MAC_CTX_new(mac);
    // The MAC context keeps its own reference to the algorithm, so the fetched one can be released
    // at once.
    EVP_MAC_free(mac);
  }
  if (!ctx->main_ctx || !ctx->header_ctx || !ctx->poly_ctx) {
    ssh_cipher_chachapoly_free(ctx);
    return SSH_ERROR_ALLOC;
  }
  if (EVP_CipherInit_ex(ctx->main_ctx, EVP_chacha20(), nullptr, key, nullptr, 1) != 1 ||
      EVP_CipherInit_ex(ctx->header_ctx, EVP_chacha20(), nullptr, key + 32, nullptr, 1) != 1) {
    ssh_cipher_chachapoly_free(ctx);
    return SSH_ERROR_ENCRYPT;
  }
  return 0;
}

// Decrypts into a local copy because the tag covers the encrypted length, so data must stay
// unchanged for the later check. Until that check has passed, the length is unauthenticated and
// the caller has to bound it.
int ssh_cipher_chachapoly_get_length(SshChachaPolyCtx* ctx, uint32_t* packet_length, uint32_t seqno,
                                     const unsigned char* data, size_t data_len) {
  if (data_len < 4) return SSH_ERROR_INVAL;
  unsigned char plain[4];
  if (!chacha_run(ctx->header_ctx, 0, seqno, plain, data, 4)) return SSH_ERROR_DECRYPT;
  *packet_length = ssh_buf_get_u32(plain);
  return 0;
}

// Works in place, and length counts differently by direction. Encrypting, it includes the 4-byte
// length field, and buf needs 16 more bytes for the tag. Decrypting, it leaves out both the length
// field and the tag, so the tag is read at buf + 4 + length.
int ssh_cipher_chachapoly_crypt(SshChachaPolyCtx* ctx, uint32_t seqno, unsigned char* buf, size_t length, int encrypt) {
  const int fail = encrypt ? SSH_ERROR_ENCRYPT : SSH_ERROR_DECRYPT;
  // Leaves room for the length field and tag, so the sizes passed on as int cannot overflow.
  if (length > size_t(INT_MAX) - 4 - kTag) return fail;
  // Bytes of the packet after the length field.
  size_t body = encrypt ? (length < 4 ? 0 : length - 4) : length;
  if (encrypt && length < 4) return fail;
  if (!encrypt && body < 4) return fail;

  unsigned char poly_key[kPolyKey] = {0};
  unsigned char tag[kTag];
  int rc = 0;
  // Enciphering zeros yields the keystream itself, here the first 32 bytes of block 0. The payload
  // starts at block 1, so it never shares keystream with the Poly1305 key.
  if (!chacha_run(ctx->main_ctx, 0, seqno, poly_key, poly_key, kPolyKey)) {
    rc = fail;
  } else if (!encrypt && (!poly_tag(ctx->poly_ctx, poly_key, buf, 4 + body, tag) ||
                          CRYPTO_memcmp(tag, buf + 4 + body, kTag) != 0)) {
    // The tag is checked over the ciphertext before any decryption, so a mismatch leaves buf as it
    // was.
    rc = SSH_ERROR_DECRYPT;
  } else if (!chacha_run(ctx->header_ctx, 0, seqno, buf, buf, 4) ||
             !chacha_run(ctx->main_ctx, 1, seqno, buf + 4, buf + 4, body)) {
    rc = fail;
  } else if (encrypt && !poly_tag(ctx->poly_ctx, poly_key, buf, 4 + body, buf + 4 + body)) {
    rc = fail;
  }
  OPENSSL_cleanse(poly_key, sizeof poly_key);
  OPENSSL_cleanse(tag, sizeof tag);
  if (rc == 0 && !encrypt) memmove(buf, buf + 4, body - 4);
  return rc;
}

// Opens a message that has no length field: all length bytes are payload under the main key, with
// the tag right behind them. The sequence number is fixed at 0, so only the key sets one message's
// keystream apart from another's.
int ssh_cipher_chachapoly_open(SshChachaPolyCtx* ctx, unsigned char* buf, size_t length) {
  if (length > size_t(INT_MAX) - kTag) return SSH_ERROR_DECRYPT;
  unsigned char poly_key[kPolyKey] = {0};
  unsigned char tag[kTag];
  int rc = 0;
  // The chain stops at the first failure, so buf is decrypted only once the tag has matched.
  if (!chacha_run(ctx->main_ctx, 0, 0, poly_key, poly_key, kPolyKey) ||
      !poly_tag(ctx->poly_ctx, poly_key, buf, length, tag) || CRYPTO_memcmp(tag, buf + length, kTag) != 0 ||
      !chacha_run(ctx->main_ctx, 1, 0, buf, buf, length))
    rc = SSH_ERROR_DECRYPT;
  OPENSSL_cleanse(poly_key, sizeof poly_key);
  OPENSSL_cleanse(tag, sizeof tag);
  return rc;
}

// OpenSSL's free functions accept null, so this also handles a partly built context, and clearing
// the pointers makes a second call do nothing.
void ssh_cipher_chachapoly_free(SshChachaPolyCtx* ctx) {
  EVP_CIPHER_CTX_free(ctx->main_ctx);
  EVP_CIPHER_CTX_free(ctx->header_ctx);
  EVP_MAC_CTX_free(ctx->poly_ctx);
  ctx->main_ctx = nullptr;
  ctx->header_ctx = nullptr;
  ctx->poly_ctx = nullptr;
}
