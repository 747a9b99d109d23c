// The one layer of the SSH transport that talks to OpenSSL libcrypto: digests,
// MACs, random bytes, public-key operations, key agreement, bignums and AES
// contexts. Byte strings that carry integers are unsigned big-endian, as on
// the SSH wire. Buffers handed back are allocated through the transport's
// allocator and released with ssh_transport_mem_free.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

struct SshTransport;

// Process-wide initialisation. Flag bit 1: do not set up the crypto back end.
// OpenSSL 3 needs no global set-up, so the set-up step is empty; the count and
// mask are kept so the library start-up and the first transport share one
// entry point.
int ssh_crypto_init(uint32_t flags);
void ssh_crypto_init_if_needed();

// Curve identifiers (OpenSSL NIDs).
constexpr int SSH_NID_P256 = 415;
constexpr int SSH_NID_P384 = 715;
constexpr int SSH_NID_P521 = 716;

// RAND_bytes; 0, or -1 on failure or a length above INT_MAX.
int ssh_crypto_random(void* buffer, size_t length);

// Streaming digests: init and final return 1/0, update OpenSSL's result;
// final always frees the context.
int ssh_crypto_sha1_init(EVP_MD_CTX** ctx);
int ssh_crypto_sha1_update(EVP_MD_CTX* ctx, const void* data, size_t length);
int ssh_crypto_sha1_final(EVP_MD_CTX* ctx, unsigned char* out);
int ssh_crypto_sha256_init(EVP_MD_CTX** ctx);
int ssh_crypto_sha256_update(EVP_MD_CTX* ctx, const void* data, size_t length);
int ssh_crypto_sha256_final(EVP_MD_CTX* ctx, unsigned char* out);
int ssh_crypto_sha384_init(EVP_MD_CTX** ctx);
int ssh_crypto_sha384_update(EVP_MD_CTX* ctx, const void* data, size_t length);
int ssh_crypto_sha384_final(EVP_MD_CTX* ctx, unsigned char* out);
int ssh_crypto_sha512_init(EVP_MD_CTX** ctx);
int ssh_crypto_sha512_update(EVP_MD_CTX* ctx, const void* data, size_t length);
int ssh_crypto_sha512_final(EVP_MD_CTX* ctx, unsigned char* out);

// HMAC through EVP_MAC; digest names "SHA1", "SHA2-256", "SHA2-512". 1/0.
int ssh_crypto_hmac_init(EVP_MAC_CTX** ctx, const void* key, size_t key_length, const char* digest);
int ssh_crypto_hmac_sha1_init(EVP_MAC_CTX** ctx, const void* key, size_t key_length);
int ssh_crypto_hmac_sha256_init(EVP_MAC_CTX** ctx, const void* key, size_t key_length);
int ssh_crypto_hmac_sha512_init(EVP_MAC_CTX** ctx, const void* key, size_t key_length);
int ssh_crypto_hmac_update(EVP_MAC_CTX* ctx, const void* data, size_t length);
int ssh_crypto_hmac_final(EVP_MAC_CTX* ctx, unsigned char* out);  // room for 64 bytes
void ssh_crypto_hmac_free(EVP_MAC_CTX* ctx);

// RSA. Components present when non-null with length > 0.
int ssh_crypto_rsa_from_components(EVP_PKEY** out, const unsigned char* e, size_t e_len, const unsigned char* n,
                                   size_t n_len, const unsigned char* d, size_t d_len);
// digest_length 20, 32 or 64 picks SHA-1, SHA-256 or SHA-512; 0 valid, -1 otherwise.
int ssh_crypto_rsa_verify(EVP_PKEY* key, size_t digest_length, const unsigned char* sig, size_t sig_len,
                          const unsigned char* msg, size_t msg_len);
int ssh_crypto_rsa_sha1_verify(EVP_PKEY* key, const unsigned char* sig, size_t sig_len, const unsigned char* msg,
                               size_t msg_len);
// PKCS#1 v1.5 signature over a computed digest; the signature has the
// modulus length.
int ssh_hostkey_rsa_sign(SshTransport* transport, EVP_PKEY* key, const unsigned char* digest, size_t digest_length,
                         unsigned char** out_sig, size_t* out_len);

// ECDSA and ECDH on the NIST curves.
int ssh_crypto_ec_curve_of_key(EVP_PKEY* key);
int ssh_crypto_ec_public_from_point(EVP_PKEY** out, const unsigned char* point, size_t point_len, int nid);
int ssh_crypto_ecdsa_verify(EVP_PKEY* key, const unsigned char* r, size_t r_len, const unsigned char* s, size_t s_len,
                            const unsigned char* msg, size_t msg_len);
// Signs a digest; the result is string r and string s as mpints.
int ssh_crypto_ecdsa_sign(SshTransport* transport, EVP_PKEY* key, const unsigned char* digest, size_t digest_length,
                          unsigned char** out, size_t* out_len);
int ssh_crypto_ec_keypair(SshTransport* transport, EVP_PKEY** out_key, unsigned char** out_point, size_t* out_point_len,
                          int nid);
int ssh_crypto_ecdh_shared(BIGNUM* out_secret, EVP_PKEY* ours, const unsigned char* peer_point, size_t peer_point_len);

// Ed25519 and X25519.
int ssh_crypto_ed25519_sign(EVP_PKEY* key, SshTransport* transport, unsigned char** out_sig, size_t* out_len,
                            const unsigned char* msg, size_t msg_len);
int ssh_crypto_ed25519_verify(EVP_PKEY* key, const unsigned char* sig, size_t sig_len, const unsigned char* msg,
                              size_t msg_len);
int ssh_crypto_x25519_keypair(SshTransport* transport, unsigned char** out_public, unsigned char** out_private);
int ssh_crypto_x25519_shared(BIGNUM* out_secret, const unsigned char* private_key, const unsigned char* peer_public);

// Diffie-Hellman bignums. n is the modulus length in bytes; the private
// exponent has 8n - 1 bits.
BIGNUM* ssh_crypto_bn_new();
int ssh_crypto_dh_keypair(BIGNUM* x, BIGNUM* e, const BIGNUM* g, const BIGNUM* p, size_t n, BN_CTX* ctx);
int ssh_crypto_dh_shared(const BIGNUM* x, BIGNUM* k, const BIGNUM* f, const BIGNUM* p, BN_CTX* ctx);
void ssh_crypto_bn_clear_free(BIGNUM** bn);
int ssh_crypto_bn_from_bytes(BIGNUM* bn, size_t length, const unsigned char* bytes);

// AES contexts. first_last: bit 0 first call of a packet, bit 1 last call.
using SshCipherGetter = const EVP_CIPHER* (*)();
constexpr int SSH_CRYPT_FIRST = 1;
constexpr int SSH_CRYPT_LAST = 2;
int ssh_crypto_cipher_init(EVP_CIPHER_CTX** out, SshCipherGetter cipher, const unsigned char* iv,
                           const unsigned char* key, int encrypt);
int ssh_crypto_cipher_crypt(EVP_CIPHER_CTX* ctx, SshCipherGetter cipher, int encrypt, unsigned char* buf, size_t length,
                            int first_last);

// Passphrase callback for OpenSSL's PEM reader; a null passphrase is empty.
int ssh_crypto_pem_passphrase_cb(char* buffer, int size, int rwflag, void* passphrase);
