// Operations of the host-key method rows, shared between the parsers and the
// method table. Each takes and returns what the HostKeyMethod fields say.
#pragma once

#include "ssh/transport/hostkey.h"

int ssh_hostkey_ecdsa_init_blob(SshTransport* transport, const unsigned char* blob, size_t len, void** state);
int ssh_hostkey_ed25519_init_blob(SshTransport* transport, const unsigned char* blob, size_t len, void** state);
int ssh_hostkey_rsa_init_blob(SshTransport* transport, const unsigned char* blob, size_t len, void** state);
// An ssh-ed25519 host certificate: the key it certifies.
int ssh_hostkey_ed25519_cert_init_blob(SshTransport* transport, const unsigned char* blob, size_t len, void** state);

// Each verifier takes only a signature blob that names its own algorithm
// (`algorithm` for ECDSA, whose three rows share one verifier).
int ssh_hostkey_ecdsa_verify(SshTransport* transport, const char* algorithm, const unsigned char* sig, size_t sig_len,
                             const unsigned char* msg, size_t msg_len, void** state);
int ssh_hostkey_ed25519_verify(SshTransport* transport, const unsigned char* sig, size_t sig_len,
                               const unsigned char* msg, size_t msg_len, void** state);
int ssh_hostkey_rsa_sha2_512_verify(SshTransport* transport, const unsigned char* sig, size_t sig_len,
                                    const unsigned char* msg, size_t msg_len, void** state);
int ssh_hostkey_rsa_sha2_256_verify(SshTransport* transport, const unsigned char* sig, size_t sig_len,
                                    const unsigned char* msg, size_t msg_len, void** state);
int ssh_hostkey_rsa_sha1_verify(SshTransport* transport, const unsigned char* sig, size_t sig_len,
                                const unsigned char* msg, size_t msg_len, void** state);

int ssh_hostkey_ecdsa_sign(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count,
                           const SshDataPiece* pieces, void** state);
int ssh_hostkey_ed25519_sign(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count,
                             const SshDataPiece* pieces, void** state);
int ssh_hostkey_rsa_sha2_512_sign(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count,
                                  const SshDataPiece* pieces, void** state);
int ssh_hostkey_rsa_sha2_256_sign(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count,
                                  const SshDataPiece* pieces, void** state);
int ssh_hostkey_rsa_sha1_sign(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count,
                              const SshDataPiece* pieces, void** state);

int ssh_hostkey_destroy(SshTransport* transport, void** state);
