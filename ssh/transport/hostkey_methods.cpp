// The host-key method table. The ssh-ed25519 host certificate loads the key
// it certifies and verifies with it; the other certificate rows have no blob
// loader or verifier (they are neither offered nor agreed for key exchange)
// and sign for user authentication with the plain key of their type.
#include <openssl/evp.h>

#include "ssh/transport/hostkey_ops.h"
#include "ssh/transport/keyfile.h"

namespace {

using MemoryLoader = int (*)(EVP_PKEY**, SshTransport*, const char*, size_t, const char*);
using FileLoader = int (*)(EVP_PKEY**, SshTransport*, const char*, const char*);

// Keeps the key object the loader made.
int keep_loaded(int rc, EVP_PKEY* key, void** state) {
  // A loader that reports success without a key counts as a failure, and its own error code
  // becomes -1. *state is written on success only.
  if (rc != 0 || !key) return -1;
  *state = key;
  return 0;
}

// The loader is a template argument, so each instantiation is a plain function whose address fits
// the init_from_memory field.
template <MemoryLoader Load>
int init_from_memory(SshTransport* transport, const char* data, size_t len, const char* passphrase, void** state) {
  // The key from an earlier load is given up before the new one is read, so that overwriting
  // *state does not lose the only pointer to it. A failed load does not bring the old key back.
  ssh_hostkey_destroy(transport, state);
  EVP_PKEY* key = nullptr;
  int rc = Load(&key, transport, data, len, passphrase);
  return keep_loaded(rc, key, state);
}

// The same steps as init_from_memory, with a path in place of the key bytes.
template <FileLoader Load>
int init_from_file(SshTransport* transport, const char* path, const char* passphrase, void** state) {
  ssh_hostkey_destroy(transport, state);
  EVP_PKEY* key = nullptr;
  int rc = Load(&key, transport, path, passphrase);
  return keep_loaded(rc, key, state);
}

// One loader pair for each key family. Rows that differ just in curve, digest or certificate form
// share it, so the row name plays no part in loading.
constexpr auto kEcdsaFile = init_from_file<ssh_keyfile_ecdsa_from_file>;
constexpr auto kEcdsaMemory = init_from_memory<ssh_keyfile_ecdsa_from_memory>;
constexpr auto kEd25519File = init_from_file<ssh_keyfile_ed25519_from_file>;
constexpr auto kEd25519Memory = init_from_memory<ssh_keyfile_ed25519_from_memory>;
constexpr auto kRsaFile = init_from_file<ssh_keyfile_rsa_from_file>;
constexpr auto kRsaMemory = init_from_memory<ssh_keyfile_rsa_from_memory>;

// Binds the row's algorithm name to the shared verifier, since the verify field has no parameter
// for it.
template <const char* Algorithm>
int ecdsa_verify(SshTransport* transport, const unsigned char* sig, size_t sig_len, const unsigned char* msg,
                 size_t msg_len, void** state) {
  return ssh_hostkey_ecdsa_verify(transport, Algorithm, sig, sig_len, msg, msg_len, state);
}
// Named arrays because a string literal cannot be a template argument. The same array serves as
// row name and as verifier argument, so the two cannot drift apart.
constexpr char kNistp256[] = "ecdsa-sha2-nistp256";
constexpr char kNistp384[] = "ecdsa-sha2-nistp384";
constexpr char kNistp521[] = "ecdsa-sha2-nistp521";

// The values fill HostKeyMethod by position, so they must stay in the order of its fields. The
// nullptr before the destroy function is the encrypt field.
#define ECDSA_ROW(name, hash, blob, verify) \
  { name, hash, blob, kEcdsaFile, kEcdsaMemory, verify, ssh_hostkey_ecdsa_sign, nullptr, ssh_hostkey_destroy }
#define ED25519_ROW(name, blob)                                                                                  \
  {                                                                                                              \
    name, 32, blob, kEd25519File, kEd25519Memory, ssh_hostkey_ed25519_verify, ssh_hostkey_ed25519_sign, nullptr, \
        ssh_hostkey_destroy                                                                                      \
  }
// Signer and verifier are parameters here because the RSA rows share a key format but differ in
// digest.
#define RSA_ROW(name, hash, blob, verify, sign) \
  { name, hash, blob, kRsaFile, kRsaMemory, verify, sign, nullptr, ssh_hostkey_destroy }

// Row order is the default preference order, and kTable refers to the rows by index. A null blob
// loader and verifier keep a row out of key exchange while its signer stays usable.
const HostKeyMethod kMethods[] = {
    ECDSA_ROW(kNistp256, 32, ssh_hostkey_ecdsa_init_blob, ecdsa_verify<kNistp256>),
    ECDSA_ROW(kNistp384, 48, ssh_hostkey_ecdsa_init_blob, ecdsa_verify<kNistp384>),
    ECDSA_ROW(kNistp521, 64, ssh_hostkey_ecdsa_init_blob, ecdsa_verify<kNistp521>),
    ECDSA_ROW("ecdsa-sha2-nistp256-cert-v01@openssh.com", 32, nullptr, nullptr),
    ECDSA_ROW("ecdsa-sha2-nistp384-cert-v01@openssh.com", 48, nullptr, nullptr),
    ECDSA_ROW("ecdsa-sha2-nistp521-cert-v01@openssh.com", 64, nullptr, nullptr),
    ED25519_ROW("ssh-ed25519", ssh_hostkey_ed25519_init_blob),
    ED25519_ROW("ssh-ed25519-cert-v01@openssh.com", ssh_hostkey_ed25519_cert_init_blob),
    RSA_ROW("rsa-sha2-512", 64, ssh_hostkey_rsa_init_blob, ssh_hostkey_rsa_sha2_512_verify,
            ssh_hostkey_rsa_sha2_512_sign),
    RSA_ROW("rsa-sha2-256", 32, ssh_hostkey_rsa_init_blob, ssh_hostkey_rsa_sha2_256_verify,
            ssh_hostkey_rsa_sha2_256_sign),
    RSA_ROW("rsa-sha2-512-cert-v01@openssh.com", 64, nullptr, nullptr, ssh_hostkey_rsa_sha2_512_sign),
    RSA_ROW("rsa-sha2-256-cert-v01@openssh.com", 32, nullptr, nullptr, ssh_hostkey_rsa_sha2_256_sign),
    RSA_ROW("ssh-rsa", 20, ssh_hostkey_rsa_init_blob, ssh_hostkey_rsa_sha1_verify, ssh_hostkey_rsa_sha1_sign),
    RSA_ROW("ssh-rsa-cert-v01@openssh.com", 20, nullptr, nullptr, ssh_hostkey_rsa_sha1_sign),
};

// A row added to kMethods needs its own pointer here, before the closing nullptr. Lookups walk
// this table until the null and would not find the row otherwise.
const HostKeyMethod* const kTable[] = {
    &kMethods[0], &kMethods[1], &kMethods[2],  &kMethods[3],  &kMethods[4],  &kMethods[5],  &kMethods[6], &kMethods[7],
    &kMethods[8], &kMethods[9], &kMethods[10], &kMethods[11], &kMethods[12], &kMethods[13], nullptr,
};

}  // namespace

const HostKeyMethod* const* ssh_hostkey_methods() { return kTable; }
