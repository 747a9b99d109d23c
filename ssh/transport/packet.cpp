// Identification lines and the binary packet protocol: framing, encryption,
// MACs, compression and sequence numbers in both directions; packets go out
// one by one or as a queued batch in one send. Nothing here waits: when the
// socket has no more to give or take, SSH_ERROR_EAGAIN goes back to the
// caller and all progress stays in the transport.
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "ssh/transport/crypto.h"
#include "ssh/transport/dispatch.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/kex.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

constexpr size_t kChachaTag = 16;

// How a received packet is framed, by the keys in use.
enum class Form {
  kPlain,     // no keys yet
  kOrdinary,  // whole packet encrypted, MAC over the plain packet
  kEtm,       // length in the clear, MAC over the encrypted packet
  kGcm,       // length as additional data, tag checked by the cipher
  kChacha,    // length encrypted apart, own tag
};

Form receive_form(const SshTransport* t) {
  const CipherMethod* c = t->remote.crypt;
  if (!(t->state & SSH_STATE_NEWKEYS) || !c) return Form::kPlain;
  if (c->flags & SSH_CIPHER_SEPARATE_LENGTH) return Form::kChacha;
  if (c->flags & SSH_CIPHER_INTEGRATED_MAC) return Form::kGcm;
  if (t->remote.mac && t->remote.mac->etm) return Form::kEtm;
  return Form::kOrdinary;
}

size_t auth_length(const SshTransport* t, Form form) {
  switch (form) {
    case Form::kPlain:
      return 0;
    case Form::kGcm:
      return size_t(t->remote.crypt->tag_len);
    case Form::kChacha:
      return kChachaTag;
    default:
      return t->remote.mac ? size_t(t->remote.mac->mac_len) : 0;
  }
}

// One receive call into the free end of the input buffer.
int receive_more(SshTransport* t) {
  if (t->in_read > 0) {
    memmove(t->inbuf, t->inbuf + t->in_read, t->in_fill - t->in_read);
    t->in_fill -= t->in_read;
    t->in_read = 0;
  }
  if (t->in_fill == sizeof t->inbuf) return SSH_ERROR_SOCKET_RECV;
  ssize_t n = t->recv(t->socket_fd, t->inbuf + t->in_fill, sizeof t->inbuf - t->in_fill, MSG_NOSIGNAL, t);
  if (n == SSH_SOCKET_WOULD_BLOCK) return SSH_ERROR_EAGAIN;
  if (n <= 0) return SSH_ERROR_SOCKET_RECV;
  t->in_fill += size_t(n);
  return 0;
}

int ensure_input(SshTransport* t, size_t need) {
  while (t->in_fill - t->in_read < need) {
    int rc = receive_more(t);
    if (rc) return rc;
  }
  return 0;
}

// Ends the packet being read; its buffer is kept for the next one.
void release_packet(SshTransport* t) { t->packet.started = false; }

// Room for a packet of total bytes in the transport's packet buffer.
unsigned char* packet_room(SshTransport* t, size_t total) {
  SshPacketAssembly& p = t->packet;
  if (p.capacity < total) {
    ssh_transport_mem_wipe_free(t, p.buffer, p.capacity);
    p.buffer = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, total));
    p.capacity = p.buffer ? total : 0;
  }
  return p.buffer;
}

int fail_packet(SshTransport* t, int code, const char* message = nullptr) {
  release_packet(t);
  return message ? ssh_transport_set_error(t, code, message) : code;
}

// Takes the first bytes of a packet: learns and checks its length and
// readies the buffer the packet is gathered into.
int start_packet(SshTransport* t, Form form) {
  const CipherMethod* c = t->remote.crypt;
  size_t block = form == Form::kPlain ? 8 : size_t(c->block_size);
  size_t unit = form == Form::kPlain ? 5 : form == Form::kOrdinary ? block : 4;
  int rc = ensure_input(t, unit);
  if (rc) return rc;

  unsigned char head[16];
  memcpy(head, t->inbuf + t->in_read, unit);
  uint32_t len;
  if (form == Form::kOrdinary) {
    if (c->crypt(t, t->remote.seqno, head, unit, &t->remote.crypt_state, SSH_CRYPT_FIRST) != 0)
      return SSH_ERROR_DECRYPT;
    len = ssh_buf_get_u32(head);
  } else if (form == Form::kChacha) {
    if ((rc = c->get_length(t, t->remote.seqno, head, unit, &len, &t->remote.crypt_state)) != 0) return rc;
  } else {
    len = ssh_buf_get_u32(head);
  }

  if (len == 0) return SSH_ERROR_DECRYPT;
  if (len > SSH_PACKET_MAX) return SSH_ERROR_OUT_OF_BOUNDARY;
  // The cipher works in whole blocks; a length that does not fit them can
  // never complete.
  if (form != Form::kPlain) {
    size_t framed = form == Form::kOrdinary ? size_t(len) + 4 : size_t(len);
    if (framed % block != 0) return SSH_ERROR_DECRYPT;
  }
  size_t total = 4 + size_t(len) + auth_length(t, form);
  size_t rest = total - unit;
  if (rest < 1 || rest > SSH_PACKET_MAX) return SSH_ERROR_OUT_OF_BOUNDARY;
  if (form == Form::kChacha && total > SSH_TRANSPORT_BUFFER_SIZE) return SSH_ERROR_SOCKET_RECV;

  unsigned char* buf = packet_room(t, total);
  if (!buf) return SSH_ERROR_ALLOC;
  memcpy(buf, head, unit);
  OPENSSL_cleanse(head, sizeof head);
  t->in_read += unit;
  t->packet.started = true;
  t->packet.packet_length = len;
  t->packet.total = total;
  t->packet.filled = unit;
  return 0;
}

// Checks the MAC or tag and decrypts a gathered packet; on success *packet
// points at its padding-length byte.
int open_packet(SshTransport* t, Form form, uint32_t seq, unsigned char** packet) {
  SshPacketAssembly& p = t->packet;
  unsigned char* buf = p.buffer;
  size_t body_end = 4 + size_t(p.packet_length);
  const CipherMethod* c = t->remote.crypt;
  const MacMethod* mac = t->remote.mac;
  unsigned char computed[64];

  auto mac_matches = [&]() {
    size_t n = size_t(mac->mac_len);
    bool ok = mac->compute(t, computed, seq, buf, body_end, nullptr, 0, &t->remote.mac_state) == 0 &&
              CRYPTO_memcmp(computed, buf + body_end, n) == 0;
    OPENSSL_cleanse(computed, sizeof computed);
    return ok;
  };

  switch (form) {
    case Form::kPlain:
      break;
    case Form::kOrdinary: {
      size_t block = size_t(c->block_size);
      if (body_end > block &&
          c->crypt(t, seq, buf + block, body_end - block, &t->remote.crypt_state, SSH_CRYPT_LAST) != 0)
        return SSH_ERROR_DECRYPT;
      if (!mac_matches()) {
        t->remote.seqno = seq + 1;
        return ssh_transport_set_error(t, SSH_ERROR_INVALID_MAC, "Invalid MAC received");
      }
      break;
    }
    case Form::kEtm:
      // Nothing is decrypted before the MAC over the encrypted packet matches.
      if (!mac_matches()) {
        t->remote.seqno = seq + 1;
        return ssh_transport_set_error(t, SSH_ERROR_INVALID_MAC, "Invalid MAC received");
      }
      if (c->crypt(t, seq, buf + 4, body_end - 4, &t->remote.crypt_state, SSH_CRYPT_FIRST | SSH_CRYPT_LAST) != 0)
        return SSH_ERROR_DECRYPT;
      break;
    case Form::kGcm:
      if (c->crypt(t, seq, buf, p.total, &t->remote.crypt_state, SSH_CRYPT_FIRST | SSH_CRYPT_LAST) != 0)
        return SSH_ERROR_DECRYPT;
      break;
    case Form::kChacha: {
      int rc = c->crypt(t, seq, buf, p.packet_length, &t->remote.crypt_state, 0);
      if (rc) return rc;
      *packet = buf;  // moved over the length field
      return 0;
    }
  }
  *packet = buf + 4;
  return 0;
}

bool compresses(const SshTransport* t, const SshDirection& d) {
  return d.comp && d.comp->compress && d.comp_state &&
         ((t->state & SSH_STATE_AUTHENTICATED) || d.comp->use_before_auth);
}

// Strict key exchange (first exchange only): a KEXINIT listing the server's
// marker turns it on; then KEXINIT must be packet 0 and nothing but the
// awaited message may arrive while a step waits.
int check_strict_kex(SshTransport* t, const unsigned char* payload, size_t len, uint32_t seq) {
  if (!(t->state & SSH_STATE_INITIAL_KEX)) return 0;
  uint8_t msg = payload[0];
  if (msg == SSH_MSG_KEXINIT && !t->strict_kex) {
    if (len < 17) return ssh_transport_set_error(t, SSH_ERROR_BUFFER_TOO_SMALL, "Data too short extracting kex");
    WireReader r = ssh_buf_reader(payload + 17, len - 17);
    unsigned char* list;
    size_t list_len;
    if (ssh_buf_read_string(&r, &list, &list_len))
      return ssh_transport_set_error(t, SSH_ERROR_BUFFER_TOO_SMALL, "Algs too short");
    static const char kMarker[] = "kex-strict-s-v00@openssh.com";
    if (ssh_kex_namelist_find(reinterpret_cast<char*>(list), list_len, kMarker, sizeof kMarker - 1) >= 0)
      t->strict_kex = true;
  }
  if (!t->strict_kex) return 0;
  if (msg == SSH_MSG_KEXINIT && seq != 0) {
    t->closed = true;
    return ssh_transport_set_error(t, SSH_ERROR_SOCKET_DISCONNECT,
                                   "strict KEX violation: KEXINIT was not the first packet");
  }
  if (t->expected_kex_msg && msg != t->expected_kex_msg) {
    t->closed = true;
    return ssh_transport_set_error(t, SSH_ERROR_SOCKET_DISCONNECT, "strict KEX violation: unexpected packet type");
  }
  return 0;
}

// Hands whatever the send operation takes; 0 when all is out.
int push_pending(SshTransport* t) {
  while (t->out_sent < t->out_len) {
    ssize_t n = t->send(t->socket_fd, t->outbuf + t->out_sent, t->out_len - t->out_sent, MSG_NOSIGNAL, t);
    if (n == SSH_SOCKET_WOULD_BLOCK) return SSH_ERROR_EAGAIN;
    if (n <= 0) return SSH_ERROR_SOCKET_SEND;
    t->out_sent += size_t(n);
  }
  t->out_len = 0;
  t->out_sent = 0;
  return 0;
}

}  // namespace

int ssh_transport_send_banner(SshTransport* t, size_t* sent) {
  while (*sent < SSH_CLIENT_IDENT_LEN) {
    ssize_t n = t->send(t->socket_fd, SSH_CLIENT_IDENT + *sent, SSH_CLIENT_IDENT_LEN - *sent, MSG_NOSIGNAL, t);
    if (n == SSH_SOCKET_WOULD_BLOCK) return SSH_ERROR_EAGAIN;
    if (n <= 0) return ssh_transport_set_error(t, SSH_ERROR_BANNER_SEND, "Failed sending SSH banner");
    *sent += size_t(n);
  }
  return 0;
}

int ssh_transport_read_banner(SshTransport* t, char* buffer, size_t size, size_t* count) {
  for (;;) {
    unsigned char c;
    ssize_t n = t->recv(t->socket_fd, &c, 1, MSG_NOSIGNAL, t);
    if (n == SSH_SOCKET_WOULD_BLOCK) return SSH_ERROR_EAGAIN;
    if (n <= 0)
      return ssh_transport_set_error(t, SSH_ERROR_SOCKET_DISCONNECT, "Connection closed while reading SSH banner");
    if (c == 0 || *count >= size)
      return ssh_transport_set_error(t, SSH_ERROR_BANNER_RECV, "Invalid or oversized SSH banner");
    buffer[(*count)++] = char(c);
    if (c != '\n') continue;
    // Servers may send other lines before their identification line.
    if (*count < 4 || memcmp(buffer, "SSH-", 4) != 0) {
      *count = 0;
      continue;
    }
    bool v2 =
        (*count >= 8 && memcmp(buffer, "SSH-2.0-", 8) == 0) || (*count >= 9 && memcmp(buffer, "SSH-1.99-", 9) == 0);
    if (!v2) return ssh_transport_set_error(t, SSH_ERROR_BANNER_RECV, "Server does not support SSH 2");
    while (*count && (buffer[*count - 1] == '\r' || buffer[*count - 1] == '\n')) --*count;
    auto* ident = static_cast<char*>(ssh_transport_mem_alloc(t, *count + 1));
    if (!ident) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Failed allocating SSH banner");
    memcpy(ident, buffer, *count);
    ident[*count] = '\0';
    ssh_transport_mem_free(t, t->remote.ident);
    t->remote.ident = ident;
    return 0;
  }
}

int ssh_transport_read_packet(SshTransport* t, SSHReactor* reactor) {
  if (t->closed) return SSH_ERROR_SOCKET_DISCONNECT;
  // What follows the server's NEWKEYS is under the new keys: it waits in
  // the input buffer until the key exchange has installed them.
  if (t->newkeys_pending) return SSH_ERROR_EAGAIN;
  Form form = receive_form(t);
  int rc;
  if (!t->packet.started && (rc = start_packet(t, form)) != 0) return rc;

  // Gather the rest as it arrives.
  SshPacketAssembly& p = t->packet;
  while (p.filled < p.total) {
    size_t have = t->in_fill - t->in_read;
    if (have == 0) {
      if ((rc = receive_more(t)) != 0) {
        if (rc != SSH_ERROR_EAGAIN) release_packet(t);
        return rc;
      }
      continue;
    }
    size_t take = std::min(have, p.total - p.filled);
    memcpy(p.buffer + p.filled, t->inbuf + t->in_read, take);
    p.filled += take;
    t->in_read += take;
  }

  uint32_t seq = t->remote.seqno;
  unsigned char* packet = nullptr;
  if ((rc = open_packet(t, form, seq, &packet)) != 0) return fail_packet(t, rc);
  t->remote.seqno = seq + 1;
  ++t->remote.packets_since_keys;
  t->remote.bytes_since_keys += p.total;

  uint32_t len = p.packet_length;
  uint8_t padding = packet[0];
  // At least four bytes of padding and one byte of payload.
  if (padding < 4 || size_t(padding) >= size_t(len) - 1)
    return fail_packet(t, SSH_ERROR_PROTO, "Invalid SSH packet padding");
  unsigned char* payload = packet + 1;
  size_t payload_len = size_t(len) - 1 - padding;

  // A decompressed payload lives in its own allocation.
  unsigned char* owned = nullptr;
  if (compresses(t, t->remote)) {
    size_t out_len = 0;
    rc = t->remote.comp->decompress_fn(t, &owned, &out_len, SSH_DECOMPRESS_MAX, payload, payload_len,
                                       &t->remote.comp_state);
    if (rc) return fail_packet(t, rc);
    payload = owned;
    payload_len = out_len;
  }
  if (payload_len == 0) {
    ssh_transport_mem_free(t, owned);
    return fail_packet(t, SSH_ERROR_PROTO, "Empty SSH packet");
  }
  uint8_t msg = payload[0];
  if (msg == SSH_MSG_NEWKEYS && t->strict_kex) t->remote.seqno = 0;
  if ((rc = check_strict_kex(t, payload, payload_len, seq)) != 0) {
    ssh_transport_mem_free(t, owned);
    return fail_packet(t, rc);
  }

  // EXT_INFO counts only as the packet right after the first NEWKEYS.
  bool ext_info_allowed = t->ext_info_window;
  t->ext_info_window = msg == SSH_MSG_NEWKEYS && (t->state & SSH_STATE_INITIAL_KEX);

  if (msg == SSH_MSG_NEWKEYS) t->newkeys_pending = true;
  bool taken = false;
  rc = ssh_transport_dispatch(t, reactor, payload, payload_len, owned != nullptr, ext_info_allowed, &taken);
  if (owned && !taken) ssh_transport_mem_free(t, owned);
  release_packet(t);
  return rc < 0 ? rc : msg;
}

bool ssh_transport_input_pending(const SshTransport* t) { return t->in_fill > t->in_read; }

namespace {

// Fills `out` with random padding from the transport's pool; 0 or -1.
int padding_bytes(SshTransport* t, unsigned char* out, size_t length) {
  constexpr size_t pool = sizeof t->padding_pool;
  if (length > pool) return ssh_crypto_random(out, length);
  if (t->padding_left < length) {
    if (ssh_crypto_random(t->padding_pool, pool) != 0) return -1;
    t->padding_left = pool;
  }
  unsigned char* from = t->padding_pool + (pool - t->padding_left);
  memcpy(out, from, length);
  OPENSSL_cleanse(from, length);  // used once only
  t->padding_left -= length;
  return 0;
}

// Frames, encrypts and authenticates one packet at the end of the output
// buffer (which has room for the largest packet there).
int frame_packet(SshTransport* t, const unsigned char* data, size_t data_len, const unsigned char* data2,
                 size_t data2_len) {
  bool keys = t->state & SSH_STATE_NEWKEYS;
  const CipherMethod* c = keys ? t->local.crypt : nullptr;
  size_t block = c ? size_t(c->block_size) : 8;
  bool chacha = c && (c->flags & SSH_CIPHER_SEPARATE_LENGTH);
  bool aead = c && (c->flags & SSH_CIPHER_INTEGRATED_MAC);
  const MacMethod* mac = keys && !chacha && !aead ? t->local.mac : nullptr;
  bool etm = mac && mac->etm;
  if (!data2) data2_len = 0;

  unsigned char* out = t->outbuf + t->out_len;
  size_t payload_len;
  if (keys && compresses(t, t->local)) {
    size_t first = SSH_COMPRESS_ROOM;
    int rc = t->local.comp->compress_fn(t, out + 5, &first, data, data_len, &t->local.comp_state);
    if (rc) return rc;
    size_t second = SSH_COMPRESS_ROOM - first;
    if (data2_len) {
      rc = t->local.comp->compress_fn(t, out + 5 + first, &second, data2, data2_len, &t->local.comp_state);
      if (rc) return rc;
    } else {
      second = 0;
    }
    payload_len = first + second;
  } else {
    if (data_len > SSH_PAYLOAD_MAX_OUT || data2_len > SSH_PAYLOAD_MAX_OUT - data_len) return SSH_ERROR_INVAL;
    memcpy(out + 5, data, data_len);
    if (data2_len) memcpy(out + 5 + data_len, data2, data2_len);
    payload_len = data_len + data2_len;
  }

  size_t base = payload_len + 5 - ((etm || chacha || (c && (c->flags & SSH_CIPHER_LENGTH_AAD))) ? 4 : 0);
  size_t padding = block - base % block;
  if (padding < 4) padding += block;
  uint32_t packet_length = uint32_t(payload_len + 1 + padding);
  ssh_buf_store_u32(out, packet_length);
  out[4] = uint8_t(padding);
  if (padding_bytes(t, out + 5 + payload_len, padding) != 0)
    return ssh_transport_set_error(t, SSH_ERROR_RANDGEN, "Unable to get random bytes for packet padding");
  size_t total = 4 + size_t(packet_length);
  uint32_t seq = t->local.seqno;

  if (keys) {
    if (mac && !etm) {
      if (mac->compute(t, out + total, seq, out, total, nullptr, 0, &t->local.mac_state) != 0)
        return ssh_transport_set_error(t, SSH_ERROR_MAC_FAILURE, "Failed to calculate MAC");
    }
    if (chacha) {
      if (c->crypt(t, seq, out, total, &t->local.crypt_state, 0) != 0) return SSH_ERROR_ENCRYPT;
      total += kChachaTag;
    } else if (aead) {
      if (c->crypt(t, seq, out, total, &t->local.crypt_state, SSH_CRYPT_FIRST) != 0 ||
          c->crypt(t, seq, out + total, size_t(c->tag_len), &t->local.crypt_state, SSH_CRYPT_LAST) != 0)
        return SSH_ERROR_ENCRYPT;
      total += size_t(c->tag_len);
    } else if (c) {
      size_t from = etm ? 4 : 0;
      if (c->crypt(t, seq, out + from, total - from, &t->local.crypt_state, SSH_CRYPT_FIRST | SSH_CRYPT_LAST) != 0)
        return SSH_ERROR_ENCRYPT;
    }
    if (mac && etm) {
      if (mac->compute(t, out + total, seq, out, total, nullptr, 0, &t->local.mac_state) != 0)
        return ssh_transport_set_error(t, SSH_ERROR_MAC_FAILURE, "Failed to calculate MAC");
    }
    if (mac) total += size_t(mac->mac_len);
  }

  t->local.seqno = seq + 1;
  if (t->strict_kex && data_len && data[0] == SSH_MSG_NEWKEYS) t->local.seqno = 0;
  ++t->local.packets_since_keys;
  t->local.bytes_since_keys += total;
  t->out_len += total;
  return 0;
}

}  // namespace

int ssh_transport_send_packet(SshTransport* t, const unsigned char* data, size_t data_len, const unsigned char* data2,
                              size_t data2_len) {
  if (t->out_len) return SSH_ERROR_BAD_USE;
  t->out_sent = 0;
  int rc = frame_packet(t, data, data_len, data2, data2_len);
  if (rc) return rc;
  return push_pending(t);
}

bool ssh_transport_can_queue(const SshTransport* t) { return t->out_len <= SSH_TRANSPORT_BATCH_SIZE; }

int ssh_transport_queue_packet(SshTransport* t, const unsigned char* data, size_t data_len, const unsigned char* data2,
                               size_t data2_len) {
  if (!ssh_transport_can_queue(t)) return SSH_ERROR_BAD_USE;
  return frame_packet(t, data, data_len, data2, data2_len);
}

int ssh_transport_flush(SshTransport* t) {
  if (!t->out_len) return SSH_ERROR_BAD_USE;
  return push_pending(t);
}
