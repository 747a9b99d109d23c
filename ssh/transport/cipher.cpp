// The cipher table: chacha20-poly1305@openssh.com, AES-GCM, AES-CTR and
// AES-CBC (the CBC rows serve private-key files only).
#include <cstring>

#include "ssh/transport/errors.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/wire.h"

namespace {

// Adapts two cipher back ends to one table of CipherMethod rows, so AES and ChaCha20-Poly1305 are
// reached through the same function pointers. An init function allocates a state block from the
// transport and hands it back through the void** slot; the other functions of the row cast that
// slot to the same state type, so functions of the two back ends must not be mixed. The direction
// given at init is stored and governs each later crypt call. Destroy clears the slot, so a second
// destroy does nothing.
struct AesState {
  int encrypt;
  SshCipherGetter cipher;
  EVP_CIPHER_CTX* ctx;
};

// The context is embedded, not pointed to, so teardown has an order: ssh_cipher_chachapoly_free on
// the member first, then the block around it.
struct ChachaState {
  int encrypt;
  SshChachaPolyCtx ctx;
};

int aes_init(SshTransport* transport, const CipherMethod* method, unsigned char* iv, int* free_iv, unsigned char* key,
             int* free_key, int encrypt, void** state) {
  auto* s = static_cast<AesState*>(ssh_transport_mem_zalloc(transport, sizeof(AesState)));
  if (!s) return SSH_ERROR_ALLOC;
  s->encrypt = encrypt;
  s->cipher = method->openssl_cipher;
  if (ssh_crypto_cipher_init(&s->ctx, s->cipher, iv, key, encrypt) != 0) {
    // ssh_crypto_cipher_init stores the context pointer even when it fails, so it is released
    // here. *state and both free flags are written only on success.
    EVP_CIPHER_CTX_free(s->ctx);
    ssh_transport_mem_free(transport, s);
    return -1;
  }
  *state = s;
  *free_iv = 1;
  *free_key = 1;
  return 0;
}

// The sequence number is ignored because the OpenSSL context carries the counter, chain or GCM
// invocation state between calls. Data must therefore pass through in stream order.
int aes_crypt(SshTransport*, uint32_t, unsigned char* buf, size_t length, void** state, int first_last) {
  auto* s = static_cast<AesState*>(*state);
  return ssh_crypto_cipher_crypt(s->ctx, s->cipher, s->encrypt, buf, length, first_last);
}

int aes_destroy(SshTransport* transport, void** state) {
  auto* s = static_cast<AesState*>(*state);
  if (s) {
    EVP_CIPHER_CTX_free(s->ctx);
    ssh_transport_mem_free(transport, s);
  }
  *state = nullptr;
  return 0;
}

int chacha_init(SshTransport* transport, const CipherMethod* method, unsigned char*, int* free_iv, unsigned char* key,
                int* free_key, int encrypt, void** state) {
  auto* s = static_cast<ChachaState*>(ssh_transport_mem_zalloc(transport, sizeof(ChachaState)));
  if (!s) return SSH_ERROR_ALLOC;
  s->encrypt = encrypt;
  if (ssh_cipher_chachapoly_init(&s->ctx, key, size_t(method->key_len)) != 0) {
    ssh_transport_mem_free(transport, s);
    return -1;
  }
  *state = s;
  *free_iv = 1;
  *free_key = 1;
  return 0;
}

// Reads the length with the same context and seqno as chacha_crypt but takes the data as const, so
// the packet stays as received for the later crypt call.
int chacha_get_length(SshTransport*, uint32_t seqno, const unsigned char* data, size_t data_len,
                      uint32_t* packet_length, void** state) {
  auto* s = static_cast<ChachaState*>(*state);
  return ssh_cipher_chachapoly_get_length(&s->ctx, packet_length, seqno, data, data_len);
}

int chacha_crypt(SshTransport*, uint32_t seqno, unsigned char* buf, size_t length, void** state, int) {
  auto* s = static_cast<ChachaState*>(*state);
  return ssh_cipher_chachapoly_crypt(&s->ctx, seqno, buf, length, s->encrypt);
}

int chacha_destroy(SshTransport* transport, void** state) {
  auto* s = static_cast<ChachaState*>(*state);
  if (s) {
    ssh_cipher_chachapoly_free(&s->ctx);
    ssh_transport_mem_free(transport, s);
  }
  *state = nullptr;
  return 0;
}

// Fixes what the AES rows share: the 16-byte block and a null length hook. The getter reaches
// aes_init as method->openssl_cipher.
#define AES_ROW(name, pem, iv, key, tag, flags, getter) \
  { name, pem, 16, iv, key, tag, flags, aes_init, nullptr, aes_crypt, aes_destroy, getter }

// In AES_ROW's field order: block 8, no IV, a 64-byte key (two 256-bit ChaCha20 keys) and a
// 16-byte tag. chacha_init ignores its IV argument.
const CipherMethod kChacha = {"chacha20-poly1305@openssh.com",
                              "",
                              8,
                              0,
                              64,
                              16,
                              SSH_CIPHER_SEPARATE_LENGTH,
                              chacha_init,
                              chacha_get_length,
                              chacha_crypt,
                              chacha_destroy,
                              nullptr};
// The 12-byte IV and 16-byte tag must agree with the sizes fixed in ssh_crypto_cipher_crypt.
const CipherMethod kAes256Gcm = AES_ROW("aes256-gcm@openssh.com", "", 12, 32, 16,
                                        SSH_CIPHER_INTEGRATED_MAC | SSH_CIPHER_LENGTH_AAD, EVP_aes_256_gcm);
const CipherMethod kAes128Gcm = AES_ROW("aes128-gcm@openssh.com", "", 12, 16, 16,
                                        SSH_CIPHER_INTEGRATED_MAC | SSH_CIPHER_LENGTH_AAD, EVP_aes_128_gcm);
const CipherMethod kAes256Ctr = AES_ROW("aes256-ctr", "", 16, 32, 0, 0, EVP_aes_256_ctr);
const CipherMethod kAes192Ctr = AES_ROW("aes192-ctr", "", 16, 24, 0, 0, EVP_aes_192_ctr);
const CipherMethod kAes128Ctr = AES_ROW("aes128-ctr", "", 16, 16, 0, 0, EVP_aes_128_ctr);
const CipherMethod kAes256Cbc = AES_ROW("aes256-cbc", "DEK-Info: AES-256-CBC", 16, 32, 0, 0, EVP_aes_256_cbc);
// A second name for the cipher of kAes256Cbc, with the same sizes and getter.
const CipherMethod kRijndaelCbc =
    AES_ROW("rijndael-cbc@lysator.liu.se", "DEK-Info: AES-256-CBC", 16, 32, 0, 0, EVP_aes_256_cbc);
const CipherMethod kAes192Cbc = AES_ROW("aes192-cbc", "DEK-Info: AES-192-CBC", 16, 24, 0, 0, EVP_aes_192_cbc);
const CipherMethod kAes128Cbc = AES_ROW("aes128-cbc", "DEK-Info: AES-128-CBC", 16, 16, 0, 0, EVP_aes_128_cbc);

// The null entry ends the table; no count is exported.
const CipherMethod* const kCipherTable[] = {
    &kChacha,    &kAes256Gcm,   &kAes128Gcm, &kAes256Ctr, &kAes192Ctr, &kAes128Ctr,
    &kAes256Cbc, &kRijndaelCbc, &kAes192Cbc, &kAes128Cbc, nullptr,
};

}  // namespace

const CipherMethod* const* ssh_cipher_methods() { return kCipherTable; }
