// Public-key algorithms of the transport: one constant HostKeyMethod per
// algorithm name. Key exchange loads the server's host key from its blob and
// verifies the signature over the exchange hash; user authentication loads a
// private key from memory and signs with it. The key state is one pointer to
// an OpenSSL key object (EVP_PKEY).
#pragma once

#include <cstddef>
#include <cstdint>

struct SshTransport;

struct SshDataPiece {
  const unsigned char* data;
  size_t length;
};

struct HostKeyMethod {
  const char* name;
  uint64_t hash_len;  // digest bytes the algorithm signs with
  int (*init_from_blob)(SshTransport* transport, const unsigned char* blob, size_t blob_len, void** state);
  int (*init_from_file)(SshTransport* transport, const char* path, const char* passphrase, void** state);
  int (*init_from_memory)(SshTransport* transport, const char* key_data, size_t key_len, const char* passphrase,
                          void** state);
  // Signature blob in the SSH form (name string, signature string); 0 valid.
  int (*verify)(SshTransport* transport, const unsigned char* sig, size_t sig_len, const unsigned char* msg,
                size_t msg_len, void** state);
  // Signs the pieces as one message; the result is the inner signature only,
  // which the caller wraps with the algorithm name.
  int (*sign)(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count, const SshDataPiece* pieces,
              void** state);
  int (*encrypt)(SshTransport* transport, void** state);  // no algorithm has one
  int (*destroy)(SshTransport* transport, void** state);
};

// Server host-key type codes.
enum SshHostKeyType : int {
  SSH_HOSTKEY_TYPE_UNKNOWN = 0,
  SSH_HOSTKEY_TYPE_RSA = 1,
  SSH_HOSTKEY_TYPE_ECDSA_256 = 3,
  SSH_HOSTKEY_TYPE_ECDSA_384 = 4,
  SSH_HOSTKEY_TYPE_ECDSA_521 = 5,
  SSH_HOSTKEY_TYPE_ED25519 = 6,
};

// The table, null-terminated, in preference order.
const HostKeyMethod* const* ssh_hostkey_methods();

// Type code of a host-key blob from its first string.
int ssh_hostkey_blob_type(const unsigned char* blob, size_t length);

// The server's host key as the owner decides on it (for a host certificate,
// the key it certifies), owned by the transport, or null with length 0.
const unsigned char* ssh_transport_server_hostkey(SshTransport* transport, size_t* length, int* type);

// The public-key blob a server's host-key blob stands for: the plain blob of
// the key an ssh-ed25519 host certificate certifies, any other blob as it
// is. The owner's trust decision and the check that a re-exchange presents
// the same key both go by it. A new buffer from the transport's allocator;
// -1 for a malformed certificate, SSH_ERROR_ALLOC without memory.
int ssh_hostkey_plain_blob(SshTransport* transport, const unsigned char* blob, size_t length, unsigned char** out,
                           size_t* out_length);

// "rsa-sha2-512,rsa-sha2-256,ssh-rsa" for the RSA key types, else null.
const char* ssh_hostkey_sign_algorithms(SshTransport* transport, const char* key_type, size_t length);
