// The cipher, MAC and compression methods that key exchange negotiates and the
// packet layer runs every packet through. Each method is a constant record;
// each direction of a transport points at its agreed record and holds one
// opaque state that the record's operations create, use and destroy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/transport/crypto.h"

struct SshTransport;

// CipherMethod flags.
constexpr int SSH_CIPHER_INTEGRATED_MAC = 1;   // the cipher authenticates; MAC is the integrated row
constexpr int SSH_CIPHER_LENGTH_AAD = 2;       // rest of a packet in one call; length is AAD
constexpr int SSH_CIPHER_SEPARATE_LENGTH = 4;  // length encrypted apart; own 16-byte tag

struct CipherMethod {
  const char* name;
  const char* pem_annotation;  // "DEK-Info:" header value; empty when never used in PEM
  int block_size;
  int iv_len;
  int key_len;
  int tag_len;
  int flags;
  // encrypt: 1 client-to-server, 0 server-to-client. Sets both free flags
  // to 1: the caller wipes and releases IV and key after the call.
  int (*init)(SshTransport* transport, const CipherMethod* method, unsigned char* iv, int* free_iv, unsigned char* key,
              int* free_key, int encrypt, void** state);
  // Only for SSH_CIPHER_SEPARATE_LENGTH.
  int (*get_length)(SshTransport* transport, uint32_t seqno, const unsigned char* data, size_t data_len,
                    uint32_t* packet_length, void** state);
  int (*crypt)(SshTransport* transport, uint32_t seqno, unsigned char* buf, size_t length, void** state,
               int first_last);
  int (*destroy)(SshTransport* transport, void** state);
  SshCipherGetter openssl_cipher;
};

struct MacMethod {
  const char* name;
  int mac_len;
  int key_len;
  int (*init)(SshTransport* transport, unsigned char* key, int* free_key, void** state);
  // 0 success, 1 failure.
  int (*compute)(SshTransport* transport, unsigned char* out, uint32_t seqno, const unsigned char* data,
                 size_t data_len, const unsigned char* data2, size_t data2_len, void** state);
  int (*destroy)(SshTransport* transport, void** state);
  int etm;  // MAC over the length and the encrypted packet
};

struct CompMethod {
  const char* name;
  int compress;         // packets are really compressed
  int use_before_auth;  // 0: only once the transport is authenticated
  int (*init)(SshTransport* transport, int compress_direction, void** state);
  int (*compress_fn)(SshTransport* transport, unsigned char* dest, size_t* dest_len, const unsigned char* src,
                     size_t src_len, void** state);
  int (*decompress_fn)(SshTransport* transport, unsigned char** out, size_t* out_len, size_t payload_limit,
                       const unsigned char* src, size_t src_len, void** state);
  int (*destroy)(SshTransport* transport, int compress_direction, void** state);
};

// Null-terminated tables in default preference order.
const CipherMethod* const* ssh_cipher_methods();
const MacMethod* const* ssh_mac_methods();
// The whole table when the transport's compression switch is on, else "none" only.
const CompMethod* const* ssh_comp_methods(const SshTransport* transport);
// The integrated MAC row for the AES-GCM ciphers; null for any other name.
const MacMethod* ssh_mac_integrated_for_cipher(const char* cipher_name);

// The chacha20-poly1305@openssh.com construction.
struct SshChachaPolyCtx {
  EVP_CIPHER_CTX* main_ctx;
  EVP_CIPHER_CTX* header_ctx;
  EVP_MAC_CTX* poly_ctx;
};
int ssh_cipher_chachapoly_init(SshChachaPolyCtx* ctx, const unsigned char* key, size_t key_len);
int ssh_cipher_chachapoly_get_length(SshChachaPolyCtx* ctx, uint32_t* packet_length, uint32_t seqno,
                                     const unsigned char* data, size_t data_len);
// Encrypting: length covers the 4-byte length field and the packet, and 16
// bytes of room follow for the tag. Decrypting: buf starts at the encrypted
// length field, length is the packet length, the tag follows 4 + length bytes;
// afterwards the packet (less its last 4 padding bytes) starts at buf.
int ssh_cipher_chachapoly_crypt(SshChachaPolyCtx* ctx, uint32_t seqno, unsigned char* buf, size_t length, int encrypt);
void ssh_cipher_chachapoly_free(SshChachaPolyCtx* ctx);
// The form used for the private section of key files: no length field, the
// Poly1305 tag over the length bytes at buf follows them, and the bytes are
// decrypted in place from block counter 1, with sequence number 0.
// SSH_ERROR_DECRYPT when the tag does not match (nothing is decrypted then).
int ssh_cipher_chachapoly_open(SshChachaPolyCtx* ctx, unsigned char* buf, size_t length);
