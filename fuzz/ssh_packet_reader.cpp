// Bytes from a server through the packet reader: before keys (also with
// zlib), and with fixed keys for each framing (encrypted with MAC,
// encrypt-then-MAC, AES-GCM, chacha20-poly1305). The input arrives in
// pieces whose sizes come from the input itself.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "ssh/transport/errors.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

extern SshTransport* g_fuzz_transport;

namespace {

const uint8_t* g_data;
size_t g_size, g_pos, g_piece;

ssize_t feed(int, void* buf, size_t len, int, SshTransport*) {
  if (g_pos >= g_size) return 0;
  size_t n = std::min({len, g_size - g_pos, g_piece});
  memcpy(buf, g_data + g_pos, n);
  g_pos += n;
  return ssize_t(n);
}

template <class Method>
const Method* named(const Method* const* table, const char* name) {
  for (; *table; ++table)
    if (strcmp((*table)->name, name) == 0) return *table;
  return nullptr;
}

void install(SshTransport* t, const char* cipher, const char* mac) {
  SshDirection& d = t->remote;
  const CipherMethod* c = named(ssh_cipher_methods(), cipher);
  unsigned char iv[16] = {1}, key[64] = {2};
  int free_iv, free_key;
  c->init(t, c, iv, &free_iv, key, &free_key, 0, &d.crypt_state);
  d.crypt = c;
  const MacMethod* m = ssh_mac_integrated_for_cipher(cipher);
  if (!m) m = named(ssh_mac_methods(), mac);
  auto* mac_key = static_cast<unsigned char*>(ssh_transport_mem_zalloc(t, size_t(m->key_len) + 1));
  m->init(t, mac_key, &free_key, &d.mac_state);
  if (free_key) ssh_transport_mem_free(t, mac_key);
  d.mac = m;
  t->state |= SSH_STATE_NEWKEYS;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  SshTransport* t = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
  g_fuzz_transport = t;
  t->recv = feed;
  int mode = data[0] % 6;
  g_piece = 1 + data[1] % 64;
  t->expected_kex_msg = data[2] % 4 == 0 ? 31 : 0;
  g_data = data + 3;
  g_size = size - 3;
  g_pos = 0;
  switch (mode) {
    case 1:
      t->compression_enabled = true;
      t->remote.comp = ssh_comp_methods(t)[0];
      t->remote.comp->init(t, 0, &t->remote.comp_state);
      break;
    case 2:
      install(t, "aes128-ctr", "hmac-sha2-256");
      break;
    case 3:
      install(t, "aes256-ctr", "hmac-sha1-etm@openssh.com");
      break;
    case 4:
      install(t, "aes128-gcm@openssh.com", "");
      break;
    case 5:
      install(t, "chacha20-poly1305@openssh.com", "hmac-sha2-256");
      break;
    default:
      break;
  }
  for (int i = 0; i < 64; ++i) {
    int rc = ssh_transport_read_packet(t, nullptr);
    if (rc == SSH_ERROR_EAGAIN && t->newkeys_pending)
      t->newkeys_pending = false;
    else if (rc < 0 && rc != SSH_ERROR_EAGAIN)
      break;
    if (g_pos >= g_size && !ssh_transport_input_pending(t)) break;
  }
  ssh_transport_free(t);
  return 0;
}
