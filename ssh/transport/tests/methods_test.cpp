#include <map>
#include <cstring>

#include "ssh/transport/errors.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/tests/test_util.h"
#include "tests/support/test_env.h"

using namespace ivrel::ssh_test;

namespace {

const CipherMethod* cipher_named(const std::string& name) { return method_named(ssh_cipher_methods(), name); }

const MacMethod* mac_named(const std::string& name) { return method_named(ssh_mac_methods(), name); }

// One direction of a cipher, keyed the way key exchange does it.
struct CipherDir {
  SshTransport* t;
  const CipherMethod* m;
  void* state = nullptr;
  CipherDir(SshTransport* transport, const CipherMethod* method, Bytes iv, Bytes key, int encrypt)
      : t(transport), m(method) {
    iv.resize(size_t(std::max(m->iv_len, 1)));
    int free_iv = 0, free_key = 0;
    EXPECT_EQ(m->init(t, m, iv.data(), &free_iv, key.data(), &free_key, encrypt, &state), 0) << m->name;
    EXPECT_EQ(free_iv, 1);
    EXPECT_EQ(free_key, 1);
  }
  ~CipherDir() { m->destroy(t, &state); }

  // Encrypts a plain packet (length field first) the way the writer calls
  // the method; the result carries the tag when the cipher has one.
  Bytes encrypt(uint32_t seqno, const Bytes& packet) {
    Bytes buf = packet;
    buf.resize(packet.size() + size_t(m->tag_len));
    if (m->flags & SSH_CIPHER_SEPARATE_LENGTH) {
      EXPECT_EQ(m->crypt(t, seqno, buf.data(), packet.size(), &state, 0), 0);
    } else if (m->flags & SSH_CIPHER_LENGTH_AAD) {
      EXPECT_EQ(m->crypt(t, seqno, buf.data(), packet.size(), &state, SSH_CRYPT_FIRST), 0);
      EXPECT_EQ(m->crypt(t, seqno, buf.data() + packet.size(), 16, &state, SSH_CRYPT_LAST), 0);
    } else {
      size_t bs = size_t(m->block_size);
      for (size_t off = 0; off < packet.size(); off += bs) {
        int fl = (off == 0 ? SSH_CRYPT_FIRST : 0) | (off + bs >= packet.size() ? SSH_CRYPT_LAST : 0);
        EXPECT_EQ(m->crypt(t, seqno, buf.data() + off, bs, &state, fl), 0);
      }
    }
    return buf;
  }

  // Decrypts the way the reader does; returns the method's result and
  // leaves the packet (length field first, chacha: from the padding-length
  // byte) in buf.
  int decrypt(uint32_t seqno, Bytes& buf) {
    if (m->flags & SSH_CIPHER_SEPARATE_LENGTH) {
      uint32_t len = 0;
      int rc = m->get_length(t, seqno, buf.data(), 8, &len, &state);
      if (rc) return rc;
      return m->crypt(t, seqno, buf.data(), len, &state, 0);
    }
    if (m->flags & SSH_CIPHER_LENGTH_AAD) {
      int rc = m->crypt(t, seqno, buf.data(), 16, &state, SSH_CRYPT_FIRST);
      if (rc) return rc;
      return m->crypt(t, seqno, buf.data() + 16, buf.size() - 16, &state, SSH_CRYPT_LAST);
    }
    size_t bs = size_t(m->block_size);
    for (size_t off = 0; off < buf.size(); off += bs) {
      int rc = m->crypt(t, seqno, buf.data() + off, bs, &state, 0);
      if (rc) return rc;
    }
    return 0;
  }
};

// A plain packet: length, padding length, payload, padding, sized for the
// cipher's framing.
Bytes make_packet(size_t payload, size_t block, bool length_outside) {
  size_t base = payload + 5 - (length_outside ? 4 : 0);
  size_t pad = block - base % block;
  if (pad < 4) pad += block;
  Bytes p;
  put_u32(p, uint32_t(payload + 1 + pad));
  p.push_back(uint8_t(pad));
  Bytes body = random_bytes(payload + pad);
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

TEST(CipherTable, PemNamesAndIntegratedMac) {
  EXPECT_STREQ(cipher_named("aes192-cbc")->pem_annotation, "DEK-Info: AES-192-CBC");
  EXPECT_EQ(ssh_mac_integrated_for_cipher("aes128-gcm@openssh.com")->mac_len, 16);
  EXPECT_STREQ(ssh_mac_integrated_for_cipher("aes256-gcm@openssh.com")->name, "INTEGRATED-AES-GCM");
  EXPECT_EQ(ssh_mac_integrated_for_cipher("aes128-ctr"), nullptr);
  EXPECT_EQ(ssh_mac_integrated_for_cipher("chacha20-poly1305@openssh.com"), nullptr);
}

TEST(CipherMethods, EveryRowRoundTripsSeveralPackets) {
  auto t = make_transport();
  for (auto m = ssh_cipher_methods(); *m; ++m) {
    const CipherMethod* c = *m;
    Bytes iv = random_bytes(size_t(c->iv_len)), key = random_bytes(size_t(c->key_len));
    CipherDir enc(t.get(), c, iv, key, 1), dec(t.get(), c, iv, key, 0);
    bool length_outside = c->flags & (SSH_CIPHER_LENGTH_AAD | SSH_CIPHER_SEPARATE_LENGTH);
    for (uint32_t seq : {0u, 1u, 2u, 0xffffffffu}) {
      Bytes plain = make_packet(17 + seq % 50, size_t(c->block_size), length_outside);
      Bytes wire = enc.encrypt(seq, plain);
      EXPECT_NE(Bytes(wire.begin() + 5, wire.begin() + 21), Bytes(plain.begin() + 5, plain.begin() + 21)) << c->name;
      ASSERT_EQ(dec.decrypt(seq, wire), 0) << c->name;
      if (c->flags & SSH_CIPHER_SEPARATE_LENGTH)
        EXPECT_EQ(to_hex(wire.data(), plain.size() - 8), to_hex(plain.data() + 4, plain.size() - 8)) << c->name;
      else
        EXPECT_EQ(to_hex(wire.data(), plain.size()), to_hex(plain)) << c->name;
    }
  }
}

// CTR and CBC keep their counter and chain across packets, exactly as the
// openssl tool does over the concatenated stream; CBC runs without padding.
TEST(CipherMethods, CtrAndCbcMatchOpensslCli) {
  auto t = make_transport();
  ivrel::test::TempDir dir("ivrel-aes-");
  struct Case {
    const char* name;
    const char* cli;
  } cases[] = {{"aes128-ctr", "aes-128-ctr"},
               {"aes192-ctr", "aes-192-ctr"},
               {"aes256-ctr", "aes-256-ctr"},
               {"aes128-cbc", "aes-128-cbc"},
               {"aes192-cbc", "aes-192-cbc"},
               {"aes256-cbc", "aes-256-cbc"},
               {"rijndael-cbc@lysator.liu.se", "aes-256-cbc"}};
  for (const auto& c : cases) {
    const CipherMethod* m = cipher_named(c.name);
    Bytes iv = random_bytes(16), key = random_bytes(size_t(m->key_len));
    Bytes p1 = make_packet(40, 16, false), p2 = make_packet(3, 16, false);
    Bytes stream = p1;
    stream.insert(stream.end(), p2.begin(), p2.end());
    ivrel::test::write_file(dir.file("plain"), std::string(stream.begin(), stream.end()));
    run_checked(std::string("openssl enc -") + c.cli + " -nopad -K " + to_hex(key) + " -iv " + to_hex(iv) + " -in " +
                dir.file("plain") + " -out " + dir.file("cipher") + " 2>&1");
    Bytes expect = bytes_of(ivrel::test::read_file(dir.file("cipher")));

    CipherDir enc(t.get(), m, iv, key, 1);
    Bytes w1 = enc.encrypt(0, p1), w2 = enc.encrypt(1, p2);
    w1.insert(w1.end(), w2.begin(), w2.end());
    EXPECT_EQ(to_hex(w1), to_hex(expect)) << c.name;

    // Decrypting gives back every block, the last one included.
    CipherDir dec(t.get(), m, iv, key, 0);
    ASSERT_EQ(dec.decrypt(0, expect), 0);
    EXPECT_EQ(to_hex(expect), to_hex(stream)) << c.name;
  }
}

// AES-GCM against Python's cryptography: the length field is additional
// data, and the 64-bit invocation counter in the IV grows by one per packet
// (carrying past 32 bits).
TEST(CipherMethods, GcmMatchesPythonAndCountsIv) {
  auto t = make_transport();
  for (const char* name : {"aes128-gcm@openssh.com", "aes256-gcm@openssh.com"}) {
    const CipherMethod* m = cipher_named(name);
    Bytes key = random_bytes(size_t(m->key_len));
    Bytes iv = random_bytes(4);
    Bytes counter = from_hex("00000000fffffffe");
    iv.insert(iv.end(), counter.begin(), counter.end());
    CipherDir enc(t.get(), m, iv, key, 1);
    std::vector<Bytes> plains, wires;
    std::string input = to_hex(key) + " " + to_hex(iv);
    for (size_t payload : {10u, 10u, 300u}) {
      plains.push_back(make_packet(payload, 16, true));
      wires.push_back(enc.encrypt(0, plains.back()));
      input += " " + to_hex(plains.back());
    }
    std::string out = run_python(R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, iv, *packets = [bytes.fromhex(x) for x in sys.stdin.read().split()]
fixed, ctr = iv[:4], int.from_bytes(iv[4:], 'big')
print(' '.join((p[:4] + AESGCM(key).encrypt(fixed + ((ctr + i) % 2**64).to_bytes(8, 'big'), p[4:], p[:4])).hex()
               for i, p in enumerate(packets)))
)",
                                 input);
    std::string ours;
    for (auto& w : wires) ours += (ours.empty() ? "" : " ") + to_hex(w);
    EXPECT_EQ(ours + "\n", out) << name;

    // A flipped tag bit fails the packet.
    CipherDir dec(t.get(), m, iv, key, 0);
    Bytes first = wires[0];
    ASSERT_EQ(dec.decrypt(0, first), 0);
    Bytes second = wires[1];
    second.back() ^= 0x01;
    EXPECT_NE(dec.decrypt(1, second), 0);
  }
}

// The chacha20-poly1305 packet form built independently in Python from
// ChaCha20 and Poly1305.
TEST(CipherMethods, ChachaPolyMatchesPythonConstruction) {
  auto t = make_transport();
  const CipherMethod* m = cipher_named("chacha20-poly1305@openssh.com");
  Bytes key = random_bytes(64);
  CipherDir enc(t.get(), m, {}, key, 1);
  std::string input = to_hex(key);
  std::vector<std::pair<uint32_t, Bytes>> packets = {
      {0, make_packet(20, 8, true)}, {1, make_packet(20, 8, true)}, {0x01020304, make_packet(1000, 8, true)}};
  packets[1].second = packets[0].second;  // equal plain packets, sequence numbers 0 and 1
  std::string ours;
  std::vector<Bytes> wires;
  for (auto& [seq, p] : packets) {
    wires.push_back(enc.encrypt(seq, p));
    ours += (ours.empty() ? "" : " ") + to_hex(wires.back());
    input += " " + std::to_string(seq) + ":" + to_hex(p);
  }
  std::string out = run_python(R"(
import sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms
from cryptography.hazmat.primitives.poly1305 import Poly1305
key, *items = sys.stdin.read().split()
key = bytes.fromhex(key)
main, header = key[:32], key[32:]
def chacha(k, counter, seq, data):
    nonce = counter.to_bytes(4, 'little') + bytes(4) + seq.to_bytes(8, 'big')
    return Cipher(algorithms.ChaCha20(k, nonce), None).encryptor().update(data)
out = []
for item in items:
    seq, pkt = item.split(':')
    seq, pkt = int(seq), bytes.fromhex(pkt)
    enc = chacha(header, 0, seq, pkt[:4]) + chacha(main, 1, seq, pkt[4:])
    out.append((enc + Poly1305.generate_tag(chacha(main, 0, seq, bytes(32)), enc)).hex())
print(' '.join(out))
)",
                               input);
  EXPECT_EQ(ours + "\n", out);
  // Equal lengths under sequence numbers 0 and 1 encrypt differently.
  EXPECT_NE(to_hex(wires[0].data(), 4), to_hex(wires[1].data(), 4));

  CipherDir dec(t.get(), m, {}, key, 0);
  uint32_t len = 0;
  EXPECT_EQ(m->get_length(t.get(), 0, wires[0].data(), 3, &len, &dec.state), SSH_ERROR_INVAL);
  ASSERT_EQ(m->get_length(t.get(), 0, wires[0].data(), 4, &len, &dec.state), 0);
  EXPECT_EQ(len, ssh_buf_get_u32(packets[0].second.data()));

  // One flipped tag bit: -12 and nothing decrypted.
  Bytes tampered = wires[0];
  tampered.back() ^= 0x80;
  Bytes before = tampered;
  EXPECT_EQ(m->crypt(t.get(), 0, tampered.data(), len, &dec.state, 0), SSH_ERROR_DECRYPT);
  EXPECT_EQ(tampered, before);
  // The right sequence number is part of the tag.
  Bytes wrong_seq = wires[1];
  EXPECT_EQ(m->crypt(t.get(), 0, wrong_seq.data(), len, &dec.state, 0), SSH_ERROR_DECRYPT);
  Bytes good = wires[1];
  ASSERT_EQ(dec.decrypt(1, good), 0);
  EXPECT_EQ(to_hex(good.data(), len - 4), to_hex(packets[1].second.data() + 4, len - 4));

  EXPECT_EQ(ssh_cipher_chachapoly_init(nullptr, key.data(), 32), SSH_ERROR_INVAL);
}

// Allocator that keeps a copy of every buffer at the moment it is released.
struct TrackingAllocator {
  std::map<void*, size_t> sizes;
  std::map<void*, Bytes> released;
  static void* alloc(size_t n, void* ctx) {
    void* p = malloc(n ? n : 1);
    static_cast<TrackingAllocator*>(ctx)->sizes[p] = n;
    return p;
  }
  static void release(void* p, void* ctx) {
    auto* self = static_cast<TrackingAllocator*>(ctx);
    auto* bytes = static_cast<unsigned char*>(p);
    self->released[p] = Bytes(bytes, bytes + self->sizes[p]);
    self->sizes.erase(p);
    free(p);
  }
  static void* resize(void* p, size_t n, void* ctx) {
    auto* self = static_cast<TrackingAllocator*>(ctx);
    void* q = realloc(p, n ? n : 1);
    if (q) {
      self->sizes.erase(p);
      self->sizes[q] = n;
    }
    return q;
  }
};

// RFC 4231 / RFC 2202 data split so that its first four bytes are the
// sequence number; keys shorter than the row's are zero-extended, which HMAC
// treats the same.
TEST(MacMethods, HmacRowsKnownAnswers) {
  TrackingAllocator tracker;
  TransportPtr t(
      ssh_transport_new(TrackingAllocator::alloc, TrackingAllocator::release, TrackingAllocator::resize, &tracker));
  struct Case {
    const char* mac;
    Bytes key;
    std::string data;
    const char* want;
  } cases[] = {
      {"hmac-sha2-256", Bytes(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"hmac-sha2-256-etm@openssh.com", bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"hmac-sha2-512", Bytes(20, 0x0b), "Hi There",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4be9d914eeb"
       "61f1702e696c203a126854"},
      {"hmac-sha2-512-etm@openssh.com", bytes_of("Jefe"), "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4"
       "a6b4b636e070a38bce737"},
      {"hmac-sha1", Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {"hmac-sha1-etm@openssh.com", bytes_of("Jefe"), "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      // RFC 2202 case 5: the truncated form is the first 96 bits.
      {"hmac-sha1-96", Bytes(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1"},
  };
  for (const auto& c : cases) {
    const MacMethod* m = mac_named(c.mac);
    ASSERT_NE(m, nullptr) << c.mac;
    auto* key = static_cast<unsigned char*>(ssh_transport_mem_zalloc(t.get(), size_t(m->key_len)));
    memcpy(key, c.key.data(), c.key.size());
    void* state = nullptr;
    int free_key = 1;
    ASSERT_EQ(m->init(t.get(), key, &free_key, &state), 0);
    EXPECT_EQ(free_key, 0);  // the MAC keeps the key
    uint32_t seq = ssh_buf_get_u32(reinterpret_cast<const unsigned char*>(c.data.data()));
    const auto* rest = reinterpret_cast<const unsigned char*>(c.data.data()) + 4;
    size_t split = (c.data.size() - 4) / 2;
    // Twice: the per-direction context is reused for the next packet.
    for (int round = 0; round < 2; ++round) {
      unsigned char out[64];
      ASSERT_EQ(m->compute(t.get(), out, seq, rest, split, rest + split, c.data.size() - 4 - split, &state), 0);
      EXPECT_EQ(to_hex(out, size_t(m->mac_len)), c.want) << c.mac;
    }
    unsigned char whole[64];
    ASSERT_EQ(m->compute(t.get(), whole, seq, rest, c.data.size() - 4, nullptr, 0, &state), 0);
    EXPECT_EQ(to_hex(whole, size_t(m->mac_len)), c.want) << c.mac;
    EXPECT_EQ(m->destroy(t.get(), &state), 0);
    EXPECT_EQ(state, nullptr);
    // The key was wiped before it went back to the allocator.
    ASSERT_TRUE(tracker.released.count(key)) << c.mac;
    EXPECT_EQ(tracker.released[key], Bytes(size_t(m->key_len), 0)) << c.mac;
    tracker.released.clear();
  }
}

TEST(MacMethods, IntegratedRowDoesNothing) {
  const MacMethod* gcm = ssh_mac_integrated_for_cipher("aes128-gcm@openssh.com");
  auto t = make_transport();
  int free_key = 0;
  void* state = nullptr;
  EXPECT_EQ(gcm->init(t.get(), nullptr, &free_key, &state), 0);
  EXPECT_EQ(free_key, 1);
  EXPECT_EQ(gcm->compute(t.get(), nullptr, 0, nullptr, 0, nullptr, 0, &state), 0);
  EXPECT_EQ(gcm->destroy(t.get(), &state), 0);
}

struct CompDir {
  SshTransport* t;
  const CompMethod* m;
  int direction;
  void* state = nullptr;
  CompDir(SshTransport* transport, const CompMethod* method, int compress)
      : t(transport), m(method), direction(compress) {
    EXPECT_EQ(m->init(t, direction, &state), 0);
  }
  ~CompDir() { m->destroy(t, direction, &state); }
  Bytes compress(const Bytes& src) {
    Bytes out(SSH_COMPRESS_ROOM);
    size_t len = out.size();
    EXPECT_EQ(m->compress_fn(t, out.data(), &len, src.data(), src.size(), &state), 0);
    out.resize(len);
    return out;
  }
  int decompress(const Bytes& src, size_t limit, Bytes* result) {
    unsigned char* out = nullptr;
    size_t len = 0;
    int rc = m->decompress_fn(t, &out, &len, limit, src.data(), src.size(), &state);
    if (rc == 0) {
      *result = Bytes(out, out + len);
      ssh_transport_mem_free(t, out);
    }
    return rc;
  }
};

TEST(CompMethods, TablesFollowTheSwitch) {
  auto t = make_transport();
  auto names = [&] {
    std::vector<std::string> v;
    for (auto m = ssh_comp_methods(t.get()); *m; ++m) v.push_back((*m)->name);
    return v;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"none"}));
  t->compression_enabled = true;
  EXPECT_EQ(names(), (std::vector<std::string>{"zlib", "zlib@openssh.com", "none"}));
  EXPECT_EQ(ssh_comp_methods(t.get())[1]->use_before_auth, 0);
  EXPECT_EQ(ssh_comp_methods(t.get())[2]->init, nullptr);
}

TEST(CompMethods, ZlibStreamsRoundTripAndBoundGrowth) {
  auto t = make_transport();
  t->compression_enabled = true;
  const CompMethod* zlib = ssh_comp_methods(t.get())[0];
  CompDir out(t.get(), zlib, 1), in(t.get(), zlib, 0);

  // Several messages through the same pair of streams.
  for (size_t n : {1u, 500u, 34000u, 7u}) {
    Bytes msg = random_bytes(n / 2);
    msg.resize(n, 'x');
    Bytes wire = out.compress(msg);
    Bytes back;
    ASSERT_EQ(in.decompress(wire, SSH_DECOMPRESS_MAX, &back), 0);
    EXPECT_EQ(back, msg);
  }

  // A short message that inflates past the limit: the buffer doubles while
  // full and gives up once it is larger than the limit; a result between the
  // limit and the doubled size is refused too.
  for (size_t n : {60000u, 45000u}) {
    CompDir c(t.get(), zlib, 1), d(t.get(), zlib, 0);
    Bytes wire = c.compress(Bytes(n, 0));
    EXPECT_LT(wire.size(), 120u);
    Bytes back;
    EXPECT_EQ(d.decompress(wire, 40000, &back), SSH_ERROR_ZLIB) << n;
    char* msg;
    ssh_transport_last_error(t.get(), &msg, nullptr, false);
    EXPECT_STREQ(msg, "Excessive growth in decompression phase");
  }
  {
    CompDir c(t.get(), zlib, 1), d(t.get(), zlib, 0);
    Bytes back;
    ASSERT_EQ(d.decompress(c.compress(Bytes(39000, 0)), 40000, &back), 0);
    EXPECT_EQ(back.size(), 39000u);
  }

  // Garbage and a missing stream.
  CompDir d(t.get(), zlib, 0);
  Bytes back;
  EXPECT_EQ(d.decompress(from_hex("ffffffffffff"), 40000, &back), SSH_ERROR_ZLIB);
  void* none = nullptr;
  unsigned char* p = nullptr;
  size_t len = 0;
  EXPECT_EQ(zlib->decompress_fn(t.get(), &p, &len, 40000, back.data(), 0, &none), SSH_ERROR_COMPRESS);
}

}  // namespace
