// Private-key files as the key source hands them over: PEM through OpenSSL
// with our passphrase handling, falling back to openssh-key-v1; the public
// key and each signing loader. The passphrase is empty, so encrypted
// openssh-key-v1 files stop before their key derivation.
#include <openssl/evp.h>

#include <cstdint>
#include <initializer_list>

#include "ssh/transport/keyfile.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SshTransport* t = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
  const char* text = reinterpret_cast<const char*>(data);
  char* method = nullptr;
  size_t method_length = 0;
  unsigned char* blob = nullptr;
  size_t blob_length = 0;
  if (ssh_keyfile_public_from_memory(t, &method, &method_length, &blob, &blob_length, text, size, "") == 0) {
    ssh_transport_mem_free(t, method);
    ssh_transport_mem_free(t, blob);
  }
  for (auto load : {ssh_keyfile_rsa_from_memory, ssh_keyfile_ecdsa_from_memory, ssh_keyfile_ed25519_from_memory}) {
    EVP_PKEY* key = nullptr;
    if (load(&key, t, text, size, "") == 0) EVP_PKEY_free(key);
  }
  return 0;
}
