// The key-exchange methods as step chains on the engine: curve25519, ECDH on
// the NIST curves, Diffie-Hellman with fixed groups and group exchange.
#include <openssl/crypto.h>

#include <cstring>
#include <initializer_list>

#include "ssh/transport/crypto.h"
#include "ssh/transport/dh_groups.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/kex.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

// These bounds go out in the group-exchange request and are hashed again in dh_on_reply. Both
// places must use the same values, or H differs from the server's and its signature no longer
// verifies.
constexpr uint32_t kGexMin = 2048, kGexPreferred = 4096, kGexMax = 8192;
// Cap on the modulus size, tested in dh_send_init before the exponentiation, whose cost grows
// steeply with the size of p.
constexpr int kDhMaxBits = 16384;

// One method-specific field of the exchange hash. It borrows its bytes, which must stay alive
// until exchange_hash returns.
struct HashPiece {
  const unsigned char* data;
  size_t length;
  // True for bare values such as our 32-byte curve25519 public value, which is hashed as 00 00 00
  // 20 and then the 32 bytes. False for bytes that already carry their own length, or that are
  // hashed without one, such as the group-exchange bounds.
  bool as_string;  // written with a length prefix
};

// H over the fields every method shares, the method's own fields and K:
// V_C, V_S, I_C, I_S, K_S, middle..., K.
int exchange_hash(SshTransport* t, KexStepContext* ctx, std::initializer_list<HashPiece> middle) {
  // Needs hash_kind, the host key blob and k_mpint in place, so it runs after take_host_key and
  // encode_k. The server signs the same byte sequence, so a changed order or a missing prefix
  // shows up only as a signature that fails to verify.
  KexMethodState& m = ctx->m;
  int kind = ctx->hash_kind;
  EVP_MD_CTX* h = nullptr;
  if (!ssh_kex_hash_init(kind, &h))
    return ssh_transport_set_error(t, SSH_ERROR_HASH_INIT, "Unable to initialize hash context");
  auto add = [&](const void* data, size_t len, bool as_string) {
    if (as_string) {
      unsigned char prefix[4];
      ssh_buf_store_u32(prefix, uint32_t(len));
      if (!ssh_kex_hash_update(kind, h, prefix, 4)) return false;
    }
    // An empty field adds no data of its own, but as a string it has already contributed its four
    // zero length bytes.
    return len == 0 || ssh_kex_hash_update(kind, h, data, len) != 0;
  };
  const char* vs = t->remote.ident ? t->remote.ident : "";
  // The SSH protocol hashes the identification strings without their line ending, hence the two
  // bytes taken off ours. The server's is hashed as stored. The && chain stops at the first failed
  // update.
  bool ok = add(SSH_CLIENT_IDENT, SSH_CLIENT_IDENT_LEN - 2, true) && add(vs, strlen(vs), true) &&
            add(t->local.kexinit, t->local.kexinit_len, true) && add(t->remote.kexinit, t->remote.kexinit_len, true) &&
            add(m.host_key_blob, m.host_key_blob_len, true);
  for (const HashPiece& p : middle) ok = ok && add(p.data, p.length, p.as_string);
  // encode_k has already put the length in front of K, so no prefix is added here.
  ok = ok && add(m.k_mpint, m.k_mpint_len, false);
  if (!ok) {
    EVP_MD_CTX_free(h);
    return ssh_transport_set_error(t, SSH_ERROR_HASH_CALC, "kex: failed to calculate hash");
  }
  if (!ssh_kex_hash_final(kind, h, m.h))
    return ssh_transport_set_error(t, SSH_ERROR_HASH_CALC, "kex: failed to calculate hash");
  // The digest fills only the front of the 64-byte m.h: 32 bytes for SHA-256, all 64 for SHA-512.
  // The verifier must therefore be given h_len and not the size of the array.
  m.h_len = ssh_kex_hash_length(kind);
  return 0;
}

// K as an SSH mpint with its length prefix; -1 when it cannot be allocated.
int encode_k(SshTransport* t, KexStepContext* ctx) {
  // The buffer holds the shared secret, which is why free_common wipes it before release. Callers
  // turn -1 into their own error text.
  KexMethodState& m = ctx->m;
  size_t len = size_t(BN_num_bytes(m.k));
  // An mpint is signed, so a value whose top bit is set needs a zero byte in front to stay
  // positive. A 256-bit K has len 32 and gets the pad: prefix 33, 37 bytes in all. A 255-bit K
  // also has len 32 but gets none: prefix 32, 36 bytes. A zero K is just the prefix 0, since len >
  // 0 fails.
  bool pad = BN_num_bits(m.k) % 8 == 0 && len > 0;
  m.k_mpint_len = 4 + (pad ? 1 : 0) + len;
  m.k_mpint = static_cast<unsigned char*>(ssh_transport_mem_zalloc(t, m.k_mpint_len));
  if (!m.k_mpint) return -1;
  unsigned char* w = m.k_mpint;
  ssh_buf_put_u32(&w, uint32_t(len + (pad ? 1 : 0)));
  if (pad) *w++ = 0;
  BN_bn2bin(m.k, w);
  return 0;
}

// Loads K_S with the agreed host-key method and keeps the key it stands for
// (a host certificate's certified key) as the server's host key: the one the
// owner decides on after the first exchange, and the one every re-exchange
// must present again. K_S itself goes into the exchange hash as received.
enum class HostKey { kTaken, kNoMemory, kNotLoadable, kChanged };

HostKey take_host_key(SshTransport* t, KexStepContext* ctx, const unsigned char* blob, size_t len) {
  // These point into the reply packet and are not copies, so m.reply has to outlive exchange_hash.
  ctx->m.host_key_blob = blob;
  ctx->m.host_key_blob_len = len;
  // On success hostkey_state holds the loaded key that verify_exchange uses later, so this must
  // come before the signature check.
  if (!t->hostkey || !t->hostkey->init_from_blob || t->hostkey->init_from_blob(t, blob, len, &t->hostkey_state) != 0)
    return HostKey::kNotLoadable;
  unsigned char* plain = nullptr;
  size_t plain_len = 0;
  int rc = ssh_hostkey_plain_blob(t, blob, len, &plain, &plain_len);
  if (rc == SSH_ERROR_ALLOC) return HostKey::kNoMemory;
  if (rc != 0) return HostKey::kNotLoadable;
  // A set session_id marks a re-exchange. The new plain key is then only compared and released,
  // and the stored one stays. Lengths are compared first, so memcmp does not run past the shorter
  // key.
  if (t->session_id) {
    // A re-exchange: the key was decided on once, for the whole connection.
    bool same = plain_len == t->server_hostkey_len && memcmp(plain, t->server_hostkey, plain_len) == 0;
    ssh_transport_mem_free(t, plain);
    return same ? HostKey::kTaken : HostKey::kChanged;
  }
  // First exchange: the transport takes ownership of plain and drops any key it held before. The
  // signature has not been checked at this point; that happens in verify_exchange, before NEWKEYS
  // is queued.
  ssh_transport_mem_free(t, t->server_hostkey);
  t->server_hostkey = plain;
  t->server_hostkey_len = plain_len;
  return HostKey::kTaken;
}

int host_key_changed(SshTransport* t) {
  return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_INIT, "The server's host key changed in a key re-exchange");
}

// Checks the server's signature over H with the key loaded by take_host_key. It needs
// exchange_hash to have filled h and h_len, and it is the condition every method must meet before
// queue_newkeys.
bool verify_exchange(SshTransport* t, KexStepContext* ctx) {
  return t->hostkey->verify(t, ctx->m.sig, ctx->m.sig_len, ctx->m.h, ctx->m.h_len, &t->hostkey_state) == 0;
}

// Runs once our NEWKEYS has been sent. When the server's arrives, control leaves the method for
// the engine's step that installs the keys.
int await_newkeys(SshTransport* t, KexState* ex) {
  KexMethodState& m = ex->ctx->m;
  ssh_kex_await(ex, SSH_MSG_NEWKEYS, &m.received_newkeys, &m.received_newkeys_len, ssh_kex_newkeys_step);
  return 0;
}

// The server's signature verified: our NEWKEYS goes out, then theirs is awaited.
int queue_newkeys(KexState* ex) {
  // The one-byte packet lives in the method state because the queue borrows the pointer; a local
  // variable would be gone before the packet is sent.
  KexMethodState& m = ex->ctx->m;
  m.newkeys[0] = SSH_MSG_NEWKEYS;
  ssh_kex_queue(ex, m.newkeys, 1, await_newkeys);
  return 0;
}

// Releases what the curve and Diffie-Hellman methods have in common. Steps return on error without
// freeing what they stored in m, so anything newly kept there needs a matching release in a
// cleanup. The released packet pointers are cleared so that they cannot be freed twice.
void free_common(SshTransport* t, KexStepContext* ctx) {
  KexMethodState& m = ctx->m;
  ssh_transport_mem_free(t, m.first_packet);
  ssh_transport_mem_free(t, m.reply);
  // K and its encoding are what the session keys are derived from, so both are erased and not
  // merely freed.
  ssh_crypto_bn_clear_free(&m.k);
  ssh_transport_mem_wipe_free(t, m.k_mpint, m.k_mpint_len);
  m.first_packet = m.reply = m.k_mpint = nullptr;
  m.first_packet_len = m.reply_len = m.k_mpint_len = 0;
  OPENSSL_cleanse(m.h, sizeof m.h);
}

// Reads the three fields of an ECDH-style reply (K_S, Q_S, signature) with
// the texts the curve methods report.
struct ReplyTexts {
  // The tables below fill this struct by position, so the field order matters. The two codes vary
  // because the methods report different errors for a short reply and for an unreadable K_S; the
  // other failures use fixed codes in read_curve_reply.
  int short_code;
  const char *too_short, *no_host_key;
  int copy_code;
  const char *no_copy, *load, *no_q, *no_sig;
};

int read_curve_reply(SshTransport* t, KexStepContext* ctx, const ReplyTexts& texts) {
  KexMethodState& m = ctx->m;
  // A reply needs at least the message byte and one 4-byte length, so 5 bytes is the shortest that
  // gets past here. The reader then starts after the message byte.
  if (m.reply_len <= 4) return ssh_transport_set_error(t, texts.short_code, texts.too_short);
  WireReader r = ssh_buf_reader(m.reply + 1, m.reply_len - 1);
  unsigned char* ks;
  size_t ks_len;
  if (ssh_buf_read_string(&r, &ks, &ks_len)) return ssh_transport_set_error(t, texts.copy_code, texts.no_host_key);
  switch (take_host_key(t, ctx, ks, ks_len)) {
    case HostKey::kTaken:
      break;
    case HostKey::kNoMemory:
      return ssh_transport_set_error(t, SSH_ERROR_ALLOC, texts.no_copy);
    case HostKey::kNotLoadable:
      return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_INIT, texts.load);
    case HostKey::kChanged:
      return host_key_changed(t);
  }
  // The position is saved before the read so that it points at the length prefix of Q_S. For
  // curve25519 q_len is 32 and server_public_len becomes 36; callers that want the bare value skip
  // 4 bytes.
  unsigned char *q_start = r.position, *q, *sig;
  size_t q_len, sig_len;
  if (ssh_buf_read_string(&r, &q, &q_len)) return ssh_transport_set_error(t, SSH_ERROR_PROTO, texts.no_q);
  m.server_public = q_start;  // hashed as the string it arrived as
  m.server_public_len = 4 + q_len;
  if (ssh_buf_read_string(&r, &sig, &sig_len)) return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_INIT, texts.no_sig);
  m.sig = sig;
  m.sig_len = sig_len;
  return 0;
}

// Goes from reply to NEWKEYS in a fixed order: parse and load the host key, compute K, encode it,
// hash, verify, queue. Each stage uses values the previous ones left in m.
int curve25519_on_reply(SshTransport* t, KexState* ex) {
  KexStepContext* ctx = ex->ctx;
  KexMethodState& m = ctx->m;
  static const ReplyTexts texts = {SSH_ERROR_PROTO,
                                   "Unexpected curve25519 key length 1",
                                   "Unexpected curve25519 key length 2",
                                   SSH_ERROR_PROTO,
                                   "Unable to allocate memory for a copy of the host curve25519 key",
                                   "Unable to initialize hostkey importer curve25519",
                                   "Unexpected curve25519 key length",
                                   "Unexpected curve25519 server sig length"};
  int rc = read_curve_reply(t, ctx, texts);
  if (rc) return rc;
  const unsigned char* q_s = m.server_public + 4;
  // ssh_crypto_x25519_shared takes no length, so the size has to be settled before the call.
  if (m.server_public_len - 4 != 32)
    return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_INIT, "Unexpected curve25519 server public key length");
  m.k = ssh_crypto_bn_new();
  if (!m.k || ssh_crypto_x25519_shared(m.k, m.our_private, q_s) != 0)
    return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "Unable to create curve25519 shared secret");
  if (encode_k(t, ctx) != 0) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Unable to allocate buffer for K");
  // Our value is stored bare and needs a prefix, while the server's still has the one it arrived
  // with.
  if ((rc = exchange_hash(t, ctx, {{m.our_public, 32, true}, {m.server_public, m.server_public_len, false}})) != 0)
    return rc;
  if (!verify_exchange(t, ctx))
    return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_SIGN, "Unable to verify hostkey signature curve25519");
  return queue_newkeys(ex);
}

// Same order of stages as curve25519_on_reply. The point's length depends on the curve, so it is
// passed along to the shared-secret call instead of being compared with a constant here.
int ecdh_on_reply(SshTransport* t, KexState* ex) {
  KexStepContext* ctx = ex->ctx;
  KexMethodState& m = ctx->m;
  static const ReplyTexts texts = {SSH_ERROR_HOSTKEY_INIT,
                                   "Host key data is too short",
                                   "Unable to allocate memory for a copy of the host ECDH key",
                                   SSH_ERROR_ALLOC,
                                   "Unable to allocate memory for a copy of the host ECDH key",
                                   "Unable to initialize hostkey importer ECDH",
                                   "Unexpected key length ECDH",
                                   "Unexpected ECDH server sig length"};
  int rc = read_curve_reply(t, ctx, texts);
  if (rc) return rc;
  m.k = ssh_crypto_bn_new();
  if (!m.k || ssh_crypto_ecdh_shared(m.k, m.our_key, m.server_public + 4, m.server_public_len - 4) != 0)
    return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "Unable to create ECDH shared secret");
  if (encode_k(t, ctx) != 0) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Unable to allocate buffer for ECDH K");
  if ((rc = exchange_hash(
           t, ctx, {{m.our_public, m.our_public_len, true}, {m.server_public, m.server_public_len, false}})) != 0)
    return rc;
  if (!verify_exchange(t, ctx))
    return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_SIGN, "Unable to verify hostkey signature ECDH");
  return queue_newkeys(ex);
}

// Reached through an after-send step, once the INIT packet is out. The reply lands in m.reply,
// which free_common releases.
int await_curve_reply(SshTransport* t, KexState* ex, KexStep on_reply) {
  KexMethodState& m = ex->ctx->m;
  ssh_kex_await(ex, SSH_MSG_KEX_ECDH_REPLY, &m.reply, &m.reply_len, on_reply);
  return 0;
}

int curve25519_await_reply(SshTransport* t, KexState* ex) { return await_curve_reply(t, ex, curve25519_on_reply); }
int ecdh_await_reply(SshTransport* t, KexState* ex) { return await_curve_reply(t, ex, ecdh_on_reply); }

// The client's first curve packet: byte 30 and our public value as a string.
int queue_curve_init(SshTransport* t, KexStepContext* ctx, KexStep after_send) {
  KexMethodState& m = ctx->m;
  // One message byte, a 4-byte length and the value: 37 bytes for curve25519.
  m.first_packet_len = 5 + m.our_public_len;
  m.first_packet = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, m.first_packet_len));
  if (!m.first_packet) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Unable to allocate memory");
  unsigned char* w = m.first_packet;
  *w++ = SSH_MSG_KEX_ECDH_INIT;
  ssh_buf_put_string(&w, m.our_public, m.our_public_len);
  // The packet is borrowed by the queue and stays owned by m, so it must not be freed until it has
  // been sent.
  ssh_kex_queue(ctx->exchange, m.first_packet, m.first_packet_len, after_send);
  return 0;
}

// ---- Diffie-Hellman ----

int dh_on_reply(SshTransport* t, KexState* ex) {
  // Takes the last reply of both the fixed groups and group exchange; the two differ only in what
  // goes into the hash. p, x and bn_ctx must be left from dh_send_init.
  KexStepContext* ctx = ex->ctx;
  KexMethodState& m = ctx->m;
  if (m.reply_len <= 4) return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Unexpected packet length DH-SHA");
  WireReader r = ssh_buf_reader(m.reply + 1, m.reply_len - 1);
  unsigned char *ks, *f, *sig;
  size_t ks_len, f_len, sig_len;
  if (ssh_buf_read_string(&r, &ks, &ks_len))
    return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Could not copy host key");
  // Tested ahead of take_host_key, which would report a missing method as a key that cannot be
  // loaded.
  if (!t->hostkey) return ssh_transport_set_error(t, SSH_ERROR_PROTO, "hostkey is NULL");
  switch (take_host_key(t, ctx, ks, ks_len)) {
    case HostKey::kTaken:
      break;
    case HostKey::kNoMemory:
      return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Could not copy host key");
    case HostKey::kNotLoadable:
      return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_INIT, "Unable to initialize hostkey importer DH-SHA");
    case HostKey::kChanged:
      return host_key_changed(t);
  }
  unsigned char* f_start = r.position;
  if (ssh_buf_read_string(&r, &f, &f_len))
    return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_INIT, "Unable to get DH-SHA f value");
  // Kept with its length prefix so that the hash covers f exactly as it arrived, not a re-encoding
  // of it.
  m.server_public = f_start;
  m.server_public_len = 4 + f_len;
  // f must lie strictly between 1 and p - 1.
  BIGNUM* p_minus_1 = BN_dup(m.p);
  // With f equal to 0, 1 or p - 1 the secret could only be 0, 1 or p - 1, whatever x is. For p =
  // 23 the accepted values are 2 to 21. A set top bit would make the mpint negative and is
  // refused; the f_len test keeps an empty f from being read at f[0]. A failed BN_dup also ends as
  // an invalid f.
  bool f_ok = p_minus_1 && BN_sub_word(p_minus_1, 1) && (f_len == 0 || (f[0] & 0x80) == 0) &&
              ssh_crypto_bn_from_bytes(m.f, f_len, f) == 0 && BN_cmp(m.f, BN_value_one()) > 0 &&
              BN_cmp(m.f, p_minus_1) < 0;
  BN_free(p_minus_1);
  if (!f_ok) return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_INIT, "Invalid DH-SHA f value");
  if (ssh_buf_read_string(&r, &sig, &sig_len))
    return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_INIT, "Unable to get DH-SHA h sig");
  m.sig = sig;
  m.sig_len = sig_len;
  m.k = ssh_crypto_bn_new();
  if (!m.k || ssh_crypto_dh_shared(m.x, m.k, m.f, m.p, m.bn_ctx) != 0)
    return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "Unable to create DH shared secret");
  if (encode_k(t, ctx) != 0)
    return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Unable to allocate buffer for DH-SHA K");

  // e as we sent it (after the message byte), f as it arrived.
  HashPiece e = {m.first_packet + 1, m.first_packet_len - 1, false};
  // Both pieces already include their length, and for e also any pad byte, so they are hashed
  // without a new prefix.
  HashPiece fs = {m.server_public, m.server_public_len, false};
  int rc;
  // Group exchange puts min, preferred and max, then p and g as received, in front of e and f,
  // which ties the signature to the negotiated group. The bounds are three bare 32-bit numbers, 12
  // bytes. Fixed groups hash only e and f.
  if (ctx->reply_msg == SSH_MSG_KEX_DH_GEX_REPLY) {
    unsigned char bounds[12];
    unsigned char* w = bounds;
    ssh_buf_put_u32(&w, kGexMin);
    ssh_buf_put_u32(&w, kGexPreferred);
    ssh_buf_put_u32(&w, kGexMax);
    rc = exchange_hash(t, ctx, {{bounds, 12, false}, {m.group_packet + 1, m.group_packet_len - 1, false}, e, fs});
  } else {
    rc = exchange_hash(t, ctx, {e, fs});
  }
  if (rc) return rc;
  if (!verify_exchange(t, ctx))
    return ssh_transport_set_error(t, SSH_ERROR_HOSTKEY_SIGN, "Unable to verify hostkey signature DH-SHA");
  return queue_newkeys(ex);
}

// Serves both variants by reading the message number from the context: 31 for fixed groups, 33 for
// group exchange. dh_send_init must have set it.
int dh_await_reply(SshTransport* t, KexState* ex) {
  KexStepContext* ctx = ex->ctx;
  ssh_kex_await(ex, ctx->reply_msg, &ctx->m.reply, &ctx->m.reply_len, dh_on_reply);
  return 0;
}

// Generates x and e = g^x mod p and queues KEXDH_INIT or KEX_DH_GEX_INIT.
int dh_send_init(SshTransport* t, KexStepContext* ctx, int hash_kind, uint8_t reply_msg) {
  // Expects m.p and m.g to be set. The fixed groups and group exchange meet here and share the
  // rest of the chain.
  KexMethodState& m = ctx->m;
  ctx->hash_kind = hash_kind;
  ctx->reply_msg = reply_msg;
  m.x = ssh_crypto_bn_new();
  m.e = ssh_crypto_bn_new();
  m.f = ssh_crypto_bn_new();
  m.bn_ctx = BN_CTX_new();
  if (!m.x || !m.e || !m.f || !m.bn_ctx) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Out of memory error");
  // In group exchange p is chosen by the server and gex_on_group sets only a lower bound, so the
  // upper limit is applied here, before any arithmetic with p.
  if (BN_num_bits(m.p) > kDhMaxBits)
    return ssh_transport_set_error(t, SSH_ERROR_INVAL, "dh modulus value is too large");
  if (ssh_crypto_dh_keypair(m.x, m.e, m.g, m.p, size_t(BN_num_bytes(m.p)), m.bn_ctx) != 0)
    return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "dh key pair generation failed");
  size_t e_len = size_t(BN_num_bytes(m.e));
  // Same sign rule as in encode_k. An e of 2048 bits has e_len 256 and needs the pad, giving a
  // length field of 257 and a packet of 262 bytes.
  bool pad = BN_num_bits(m.e) % 8 == 0;
  // Freeing it is possible because gex_on_group runs only after the request was sent, so the queue
  // no longer needs the buffer. From here on first_packet holds e, which dh_on_reply hashes.
  ssh_transport_mem_free(t, m.first_packet);  // group exchange: the request is done with
  m.first_packet_len = 1 + 4 + (pad ? 1 : 0) + e_len;
  m.first_packet = static_cast<unsigned char*>(ssh_transport_mem_zalloc(t, m.first_packet_len));
  if (!m.first_packet) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Out of memory error");
  unsigned char* w = m.first_packet;
  *w++ = reply_msg == SSH_MSG_KEX_DH_GEX_REPLY ? SSH_MSG_KEX_DH_GEX_INIT : SSH_MSG_KEX_ECDH_INIT;
  ssh_buf_put_u32(&w, uint32_t(e_len + (pad ? 1 : 0)));
  if (pad) *w++ = 0;
  BN_bn2bin(m.e, w);
  ssh_kex_queue(ctx->exchange, m.first_packet, m.first_packet_len, dh_await_reply);
  return 0;
}

// The group is known to both sides by its number, so there is no group packet: the generator is 2
// and the prime comes from the table.
int dh_fixed_start(SshTransport* t, KexStepContext* ctx, int group, int hash_kind) {
  KexMethodState& m = ctx->m;
  size_t len = 0;
  const unsigned char* prime = ssh_dh_group_prime(group, &len);
  m.g = ssh_crypto_bn_new();
  if (!m.g || BN_set_word(m.g, 2) != 1)
    return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Failed to allocate key state g.");
  m.p = ssh_crypto_bn_new();
  if (!m.p || ssh_crypto_bn_from_bytes(m.p, len, prime) != 0)
    return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Failed to allocate key state p.");
  // Message 31 as the reply number also makes dh_send_init send 30 and dh_on_reply leave the group
  // fields out of the hash.
  return dh_send_init(t, ctx, hash_kind, SSH_MSG_KEX_ECDH_REPLY);
}

// KEX_DH_GEX_GROUP: p and g, checked against what we asked for.
int gex_on_group(SshTransport* t, KexState* ex) {
  // Message 31 carries the group here, not the final reply. The packet is kept in m.group_packet
  // because its bytes are hashed later. A p of 2047 bits is refused, one of 2048 passes if odd.
  KexStepContext* ctx = ex->ctx;
  KexMethodState& m = ctx->m;
  // The message byte and two 4-byte lengths make 9 bytes, the least a packet with two mpints can
  // have.
  if (m.group_packet_len <= 8) return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Unexpected DH group packet length");
  WireReader r = ssh_buf_reader(m.group_packet + 1, m.group_packet_len - 1);
  unsigned char *p, *g;
  size_t p_len, g_len;
  if (ssh_buf_read_mpint(&r, &p, &p_len))
    return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Unexpected DH group value p");
  if (ssh_buf_read_mpint(&r, &g, &g_len))
    return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Unexpected DH group value g");
  m.p = ssh_crypto_bn_new();
  m.g = ssh_crypto_bn_new();
  if (!m.p || !m.g) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Failed to allocate DH group parameters");
  if (ssh_crypto_bn_from_bytes(m.p, p_len, p) != 0)
    return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid DH group p");
  if (ssh_crypto_bn_from_bytes(m.g, g_len, g) != 0)
    return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid DH group g");
  // A group below the size we asked for is refused, and so is a generator
  // outside 2 .. p - 2.
  if (BN_num_bits(m.p) < int(kGexMin) || !BN_is_odd(m.p))
    return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid DH group p");
  // A generator of 1 or p - 1 would yield only 1 or p - 1 as powers, making e and K predictable.
  // If the copy of p cannot be allocated, g is reported as invalid.
  BIGNUM* p_minus_1 = BN_dup(m.p);
  bool g_ok = p_minus_1 && BN_sub_word(p_minus_1, 1) && BN_cmp(m.g, BN_value_one()) > 0 && BN_cmp(m.g, p_minus_1) < 0;
  BN_free(p_minus_1);
  if (!g_ok) return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Invalid DH group g");
  return dh_send_init(t, ctx, ctx->hash_kind, SSH_MSG_KEX_DH_GEX_REPLY);
}

// Waits for number 31, which means the group packet in this method, and stores it apart from
// m.reply so that both are available when H is computed.
int gex_await_group(SshTransport* t, KexState* ex) {
  KexMethodState& m = ex->ctx->m;
  ssh_kex_await(ex, SSH_MSG_KEX_ECDH_REPLY, &m.group_packet, &m.group_packet_len, gex_on_group);
  return 0;
}

}  // namespace

int ssh_kex_curve25519_start(SshTransport* t, KexStepContext* ctx) {
  // With no agreed method the name is empty, matches neither spelling and ends in the error below.
  // Both accepted names run the same exchange.
  const char* name = t->kex ? t->kex->name : "";
  if (strcmp(name, "curve25519-sha256") != 0 && strcmp(name, "curve25519-sha256@libssh.org") != 0)
    return ssh_transport_set_error(t, SSH_ERROR_INTERNAL, "Unknown KEX curve25519 curve type");
  KexMethodState& m = ctx->m;
  // The key pair lands in m, and a nonzero rc serves both as the reported code and as the return
  // value.
  int rc = ssh_crypto_x25519_keypair(t, &m.our_public, &m.our_private);
  if (rc) return ssh_transport_set_error(t, rc, "Unable to create private key");
  m.our_public_len = 32;
  ctx->hash_kind = SSH_KEX_HASH_SHA256;
  return queue_curve_init(t, ctx, curve25519_await_reply);
}

void ssh_kex_curve25519_cleanup(SshTransport* t, KexStepContext* ctx) {
  KexMethodState& m = ctx->m;
  ssh_transport_mem_wipe_free(t, m.our_public, 32);
  // The private value is wiped before release, with the fixed 32-byte size of curve25519 keys.
  ssh_transport_mem_wipe_free(t, m.our_private, 32);
  m.our_public = m.our_private = nullptr;
  free_common(t, ctx);
}

int ssh_kex_ecdh_start(SshTransport* t, KexStepContext* ctx) {
  const char* name = t->kex ? t->kex->name : "";
  // Each curve is tied to its own hash, so the name alone settles both. The pairing for nistp521
  // is SHA-512: the curve has 521 bits, the digest 512.
  struct Curve {
    const char* name;
    int nid;
    int hash;
  } curves[] = {{"ecdh-sha2-nistp256", SSH_NID_P256, SSH_KEX_HASH_SHA256},
                {"ecdh-sha2-nistp384", SSH_NID_P384, SSH_KEX_HASH_SHA384},
                {"ecdh-sha2-nistp521", SSH_NID_P521, SSH_KEX_HASH_SHA512}};
  const Curve* curve = nullptr;
  for (const Curve& c : curves)
    if (strcmp(name, c.name) == 0) curve = &c;
  if (!curve) return ssh_transport_set_error(t, SSH_ERROR_INTERNAL, "Unknown KEX nistp curve type");
  KexMethodState& m = ctx->m;
  ctx->curve_nid = curve->nid;
  ctx->hash_kind = curve->hash;
  int rc = ssh_crypto_ec_keypair(t, &m.our_key, &m.our_public, &m.our_public_len, curve->nid);
  if (rc) return ssh_transport_set_error(t, rc, "Unable to create private key");
  return queue_curve_init(t, ctx, ecdh_await_reply);
}

void ssh_kex_ecdh_cleanup(SshTransport* t, KexStepContext* ctx) {
  KexMethodState& m = ctx->m;
  // The private half lives inside the EVP_PKEY, so freeing it releases the secret; our_public is
  // only the encoded point and needs no wiping.
  EVP_PKEY_free(m.our_key);
  m.our_key = nullptr;
  ssh_transport_mem_free(t, m.our_public);
  m.our_public = nullptr;
  free_common(t, ctx);
}

// Starts the longer chain: request, group, e, reply. The hash kind is stored now because
// gex_on_group hands it on to dh_send_init once the group has arrived.
int ssh_kex_dh_gex_start(SshTransport* t, KexStepContext* ctx, int hash_kind) {
  KexMethodState& m = ctx->m;
  ctx->hash_kind = hash_kind;
  // One message byte and three 4-byte sizes.
  m.first_packet_len = 13;
  m.first_packet = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, m.first_packet_len));
  if (!m.first_packet) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Out of memory error");
  unsigned char* w = m.first_packet;
  *w++ = SSH_MSG_KEX_DH_GEX_REQUEST;
  ssh_buf_put_u32(&w, kGexMin);
  ssh_buf_put_u32(&w, kGexPreferred);
  ssh_buf_put_u32(&w, kGexMax);
  ssh_kex_queue(ctx->exchange, m.first_packet, m.first_packet_len, gex_await_group);
  return 0;
}
int ssh_kex_dh_group16_start(SshTransport* t, KexStepContext* ctx) {
  return dh_fixed_start(t, ctx, 16, SSH_KEX_HASH_SHA512);
}
int ssh_kex_dh_group18_start(SshTransport* t, KexStepContext* ctx) {
  return dh_fixed_start(t, ctx, 18, SSH_KEX_HASH_SHA512);
}
// The hash is a parameter because group 14 is agreed under names with different hashes, while the
// other fixed groups here have one each.
int ssh_kex_dh_group14_start(SshTransport* t, KexStepContext* ctx, int hash_kind) {
  return dh_fixed_start(t, ctx, 14, hash_kind);
}
int ssh_kex_dh_group1_start(SshTransport* t, KexStepContext* ctx) {
  return dh_fixed_start(t, ctx, 1, SSH_KEX_HASH_SHA1);
}

void ssh_kex_dh_cleanup(SshTransport* t, KexStepContext* ctx) {
  KexMethodState& m = ctx->m;
  // x is our private exponent, so the numbers are cleared as they are freed. Releasing them only
  // here keeps p, x and f available through the whole chain.
  for (BIGNUM** bn : {&m.p, &m.g, &m.x, &m.e, &m.f}) ssh_crypto_bn_clear_free(bn);
  BN_CTX_free(m.bn_ctx);
  m.bn_ctx = nullptr;
  // Set only by group exchange. It has to last until dh_on_reply has hashed p and g from it.
  ssh_transport_mem_free(t, m.group_packet);
  m.group_packet = nullptr;
  m.group_packet_len = 0;
  free_common(t, ctx);
}
