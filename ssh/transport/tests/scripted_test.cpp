// The packet layer and key exchange against a scripted server on a socket
// pair: the identification-line table, packet framing edge cases, message
// dispatch, strict and non-strict key exchange, and replies that no real
// server sends (small groups, out-of-range values, guessed packets).
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "ssh/transport/crypto.h"
#include "ssh/transport/dh_groups.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/tests/sync_driver.h"

using namespace ivrel::ssh_test;

namespace {

// The server end of a socket pair; the client end goes to a SyncDriver.
struct FakeServer {
  int fds[2] = {-1, -1};
  FakeServer() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    timeval tv{5, 0};
    setsockopt(fds[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeServer() {
    if (fds[0] >= 0) close(fds[0]);
  }
  int client_fd() const { return fds[1]; }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fds[0], bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  void write(const Bytes& bytes) { write(std::string(bytes.begin(), bytes.end())); }
  void close_server() {
    close(fds[0]);
    fds[0] = -1;
  }

  // A packet as it travels before keys are in use, with the given padding
  // (default: the least that fills 8-byte blocks).
  static Bytes frame(const Bytes& payload, int padding = -1, long length_override = -1) {
    if (padding < 0) {
      padding = int(8 - (payload.size() + 5) % 8);
      if (padding < 4) padding += 8;
    }
    Bytes out;
    put_u32(out, length_override >= 0 ? uint32_t(length_override) : uint32_t(payload.size() + 1 + size_t(padding)));
    out.push_back(uint8_t(padding));
    out.insert(out.end(), payload.begin(), payload.end());
    out.insert(out.end(), size_t(padding), 0);
    return out;
  }
  void send_packet(const Bytes& payload) { write(frame(payload)); }

  std::string read_bytes(size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fds[0], out.data() + got, n - got);
      if (r <= 0) return out.substr(0, got);
      got += size_t(r);
    }
    return out;
  }
  std::string read_line() {
    std::string line;
    for (std::string c; (c = read_bytes(1)).size() == 1 && c != "\n";) line += c;
    return line;
  }
  // The client's next packet (before keys are in use): its payload.
  Bytes read_packet() {
    std::string head = read_bytes(4);
    if (head.size() < 4) return {};
    uint32_t len = ssh_buf_get_u32(reinterpret_cast<const unsigned char*>(head.data()));
    std::string body = read_bytes(len);
    if (body.size() < len || len < 1) return {};
    size_t padding = static_cast<unsigned char>(body[0]);
    return Bytes(body.begin() + 1, body.end() - long(padding));
  }
};

struct ServerLists {
  std::string kex = "curve25519-sha256,kex-strict-s-v00@openssh.com";
  std::string hostkey = "ssh-ed25519";
  std::string cipher = "aes128-ctr";
  std::string mac = "hmac-sha2-256";
  std::string comp = "none";
  bool follows = false;
};

Bytes kexinit(const ServerLists& l) {
  Bytes p{SSH_MSG_KEXINIT};
  p.insert(p.end(), 16, 0x42);
  for (const std::string* s : {&l.kex, &l.hostkey, &l.cipher, &l.cipher, &l.mac, &l.mac, &l.comp, &l.comp})
    put_string(p, *s);
  put_string(p, "");
  put_string(p, "");
  p.push_back(l.follows ? 1 : 0);
  put_u32(p, 0);
  return p;
}

Bytes ed25519_blob() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(key, raw, &len);
  EVP_PKEY_free(key);
  Bytes blob;
  put_string(blob, "ssh-ed25519");
  put_string(blob, Bytes(raw, raw + len));
  return blob;
}

DriverOptions quick(DriverOptions o = {}) {
  o.timeout = std::chrono::milliseconds(400);
  return o;
}

// ---- identification lines ----

TEST(ScriptedBanner, ReadTable) {
  struct Case {
    std::string server;
    int rc;
    const char* ident_or_error;
  } cases[] = {
      {"hello\r\nsecond line\r\nSSH-2.0-Fake_1.0\r\n", 0, "SSH-2.0-Fake_1.0"},
      {"SSH-1.99-Old\r\n", 0, "SSH-1.99-Old"},
      {"SSH-2.0-X\r\r\n", 0, "SSH-2.0-X"},
      {"SSH-1.5-Old\r\n", SSH_ERROR_BANNER_RECV, "Server does not support SSH 2"},
      {"SSH-2.0\n", SSH_ERROR_BANNER_RECV, "Server does not support SSH 2"},
      {std::string(255, 'a') + "b", SSH_ERROR_BANNER_RECV, "Invalid or oversized SSH banner"},
      {std::string("SSH-2.0-a\0b\r\n", 13), SSH_ERROR_BANNER_RECV, "Invalid or oversized SSH banner"},
      {"SSH-2.0-cut", SSH_ERROR_SOCKET_DISCONNECT, "Connection closed while reading SSH banner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server.substr(0, 40));
    FakeServer server;
    SyncDriver d(server.client_fd(), true, quick());
    server.write(c.server);
    server.close_server();
    ASSERT_EQ(d.read_banner(), c.rc);
    if (c.rc == 0) {
      EXPECT_STREQ(d.transport()->remote.ident, c.ident_or_error);
      EXPECT_FALSE(ssh_transport_input_pending(d.transport()));
    } else {
      EXPECT_EQ(last_error(d.transport()), c.ident_or_error);
    }
  }
}

// The identification line goes out whole even when the socket takes it in pieces.
TEST(ScriptedBanner, SendResumesAfterWouldBlock) {
  static int calls;
  static std::string out;
  calls = 0;
  out.clear();
  auto t = make_transport();
  t->send = [](int, const void* data, size_t len, int, SshTransport*) -> ssize_t {
    if (++calls == 2) return SSH_SOCKET_WOULD_BLOCK;
    size_t n = calls == 1 ? std::min<size_t>(len, 10) : len;
    out.append(static_cast<const char*>(data), n);
    return ssize_t(n);
  };
  size_t count = 0;
  EXPECT_EQ(ssh_transport_send_banner(t.get(), &count), SSH_ERROR_EAGAIN);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(ssh_transport_send_banner(t.get(), &count), 0);
  EXPECT_EQ(count, 28u);
  EXPECT_EQ(out, "SSH-2.0-libssh2_1.11.2_DEV\r\n");
  EXPECT_EQ(ssh_transport_send_banner(t.get(), &count), 0);
  t->send = [](int, const void*, size_t, int, SshTransport*) -> ssize_t { return -EPIPE; };
  count = 0;
  EXPECT_EQ(ssh_transport_send_banner(t.get(), &count), SSH_ERROR_BANNER_SEND);
}

// ---- packet framing before keys ----

struct PlainSession {
  FakeServer server;
  SyncDriver d{server.client_fd(), true, quick([] {
                 DriverOptions o;
                 o.raw_kex_packets = true;
                 return o;
               }())};
  PlainSession() {
    server.write(std::string("SSH-2.0-Fake\r\n"));
    EXPECT_EQ(d.read_banner(), 0);
  }
  int read() { return ssh_transport_read_packet(d.transport(), reinterpret_cast<SSHReactor*>(&d)); }
};

TEST(ScriptedFraming, MalformedPackets) {
  struct Case {
    const char* what;
    Bytes bytes;
    int rc;
    const char* error;
  } cases[] = {
      {"length 0", FakeServer::frame({2}, 6, 0), SSH_ERROR_DECRYPT, nullptr},
      {"length 40001", FakeServer::frame({2}, 6, 40001), SSH_ERROR_OUT_OF_BOUNDARY, nullptr},
      {"padding fills the packet", FakeServer::frame({}, 11), SSH_ERROR_PROTO, "Invalid SSH packet padding"},
      {"padding of 3", FakeServer::frame({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 3), SSH_ERROR_PROTO,
       "Invalid SSH packet padding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PlainSession s;
    s.server.write(c.bytes);
    EXPECT_EQ(s.read(), c.rc);
    if (c.error) {
      EXPECT_EQ(last_error(s.d.transport()), c.error);
    }
  }
}

TEST(ScriptedFraming, SplitAndCombinedPackets) {
  PlainSession s;
  Bytes debug{4, 0};
  put_string(debug, "a debugging message");
  put_string(debug, "");
  Bytes packet = FakeServer::frame(debug);
  // One byte at a time: would block until the last byte is there.
  for (size_t i = 0; i + 1 < packet.size(); ++i) {
    s.server.write(Bytes{packet[i]});
    ASSERT_EQ(s.read(), SSH_ERROR_EAGAIN) << i;
  }
  s.server.write(Bytes{packet.back()});
  EXPECT_EQ(s.read(), 4);

  // Two packets in one write: the second comes from the buffer.
  s.server.write(FakeServer::frame({2, 0, 0, 0, 0}) + packet);
  EXPECT_EQ(s.read(), 2);
  EXPECT_TRUE(ssh_transport_input_pending(s.d.transport()));
  size_t calls = s.d.recv_calls;
  EXPECT_EQ(s.read(), 4);
  EXPECT_EQ(s.d.recv_calls, calls);
  EXPECT_FALSE(ssh_transport_input_pending(s.d.transport()));
}

TEST(ScriptedFraming, DisconnectClosesForGood) {
  PlainSession s;
  Bytes disconnect{1};
  put_u32(disconnect, 11);
  put_string(disconnect, "bye\x1b[31m now");
  put_string(disconnect, "en");
  s.server.write(FakeServer::frame(disconnect) + FakeServer::frame({2, 0, 0, 0, 0}));
  EXPECT_EQ(s.read(), SSH_ERROR_SOCKET_DISCONNECT);
  EXPECT_EQ(last_error(s.d.transport()), "socket disconnect");
  uint32_t reason = 0;
  EXPECT_STREQ(ssh_transport_disconnect_reason(s.d.transport(), &reason), "bye?[31m now");
  EXPECT_EQ(reason, 11u);
  size_t calls = s.d.recv_calls;
  EXPECT_EQ(s.read(), SSH_ERROR_SOCKET_DISCONNECT);
  EXPECT_EQ(s.d.recv_calls, calls);
}

Bytes ext_info(std::initializer_list<std::pair<std::string, std::string>> extensions) {
  Bytes p{7};
  put_u32(p, uint32_t(extensions.size()));
  for (const auto& [name, value] : extensions) {
    put_string(p, name);
    put_string(p, value);
  }
  return p;
}

// EXT_INFO counts only as the packet right after the first NEWKEYS.
TEST(ScriptedDispatch, ExtInfoOnlyRightAfterFirstNewkeys) {
  PlainSession s;
  SshTransport* t = s.d.transport();
  s.server.send_packet(ext_info({{"server-sig-algs", "ssh-rsa"}}));
  EXPECT_EQ(s.read(), 7);
  EXPECT_EQ(t->server_sig_algs, nullptr);

  s.server.send_packet({SSH_MSG_NEWKEYS});
  s.server.send_packet(
      ext_info({{"server-sig-algs", "ssh-ed25519"}, {"other", "x"}, {"server-sig-algs", "rsa-sha2-512,ssh-ed25519"}}));
  EXPECT_EQ(s.read(), 21);
  // (No exchange installs keys here; let the reader go on.)
  t->newkeys_pending = false;
  EXPECT_EQ(s.read(), 7);
  ASSERT_NE(t->server_sig_algs, nullptr);
  EXPECT_STREQ(t->server_sig_algs, "rsa-sha2-512,ssh-ed25519");

  // A later one changes nothing.
  s.server.send_packet(ext_info({{"server-sig-algs", "ssh-dss"}}));
  EXPECT_EQ(s.read(), 7);
  EXPECT_STREQ(t->server_sig_algs, "rsa-sha2-512,ssh-ed25519");
}

TEST(ScriptedDispatch, ConnectionMessages) {
  PlainSession s;
  Bytes global{80};
  put_string(global, "hostkeys-00@openssh.com");
  Bytes global_reply = global;
  global.push_back(0);
  global_reply.push_back(1);
  Bytes open{90};
  put_string(open, "x11");
  put_u32(open, 77);
  put_u32(open, 1024);
  put_u32(open, 512);
  Bytes data{94};
  put_u32(data, 3);
  put_string(data, "hello");
  Bytes exit{98};
  put_u32(exit, 3);
  put_string(exit, "exit-status");
  exit.push_back(1);
  put_u32(exit, 42);
  for (const Bytes* p : {&global, &global_reply, &open, &data, &exit}) s.server.send_packet(*p);
  for (int msg : {80, 80, 90, 94, 98}) EXPECT_EQ(s.read(), msg);
  ASSERT_EQ(s.d.queued_replies.size(), 2u);
  EXPECT_EQ(s.d.queued_replies[0], Bytes{82});
  EXPECT_EQ(to_hex(s.d.queued_replies[1]), "5c0000004d000000030000000000000000");
  ASSERT_EQ(s.d.channel_events.size(), 3u);
  EXPECT_EQ(s.d.channel_events[0], bytes_of("data") + from_hex("00000003 00000000") + bytes_of("hello"));
  EXPECT_EQ(s.d.channel_events[1], bytes_of("replyfail") + from_hex("00000003"));
  EXPECT_EQ(s.d.channel_events[2], bytes_of("exit") + from_hex("00000003 0000002a"));

  Bytes bad_data{94};
  put_u32(bad_data, 3);
  put_u32(bad_data, 6);
  bad_data.push_back('x');
  s.server.send_packet(bad_data);
  EXPECT_EQ(s.read(), SSH_ERROR_PROTO);
  EXPECT_EQ(last_error(s.d.transport()), "Invalid channel data length");
}

TEST(ScriptedFraming, EmptyIgnoreIsSixteenBytes) {
  PlainSession s;
  size_t before = s.d.sent.size();
  ASSERT_EQ(s.d.send(Bytes{2}), 0);
  std::string framed = s.d.sent.substr(before);
  ASSERT_EQ(framed.size(), 16u);
  EXPECT_EQ(to_hex(reinterpret_cast<const unsigned char*>(framed.data()), 6), "0000000c0a02");
}

// ---- strict and non-strict key exchange at the reader ----

TEST(ScriptedStrict, ReaderChecksOnlyInStrictMode) {
  ServerLists plain;
  plain.kex = "curve25519-sha256";
  {
    // No marker: IGNORE and DEBUG are dropped even while a message is awaited.
    PlainSession s;
    s.server.send_packet(kexinit(plain));
    EXPECT_EQ(s.read(), 20);
    s.d.transport()->expected_kex_msg = 31;
    s.server.send_packet({2, 0, 0, 0, 0});
    s.server.send_packet({4, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(s.read(), 2);
    EXPECT_EQ(s.read(), 4);
    EXPECT_FALSE(s.d.transport()->strict_kex);
  }
  {
    PlainSession s;
    s.server.send_packet(kexinit(ServerLists{}));
    EXPECT_EQ(s.read(), 20);
    EXPECT_TRUE(s.d.transport()->strict_kex);
    s.d.transport()->expected_kex_msg = 31;
    s.server.send_packet({2, 0, 0, 0, 0});
    EXPECT_EQ(s.read(), SSH_ERROR_SOCKET_DISCONNECT);
    EXPECT_EQ(last_error(s.d.transport()), "strict KEX violation: unexpected packet type");
  }
  {
    PlainSession s;
    s.server.send_packet({2, 0, 0, 0, 0});
    s.server.send_packet(kexinit(ServerLists{}));
    EXPECT_EQ(s.read(), 2);
    EXPECT_EQ(s.read(), SSH_ERROR_SOCKET_DISCONNECT);
    EXPECT_EQ(last_error(s.d.transport()), "strict KEX violation: KEXINIT was not the first packet");
  }
  {
    // After the first exchange a KEXINIT cannot switch strict mode on.
    PlainSession s;
    s.d.transport()->state &= ~SSH_STATE_INITIAL_KEX;
    s.server.send_packet({2, 0, 0, 0, 0});
    s.server.send_packet(kexinit(ServerLists{}));
    EXPECT_EQ(s.read(), 2);
    EXPECT_EQ(s.read(), 20);
    EXPECT_FALSE(s.d.transport()->strict_kex);
  }
  {
    PlainSession s;
    s.server.send_packet({20, 1, 2, 3});
    EXPECT_EQ(s.read(), SSH_ERROR_BUFFER_TOO_SMALL);
    EXPECT_EQ(last_error(s.d.transport()), "Data too short extracting kex");
  }
}

// ---- the key-exchange engine against scripted servers ----

// Runs our side of an exchange against a server that sent its banner,
// KEXINIT and then the given packets. Returns the driver's result: the
// exchange's error, or -9 when it waits for more than the server sent.
struct ScriptedKex {
  FakeServer server;
  SyncDriver d;
  explicit ScriptedKex(DriverOptions options = {}) : d(server.client_fd(), true, quick(options)) {}
  int run(const ServerLists& lists, const std::vector<Bytes>& after = {}) {
    server.write(std::string("SSH-2.0-Fake\r\n"));
    server.send_packet(kexinit(lists));
    for (const Bytes& p : after) server.send_packet(p);
    return d.handshake();
  }
  // What the client sent after its banner, as message payloads.
  std::vector<Bytes> client_packets(size_t count) {
    server.read_line();
    std::vector<Bytes> out;
    for (size_t i = 0; i < count; ++i) out.push_back(server.read_packet());
    return out;
  }
};

TEST(ScriptedKex, MethodAgreementTable) {
  struct Case {
    const char* what;
    ServerLists lists;
    int rc;
    const char *kex, *hostkey;
  } cases[] = {
      {"markers are never agreed",
       {"ext-info-c,diffie-hellman-group1-sha1"},
       SSH_ERROR_TIMEOUT,
       "diffie-hellman-group1-sha1",
       "ssh-ed25519"},
      {"only a marker", {"ext-info-c"}, SSH_ERROR_KEX_FAILURE, nullptr, nullptr},
      {"only certificate host keys",
       {.hostkey = "ecdsa-sha2-nistp256-cert-v01@openssh.com,ssh-rsa-cert-v01@openssh.com"},
       SSH_ERROR_KEX_FAILURE,
       nullptr,
       nullptr},
      {"ed25519 certificate row",
       {.hostkey = "ssh-ed25519-cert-v01@openssh.com"},
       SSH_ERROR_TIMEOUT,
       "curve25519-sha256",
       "ssh-ed25519-cert-v01@openssh.com"},
      {"gcm needs no common mac",
       {.cipher = "aes128-gcm@openssh.com", .mac = "hmac-md5"},
       SSH_ERROR_TIMEOUT,
       "curve25519-sha256",
       "ssh-ed25519"},
      {"ctr needs one", {.cipher = "aes128-ctr", .mac = "hmac-md5"}, SSH_ERROR_KEX_FAILURE, nullptr, nullptr},
      {"no common cipher", {.cipher = "3des-cbc"}, SSH_ERROR_KEX_FAILURE, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedKex k;
    EXPECT_EQ(k.run(c.lists), c.rc) << last_error(k.d.transport());
    if (c.rc != SSH_ERROR_TIMEOUT) continue;
    // The agreed methods show in the client's first exchange packet.
    EXPECT_STREQ(k.d.transport()->kex->name, c.kex);
    EXPECT_STREQ(k.d.transport()->hostkey->name, c.hostkey);
    std::vector<Bytes> sent = k.client_packets(2);
    EXPECT_EQ(sent[0].at(0), SSH_MSG_KEXINIT);
    EXPECT_EQ(sent[1].at(0), c.kex == std::string("diffie-hellman-group-exchange-sha256") ? 34 : 30);
    if (std::string(c.kex) == "diffie-hellman-group1-sha1") {
      // e is below the 1024-bit prime: at most 128 bytes and a sign byte.
      EXPECT_GE(sent[1].size(), 5u + 126);
      EXPECT_LE(sent[1].size(), 5u + 129);
    }
  }
}

// A certificate cut short after its nonce loads no key: the exchange ends
// before any signature is looked at.
TEST(ScriptedKex, DamagedCertificateBlobIsRefused) {
  ScriptedKex k;
  Bytes cert;
  put_string(cert, "ssh-ed25519-cert-v01@openssh.com");
  put_string(cert, Bytes(32, 1));
  Bytes reply{31};
  put_string(reply, cert);
  put_string(reply, Bytes(32, 7));
  put_string(reply, Bytes(83, 0));
  ServerLists lists;
  lists.hostkey = "ssh-ed25519-cert-v01@openssh.com";
  EXPECT_EQ(k.run(lists, {reply}), SSH_ERROR_HOSTKEY_INIT);
  EXPECT_EQ(last_error(k.d.transport()), "Unable to initialize hostkey importer curve25519");
}

TEST(ScriptedKex, Curve25519ReplyChecks) {
  Bytes blob = ed25519_blob();
  Bytes short_q{31};
  put_string(short_q, blob);
  put_string(short_q, Bytes(31, 9));
  put_string(short_q, Bytes(83, 0));
  Bytes cut{31};
  put_string(cut, blob);
  Bytes tiny{31, 0, 0};
  struct Case {
    const char* what;
    Bytes reply;
    int rc;
    const char* error;
  } cases[] = {
      {"31-byte Q_S", short_q, SSH_ERROR_HOSTKEY_INIT, "Unexpected curve25519 server public key length"},
      {"cut after K_S", cut, SSH_ERROR_PROTO, "Unexpected curve25519 key length"},
      {"too short", tiny, SSH_ERROR_PROTO, "Unexpected curve25519 key length 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLists lists;
    lists.kex = "curve25519-sha256";  // not strict: the engine's own checks
    ScriptedKex k;
    EXPECT_EQ(k.run(lists, {c.reply}), c.rc);
    EXPECT_EQ(last_error(k.d.transport()), c.error);
  }
}

TEST(ScriptedKex, UnexpectedPacketsEndTheExchange) {
  ServerLists lists;
  lists.kex = "curve25519-sha256";
  {
    ScriptedKex k;
    EXPECT_EQ(k.run(lists, {{SSH_MSG_NEWKEYS}}), SSH_ERROR_PROTO);
    EXPECT_EQ(last_error(k.d.transport()), "Unexpected key-exchange packet");
  }
  // With strict mode the reader stops it first.
  ScriptedKex k;
  EXPECT_EQ(k.run(ServerLists{}, {{SSH_MSG_NEWKEYS}}), SSH_ERROR_SOCKET_DISCONNECT);
}

// A server that announces a guessed packet and guessed wrong: that packet
// is dropped. When the guess was right it counts.
TEST(ScriptedKex, WronglyGuessedPacketIsDropped) {
  Bytes junk{31, 0, 0, 0, 1, 0};
  ServerLists wrong;
  wrong.kex = "diffie-hellman-group14-sha256,curve25519-sha256";
  wrong.follows = true;
  {
    ScriptedKex k;
    EXPECT_EQ(k.run(wrong, {junk}), SSH_ERROR_TIMEOUT);
    EXPECT_STREQ(k.d.transport()->kex->name, "curve25519-sha256");
  }
  ServerLists right;
  right.kex = "curve25519-sha256";
  right.follows = true;
  ScriptedKex k;
  EXPECT_EQ(k.run(right, {junk}), SSH_ERROR_HOSTKEY_INIT);
}

TEST(ScriptedKex, StrictModeIsDecidedByTheFirstExchangeOnly) {
  ScriptedKex k;
  k.d.transport()->state &= ~SSH_STATE_INITIAL_KEX;
  EXPECT_EQ(k.run(ServerLists{}), SSH_ERROR_TIMEOUT);
  EXPECT_FALSE(k.d.transport()->strict_kex);
}

Bytes mpint(const BIGNUM* bn) {
  Bytes mag(size_t(BN_num_bytes(bn)));
  BN_bn2bin(bn, mag.data());
  if (!mag.empty() && (mag[0] & 0x80)) mag.insert(mag.begin(), 0);
  Bytes out;
  put_string(out, mag);
  return out;
}

// Group exchange: the request, and groups and values a server must not send.
TEST(ScriptedKex, GroupExchangeChecks) {
  size_t len = 0;
  const unsigned char* p1024 = ssh_dh_group_prime(1, &len);
  BIGNUM* small = BN_bin2bn(p1024, int(len), nullptr);
  const unsigned char* p2048 = ssh_dh_group_prime(14, &len);
  BIGNUM* p = BN_bin2bn(p2048, int(len), nullptr);
  BIGNUM* p_minus_1 = BN_dup(p);
  BN_sub_word(p_minus_1, 1);
  BIGNUM *one = BN_new(), *two = BN_new();
  BN_set_word(one, 1);
  BN_set_word(two, 2);
  auto group = [](const BIGNUM* pp, const BIGNUM* g) {
    Bytes out{31};
    Bytes a = mpint(pp), b = mpint(g);
    out.insert(out.end(), a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  struct Case {
    const char* what;
    Bytes packet;
    int rc;
    const char* error;
  } cases[] = {
      {"1024-bit group", group(small, two), SSH_ERROR_PROTO, "Invalid DH group p"},
      {"generator 1", group(p, one), SSH_ERROR_PROTO, "Invalid DH group g"},
      {"generator p - 1", group(p, p_minus_1), SSH_ERROR_PROTO, "Invalid DH group g"},
      {"2048-bit group", group(p, two), SSH_ERROR_TIMEOUT, nullptr},
      {"short packet", Bytes{31, 0, 0, 0, 1, 5, 0, 0}, SSH_ERROR_PROTO, "Unexpected DH group packet length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerLists lists;
    lists.kex = "diffie-hellman-group-exchange-sha256";
    ScriptedKex k;
    EXPECT_EQ(k.run(lists, {c.packet}), c.rc);
    if (c.error) {
      EXPECT_EQ(last_error(k.d.transport()), c.error);
    }
    std::vector<Bytes> sent = k.client_packets(c.rc == SSH_ERROR_TIMEOUT ? 3 : 2);
    EXPECT_EQ(to_hex(sent[1]),
              "22"
              "00000800"
              "00001000"
              "00002000");  // message 34
    if (c.rc == SSH_ERROR_TIMEOUT) {
      EXPECT_EQ(sent[2].at(0), SSH_MSG_KEX_DH_GEX_INIT);
    }
  }
  for (BIGNUM* b : {small, p, p_minus_1, one, two}) BN_free(b);
}

// The server's f must lie strictly between 1 and p - 1.
TEST(ScriptedKex, DhValueOutOfRange) {
  size_t len = 0;
  const unsigned char* p2048 = ssh_dh_group_prime(14, &len);
  BIGNUM* p = BN_bin2bn(p2048, int(len), nullptr);
  BIGNUM* p_minus_1 = BN_dup(p);
  BN_sub_word(p_minus_1, 1);
  BIGNUM *one = BN_new(), *zero = BN_new();
  BN_set_word(one, 1);
  BN_zero(zero);
  Bytes blob = ed25519_blob();
  for (const BIGNUM* f : {zero, one, p_minus_1, p}) {
    Bytes reply{31};
    put_string(reply, blob);
    Bytes fm = mpint(f);
    reply.insert(reply.end(), fm.begin(), fm.end());
    put_string(reply, Bytes(83, 0));
    ServerLists lists;
    lists.kex = "diffie-hellman-group14-sha256";
    ScriptedKex k;
    EXPECT_EQ(k.run(lists, {reply}), SSH_ERROR_HOSTKEY_INIT);
    EXPECT_EQ(last_error(k.d.transport()), "Invalid DH-SHA f value");
  }
  for (BIGNUM* b : {p, p_minus_1, one, zero}) BN_free(b);
}

// ---- engine pieces without a peer ----

TEST(KexEngine, NamelistFind) {
  struct Case {
    const char *list, *name;
    long pos;
  } cases[] = {
      {"aes128-ctr", "aes128-ctr", 0},
      {"aes128-ctr-more", "aes128-ctr", -1},
      {"aes128-ctr-more,aes128-ctr", "aes128-ctr", 16},
      {"a,b,c", "c", 4},
      {"ab", "abc", -1},
      {"a,b", "", -1},
      {"xaes128-ctr,aes128-ct", "aes128-ctr", -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ssh_kex_namelist_find(c.list, strlen(c.list), c.name, strlen(c.name)), c.pos) << c.list;
  EXPECT_EQ(ssh_kex_namelist_find(nullptr, 0, "a", 1), -1);
}

TEST(KexEngine, MethodPreferences) {
  auto t = make_transport();
  EXPECT_EQ(ssh_transport_set_method_prefs(t.get(), SSH_METHOD_CRYPT_CS, "blowfish,aes128-ctr"), 0);
  EXPECT_STREQ(t->local.crypt_prefs, "aes128-ctr");
  EXPECT_EQ(ssh_transport_set_method_prefs(t.get(), SSH_METHOD_CRYPT_SC, "blowfish,3des"),
            SSH_ERROR_METHOD_NOT_SUPPORTED);
  EXPECT_EQ(t->remote.crypt_prefs, nullptr);
  EXPECT_EQ(ssh_transport_set_method_prefs(t.get(), 11, "x"), SSH_ERROR_INVAL);
  EXPECT_EQ(ssh_transport_set_method_prefs(t.get(), SSH_METHOD_KEX, "curve25519-sha256"), 0);
  EXPECT_STREQ(t->kex_prefs, "ext-info-c,kex-strict-c-v00@openssh.com,curve25519-sha256");
  EXPECT_EQ(ssh_transport_set_method_prefs(t.get(), SSH_METHOD_SIGN_ALGO, "anything,at all"), 0);
  EXPECT_STREQ(t->sign_algo_prefs, "anything,at all");
  // Compression names follow the transport's switch.
  EXPECT_EQ(ssh_transport_set_method_prefs(t.get(), SSH_METHOD_COMP_CS, "zlib"), SSH_ERROR_METHOD_NOT_SUPPORTED);
  t->compression_enabled = true;
  EXPECT_EQ(ssh_transport_set_method_prefs(t.get(), SSH_METHOD_COMP_CS, "zlib"), 0);

  EXPECT_EQ(ssh_transport_method_name(t.get(), SSH_METHOD_KEX), nullptr);
  EXPECT_EQ(last_error(t.get()), "No method negotiated");
  EXPECT_STREQ(ssh_transport_method_name(t.get(), SSH_METHOD_LANG_CS), "");
  EXPECT_EQ(ssh_transport_method_name(t.get(), 10), nullptr);
  EXPECT_EQ(last_error(t.get()), "Invalid parameter specified for method_type");
}

TEST(KexEngine, FeedingRules) {
  auto t = make_transport();
  KexState ex{};
  auto packet = [&](unsigned char msg) {
    auto* p = static_cast<unsigned char*>(ssh_transport_mem_alloc(t.get(), 1));
    *p = msg;
    return p;
  };
  // Idle: a KEXINIT is kept, a second packet is refused.
  EXPECT_EQ(ssh_kex_feed_packet(t.get(), &ex, packet(SSH_MSG_KEXINIT), 1), 0);
  EXPECT_EQ(ssh_kex_feed_packet(t.get(), &ex, packet(SSH_MSG_KEXINIT), 1), SSH_ERROR_PROTO);
  EXPECT_EQ(ex.state, SSH_KEX_FAILED);
  ssh_kex_reset(t.get(), &ex);
  EXPECT_EQ(ssh_kex_feed_packet(t.get(), &ex, packet(31), 1), SSH_ERROR_PROTO);
  EXPECT_EQ(last_error(t.get()), "Unexpected key-exchange packet");
  ssh_kex_reset(t.get(), &ex);
  EXPECT_EQ(ex.state, SSH_KEX_IDLE);
}

}  // namespace
