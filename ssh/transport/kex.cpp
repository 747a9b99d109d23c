// The key-exchange engine: KEXINIT, method agreement, and installing the new
// keys at NEWKEYS. The exchange methods themselves are in kex_methods.cpp.
#include "ssh/transport/kex.h"

#include <openssl/crypto.h>

#include <cstring>
#include <string>

#include "ssh/transport/crypto.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

// The shared start functions take the hash as a third argument, which the start field of KexMethod
// has no room for. These wrappers fix it for each method name.
int dh_gex_sha256_start(SshTransport* t, KexStepContext* ctx) {
  return ssh_kex_dh_gex_start(t, ctx, SSH_KEX_HASH_SHA256);
}
int dh_gex_sha1_start(SshTransport* t, KexStepContext* ctx) { return ssh_kex_dh_gex_start(t, ctx, SSH_KEX_HASH_SHA1); }
int dh_group14_sha256_start(SshTransport* t, KexStepContext* ctx) {
  return ssh_kex_dh_group14_start(t, ctx, SSH_KEX_HASH_SHA256);
}
int dh_group14_sha1_start(SshTransport* t, KexStepContext* ctx) {
  return ssh_kex_dh_group14_start(t, ctx, SSH_KEX_HASH_SHA1);
}

// Row order is the default preference order. The last two rows are markers that travel in the same
// name list. Their null start makes agreement_step pass over them even if the server lists the
// same name.
const KexMethod kKexMethods[] = {
    {"curve25519-sha256", ssh_kex_curve25519_start, ssh_kex_curve25519_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"curve25519-sha256@libssh.org", ssh_kex_curve25519_start, ssh_kex_curve25519_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"ecdh-sha2-nistp256", ssh_kex_ecdh_start, ssh_kex_ecdh_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"ecdh-sha2-nistp384", ssh_kex_ecdh_start, ssh_kex_ecdh_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"ecdh-sha2-nistp521", ssh_kex_ecdh_start, ssh_kex_ecdh_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"diffie-hellman-group-exchange-sha256", dh_gex_sha256_start, ssh_kex_dh_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"diffie-hellman-group16-sha512", ssh_kex_dh_group16_start, ssh_kex_dh_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"diffie-hellman-group18-sha512", ssh_kex_dh_group18_start, ssh_kex_dh_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"diffie-hellman-group14-sha256", dh_group14_sha256_start, ssh_kex_dh_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"diffie-hellman-group14-sha1", dh_group14_sha1_start, ssh_kex_dh_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"diffie-hellman-group1-sha1", ssh_kex_dh_group1_start, ssh_kex_dh_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"diffie-hellman-group-exchange-sha1", dh_gex_sha1_start, ssh_kex_dh_cleanup, SSH_KEX_NEEDS_SIGNATURE},
    {"ext-info-c", nullptr, nullptr, 0},
    {"kex-strict-c-v00@openssh.com", nullptr, nullptr, 0},
};
// Every row needs its pointer here, before the null that ends each walk of the table.
const KexMethod* const kKexTable[] = {
    &kKexMethods[0],  &kKexMethods[1],  &kKexMethods[2],  &kKexMethods[3],  &kKexMethods[4],
    &kKexMethods[5],  &kKexMethods[6],  &kKexMethods[7],  &kKexMethods[8],  &kKexMethods[9],
    &kKexMethods[10], &kKexMethods[11], &kKexMethods[12], &kKexMethods[13], nullptr,
};

// Put in front of a kex preference list set by the application, which would otherwise drop the
// markers. The trailing comma lets the list be appended directly.
constexpr char kKexMarkers[] = "ext-info-c,kex-strict-c-v00@openssh.com,";
constexpr char kStrictServer[] = "kex-strict-s-v00@openssh.com";

// Names of a null-terminated method table, in order; only the rows keep()
// accepts.
template <class Method, class Keep>
std::string table_names(const Method* const* table, Keep keep) {
  std::string names;
  for (; *table; ++table) {
    if (!keep(*table)) continue;
    if (!names.empty()) names += ',';
    names += (*table)->name;
  }
  return names;
}

template <class Method>
std::string table_names(const Method* const* table) {
  return table_names(table, [](const Method*) { return true; });
}

template <class Method>
const Method* find_method(const Method* const* table, const char* name, size_t len) {
  for (; *table; ++table)
    if (strlen((*table)->name) == len && memcmp((*table)->name, name, len) == 0) return *table;
  return nullptr;
}

// Host-key rows a key exchange can use: they load the server's blob and
// verify its signature with it.
bool exchange_capable(const HostKeyMethod* m) { return m->init_from_blob && m->verify; }

// What we offer for a method type: the preference text, else the table order.
std::string offered_list(const SshTransport* t, int type) {
  // Null preferences mean none were set. The fallback is an argument, so the table names are built
  // even when preferences replace them.
  auto pick = [](const char* prefs, std::string fallback) { return prefs ? std::string(prefs) : fallback; };
  switch (type) {
    case SSH_METHOD_KEX:
      return pick(t->kex_prefs, table_names(ssh_kex_methods()));
    case SSH_METHOD_HOSTKEY:
      return pick(t->hostkey_prefs, table_names(ssh_hostkey_methods(), exchange_capable));
    case SSH_METHOD_CRYPT_CS:
      return pick(t->local.crypt_prefs, table_names(ssh_cipher_methods()));
    case SSH_METHOD_CRYPT_SC:
      return pick(t->remote.crypt_prefs, table_names(ssh_cipher_methods()));
    case SSH_METHOD_MAC_CS:
      return pick(t->local.mac_prefs, table_names(ssh_mac_methods()));
    case SSH_METHOD_MAC_SC:
      return pick(t->remote.mac_prefs, table_names(ssh_mac_methods()));
    case SSH_METHOD_COMP_CS:
      return pick(t->local.comp_prefs, table_names(ssh_comp_methods(t)));
    case SSH_METHOD_COMP_SC:
      return pick(t->remote.comp_prefs, table_names(ssh_comp_methods(t)));
    case SSH_METHOD_LANG_CS:
      return pick(t->local.lang_prefs, "");
    case SSH_METHOD_LANG_SC:
      return pick(t->remote.lang_prefs, "");
    default:
      return "";
  }
}

// Gives the address of the field so that the caller can free and replace the string. The cases
// must match those of offered_list. Any other type lands on sign_algo_prefs, so the caller checks
// the range first.
char** prefs_slot(SshTransport* t, int type) {
  switch (type) {
    case SSH_METHOD_KEX:
      return &t->kex_prefs;
    case SSH_METHOD_HOSTKEY:
      return &t->hostkey_prefs;
    case SSH_METHOD_CRYPT_CS:
      return &t->local.crypt_prefs;
    case SSH_METHOD_CRYPT_SC:
      return &t->remote.crypt_prefs;
    case SSH_METHOD_MAC_CS:
      return &t->local.mac_prefs;
    case SSH_METHOD_MAC_SC:
      return &t->remote.mac_prefs;
    case SSH_METHOD_COMP_CS:
      return &t->local.comp_prefs;
    case SSH_METHOD_COMP_SC:
      return &t->remote.comp_prefs;
    case SSH_METHOD_LANG_CS:
      return &t->local.lang_prefs;
    case SSH_METHOD_LANG_SC:
      return &t->remote.lang_prefs;
    default:
      return &t->sign_algo_prefs;
  }
}

// The caller asks only for types up to SSH_METHOD_COMP_SC, which leaves the two compression types
// for the default case. A host-key row must also be usable for key exchange, so the name of an RSA
// certificate row is refused here.
bool is_table_name(const SshTransport* t, int type, const char* name, size_t len) {
  switch (type) {
    case SSH_METHOD_KEX:
      return find_method(ssh_kex_methods(), name, len);
    case SSH_METHOD_HOSTKEY: {
      const HostKeyMethod* m = find_method(ssh_hostkey_methods(), name, len);
      return m && exchange_capable(m);
    }
    case SSH_METHOD_CRYPT_CS:
    case SSH_METHOD_CRYPT_SC:
      return find_method(ssh_cipher_methods(), name, len);
    case SSH_METHOD_MAC_CS:
    case SSH_METHOD_MAC_SC:
      return find_method(ssh_mac_methods(), name, len);
    default:
      return find_method(ssh_comp_methods(t), name, len);
  }
}

// Calls fn(name, length) for each element of a comma-separated list until it
// returns true; returns whether one did.
template <class Fn>
bool each_name(const std::string& list, Fn fn) {
  // Empty elements are skipped: "a,,b" gives a at position 0, nothing at 2 and b at 3, and
  // position 5 ends the loop. An empty list calls fn not at all and returns false.
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t end = list.find(',', pos);
    if (end == std::string::npos) end = list.size();
    if (end > pos && fn(list.data() + pos, end - pos)) return true;
    pos = end + 1;
  }
  return false;
}

bool server_has(const std::string& server_list, const char* name, size_t len) {
  return ssh_kex_namelist_find(server_list.data(), server_list.size(), name, len) >= 0;
}

// The first of our methods of a table that the server also lists.
template <class Method>
const Method* agree(const std::string& ours, const std::string& theirs, const Method* const* table) {
  // Our order decides: with ours "a,b" and theirs "b,a" the result is a, provided the table has
  // it. A shared name without a table row does not end the search. The result is null when nothing
  // matches.
  const Method* found = nullptr;
  each_name(ours, [&](const char* name, size_t len) {
    if (!server_has(theirs, name, len)) return false;
    found = find_method(table, name, len);
    return found != nullptr;
  });
  return found;
}

// The choice depends on the exchange method, whose flags say whether the host key must verify a
// signature or encrypt. A shared name that lacks the needed operation is passed over for the next
// one.
const HostKeyMethod* agree_hostkey(const SshTransport* t, const KexMethod* kex, const std::string& theirs) {
  const HostKeyMethod* found = nullptr;
  each_name(offered_list(t, SSH_METHOD_HOSTKEY), [&](const char* name, size_t len) {
    if (!server_has(theirs, name, len)) return false;
    const HostKeyMethod* m = find_method(ssh_hostkey_methods(), name, len);
    if (!m || !m->init_from_blob || ((kex->flags & SSH_KEX_NEEDS_SIGNATURE) && !m->verify) ||
        ((kex->flags & SSH_KEX_NEEDS_ENCRYPT) && !m->encrypt))
      return false;
    found = m;
    return true;
  });
  return found;
}

// Without a comma, find returns npos and substr gives the whole list.
std::string first_element(const std::string& list) { return list.substr(0, list.find(',')); }

// Each step names its successor when it queues or awaits a packet, so the later steps are declared
// before the first one.
int server_kexinit_step(SshTransport* t, KexState* ex);
int agreement_step(SshTransport* t, KexState* ex);

// First step of every exchange, first or repeated: clears what the previous one agreed, then
// builds our KEXINIT and queues it.
int kexinit_step(SshTransport* t, KexState* ex) {
  t->state |= SSH_STATE_KEXINIT_SENT;
  t->kex = nullptr;
  // The key state must be destroyed through the method that made it, so this comes before the
  // method pointer is cleared.
  if (t->hostkey && t->hostkey->destroy) t->hostkey->destroy(t, &t->hostkey_state);
  t->hostkey = nullptr;
  // The server's host key stays: a re-exchange must present it again.
  ssh_transport_mem_free(t, t->local.kexinit);
  t->local.kexinit = nullptr;
  t->local.kexinit_len = 0;

  // The index is both the method type code and the position of the list in the packet.
  // agreement_step reads the server's lists by the same positions, so the type codes must keep
  // this order.
  std::string lists[10];
  // The fixed part of the packet: 1 message byte, a 16-byte cookie, ten 4-byte list lengths, 1
  // flag byte and a 4-byte reserved word make 62. The list texts are added in the loop.
  size_t size = 62;
  for (int i = 0; i < 10; ++i) {
    lists[i] = offered_list(t, i);
    size += lists[i].size();
  }
  auto* payload = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, size));
  if (!payload) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Unable to allocate memory");
  unsigned char* w = payload;
  *w++ = SSH_MSG_KEXINIT;
  if (ssh_crypto_random(w, 16) != 0) {
    ssh_transport_mem_free(t, payload);
    return ssh_transport_set_error(t, SSH_ERROR_RANDGEN, "Unable to get random bytes for KEXINIT cookie");
  }
  w += 16;
  for (const auto& list : lists) ssh_buf_put_string(&w, list.data(), list.size());
  *w++ = 0;  // first_kex_packet_follows
  // The reserved word that ends a KEXINIT.
  ssh_buf_put_u32(&w, 0);
  // The transport keeps the payload because the exchange hash covers both sides' KEXINIT. The
  // queue only borrows the pointer, so the buffer must outlive the send; ssh_kex_newkeys_step
  // frees it.
  t->local.kexinit = payload;
  t->local.kexinit_len = size;
  ssh_kex_queue(ex, payload, size, server_kexinit_step);
  return 0;
}

// Runs once our KEXINIT is sent. The server's may already be waiting in ex->received, if it was
// what opened the exchange, and ssh_kex_drive then takes it without another read.
int server_kexinit_step(SshTransport* t, KexState* ex) {
  ssh_transport_mem_free(t, t->remote.kexinit);
  t->remote.kexinit = nullptr;
  t->remote.kexinit_len = 0;
  ssh_kex_await(ex, SSH_MSG_KEXINIT, &t->remote.kexinit, &t->remote.kexinit_len, agreement_step);
  return 0;
}

// Settles every method from the two KEXINITs and starts the chosen exchange. Until the first
// success below, t->kex and t->hostkey stay null as kexinit_step left them.
int agreement_step(SshTransport* t, KexState* ex) {
  KexStepContext* ctx = ex->ctx;
  // The message byte and cookie take 17 bytes, and this test keeps the subtraction below from
  // wrapping around. A packet of exactly 17 bytes passes here and fails at the first list.
  if (t->remote.kexinit_len <= 16)
    return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "Invalid KEXINIT from the server");
  WireReader r = ssh_buf_reader(t->remote.kexinit + 17, t->remote.kexinit_len - 17);
  std::string theirs[10];
  for (auto& list : theirs) {
    unsigned char* p;
    size_t n;
    if (ssh_buf_read_string(&r, &p, &n))
      return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "Invalid KEXINIT from the server");
    list.assign(reinterpret_cast<char*>(p), n);
  }
  unsigned char follows;
  if (ssh_buf_read_byte(&r, &follows))
    return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "Invalid KEXINIT from the server");
  // Provisional: the server says a guessed packet follows, and it is to be dropped unless the
  // guess proves right below.
  t->ignore_guessed_packet = follows != 0;

  // Strict key exchange is settled by the first exchange only.
  if ((t->state & SSH_STATE_INITIAL_KEX) && server_has(theirs[0], kStrictServer, sizeof kStrictServer - 1))
    t->strict_kex = true;

  const KexMethod* kex = nullptr;
  const HostKeyMethod* hostkey = nullptr;
  // An exchange method counts only together with a host-key method that suits it. If none does,
  // the search goes on with our next exchange method, so the pair is always chosen as one.
  each_name(offered_list(t, SSH_METHOD_KEX), [&](const char* name, size_t len) {
    if (!server_has(theirs[0], name, len)) return false;
    const KexMethod* m = find_method(ssh_kex_methods(), name, len);
    if (!m || !m->start) return false;
    hostkey = agree_hostkey(t, m, theirs[1]);
    if (!hostkey) return false;
    kex = m;
    return true;
  });
  if (!kex) return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "No common key exchange and host key method");
  // The guess holds only if the server's first name in both lists is the one agreed. With default
  // preferences and a server list of "ssh-ed25519,ecdsa-sha2-nistp256", ecdsa-sha2-nistp256 is
  // agreed, so the guess was wrong and its packet is dropped.
  if (first_element(theirs[0]) == kex->name && first_element(theirs[1]) == hostkey->name)
    t->ignore_guessed_packet = false;

  // The choices wait in the context rather than going into t->local and t->remote, because packets
  // up to NEWKEYS still use the old methods.
  ctx->crypt_cs = agree(offered_list(t, SSH_METHOD_CRYPT_CS), theirs[2], ssh_cipher_methods());
  ctx->crypt_sc = agree(offered_list(t, SSH_METHOD_CRYPT_SC), theirs[3], ssh_cipher_methods());
  if (!ctx->crypt_cs || !ctx->crypt_sc) return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "No common cipher");
  // The AES-GCM ciphers authenticate packets themselves.
  ctx->mac_cs = ssh_mac_integrated_for_cipher(ctx->crypt_cs->name);
  // With an integrated MAC the server's MAC list for that direction is not consulted, so having no
  // MAC in common is no error then.
  if (!ctx->mac_cs) ctx->mac_cs = agree(offered_list(t, SSH_METHOD_MAC_CS), theirs[4], ssh_mac_methods());
  ctx->mac_sc = ssh_mac_integrated_for_cipher(ctx->crypt_sc->name);
  if (!ctx->mac_sc) ctx->mac_sc = agree(offered_list(t, SSH_METHOD_MAC_SC), theirs[5], ssh_mac_methods());
  if (!ctx->mac_cs || !ctx->mac_sc) return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "No common MAC");
  // Compression has to be agreed even when none is wanted, as a method of its own. The two
  // language lists after these were parsed but have no effect on the outcome.
  ctx->comp_cs = agree(offered_list(t, SSH_METHOD_COMP_CS), theirs[6], ssh_comp_methods(t));
  ctx->comp_sc = agree(offered_list(t, SSH_METHOD_COMP_SC), theirs[7], ssh_comp_methods(t));
  if (!ctx->comp_cs || !ctx->comp_sc)
    return ssh_transport_set_error(t, SSH_ERROR_KEX_FAILURE, "No common compression method");

  t->kex = kex;
  t->hostkey = hostkey;
  // Set before start runs, so that ssh_kex_reset can release whatever a failed start leaves in the
  // context.
  ctx->cleanup = kex->cleanup;
  return kex->start(t, ctx);
}

// Derives IV and key for a cipher direction and installs it in place of the
// previous one.
int install_cipher(SshTransport* t, KexStepContext* ctx, SshDirection& d, const CipherMethod* c, char iv_letter,
                   int encrypt) {
  // The key letter is two after the IV letter: 'A' goes with 'C' for the outgoing direction and
  // 'B' with 'D' for the incoming one.
  unsigned char *iv = nullptr, *key = nullptr;
  // ssh_kex_derive_key allocates one digest more than asked for, and wiping must cover the whole
  // buffer. A 32-byte key under SHA-256 sits in 64 bytes.
  size_t extra = ssh_kex_hash_length(ctx->hash_kind);
  size_t iv_size = size_t(c->iv_len) + extra, key_size = size_t(c->key_len) + extra;
  if (ssh_kex_derive_key(ctx->hash_kind, t, ctx, &iv, size_t(c->iv_len), iv_letter) != 0)
    return encrypt ? SSH_ERROR_INTERNAL : SSH_ERROR_KEX_FAILURE;
  if (ssh_kex_derive_key(ctx->hash_kind, t, ctx, &key, size_t(c->key_len), char(iv_letter + 2)) != 0) {
    ssh_transport_mem_wipe_free(t, iv, iv_size);
    return SSH_ERROR_KEX_FAILURE;
  }
  // Both derivations come first, so a failure there leaves the old cipher in place. The old state
  // has to go through its own method's destroy before d.crypt is replaced.
  if (d.crypt && d.crypt->destroy && d.crypt_state) d.crypt->destroy(t, &d.crypt_state);
  d.crypt = c;
  // init sets a flag to 0 to keep that buffer as part of its state. A buffer it does not keep is
  // wiped and freed here, and after a failure both are, so a failing init must leave them to this
  // function.
  int free_iv = 1, free_key = 1;
  int rc = c->init(t, c, iv, &free_iv, key, &free_key, encrypt, &d.crypt_state);
  if (free_iv || rc) ssh_transport_mem_wipe_free(t, iv, iv_size);
  if (free_key || rc) ssh_transport_mem_wipe_free(t, key, key_size);
  return rc ? SSH_ERROR_KEX_FAILURE : 0;
}

// Follows install_cipher: derive, destroy the old state with its own method, then init with the
// same flag protocol for the key.
int install_mac(SshTransport* t, KexStepContext* ctx, SshDirection& d, const MacMethod* m, char letter) {
  unsigned char* key = nullptr;
  if (ssh_kex_derive_key(ctx->hash_kind, t, ctx, &key, size_t(m->key_len), letter) != 0) return SSH_ERROR_KEX_FAILURE;
  if (d.mac && d.mac->destroy && d.mac_state) d.mac->destroy(t, &d.mac_state);
  d.mac = m;
  int free_key = 1;
  int rc = m->init(t, key, &free_key, &d.mac_state);
  if (free_key || rc) ssh_transport_mem_wipe_free(t, key, size_t(m->key_len) + ssh_kex_hash_length(ctx->hash_kind));
  return rc ? SSH_ERROR_KEX_FAILURE : 0;
}

int install_comp(SshTransport* t, SshDirection& d, const CompMethod* m, int compress_direction) {
  // destroy is told the direction, as init is, because compressing and decompressing hold
  // different state.
  if (d.comp && d.comp->destroy && d.comp_state) d.comp->destroy(t, compress_direction, &d.comp_state);
  d.comp = m;
  // A method without init needs no state and succeeds at once.
  if (m->init && m->init(t, compress_direction, &d.comp_state) != 0) return SSH_ERROR_KEX_FAILURE;
  return 0;
}

}  // namespace

const KexMethod* const* ssh_kex_methods() { return kKexTable; }

int ssh_transport_set_method_prefs(SshTransport* t, int type, const char* prefs) {
  // prefs_slot relies on this check, as it maps every type it does not list to the signature
  // algorithms.
  if (type < 0 || type > SSH_METHOD_SIGN_ALGO)
    return ssh_transport_set_error(t, SSH_ERROR_INVAL, "Invalid parameter specified for method_type");
  std::string text = prefs ? prefs : "";
  // The negotiated types keep only names we implement, in the caller's order. Language and
  // signature lists are stored as given, where null becomes an empty string. For the filtered
  // types null or an empty list ends in the error below.
  if (type <= SSH_METHOD_COMP_SC) {
    std::string kept;
    // The callback returns false each time so that the walk reaches the end of the list.
    each_name(text, [&](const char* name, size_t len) {
      if (is_table_name(t, type, name, len)) {
        if (!kept.empty()) kept += ',';
        kept.append(name, len);
      }
      return false;
    });
    if (kept.empty())
      return ssh_transport_set_error(t, SSH_ERROR_METHOD_NOT_SUPPORTED,
                                     "The requested method(s) are not currently supported");
    text = type == SSH_METHOD_KEX ? kKexMarkers + kept : kept;
  }
  auto* copy = static_cast<char*>(ssh_transport_mem_alloc(t, text.size() + 1));
  if (!copy)
    return ssh_transport_set_error(t, SSH_ERROR_ALLOC,
                                   type == SSH_METHOD_KEX ? "Error allocated space for kex method preferences"
                                                          : "Error allocated space for method preferences");
  memcpy(copy, text.c_str(), text.size() + 1);
  // The old preferences are freed only once the copy exists, so a failed allocation leaves them in
  // force.
  char** slot = prefs_slot(t, type);
  ssh_transport_mem_free(t, *slot);
  *slot = copy;
  return 0;
}

// The exchange and host-key names are known from agreement on, the others only once NEWKEYS has
// installed them. During a re-exchange they still name the methods in use. The string belongs to
// the method row and is not to be freed.
const char* ssh_transport_method_name(SshTransport* t, int type) {
  const char* name = nullptr;
  switch (type) {
    case SSH_METHOD_KEX:
      name = t->kex ? t->kex->name : nullptr;
      break;
    case SSH_METHOD_HOSTKEY:
      name = t->hostkey ? t->hostkey->name : nullptr;
      break;
    case SSH_METHOD_CRYPT_CS:
      name = t->local.crypt ? t->local.crypt->name : nullptr;
      break;
    case SSH_METHOD_CRYPT_SC:
      name = t->remote.crypt ? t->remote.crypt->name : nullptr;
      break;
    case SSH_METHOD_MAC_CS:
      name = t->local.mac ? t->local.mac->name : nullptr;
      break;
    case SSH_METHOD_MAC_SC:
      name = t->remote.mac ? t->remote.mac->name : nullptr;
      break;
    case SSH_METHOD_COMP_CS:
      name = t->local.comp ? t->local.comp->name : nullptr;
      break;
    case SSH_METHOD_COMP_SC:
      name = t->remote.comp ? t->remote.comp->name : nullptr;
      break;
    case SSH_METHOD_LANG_CS:
    case SSH_METHOD_LANG_SC:
      // Languages are not negotiated, so the answer is an empty name and no error is set.
      return "";
    default:
      ssh_transport_set_error(t, SSH_ERROR_INVAL, "Invalid parameter specified for method_type");
      return nullptr;
  }
  if (!name) ssh_transport_set_error(t, SSH_ERROR_METHOD_NONE, "No method negotiated");
  return name;
}

// Stores the pointer without copying, so the packet must stay valid until ssh_kex_send_pending has
// finished with it. The state makes ssh_kex_drive return to its caller, which does the sending.
void ssh_kex_queue(KexState* ex, const unsigned char* packet, size_t length, KexStep after_send) {
  ex->queued = packet;
  ex->queued_len = length;
  ex->ctx->after_send = after_send;
  ex->state = SSH_KEX_QUEUED;
}

// Records what is wanted and where it goes, and reads nothing itself. A packet already in
// ex->received is left there for ssh_kex_drive to match.
void ssh_kex_await(KexState* ex, uint8_t message, unsigned char** dest, size_t* length_dest, KexStep on_packet) {
  KexStepContext* ctx = ex->ctx;
  ctx->expected = message;
  ctx->packet_dest = dest;
  ctx->length_dest = length_dest;
  ctx->on_packet = on_packet;
  ex->state = SSH_KEX_AWAITING;
}

// Runs steps until the exchange needs something from the caller, and returns the state. On
// SSH_KEX_QUEUED the caller sends with ssh_kex_send_pending, on SSH_KEX_AWAITING it supplies a
// packet with ssh_kex_feed_packet, and then it calls again.
int ssh_kex_drive(SshTransport* t, KexState* ex) {
  if (ex->state == SSH_KEX_QUEUED || ex->state == SSH_KEX_COMPLETE || ex->state == SSH_KEX_FAILED)
    return int(ex->state);
  // The context is made on the first call. Zeroed memory gives it null pointers and no expected
  // message, which the loop and ssh_kex_reset test for.
  if (!ex->ctx) {
    auto* ctx = static_cast<KexStepContext*>(ssh_transport_mem_zalloc(t, sizeof(KexStepContext)));
    if (!ctx) {
      ex->error = SSH_ERROR_ALLOC;
      ex->state = SSH_KEX_FAILED;
      return int(ex->state);
    }
    ctx->exchange = ex;
    ctx->next_step = kexinit_step;
    ex->ctx = ctx;
  }
  KexStepContext* ctx = ex->ctx;
  while (ex->state != SSH_KEX_QUEUED && ex->state != SSH_KEX_COMPLETE) {
    if (ctx->next_step) {
      KexStep step = ctx->next_step;
      // Cleared before the call, so that a step which only queues or awaits is not run again on
      // the next pass.
      ctx->next_step = nullptr;
      int rc = step(t, ex);
      if (rc) {
        ex->error = rc;
        ex->state = SSH_KEX_FAILED;
        break;
      }
      continue;
    }
    // Nothing to run and nothing received: the state stays as it is until a packet is fed.
    if (!ex->received) break;
    // SSH sets messages 30 to 49 aside for the exchange method, so this waits until a method's own
    // packet is due. The server's KEXINIT and NEWKEYS lie outside the range and are not dropped.
    if (t->ignore_guessed_packet && ctx->expected >= 30 && ctx->expected <= 49) {
      // The server's guessed packet was for other methods.
      t->ignore_guessed_packet = false;
      // One packet at most is dropped. The expected message and its destinations stay set, so the
      // real packet is matched on the next call.
      ssh_transport_mem_free(t, ex->received);
      ex->received = nullptr;
      ex->received_len = 0;
      break;
    }
    // The payload moves to the destination the step named, and that owner frees it. Clearing
    // ex->received keeps ssh_kex_reset from freeing it too.
    if (ctx->on_packet && ex->received[0] == ctx->expected) {
      *ctx->packet_dest = ex->received;
      *ctx->length_dest = ex->received_len;
      ex->received = nullptr;
      ex->received_len = 0;
      ctx->next_step = ctx->on_packet;
      // The await is used up. The next step has to call ssh_kex_await again for another packet.
      ctx->on_packet = nullptr;
      ctx->packet_dest = nullptr;
      ctx->length_dest = nullptr;
      // Nothing is awaited until the next step says so, so a packet
      // read while ours is queued is not measured against this one.
      ctx->expected = 0;
      continue;
    }
    // The packet stays in ex->received, and ssh_kex_reset frees it.
    ex->error = ssh_transport_set_error(t, SSH_ERROR_PROTO, "Unexpected key-exchange packet");
    ex->state = SSH_KEX_FAILED;
    break;
  }
  // Only the first exchange tells the transport which message to insist on. In a re-exchange other
  // traffic may still arrive in between, so 0 is left there.
  t->expected_kex_msg = (t->state & SSH_STATE_INITIAL_KEX) ? ctx->expected : 0;
  return int(ex->state);
}

// Takes over the packet in every case, either keeping it or freeing it. It is refused if empty, if
// an earlier one is still unread, if the exchange is over, or if it would open an exchange without
// being a KEXINIT. The length test comes first because packet[0] is read after it.
int ssh_kex_feed_packet(SshTransport* t, KexState* ex, unsigned char* packet, size_t length) {
  bool keep = length > 0 && !ex->received && ex->state != SSH_KEX_COMPLETE && ex->state != SSH_KEX_FAILED &&
              (ex->state != SSH_KEX_IDLE || packet[0] == SSH_MSG_KEXINIT);
  if (!keep) {
    ssh_transport_mem_free(t, packet);
    ex->error = ssh_transport_set_error(t, SSH_ERROR_PROTO, "Unexpected key-exchange packet");
    ex->state = SSH_KEX_FAILED;
    return SSH_ERROR_PROTO;
  }
  ex->received = packet;
  ex->received_len = length;
  return 0;
}

// When the send would block, the packet has already been handed to the transport, so the next call
// only flushes. Sending it again would put the packet on the wire twice.
int ssh_kex_send_pending(SshTransport* t, KexState* ex) {
  int rc =
      ex->partly_sent ? ssh_transport_flush(t) : ssh_transport_send_packet(t, ex->queued, ex->queued_len, nullptr, 0);
  if (rc == SSH_ERROR_EAGAIN) {
    ex->partly_sent = true;
    return rc;
  }
  // The packet is forgotten, not freed, because it belongs to whoever queued it.
  ex->partly_sent = false;
  ex->queued = nullptr;
  ex->queued_len = 0;
  if (rc) {
    ex->error = rc;
    ex->state = SSH_KEX_FAILED;
    return rc;
  }
  // The follow-up runs on the next ssh_kex_drive. The state has to leave SSH_KEX_QUEUED, since the
  // driver returns at once in that state.
  ex->ctx->next_step = ex->ctx->after_send;
  ex->ctx->after_send = nullptr;
  ex->state = SSH_KEX_AWAITING;
  return 0;
}

// Makes the exchange ready for another start after success or failure. The method's cleanup reads
// the context, so it runs before the context is freed.
void ssh_kex_reset(SshTransport* t, KexState* ex) {
  if (KexStepContext* ctx = ex->ctx) {
    if (ctx->cleanup) ctx->cleanup(t, ctx);
    ssh_transport_mem_free(t, ctx->m.received_newkeys);
    ssh_transport_mem_free(t, ctx);
  }
  ssh_transport_mem_free(t, ex->received);
  *ex = KexState{};
  // The transport's flags about an exchange in progress go too, or it would still count as one
  // under way.
  t->state &= ~SSH_STATE_KEXINIT_SENT;
  t->expected_kex_msg = 0;
  t->newkeys_pending = false;
}

int ssh_kex_newkeys_step(SshTransport* t, KexState* ex) {
  KexStepContext* ctx = ex->ctx;
  t->state |= SSH_STATE_NEWKEYS;
  t->newkeys_pending = false;
  ssh_transport_mem_free(t, ctx->m.received_newkeys);
  ctx->m.received_newkeys = nullptr;
  ctx->m.received_newkeys_len = 0;

  // The session identifier is the exchange hash of the first exchange and stays the same through
  // later ones. It must be in place before the installs below, since key derivation hashes it.
  if (t->state & SSH_STATE_INITIAL_KEX) {
    t->session_id = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, ctx->m.h_len));
    if (!t->session_id) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Unable to allocate buffer for SHA digest");
    memcpy(t->session_id, ctx->m.h, ctx->m.h_len);
    t->session_id_len = ctx->m.h_len;
  }
  int rc;
  // Local is what we send and encrypt, remote what we receive and decrypt, each with its own
  // derivation letter. The chain stops at the first failure, and the returned code makes
  // ssh_kex_drive end the exchange as failed.
  if ((rc = install_cipher(t, ctx, t->local, ctx->crypt_cs, 'A', 1)) != 0 ||
      (rc = install_cipher(t, ctx, t->remote, ctx->crypt_sc, 'B', 0)) != 0 ||
      (rc = install_mac(t, ctx, t->local, ctx->mac_cs, 'E')) != 0 ||
      (rc = install_mac(t, ctx, t->remote, ctx->mac_sc, 'F')) != 0 ||
      (rc = install_comp(t, t->local, ctx->comp_cs, 1)) != 0 || (rc = install_comp(t, t->remote, ctx->comp_sc, 0)) != 0)
    return rc;

  // The KEXINIT payloads have served their purpose once the exchange hash exists. The counters
  // measure use of one set of keys, so they restart with the new ones.
  for (SshDirection* d : {&t->local, &t->remote}) {
    ssh_transport_mem_free(t, d->kexinit);
    d->kexinit = nullptr;
    d->kexinit_len = 0;
    d->bytes_since_keys = 0;
    d->packets_since_keys = 0;
  }
  // Cleared last, because the session identifier above depends on the initial flag. From here on
  // any exchange is a re-exchange.
  t->state &= ~(SSH_STATE_INITIAL_KEX | SSH_STATE_KEXINIT_SENT);
  ex->state = SSH_KEX_COMPLETE;
  return 0;
}

// Except for SHA-1, the kind is the digest size in bits: 256 / 8 gives 32 bytes. A kind of 0 gives
// length 0, which ssh_kex_derive_key refuses.
size_t ssh_kex_hash_length(int kind) { return kind == SSH_KEX_HASH_SHA1 ? 20 : size_t(kind) / 8; }

// These hash functions return nonzero for success, unlike the 0 of the steps, so that calls can be
// chained with &&. An unknown kind fails and leaves *ctx alone.
int ssh_kex_hash_init(int kind, EVP_MD_CTX** ctx) {
  switch (kind) {
    case SSH_KEX_HASH_SHA1:
      return ssh_crypto_sha1_init(ctx);
    case SSH_KEX_HASH_SHA256:
      return ssh_crypto_sha256_init(ctx);
    case SSH_KEX_HASH_SHA384:
      return ssh_crypto_sha384_init(ctx);
    case SSH_KEX_HASH_SHA512:
      return ssh_crypto_sha512_init(ctx);
    default:
      return 0;
  }
}

int ssh_kex_hash_update(int kind, EVP_MD_CTX* ctx, const void* data, size_t length) {
  switch (kind) {
    case SSH_KEX_HASH_SHA1:
      return ssh_crypto_sha1_update(ctx, data, length);
    case SSH_KEX_HASH_SHA256:
      return ssh_crypto_sha256_update(ctx, data, length);
    case SSH_KEX_HASH_SHA384:
      return ssh_crypto_sha384_update(ctx, data, length);
    case SSH_KEX_HASH_SHA512:
      return ssh_crypto_sha512_update(ctx, data, length);
    default:
      return 0;
  }
}

// The context is used up by this call whatever the result, and callers do not free it afterwards.
// The default case frees it to keep to that rule.
int ssh_kex_hash_final(int kind, EVP_MD_CTX* ctx, unsigned char* out) {
  switch (kind) {
    case SSH_KEX_HASH_SHA1:
      return ssh_crypto_sha1_final(ctx, out);
    case SSH_KEX_HASH_SHA256:
      return ssh_crypto_sha256_final(ctx, out);
    case SSH_KEX_HASH_SHA384:
      return ssh_crypto_sha384_final(ctx, out);
    case SSH_KEX_HASH_SHA512:
      return ssh_crypto_sha512_final(ctx, out);
    default:
      EVP_MD_CTX_free(ctx);
      return 0;
  }
}

// Builds the key one digest at a time. The first round hashes the shared secret, the exchange
// hash, the letter and the session identifier; later rounds replace the last two with all bytes
// made so far.
int ssh_kex_derive_key(int kind, SshTransport* t, KexStepContext* ctx, unsigned char** out, size_t needed,
                       char letter) {
  size_t dlen = ssh_kex_hash_length(kind);
  *out = nullptr;
  // The extra digest gives the last round room to write in full. For 48 bytes with SHA-256 the
  // buffer is 80: two rounds write 64, and the 16 past the key are cleared at the end.
  auto* buf = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, needed + dlen));
  if (!buf || dlen == 0) {
    ssh_transport_mem_free(t, buf);
    return -1;
  }
  const KexMethodState& m = ctx->m;
  size_t have = 0;
  do {
    EVP_MD_CTX* h = nullptr;
    bool ok = ssh_kex_hash_init(kind, &h) && ssh_kex_hash_update(kind, h, m.k_mpint, m.k_mpint_len) &&
              ssh_kex_hash_update(kind, h, m.h, m.h_len);
    // No bytes yet means the first round, the only one that takes the letter. This is what makes
    // the keys for different letters differ.
    if (ok && have == 0)
      ok = ssh_kex_hash_update(kind, h, &letter, 1) && ssh_kex_hash_update(kind, h, t->session_id, t->session_id_len);
    else if (ok)
      ok = ssh_kex_hash_update(kind, h, buf, have);
    if (!ok) {
      // The context is still ours here because final has not run. It is null if init failed, which
      // EVP_MD_CTX_free accepts.
      EVP_MD_CTX_free(h);
      ssh_transport_mem_wipe_free(t, buf, needed + dlen);
      return -1;
    }
    if (!ssh_kex_hash_final(kind, h, buf + have)) {
      ssh_transport_mem_wipe_free(t, buf, needed + dlen);
      return -1;
    }
    // The test follows the round, so a needed length of 0 still makes one digest, which is then
    // cleared, and the caller gets a buffer it can free as usual.
    have += dlen;
  } while (have < needed);
  // Derived bytes past the needed length are not handed out; clear them.
  OPENSSL_cleanse(buf + needed, have - needed);
  *out = buf;
  return 0;
}
