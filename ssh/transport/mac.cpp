// The MAC table: HMAC-SHA2-256/512 and HMAC-SHA1 in their plain and
// encrypt-then-MAC forms, hmac-sha1-96, and the integrated row that stands
// for the tag of the AES-GCM ciphers.
#include <cstring>

#include "ssh/transport/errors.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/wire.h"

namespace {

// The state keeps the derived key and an HMAC context keyed with it, made on
// first use and re-initialised for every packet.
struct HmacState {
  // Owned by the state from hmac_init on; hmac_destroy wipes and releases it.
  unsigned char* key;
  size_t key_len;
  const char* digest;
  // Null until the first packet is run, which is how hmac_run tells whether the key still has to
  // be set.
  EVP_MAC_CTX* ctx;
};

// Declared without a body, so a key length with no specialisation below fails to compile.
template <size_t KeyLen>
struct HmacDigest;
template <>
struct HmacDigest<20> {
  static constexpr const char* name = "SHA1";
};
template <>
struct HmacDigest<32> {
  static constexpr const char* name = "SHA2-256";
};
template <>
struct HmacDigest<64> {
  static constexpr const char* name = "SHA2-512";
};

// The MAC takes over the key buffer until destroy.
template <size_t KeyLen>
int hmac_init(SshTransport* transport, unsigned char* key, int* free_key, void** state) {
  // Zeroed memory leaves ctx null. If the allocation fails, free_key is not touched and the key
  // stays with the caller.
  auto* s = static_cast<HmacState*>(ssh_transport_mem_zalloc(transport, sizeof(HmacState)));
  if (!s) return SSH_ERROR_ALLOC;
  s->key = key;
  s->key_len = KeyLen;
  s->digest = HmacDigest<KeyLen>::name;
  *state = s;
  *free_key = 0;
  return 0;
}

// Full-length HMAC of (seqno, data, data2) into out.
bool hmac_run(HmacState* s, unsigned char* out, uint32_t seqno, const unsigned char* data, size_t data_len,
              const unsigned char* data2, size_t data2_len) {
  // Only the first call passes the key. Later calls give EVP_MAC_init a null key, which restarts
  // the HMAC under the key already set.
  if (!s->ctx) {
    if (!ssh_crypto_hmac_init(&s->ctx, s->key, s->key_len, s->digest)) return false;
  } else if (EVP_MAC_init(s->ctx, nullptr, 0, nullptr) != 1) {
    return false;
  }
  // The sequence number is not sent in the packet, so hashing it first ties each MAC to the
  // packet's position in the stream.
  unsigned char seq[4];
  ssh_buf_store_u32(seq, seqno);
  if (!ssh_crypto_hmac_update(s->ctx, seq, 4) || !ssh_crypto_hmac_update(s->ctx, data, data_len)) return false;
  // The second piece is optional; the packet layer passes null and 0 because its packet is
  // contiguous.
  if (data2 && data2_len && !ssh_crypto_hmac_update(s->ctx, data2, data2_len)) return false;
  return ssh_crypto_hmac_final(s->ctx, out) == 1;
}

// Writes the whole digest, so out needs room for 20, 32 or 64 bytes depending on the key length
// chosen at init.
int hmac_compute(SshTransport*, unsigned char* out, uint32_t seqno, const unsigned char* data, size_t data_len,
                 const unsigned char* data2, size_t data2_len, void** state) {
  return hmac_run(static_cast<HmacState*>(*state), out, seqno, data, data_len, data2, data2_len) ? 0 : 1;
}

int hmac_sha1_96_compute(SshTransport*, unsigned char* out, uint32_t seqno, const unsigned char* data, size_t data_len,
                         const unsigned char* data2, size_t data2_len, void** state) {
  // The HMAC always yields 20 bytes, but out is only promised mac_len, here 12, so the full result
  // goes to a local buffer and its first 12 bytes are copied.
  unsigned char full[20];
  if (!hmac_run(static_cast<HmacState*>(*state), full, seqno, data, data_len, data2, data2_len)) return 1;
  memcpy(out, full, 12);
  return 0;
}

int hmac_destroy(SshTransport* transport, void** state) {
  auto* s = static_cast<HmacState*>(*state);
  // A null state is accepted, and the state is nulled afterwards, so a repeated call does nothing.
  if (s) {
    EVP_MAC_CTX_free(s->ctx);
    ssh_transport_mem_wipe_free(transport, s->key, s->key_len);
    ssh_transport_mem_free(transport, s);
  }
  *state = nullptr;
  return 0;
}

// Keeps no state and leaves the key with the caller, who must release it.
int integrated_init(SshTransport*, unsigned char*, int* free_key, void**) {
  *free_key = 1;
  return 0;
}

// Reports success without writing out: the packet layer has the cipher's crypt produce and check
// the tag instead.
int integrated_compute(SshTransport*, unsigned char*, uint32_t, const unsigned char*, size_t, const unsigned char*,
                       size_t, void**) {
  return 0;
}

int integrated_destroy(SshTransport*, void**) { return 0; }

const MacMethod kSha256 = {"hmac-sha2-256", 32, 32, hmac_init<32>, hmac_compute, hmac_destroy, 0};
// Differs from the plain row only in the last field, which makes the packet layer compute the MAC
// over the encrypted packet.
const MacMethod kSha256Etm = {"hmac-sha2-256-etm@openssh.com", 32, 32, hmac_init<32>, hmac_compute, hmac_destroy, 1};
const MacMethod kSha512 = {"hmac-sha2-512", 64, 64, hmac_init<64>, hmac_compute, hmac_destroy, 0};
const MacMethod kSha512Etm = {"hmac-sha2-512-etm@openssh.com", 64, 64, hmac_init<64>, hmac_compute, hmac_destroy, 1};
const MacMethod kSha1 = {"hmac-sha1", 20, 20, hmac_init<20>, hmac_compute, hmac_destroy, 0};
const MacMethod kSha1Etm = {"hmac-sha1-etm@openssh.com", 20, 20, hmac_init<20>, hmac_compute, hmac_destroy, 1};
// Sends 12 bytes of MAC but still takes a 20-byte key.
const MacMethod kSha1_96 = {"hmac-sha1-96", 12, 20, hmac_init<20>, hmac_sha1_96_compute, hmac_destroy, 0};
// Absent from kMacTable, so it is reached only through ssh_mac_integrated_for_cipher.
const MacMethod kIntegratedGcm = {"INTEGRATED-AES-GCM", 16, 16, integrated_init, integrated_compute,
                                  integrated_destroy,   0};

// Offered in this order: encrypt-then-MAC first (the MAC is checked before
// anything is decrypted), and SHA-1 last.
const MacMethod* const kMacTable[] = {
    &kSha256Etm, &kSha512Etm, &kSha256, &kSha512, &kSha1Etm, &kSha1, &kSha1_96, nullptr,
};

}  // namespace

const MacMethod* const* ssh_mac_methods() { return kMacTable; }

const MacMethod* ssh_mac_integrated_for_cipher(const char* cipher_name) {
  // The null test must come first, since strcmp cannot take a null name.
  if (cipher_name &&
      (strcmp(cipher_name, "aes256-gcm@openssh.com") == 0 || strcmp(cipher_name, "aes128-gcm@openssh.com") == 0))
    return &kIntegratedGcm;
  return nullptr;
}
