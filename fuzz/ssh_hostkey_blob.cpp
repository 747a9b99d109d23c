// Host-key blobs and signature blobs from a server: every blob loader (the
// host certificate's too) and every verifier with a key of its kind.
#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>

#include "ssh/transport/hostkey_ops.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

struct Keys {
  void* ed25519 = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  void* ecdsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  void* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(1024));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SshTransport* t = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
  static Keys keys;

  ssh_hostkey_blob_type(data, size);
  for (auto init : {ssh_hostkey_ecdsa_init_blob, ssh_hostkey_ed25519_init_blob, ssh_hostkey_ed25519_cert_init_blob,
                    ssh_hostkey_rsa_init_blob}) {
    void* state = nullptr;
    init(t, data, size, &state);
    ssh_hostkey_destroy(t, &state);
  }
  unsigned char* plain = nullptr;
  size_t plain_len = 0;
  if (ssh_hostkey_plain_blob(t, data, size, &plain, &plain_len) == 0) ssh_transport_mem_free(t, plain);
  static const unsigned char msg[32] = {1};
  ssh_hostkey_ed25519_verify(t, data, size, msg, sizeof msg, &keys.ed25519);
  ssh_hostkey_ecdsa_verify(t, "ecdsa-sha2-nistp256", data, size, msg, sizeof msg, &keys.ecdsa);
  ssh_hostkey_rsa_sha2_512_verify(t, data, size, msg, sizeof msg, &keys.rsa);
  ssh_hostkey_rsa_sha1_verify(t, data, size, msg, sizeof msg, &keys.rsa);
  return 0;
}
