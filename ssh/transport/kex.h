// Key exchange driven one packet at a time. The connection core keeps a
// KexState and asks ssh_kex_drive to advance it; the engine answers that it
// awaits a packet, has queued one to send, is complete, or failed. Received
// key-exchange packets are fed in with ssh_kex_feed_packet and queued ones
// go out with ssh_kex_send_pending.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>

#include "ssh/transport/wire.h"

struct SshTransport;
struct KexState;
struct KexStepContext;
struct CipherMethod;
struct MacMethod;
struct CompMethod;

enum KexStateValue : uint32_t {
  SSH_KEX_IDLE = 0,
  SSH_KEX_AWAITING = 1,
  SSH_KEX_QUEUED = 2,
  SSH_KEX_COMPLETE = 3,
  SSH_KEX_FAILED = 4,
};

// Message numbers of the exchange.
enum : uint8_t {
  SSH_MSG_KEXINIT = 20,
  SSH_MSG_NEWKEYS = 21,
  SSH_MSG_KEX_ECDH_INIT = 30,   // also KEXDH_INIT
  SSH_MSG_KEX_ECDH_REPLY = 31,  // also KEXDH_REPLY and KEX_DH_GEX_GROUP
  SSH_MSG_KEX_DH_GEX_INIT = 32,
  SSH_MSG_KEX_DH_GEX_REPLY = 33,
  SSH_MSG_KEX_DH_GEX_REQUEST = 34,
};

// A step continues the exchange: 0 or an error code.
using KexStep = int (*)(SshTransport* transport, KexState* exchange);
using KexFirstStep = int (*)(SshTransport* transport, KexStepContext* ctx);
using KexCleanup = void (*)(SshTransport* transport, KexStepContext* ctx);

struct KexState {
  KexStepContext* ctx;
  uint32_t state;
  const unsigned char* queued;  // borrowed from the step context or transport
  size_t queued_len;
  unsigned char* received;  // fed in, not yet taken by a step
  size_t received_len;
  int error;
  bool partly_sent;
};

// KexMethod flags.
constexpr int SSH_KEX_NEEDS_ENCRYPT = 1;
constexpr int SSH_KEX_NEEDS_SIGNATURE = 2;

struct KexMethod {
  const char* name;
  KexFirstStep start;  // none for the marker rows
  KexCleanup cleanup;
  int flags;
};

// Hash kinds of the exchange methods.
constexpr int SSH_KEX_HASH_SHA1 = 1;
constexpr int SSH_KEX_HASH_SHA256 = 256;
constexpr int SSH_KEX_HASH_SHA384 = 384;
constexpr int SSH_KEX_HASH_SHA512 = 512;

// The area the exchange methods keep their values in; released by the
// method's cleanup.
struct KexMethodState {
  unsigned char* our_public;  // curve25519 value or ECDH point
  size_t our_public_len;
  unsigned char* our_private;   // curve25519 only (32 bytes)
  EVP_PKEY* our_key;            // ECDH only
  unsigned char* first_packet;  // INIT or GEX_REQUEST
  size_t first_packet_len;
  unsigned char* reply;
  size_t reply_len;
  unsigned char* group_packet;  // KEX_DH_GEX_GROUP
  size_t group_packet_len;
  BIGNUM *p, *g, *x, *e, *f;
  BN_CTX* bn_ctx;
  const unsigned char* server_public;  // Q_S or f as received (in reply)
  size_t server_public_len;
  const unsigned char* host_key_blob;  // K_S as received (in reply)
  size_t host_key_blob_len;
  const unsigned char* sig;  // in reply
  size_t sig_len;
  BIGNUM* k;
  unsigned char* k_mpint;  // K as an SSH mpint with its length prefix
  size_t k_mpint_len;
  unsigned char h[64];
  size_t h_len;
  unsigned char newkeys[1];
  unsigned char* received_newkeys;
  size_t received_newkeys_len;
};

struct KexStepContext {
  KexMethodState m;
  KexState* exchange;
  KexStep next_step;
  KexStep after_send;
  KexStep on_packet;
  KexCleanup cleanup;
  uint8_t expected;
  unsigned char** packet_dest;
  size_t* length_dest;
  int hash_kind;
  uint8_t reply_msg;
  int curve_nid;
  const CipherMethod *crypt_cs, *crypt_sc;
  const MacMethod *mac_cs, *mac_sc;
  const CompMethod *comp_cs, *comp_sc;
};

// The kex method table (null-terminated, default preference order).
const KexMethod* const* ssh_kex_methods();

int ssh_kex_drive(SshTransport* transport, KexState* exchange);
int ssh_kex_feed_packet(SshTransport* transport, KexState* exchange, unsigned char* packet, size_t length);
int ssh_kex_send_pending(SshTransport* transport, KexState* exchange);
void ssh_kex_reset(SshTransport* transport, KexState* exchange);

int ssh_transport_set_method_prefs(SshTransport* transport, int method_type, const char* prefs);

// Used by the exchange methods: queue a packet and arm the step to run once
// it is sent; await a message into a destination and arm the step that
// takes it; the engine's NEWKEYS step that installs the new keys.
void ssh_kex_queue(KexState* exchange, const unsigned char* packet, size_t length, KexStep after_send);
void ssh_kex_await(KexState* exchange, uint8_t message, unsigned char** dest, size_t* length_dest, KexStep on_packet);
int ssh_kex_newkeys_step(SshTransport* transport, KexState* exchange);

// Key derivation (RFC 4253 section 7.2) with the exchange's hash: a new
// buffer of needed bytes; on failure the buffer is released and null.
int ssh_kex_derive_key(int hash_kind, SshTransport* transport, KexStepContext* ctx, unsigned char** out, size_t needed,
                       char letter);
// Digest length of a hash kind (1, 256, 384, 512).
size_t ssh_kex_hash_length(int hash_kind);
// Streaming hash by kind; 1 success, 0 failure.
int ssh_kex_hash_init(int hash_kind, EVP_MD_CTX** ctx);
int ssh_kex_hash_update(int hash_kind, EVP_MD_CTX* ctx, const void* data, size_t length);
int ssh_kex_hash_final(int hash_kind, EVP_MD_CTX* ctx, unsigned char* out);

// First steps and cleanups of the exchange methods.
int ssh_kex_curve25519_start(SshTransport* transport, KexStepContext* ctx);
void ssh_kex_curve25519_cleanup(SshTransport* transport, KexStepContext* ctx);
int ssh_kex_ecdh_start(SshTransport* transport, KexStepContext* ctx);
void ssh_kex_ecdh_cleanup(SshTransport* transport, KexStepContext* ctx);
// Group exchange and group 14 run with the hash kind of the agreed name.
int ssh_kex_dh_gex_start(SshTransport* transport, KexStepContext* ctx, int hash_kind);
int ssh_kex_dh_group16_start(SshTransport* transport, KexStepContext* ctx);
int ssh_kex_dh_group18_start(SshTransport* transport, KexStepContext* ctx);
int ssh_kex_dh_group14_start(SshTransport* transport, KexStepContext* ctx, int hash_kind);
int ssh_kex_dh_group1_start(SshTransport* transport, KexStepContext* ctx);
void ssh_kex_dh_cleanup(SshTransport* transport, KexStepContext* ctx);
