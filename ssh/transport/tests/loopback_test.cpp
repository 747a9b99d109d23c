// The packet writer of one transport feeding the reader of another over a
// socket pair, with the same keys installed on both sides: every framing,
// tampered lengths and padding, strict sequence numbers and compression.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ssh/transport/errors.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/tests/sync_driver.h"

using namespace ivrel::ssh_test;

namespace {

struct Form {
  const char* cipher;
  const char* mac;
};
const Form kForms[] = {
    {"aes128-ctr", "hmac-sha2-256"},
    {"aes256-ctr", "hmac-sha1-etm@openssh.com"},
    {"aes192-cbc", "hmac-sha1-96"},
    {"aes256-cbc", "hmac-sha2-512-etm@openssh.com"},
    {"aes256-gcm@openssh.com", "INTEGRATED-AES-GCM"},
    {"chacha20-poly1305@openssh.com", "hmac-sha2-256"},
};

const MacMethod* mac_for(const Form& f) {
  const MacMethod* m = ssh_mac_integrated_for_cipher(f.cipher);
  return m ? m : method_named(ssh_mac_methods(), std::string(f.mac));
}

// Keys for one direction, installed as key exchange would.
struct Keys {
  Bytes iv, key, mac_key;
  explicit Keys(const Form& f)
      : iv(random_bytes(size_t(method_named(ssh_cipher_methods(), std::string(f.cipher))->iv_len))),
        key(random_bytes(size_t(method_named(ssh_cipher_methods(), std::string(f.cipher))->key_len))),
        mac_key(random_bytes(size_t(mac_for(f)->key_len))) {}
};

void install(SshTransport* t, SshDirection& d, const Form& f, const Keys& k, int encrypt) {
  const CipherMethod* c = method_named(ssh_cipher_methods(), std::string(f.cipher));
  const MacMethod* m = mac_for(f);
  Bytes iv = k.iv, key = k.key;
  iv.resize(iv.size() + 1);
  int free_iv = 0, free_key = 0;
  ASSERT_EQ(c->init(t, c, iv.data(), &free_iv, key.data(), &free_key, encrypt, &d.crypt_state), 0);
  d.crypt = c;
  auto* mac_key = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, k.mac_key.size() + 1));
  memcpy(mac_key, k.mac_key.data(), k.mac_key.size());
  int free_mac = 0;
  ASSERT_EQ(m->init(t, mac_key, &free_mac, &d.mac_state), 0);
  if (free_mac) ssh_transport_mem_free(t, mac_key);
  d.mac = m;
  t->state |= SSH_STATE_NEWKEYS;
}

// Writer and reader over a socket pair.
struct Loop {
  int fds[2];
  std::unique_ptr<SyncDriver> writer, reader;
  explicit Loop(const Form& f) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    DriverOptions o;
    o.timeout = std::chrono::milliseconds(300);
    writer = std::make_unique<SyncDriver>(fds[0], true, o);
    reader = std::make_unique<SyncDriver>(fds[1], true, o);
    Keys k(f);
    install(writer->transport(), writer->transport()->local, f, k, 1);
    install(reader->transport(), reader->transport()->remote, f, k, 0);
  }
  SshTransport* w() { return writer->transport(); }
  SshTransport* r() { return reader->transport(); }
};

Bytes channel_data(const Bytes& data) {
  Bytes p{94};
  put_u32(p, 7);
  put_string(p, data);
  return p;
}

Bytes last_data(SyncDriver& d) {
  const Bytes& e = d.channel_events.back();
  return Bytes(e.begin() + 4 + 8, e.end());  // "data", channel, stream
}

TEST(LoopbackFraming, EveryFormRoundTrips) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.cipher);
    Loop loop(f);
    for (size_t n : {0u, 1u, 6u, 7u, 8u, 15u, 16u, 17u, 100u, 1000u, 34734u}) {
      Bytes data = random_bytes(n);
      ASSERT_EQ(loop.writer->send(channel_data(data)), 0) << n;
      ASSERT_EQ(loop.reader->read_one(), 94) << n << ": " << last_error(loop.r());
      EXPECT_EQ(last_data(*loop.reader), data) << n;
    }
    // A header and its data passed as two parts.
    Bytes header{94, 0, 0, 0, 7, 0, 0, 0, 5};
    Bytes body = bytes_of("parts");
    ASSERT_EQ(ssh_transport_send_packet(loop.w(), header.data(), header.size(), body.data(), body.size()), 0);
    ASSERT_EQ(loop.reader->read_one(), 94);
    EXPECT_EQ(last_data(*loop.reader), body);
    EXPECT_EQ(loop.w()->local.seqno, 12u);
    EXPECT_EQ(loop.r()->remote.seqno, 12u);
  }
}

// Packets queued into one batch leave in one stream, in order, each one
// whole; while the batch waits, a packet of its own is refused, and the
// batch goes out even when the socket takes it only in parts.
TEST(LoopbackFraming, QueuedBatchArrivesInOrder) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.cipher);
    Loop loop(f);
    std::vector<Bytes> queued;
    for (size_t i = 0; ssh_transport_can_queue(loop.w()); ++i) {
      Bytes data = random_bytes(i % 3 == 0 ? 34734u : i % 3 == 1 ? 1u : 5000u);
      Bytes packet = channel_data(data);
      ASSERT_EQ(ssh_transport_queue_packet(loop.w(), packet.data(), packet.size(), nullptr, 0), 0);
      queued.push_back(data);
    }
    ASSERT_GT(queued.size(), 8u);
    Bytes alone = channel_data(bytes_of("alone"));
    EXPECT_EQ(ssh_transport_queue_packet(loop.w(), alone.data(), alone.size(), nullptr, 0), SSH_ERROR_BAD_USE);
    EXPECT_EQ(ssh_transport_send_packet(loop.w(), alone.data(), alone.size(), nullptr, 0), SSH_ERROR_BAD_USE);
    // The batch is larger than the socket pair holds: read while it drains.
    size_t got = 0;
    int rc;
    while ((rc = ssh_transport_flush(loop.w())) == SSH_ERROR_EAGAIN) {
      ASSERT_LT(got, queued.size());
      ASSERT_EQ(loop.reader->read_one(), 94) << last_error(loop.r());
      ASSERT_EQ(last_data(*loop.reader), queued[got]) << got;
      ++got;
    }
    ASSERT_EQ(rc, 0);
    for (; got < queued.size(); ++got) {
      ASSERT_EQ(loop.reader->read_one(), 94) << got << ": " << last_error(loop.r());
      ASSERT_EQ(last_data(*loop.reader), queued[got]) << got;
    }
    ASSERT_EQ(ssh_transport_send_packet(loop.w(), alone.data(), alone.size(), nullptr, 0), 0);
    ASSERT_EQ(loop.reader->read_one(), 94);
    EXPECT_EQ(last_data(*loop.reader), bytes_of("alone"));
    EXPECT_EQ(loop.w()->local.seqno, uint32_t(queued.size() + 1));
    EXPECT_EQ(loop.r()->remote.seqno, uint32_t(queued.size() + 1));
  }
}

// A length that does not fill whole cipher blocks fails at once instead of
// waiting for bytes that never come.
TEST(LoopbackFraming, MisalignedLengthFailsAtOnce) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.cipher);
    Loop loop(f);
    loop.reader->flip_at = 3;  // lowest bit of the length field (encrypted or not)
    ASSERT_EQ(loop.writer->send(channel_data(random_bytes(40))), 0);
    int rc = loop.reader->read_one();
    std::string name = f.cipher;
    if (name.find("chacha") == 0 || name.find("cbc") != std::string::npos) {
      // The length decrypts to anything here; it must not be waited for.
      EXPECT_NE(rc, SSH_ERROR_TIMEOUT);
      EXPECT_LT(rc, 0);
    } else {
      EXPECT_EQ(rc, SSH_ERROR_DECRYPT);
    }
  }
}

// With a MAC over the plain packet, the MAC is checked before the padding
// length is believed. (A bit flipped in a CBC block garbles the length too,
// so only the stream and AEAD forms show this.)
TEST(LoopbackFraming, TamperedPaddingFailsTheMacFirst) {
  for (const Form& f : {kForms[0], kForms[1], kForms[4], kForms[5]}) {
    SCOPED_TRACE(f.cipher);
    Loop loop(f);
    bool separate = std::string(f.cipher).find("chacha") == 0;
    loop.reader->flip_at = separate ? 5 : 4;  // the padding-length byte (after the length field)
    ASSERT_EQ(loop.writer->send(channel_data(random_bytes(40))), 0);
    int rc = loop.reader->read_one();
    bool aead = separate || std::string(f.cipher).find("gcm") != std::string::npos;
    EXPECT_EQ(rc, aead ? SSH_ERROR_DECRYPT : SSH_ERROR_INVALID_MAC);
    EXPECT_TRUE(loop.reader->channel_events.empty());
  }
}

// The reader's cipher wrapped to count its calls.
const CipherMethod* g_counted_cipher = nullptr;
CipherMethod g_counting_cipher;
int g_crypt_calls = 0;

int counting_crypt(SshTransport* t, uint32_t seq, unsigned char* buf, size_t length, void** state, int first_last) {
  ++g_crypt_calls;
  return g_counted_cipher->crypt(t, seq, buf, length, state, first_last);
}

// With encrypt-then-MAC a packet whose MAC fails is refused before any byte
// of it is decrypted; the ordinary form has to decrypt before it can check.
TEST(LoopbackFraming, EtmMacFailsBeforeAnyDecryption) {
  struct Row {
    Form form;
    bool decrypts;
  } rows[] = {{kForms[1], false}, {kForms[3], false}, {kForms[0], true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.form.cipher) + " " + row.form.mac);
    Loop loop(row.form);
    g_counted_cipher = loop.r()->remote.crypt;
    g_counting_cipher = *g_counted_cipher;
    g_counting_cipher.crypt = counting_crypt;
    loop.r()->remote.crypt = &g_counting_cipher;
    g_crypt_calls = 0;
    loop.reader->flip_at = 20;  // inside the first packet's encrypted body
    ASSERT_EQ(loop.writer->send(channel_data(random_bytes(40))), 0);
    EXPECT_EQ(loop.reader->read_one(), SSH_ERROR_INVALID_MAC);
    EXPECT_EQ(g_crypt_calls > 0, row.decrypts) << g_crypt_calls << " decryption calls";
    EXPECT_TRUE(loop.reader->channel_events.empty());
    loop.r()->remote.crypt = g_counted_cipher;
  }
}

// A correctly authenticated packet with only 3 bytes of padding is refused
// (chacha20-poly1305 would otherwise lose payload bytes).
TEST(LoopbackFraming, PaddingBelowFourIsRefused) {
  for (const Form& f : {kForms[0], kForms[1], kForms[4], kForms[5]}) {
    SCOPED_TRACE(f.cipher);
    Loop loop(f);
    // Frame by hand with padding 3 on a 16-byte-aligned (8 for chacha) packet.
    const CipherMethod* c = loop.w()->local.crypt;
    bool length_outside = c->flags & (SSH_CIPHER_LENGTH_AAD | SSH_CIPHER_SEPARATE_LENGTH) || loop.w()->local.mac->etm;
    size_t block = size_t(c->block_size);
    size_t payload = 1;
    while ((payload + 1 + 3 + (length_outside ? 0 : 4)) % block != 0) ++payload;
    Bytes packet;
    put_u32(packet, uint32_t(payload + 4));
    packet.push_back(3);
    packet.push_back(2);  // IGNORE ...
    packet.insert(packet.end(), payload - 1 + 3, 0x33);
    size_t total = packet.size();
    uint32_t seq = loop.w()->local.seqno;
    packet.resize(total + 64);
    const MacMethod* m = loop.w()->local.mac;
    bool chacha = c->flags & SSH_CIPHER_SEPARATE_LENGTH, gcm = c->flags & SSH_CIPHER_INTEGRATED_MAC;
    if (!chacha && !gcm && !m->etm) {
      ASSERT_EQ(m->compute(loop.w(), packet.data() + total, seq, packet.data(), total, nullptr, 0,
                           &loop.w()->local.mac_state),
                0);
    }
    if (chacha) {
      ASSERT_EQ(c->crypt(loop.w(), seq, packet.data(), total, &loop.w()->local.crypt_state, 0), 0);
      total += 16;
    } else if (gcm) {
      ASSERT_EQ(c->crypt(loop.w(), seq, packet.data(), total, &loop.w()->local.crypt_state, SSH_CRYPT_FIRST), 0);
      ASSERT_EQ(c->crypt(loop.w(), seq, packet.data() + total, 16, &loop.w()->local.crypt_state, SSH_CRYPT_LAST), 0);
      total += 16;
    } else {
      size_t from = m->etm ? 4 : 0;
      ASSERT_EQ(c->crypt(loop.w(), seq, packet.data() + from, total - from, &loop.w()->local.crypt_state, 3), 0);
      if (m->etm) {
        ASSERT_EQ(m->compute(loop.w(), packet.data() + total, seq, packet.data(), total, nullptr, 0,
                             &loop.w()->local.mac_state),
                  0);
      }
      total += size_t(m->mac_len);
    }
    ASSERT_EQ(write(loop.fds[0], packet.data(), total), ssize_t(total));
    EXPECT_EQ(loop.reader->read_one(), SSH_ERROR_PROTO);
    EXPECT_EQ(last_error(loop.r()), "Invalid SSH packet padding");
  }
}

// In strict mode every NEWKEYS restarts the sequence numbers at 0, in both
// directions; otherwise they run on.
TEST(LoopbackFraming, StrictNewkeysResetsSequenceNumbers) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    Loop loop(kForms[0]);
    loop.w()->strict_kex = loop.r()->strict_kex = strict;
    loop.w()->state &= ~SSH_STATE_INITIAL_KEX;
    loop.r()->state &= ~SSH_STATE_INITIAL_KEX;
    ASSERT_EQ(loop.writer->send(channel_data(bytes_of("a"))), 0);
    ASSERT_EQ(loop.writer->send(Bytes{SSH_MSG_NEWKEYS}), 0);
    EXPECT_EQ(loop.w()->local.seqno, strict ? 0u : 2u);
    ASSERT_EQ(loop.reader->read_one(), 94);
    loop.reader->kex.state = SSH_KEX_AWAITING;  // someone to take the NEWKEYS
    ASSERT_EQ(loop.reader->read_one(), SSH_MSG_NEWKEYS);
    EXPECT_EQ(loop.r()->remote.seqno, strict ? 0u : 2u);
    // The next packet waits until the new keys are in place.
    ASSERT_EQ(loop.writer->send(channel_data(bytes_of("b"))), 0);
    EXPECT_EQ(ssh_transport_read_packet(loop.r(), reinterpret_cast<SSHReactor*>(loop.reader.get())), SSH_ERROR_EAGAIN);
    loop.r()->newkeys_pending = false;
    ASSERT_EQ(loop.reader->read_one(), 94) << last_error(loop.r());
    EXPECT_EQ(last_data(*loop.reader), bytes_of("b"));
  }
}

void install_comp(SshTransport* t, SshDirection& d, const char* name, int compress) {
  t->compression_enabled = true;
  d.comp = method_named(ssh_comp_methods(t), std::string(name));
  ASSERT_EQ(d.comp->init(t, compress, &d.comp_state), 0);
}

TEST(LoopbackFraming, CompressionBeforeAndAfterAuthentication) {
  for (const char* name : {"zlib", "zlib@openssh.com"}) {
    SCOPED_TRACE(name);
    Loop loop(kForms[0]);
    install_comp(loop.w(), loop.w()->local, name, 1);
    install_comp(loop.r(), loop.r()->remote, name, 0);
    bool delayed = std::string(name) == "zlib@openssh.com";
    Bytes text(20000, 'z');
    for (int authenticated = 0; authenticated < 2; ++authenticated) {
      if (authenticated) {
        ssh_transport_set_authenticated(loop.w());
        ssh_transport_set_authenticated(loop.r());
      }
      size_t before = loop.writer->sent.size();
      ASSERT_EQ(loop.writer->send(channel_data(text)), 0);
      size_t wire = loop.writer->sent.size() - before;
      EXPECT_EQ(wire < 1000, !delayed || authenticated) << wire;
      ASSERT_EQ(loop.reader->read_one(), 94) << last_error(loop.r());
      EXPECT_EQ(last_data(*loop.reader), text);
      // Two parts go through the same stream.
      Bytes header{94, 0, 0, 0, 7, 0, 0, 0, 3};
      Bytes body = bytes_of("two");
      ASSERT_EQ(ssh_transport_send_packet(loop.w(), header.data(), header.size(), body.data(), body.size()), 0);
      ASSERT_EQ(loop.reader->read_one(), 94);
      EXPECT_EQ(last_data(*loop.reader), body);
    }
  }
}

}  // namespace
