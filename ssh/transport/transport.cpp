// The transport record: creation, release, and the small accessors.
#include "ssh/transport/transport.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "ssh/transport/crypto.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/wire.h"

namespace {

// malloc(0) may return null, which would look like running out of memory, so at least one byte is
// requested.
void* heap_alloc(size_t size, void*) { return malloc(size ? size : 1); }
void heap_free(void* pointer, void*) { free(pointer); }
// A size of 0 could free the block in realloc; asking for one byte keeps it allocated.
void* heap_realloc(void* pointer, size_t size, void*) { return realloc(pointer, size ? size : 1); }

// Each state is destroyed only if its method, destroy hook and state are all set, so a direction
// that never finished key exchange can be passed too. The compression hook is also told the side:
// 1 for local, 0 for remote.
void destroy_direction_methods(SshTransport* t, SshDirection* d, int compress_direction) {
  if (d->crypt && d->crypt->destroy && d->crypt_state) d->crypt->destroy(t, &d->crypt_state);
  if (d->mac && d->mac->destroy && d->mac_state) d->mac->destroy(t, &d->mac_state);
  if (d->comp && d->comp->destroy && d->comp_state) d->comp->destroy(t, compress_direction, &d->comp_state);
}

void free_direction_texts(SshTransport* t, SshDirection* d) {
  ssh_transport_mem_free(t, d->ident);
  ssh_transport_mem_free(t, d->kexinit);
  ssh_transport_mem_free(t, d->crypt_prefs);
  ssh_transport_mem_free(t, d->mac_prefs);
  ssh_transport_mem_free(t, d->comp_prefs);
  ssh_transport_mem_free(t, d->lang_prefs);
}

}  // namespace

// Each missing function is replaced on its own, so a caller that supplies only some of them must
// make them work with malloc, realloc and free.
SshTransport* ssh_transport_new(SshAllocFunc alloc, SshFreeFunc release, SshReallocFunc resize, void* context) {
  if (!alloc) alloc = heap_alloc;
  if (!release) release = heap_free;
  if (!resize) resize = heap_realloc;
  auto* t = static_cast<SshTransport*>(alloc(sizeof(SshTransport), context));
  if (!t) return nullptr;
  // Zeroing leaves every pointer null, which lets ssh_transport_free handle a transport that was
  // never used.
  memset(t, 0, sizeof *t);
  t->alloc_context = context;
  t->alloc = alloc;
  t->release = release;
  t->resize = resize;
  t->send = ssh_transport_default_send;
  t->recv = ssh_transport_default_recv;
  t->state = SSH_STATE_INITIAL_KEX;
  // Descriptor 0 is valid, so the zeroed field cannot stand for "no socket".
  t->socket_fd = -1;
  ssh_crypto_init_if_needed();
  return t;
}

// Method states go first, because their destroy hooks are handed the transport. The record goes
// last, because the other releases need the allocator stored in it. The socket is not closed here.
int ssh_transport_free(SshTransport* t) {
  if (!t) return 0;
  if (t->hostkey && t->hostkey->destroy && t->hostkey_state) t->hostkey->destroy(t, &t->hostkey_state);
  destroy_direction_methods(t, &t->local, 1);
  destroy_direction_methods(t, &t->remote, 0);
  ssh_transport_mem_free(t, t->session_id);
  ssh_transport_mem_free(t, t->kex_prefs);
  ssh_transport_mem_free(t, t->hostkey_prefs);
  ssh_transport_mem_free(t, t->server_sig_algs);
  ssh_transport_mem_free(t, t->sign_algo_prefs);
  ssh_transport_mem_free(t, t->server_hostkey);
  free_direction_texts(t, &t->local);
  free_direction_texts(t, &t->remote);
  // Received and sent packets may hold authentication secrets.
  ssh_transport_mem_wipe_free(t, t->packet.buffer, t->packet.capacity);
  // These buffers are part of the record itself, so they are wiped in place before its memory is
  // given back.
  ssh_crypto_wipe(t->inbuf, sizeof t->inbuf);
  ssh_crypto_wipe(t->outbuf, sizeof t->outbuf);
  ssh_crypto_wipe(t->padding_pool, sizeof t->padding_pool);
  t->release(t, t->alloc_context);
  return 0;
}

void ssh_transport_set_socket(SshTransport* t, int fd) { t->socket_fd = fd; }

// Without copy the caller gets a borrowed pointer and must not free it. With copy the caller owns
// the text, but *message is null if the allocation fails, while the length and code are still
// reported.
int ssh_transport_last_error(SshTransport* t, char** message, size_t* length, bool copy) {
  const char* text = t->err_code == 0 || !t->err_msg ? "" : t->err_msg;
  size_t n = strlen(text);
  if (message) {
    if (copy) {
      auto* dup = static_cast<char*>(ssh_transport_mem_alloc(t, n + 1));
      if (dup) memcpy(dup, text, n + 1);
      *message = dup;
    } else {
      *message = const_cast<char*>(text);
    }
  }
  if (length) *length = n;
  return t->err_code;
}

// The result is borrowed, and is null with length 0 until a session id has been set.
const unsigned char* ssh_transport_session_id(const SshTransport* t, size_t* length) {
  if (length) *length = t->session_id ? t->session_id_len : 0;
  return t->session_id;
}

// The flag is OR-ed in so that the other state bits survive.
void ssh_transport_set_authenticated(SshTransport* t) { t->state |= SSH_STATE_AUTHENTICATED; }

// The two maxima are taken separately and may come from different directions: 100 bytes in 5
// packets one way and 40 bytes in 9 packets the other give 100 and 9.
void ssh_transport_traffic_since_keys(const SshTransport* t, uint64_t* bytes, uint64_t* packets) {
  *bytes = std::max(t->local.bytes_since_keys, t->remote.bytes_since_keys);
  *packets = std::max(t->local.packets_since_keys, t->remote.packets_since_keys);
}

const char* ssh_transport_disconnect_reason(const SshTransport* t, uint32_t* reason) {
  if (reason) *reason = t->disconnect_reason;
  return t->disconnect_text;
}
