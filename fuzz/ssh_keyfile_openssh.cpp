// openssh-key-v1 private-key files: the armour and container as text, the
// decrypted private section handed to every key reader, and sections
// decrypted with each cipher of the table. The bcrypt rounds are fixed at 1
// where a passphrase is given, so no input can ask for hours of work.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "ssh/transport/crypto.h"
#include "ssh/transport/keyfile.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

void put_string(std::string& out, const std::string& s) {
  unsigned char len[4];
  ssh_buf_store_u32(len, uint32_t(s.size()));
  out.append(reinterpret_cast<char*>(len), 4);
  out += s;
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), int(raw.size()));
  out.resize(size_t(n));
  return out;
}

void read_all_outputs(SshTransport* t, const std::string& text, const char* passphrase) {
  EVP_PKEY* key = nullptr;
  char* method = nullptr;
  size_t method_length = 0;
  unsigned char* blob = nullptr;
  size_t blob_length = 0;
  ssh_keyfile_read_openssh_memory(t, &key, nullptr, &method, &method_length, &blob, &blob_length, text.data(),
                                  text.size(), passphrase);
  EVP_PKEY_free(key);
  ssh_transport_mem_free(t, method);
  ssh_transport_mem_free(t, blob);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SshTransport* t = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      // The whole file as text, no passphrase: encrypted keys stop before the derivation.
      read_all_outputs(t, rest, nullptr);
      break;
    case 1: {
      // A plain container around the input as its private section.
      std::string raw("openssh-key-v1", 15);
      put_string(raw, "none");
      put_string(raw, "none");
      put_string(raw, "");
      raw += std::string("\0\0\0\1", 4);
      put_string(raw, "public");
      put_string(raw, rest);
      read_all_outputs(
          t, "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64(raw) + "\n-----END OPENSSH PRIVATE KEY-----\n", nullptr);
      break;
    }
    default: {
      // An encrypted container: byte 1 picks the cipher, the rest is the
      // section and whatever follows it (the tag of AEAD ciphers).
      if (rest.empty()) break;
      const CipherMethod* const* methods = ssh_cipher_methods();
      size_t count = 0;
      while (methods[count]) ++count;
      const CipherMethod* cipher = methods[size_t(uint8_t(rest[0])) % count];
      std::string body = rest.substr(1);
      size_t section = body.size() > 16 ? body.size() - 16 : body.size();
      std::string options;
      put_string(options, "sixteen byte slt");
      options += std::string("\0\0\0\1", 4);
      std::string raw("openssh-key-v1", 15);
      put_string(raw, cipher->name);
      put_string(raw, "bcrypt");
      put_string(raw, options);
      raw += std::string("\0\0\0\1", 4);
      put_string(raw, "public");
      put_string(raw, body.substr(0, section));
      raw += body.substr(section);
      WireReader* out = nullptr;
      const std::string text = base64(raw);
      if (ssh_keyfile_decode_openssh(t, "passphrase", text.data(), text.size(), &out) == 0)
        ssh_keyfile_section_free(t, out);
      break;
    }
  }
  return 0;
}
