// Private-key loaders that the host-key methods hand their key material to.
// Each returns 0 with a new key object in *out (the caller frees it), or a
// negative code after recording the failure on the transport.
#pragma once

#include <openssl/evp.h>

#include <cstddef>

struct SshTransport;

int ssh_keyfile_rsa_from_memory(EVP_PKEY **out, SshTransport *transport, const char *data, size_t length,
                                const char *passphrase);
int ssh_keyfile_ecdsa_from_memory(EVP_PKEY **out, SshTransport *transport, const char *data, size_t length,
                                  const char *passphrase);
int ssh_keyfile_ed25519_from_memory(EVP_PKEY **out, SshTransport *transport, const char *data, size_t length,
                                    const char *passphrase);
int ssh_keyfile_rsa_from_file(EVP_PKEY **out, SshTransport *transport, const char *path, const char *passphrase);
int ssh_keyfile_ecdsa_from_file(EVP_PKEY **out, SshTransport *transport, const char *path, const char *passphrase);
int ssh_keyfile_ed25519_from_file(EVP_PKEY **out, SshTransport *transport, const char *path,
                                  const char *passphrase);

// An Ed25519 public key object from its 32 raw bytes; -14 "could not create
// ED25519 public key" when OpenSSL refuses them, -1 without an out pointer.
// Defined beside the host-key methods, which need it to verify signatures.
int ssh_keyfile_ed25519_public_from_raw(EVP_PKEY **out, SshTransport *transport, const unsigned char *raw,
                                        size_t length);
