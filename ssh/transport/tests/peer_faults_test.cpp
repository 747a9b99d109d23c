// The packet layer and key exchange against sshd when the stream misbehaves:
// bytes dripping in, packets arriving together, bits flipped, packets
// injected, server-side rekeying, size limits and disconnects.
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include "ssh/transport/errors.h"
#include "ssh/transport/tests/sync_driver.h"
#include "tests/support/sshd_fixture.h"

using namespace ivrel::ssh_test;
using ivrel::test::SshdFixture;
using ivrel::test::SshdOptions;

namespace {

// An IGNORE packet as it travels before keys are in use.
std::string plain_ignore() { return std::string("\0\0\0\x0c\x06\x02\0\0\0\0", 10) + std::string(6, '\0'); }

// A client key sshd accepts for the current user.
struct ClientKey {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  Bytes blob;
  ~ClientKey() { EVP_PKEY_free(key); }
  explicit ClientKey(SshdFixture& sshd) {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    put_string(blob, "ssh-ed25519");
    put_string(blob, Bytes(raw, raw + len));
    std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
    b64.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), blob.data(), int(blob.size()))));
    sshd.authorize(current_user(), "ssh-ed25519 " + b64);
  }
  int login(SyncDriver& d) {
    void* state = key;
    return d.auth_publickey(current_user(), method_named(ssh_hostkey_methods(), std::string("ssh-ed25519")), &state,
                            blob);
  }
};

struct Form {
  const char* cipher;
  const char* mac;
  int flipped;  // what a flipped bit after NEWKEYS gives
};
const Form kForms[] = {
    {"aes128-ctr", "hmac-sha2-256", SSH_ERROR_INVALID_MAC},
    {"aes256-ctr", "hmac-sha2-512-etm@openssh.com", SSH_ERROR_INVALID_MAC},
    {"aes256-gcm@openssh.com", "hmac-sha2-256", SSH_ERROR_DECRYPT},
    {"chacha20-poly1305@openssh.com", "hmac-sha2-256", SSH_ERROR_DECRYPT},
};

// Every packet spans many receive calls, with would-block in the middle of
// blocks and MACs, and still decodes.
TEST(SshdStream, DrippingBytesStillDecode) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.cipher);
    SshdFixture sshd(sshd_with({{"Ciphers", f.cipher}, {"MACs", f.mac}}));
    SyncDriver d(sshd.port());
    d.drip = true;
    ASSERT_EQ(d.handshake(), 0) << last_error(d.transport());
    ASSERT_EQ(d.request_service(), 0);
    ASSERT_EQ(d.auth_none(current_user()), 51);
    ASSERT_FALSE(d.packets.empty());
    for (const PacketRecord& p : d.packets) EXPECT_GE(p.recv_calls, 4u) << "message " << p.result;
  }
}

// NEWKEYS and the first encrypted packet in one receive: the second is
// decoded with the new keys, from the buffer, without another receive.
TEST(SshdStream, NewkeysAndFirstEncryptedPacketTogether) {
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.cipher);
    SshdFixture sshd(sshd_with({{"Ciphers", f.cipher}, {"MACs", f.mac}}));
    SyncDriver d(sshd.port());
    d.pause_before = 21;
    ASSERT_EQ(d.handshake(), 0) << last_error(d.transport());
    EXPECT_TRUE(ssh_transport_input_pending(d.transport()));
    ASSERT_EQ(d.read_one(), 7);  // EXT_INFO
    ASSERT_GE(d.packets.size(), 2u);
    EXPECT_EQ(d.packets[d.packets.size() - 2].result, 21);
    EXPECT_EQ(d.packets.back().recv_calls, 0u);
    ASSERT_NE(d.transport()->server_sig_algs, nullptr);
    EXPECT_NE(std::string(d.transport()->server_sig_algs).find("rsa-sha2-512"), std::string::npos);
    ASSERT_EQ(d.request_service(), 0);
  }
}

// The server's reply and its NEWKEYS in one receive, read while our NEWKEYS
// is still queued: the reply step took its packet, so the NEWKEYS that
// follows is not measured against the reply in strict mode.
TEST(SshdStream, ServerNewkeysReadWhileOursIsQueued) {
  for (const char* kex : {"curve25519-sha256", "diffie-hellman-group14-sha256"}) {
    SCOPED_TRACE(kex);
    SshdFixture sshd(sshd_with({{"KexAlgorithms", kex}}));
    SyncDriver d(sshd.port());
    d.pause_before = 31;
    d.read_while_queued = true;
    ASSERT_EQ(d.handshake(), 0) << last_error(d.transport());
    ASSERT_GE(d.packets.size(), 3u);
    EXPECT_EQ(d.packets[1].result, 31);
    EXPECT_EQ(d.packets[2].result, 21);
    EXPECT_EQ(d.packets[2].recv_calls, 0u);
    ASSERT_EQ(d.request_service(), 0);
  }
}

// One flipped bit after NEWKEYS: the MAC or tag check fails and nothing is
// handed on.
TEST(SshdStream, FlippedBitAfterNewkeys) {
  for (const Form& f : kForms) {
    for (long offset : {6L, 40L}) {  // in the body; in the MAC or tag
      SCOPED_TRACE(std::string(f.cipher) + " at " + std::to_string(offset));
      SshdFixture sshd(sshd_with({{"Ciphers", f.cipher}, {"MACs", f.mac}}));
      SyncDriver d(sshd.port());
      ASSERT_EQ(d.handshake(), 0);
      ASSERT_EQ(d.read_until([&] { return d.transport()->server_sig_algs != nullptr; }), 0);
      ASSERT_FALSE(ssh_transport_input_pending(d.transport()));
      d.flip_at = long(d.delivered) + offset;
      EXPECT_EQ(d.request_service(), f.flipped);
      EXPECT_EQ(d.service_accepts, 0);
    }
  }
}

// A flipped bit in the server's KEXINIT cookie changes the exchange hash:
// the signature fails and our NEWKEYS never goes out.
TEST(SshdStream, FlippedKexinitCookieFailsTheSignature) {
  for (const char* kex : {"curve25519-sha256", "ecdh-sha2-nistp384", "diffie-hellman-group14-sha256"}) {
    SCOPED_TRACE(kex);
    SshdFixture sshd(sshd_with({{"KexAlgorithms", kex}}));
    SyncDriver d(sshd.port());
    ASSERT_EQ(d.send_banner(), 0);
    ASSERT_EQ(d.read_banner(), 0);
    d.flip_at = long(d.banner_end) + 4 + 1 + 1 + 7;  // length, padding length, message, cookie
    EXPECT_EQ(d.run_kex(), SSH_ERROR_HOSTKEY_SIGN);
    std::vector<int> sent = d.plain_messages_sent();
    EXPECT_EQ(sent, (std::vector<int>{20, 30}));
  }
}

// Strict key exchange with a real server: an IGNORE slipped in after its
// KEXINIT, or in front of it, ends the connection.
TEST(SshdStream, StrictKexRefusesInjectedPackets) {
  SshdFixture sshd(sshd_with({}));
  {
    SyncDriver d(sshd.port());
    d.inject_after_first_packet = true;
    d.inject_bytes = plain_ignore();
    EXPECT_EQ(d.handshake(), SSH_ERROR_SOCKET_DISCONNECT);
    EXPECT_EQ(last_error(d.transport()), "strict KEX violation: unexpected packet type");
    EXPECT_TRUE(d.transport()->strict_kex);
    EXPECT_EQ(d.plain_messages_sent(), (std::vector<int>{20, 30}));
  }
  {
    SyncDriver d(sshd.port());
    ASSERT_EQ(d.send_banner(), 0);
    ASSERT_EQ(d.read_banner(), 0);
    d.inject_at = long(d.banner_end);
    d.inject_bytes = plain_ignore();
    EXPECT_EQ(d.run_kex(), SSH_ERROR_SOCKET_DISCONNECT);
    EXPECT_EQ(last_error(d.transport()), "strict KEX violation: KEXINIT was not the first packet");
    size_t calls = d.recv_calls;
    EXPECT_EQ(ssh_transport_read_packet(d.transport(), nullptr), SSH_ERROR_SOCKET_DISCONNECT);
    EXPECT_EQ(d.recv_calls, calls);
  }
}

// sshd rekeys after every kilobyte once the user is authenticated; traffic
// keeps flowing and the session identifier stays that of the first exchange.
TEST(SshdRekey, ServerInitiatedRekeysKeepTheSession) {
  SshdFixture sshd(sshd_with({{"RekeyLimit", "1K 0"}}));
  ClientKey key(sshd);
  SyncDriver d(sshd.port());
  ASSERT_EQ(d.handshake(), 0);
  ASSERT_EQ(d.request_service(), 0);
  ASSERT_EQ(key.login(d), 52) << "publickey login refused";
  size_t sid_len = 0;
  const unsigned char* sid = ssh_transport_session_id(d.transport(), &sid_len);
  Bytes first(sid, sid + sid_len);
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(d.send_ignore(700), 0);
    ASSERT_EQ(d.send_ignore(700), 0);
    ASSERT_EQ(d.keepalive(), 0) << last_error(d.transport());
  }
  EXPECT_GE(d.kex_completed, 4);
  sid = ssh_transport_session_id(d.transport(), &sid_len);
  EXPECT_EQ(Bytes(sid, sid + sid_len), first);
  EXPECT_FALSE(d.transport()->state & SSH_STATE_INITIAL_KEX);
}

// Delayed zlib against sshd: compression starts both ways after the login.
TEST(SshdCompression, DelayedZlibAfterLogin) {
  SshdFixture sshd(sshd_with({{"Compression", "yes"}}));
  ClientKey key(sshd);
  DriverOptions options;
  options.compression = true;
  SyncDriver d(sshd.port(), options);
  ASSERT_EQ(d.handshake(), 0);
  EXPECT_STREQ(ssh_transport_method_name(d.transport(), SSH_METHOD_COMP_CS), "zlib@openssh.com");
  EXPECT_STREQ(ssh_transport_method_name(d.transport(), SSH_METHOD_COMP_SC), "zlib@openssh.com");
  ASSERT_EQ(d.request_service(), 0);
  ASSERT_EQ(key.login(d), 52);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(d.send_ignore(20000), 0);
    ASSERT_EQ(d.keepalive(), 0) << last_error(d.transport());
  }
}

TEST(SshdLimits, PayloadSizeAndPendingSends) {
  SshdFixture sshd(sshd_with({}));
  SyncDriver d(sshd.port());
  ASSERT_EQ(d.handshake(), 0);
  ASSERT_EQ(d.request_service(), 0);
  // IGNORE: message byte, length, data.
  Bytes largest{2};
  put_string(largest, Bytes(SSH_PAYLOAD_MAX_OUT - 5, 0x61));
  ASSERT_EQ(largest.size(), 34743u);
  EXPECT_EQ(d.send(largest), 0);
  Bytes too_large = largest;
  too_large.push_back(0);
  EXPECT_EQ(ssh_transport_send_packet(d.transport(), too_large.data(), too_large.size(), nullptr, 0), SSH_ERROR_INVAL);
  // The two parts of a payload count together.
  EXPECT_EQ(ssh_transport_send_packet(d.transport(), largest.data(), 30000, largest.data(), 4744), SSH_ERROR_INVAL);

  d.stall_sends = true;
  Bytes ignore{2, 0, 0, 0, 0};
  EXPECT_EQ(ssh_transport_send_packet(d.transport(), ignore.data(), ignore.size(), nullptr, 0), SSH_ERROR_EAGAIN);
  EXPECT_EQ(ssh_transport_send_packet(d.transport(), ignore.data(), ignore.size(), nullptr, 0), SSH_ERROR_BAD_USE);
  d.stall_sends = false;
  EXPECT_EQ(ssh_transport_flush(d.transport()), 0);
  EXPECT_EQ(ssh_transport_flush(d.transport()), SSH_ERROR_BAD_USE);
  EXPECT_EQ(d.auth_none(current_user()), 51);
}

// The server's DISCONNECT ends the transport; its text is kept, and later
// reads fail at once without touching the socket.
TEST(SshdLimits, DisconnectAfterMaxAuthTries) {
  SshdFixture sshd(sshd_with({{"MaxAuthTries", "1"}}));
  SyncDriver d(sshd.port());
  ASSERT_EQ(d.handshake(), 0);
  ASSERT_EQ(d.request_service(), 0);
  ASSERT_EQ(d.auth_none(current_user()), 51);
  EXPECT_EQ(d.auth_none(current_user()), SSH_ERROR_SOCKET_DISCONNECT);
  EXPECT_EQ(last_error(d.transport()), "socket disconnect");
  uint32_t reason = 0;
  std::string text = ssh_transport_disconnect_reason(d.transport(), &reason);
  EXPECT_NE(text.find("Too many authentication failures"), std::string::npos) << text;
  EXPECT_EQ(reason, 2u);  // protocol error
  size_t calls = d.recv_calls;
  EXPECT_EQ(d.read_one(), SSH_ERROR_SOCKET_DISCONNECT);
  EXPECT_EQ(d.read_one(), SSH_ERROR_SOCKET_DISCONNECT);
  EXPECT_EQ(d.recv_calls, calls);
}

}  // namespace
