// Private-key files: PEM (traditional and PKCS#8, plain or encrypted, read by
// OpenSSL) and OpenSSH's own openssh-key-v1 container (read here, with its
// bcrypt key derivation and the transport's cipher methods). They give an
// OpenSSL key object for signing, and the SSH public-key blob and method name
// that public-key authentication offers.
//
// Every operation takes a transport, used only as allocator (names, blobs and
// work buffers come from it) and as holder of the last error. Results are 0 on
// success or a negative code recorded on the transport with its message:
// -14 malformed or missing data, -16 unsupported or unreadable key or file,
// -48 wrong or missing passphrase, -12 a failing cipher stage or key
// derivation, -6 allocation. Outputs passed as null are not produced. Nothing
// is kept between calls.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdio>

struct SshTransport;
struct WireReader;

// The public key of a private key held in memory: its method name ("ssh-rsa",
// "ecdsa-sha2-nistp256", ...; not NUL-terminated) and its public-key blob,
// both allocated through the transport. Returns 0, -6, -12, -16, -48 or the
// failure of a blob builder.
int ssh_keyfile_public_from_memory(SshTransport* transport, char** method, size_t* method_length, unsigned char** blob,
                                   size_t* blob_length, const char* data, size_t length, const char* passphrase);

// Private-key loaders that the host-key methods hand their key material to.
// Each returns 0 with a new key object in *out (the caller frees it), or a
// negative code after recording the failure on the transport.
int ssh_keyfile_rsa_from_memory(EVP_PKEY** out, SshTransport* transport, const char* data, size_t length,
                                const char* passphrase);
int ssh_keyfile_ecdsa_from_memory(EVP_PKEY** out, SshTransport* transport, const char* data, size_t length,
                                  const char* passphrase);
int ssh_keyfile_ed25519_from_memory(EVP_PKEY** out, SshTransport* transport, const char* data, size_t length,
                                    const char* passphrase);
int ssh_keyfile_rsa_from_file(EVP_PKEY** out, SshTransport* transport, const char* path, const char* passphrase);
int ssh_keyfile_ecdsa_from_file(EVP_PKEY** out, SshTransport* transport, const char* path, const char* passphrase);
int ssh_keyfile_ed25519_from_file(EVP_PKEY** out, SshTransport* transport, const char* path, const char* passphrase);

// An Ed25519 public key object from its 32 raw bytes; -14 "could not create
// ED25519 public key" when OpenSSL refuses them, -1 without an out pointer.
// Defined beside the host-key methods, which need it to verify signatures.
int ssh_keyfile_ed25519_public_from_raw(EVP_PKEY** out, SshTransport* transport, const unsigned char* raw,
                                        size_t length);

// --- openssh-key-v1 ---

// Reads an openssh-key-v1 key from memory. expected_type is null (any type)
// or "ssh-rsa", "ssh-ecdsa" or "ssh-ed25519"; a key of another type gives -16.
int ssh_keyfile_read_openssh_memory(SshTransport* transport, EVP_PKEY** key, const char* expected_type, char** method,
                                    size_t* method_length, unsigned char** blob, size_t* blob_length, const char* data,
                                    size_t length, const char* passphrase);

// Find the armour (in memory, or in an open file) and decode the container
// inside it. On success *section is a reader over a private copy of the
// decrypted private section, positioned after its check words; release it
// with ssh_keyfile_section_free, which wipes it.
int ssh_keyfile_unarmour_memory(SshTransport* transport, const char* passphrase, const char* data, size_t length,
                                WireReader** section);
int ssh_keyfile_read_openssh_file(SshTransport* transport, const char* passphrase, FILE* file, WireReader** section);
int ssh_keyfile_decode_openssh(SshTransport* transport, const char* passphrase, const char* base64,
                               size_t base64_length, WireReader** section);
void ssh_keyfile_section_free(SshTransport* transport, WireReader* section);

// Section readers: the fields of one key after its type string. They return
// 0, or -1 after recording the failure.
int ssh_keyfile_ed25519_section(SshTransport* transport, WireReader* section, char** method, size_t* method_length,
                                unsigned char** blob, size_t* blob_length, EVP_PKEY** key);
int ssh_keyfile_sk_ed25519_section(SshTransport* transport, WireReader* section, char** method, size_t* method_length,
                                   unsigned char** blob, size_t* blob_length, EVP_PKEY** key);
int ssh_keyfile_rsa_section(SshTransport* transport, WireReader* section, char** method, size_t* method_length,
                            unsigned char** blob, size_t* blob_length, EVP_PKEY** key);
// curve_nid: SSH_NID_P256, SSH_NID_P384 or SSH_NID_P521.
int ssh_keyfile_ecdsa_section(SshTransport* transport, WireReader* section, int curve_nid, char** method,
                              size_t* method_length, unsigned char** blob, size_t* blob_length, EVP_PKEY** key);
int ssh_keyfile_sk_ecdsa_section(SshTransport* transport, WireReader* section, char** method, size_t* method_length,
                                 unsigned char** blob, size_t* blob_length, EVP_PKEY** key);

// --- Public-key blobs from key objects ---

int ssh_keyfile_rsa_blob(SshTransport* transport, char** method, size_t* method_length, unsigned char** blob,
                         size_t* blob_length, EVP_PKEY* key);
// A security key (sk-ecdsa-sha2-nistp256@openssh.com) adds its application
// string after the point.
int ssh_keyfile_ecdsa_blob(SshTransport* transport, char** method, size_t* method_length, unsigned char** blob,
                           size_t* blob_length, EVP_PKEY* key, bool security_key, const unsigned char* application,
                           size_t application_length);
int ssh_keyfile_ed25519_blob(SshTransport* transport, char** method, size_t* method_length, unsigned char** blob,
                             size_t* blob_length, EVP_PKEY* key);

// --- bcrypt key derivation ---

// Derives key_length (1 to 1024) bytes from the passphrase and salt with the
// given number of rounds. 0, or -1 when the rounds are 0, the passphrase or
// salt is empty, the salt is longer than 1 MiB, or a digest fails.
int ssh_keyfile_bcrypt_pbkdf(const char* passphrase, size_t passphrase_length, const unsigned char* salt,
                             size_t salt_length, unsigned char* key, size_t key_length, unsigned int rounds);
// One bcrypt_hash of the two SHA-512 digests.
void ssh_keyfile_bcrypt_hash(const unsigned char pass_digest[64], const unsigned char salt_digest[64],
                             unsigned char out[32]);
