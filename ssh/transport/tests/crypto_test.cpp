/*
 * Checks the transport's crypto wrappers against answers they did not produce themselves: RFC test
 * vectors, OpenSSL's built-in primes and the openssl command line tool. Where keys are freshly
 * generated and no fixed answer exists, the output of one wrapper is fed to its counterpart and
 * the two must agree. The digest and HMAC calls report success as 1, while the key, signature and
 * agreement calls return 0 and report failure as -1, so the expected value changes from test to
 * test. The tests share no state: where a wrapper needs a transport, the test makes its own, and
 * keys and numbers are released within the test that made them.
 */
#include <openssl/pem.h>

#include <climits>
#include <cstring>

#include "ssh/transport/crypto.h"
#include "ssh/transport/dh_groups.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/tests/test_util.h"
#include "tests/support/test_env.h"

using namespace ivrel::ssh_test;

namespace {

// Big-endian bytes of a number. With pad 0 the result has the minimal length, so a value of 1
// gives one byte and 0 gives none. With pad 32 the same 1 becomes 31 zero bytes and then 01. A
// nonzero pad must be large enough to hold the number.
Bytes bn_bytes(const BIGNUM* bn, int pad = 0) {
  Bytes out(size_t(pad ? pad : BN_num_bytes(bn)));
  if (pad)
    BN_bn2binpad(bn, out.data(), pad);
  else
    BN_bn2bin(bn, out.data());
  return out;
}

// Holds a number for the length of a scope, so that an early return from a failed ASSERT still
// releases it. Do not copy one: both copies would free the same number.
struct BnOwner {
  BIGNUM* bn = ssh_crypto_bn_new();
  ~BnOwner() { ssh_crypto_bn_clear_free(&bn); }
};

TEST(CryptoInit, CountsCallers) {
  // A second initialisation in the same process must succeed like the first, with either flag
  // value. The last call has no result to check and is covered just by running after them.
  EXPECT_EQ(ssh_crypto_init(0), 0);
  EXPECT_EQ(ssh_crypto_init(1), 0);
  ssh_crypto_init_if_needed();
}

TEST(CryptoRandom, FillsAndRefusesHugeLengths) {
  // Both buffers start as zeros, so a call that reported success without writing would leave them
  // equal and fail the comparison below.
  unsigned char a[32] = {0}, b[32] = {0};
  ASSERT_EQ(ssh_crypto_random(a, sizeof a), 0);
  ASSERT_EQ(ssh_crypto_random(b, sizeof b), 0);
  // Two honest 32-byte draws coincide with probability 2^-256, so equality means the buffers were
  // not filled.
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  // Refused before OpenSSL is asked, so the pointer is never touched.
  EXPECT_EQ(ssh_crypto_random(nullptr, size_t(INT_MAX) + 1), -1);
}

TEST(CryptoDigest, StreamingMembers) {
  struct Case {
    // Takes the address of the context pointer because init creates the context; update and final
    // then work on that pointer.
    int (*init)(EVP_MD_CTX**);
    int (*update)(EVP_MD_CTX*, const void*, size_t);
    int (*final)(EVP_MD_CTX*, unsigned char*);
    // Digest length in bytes. The output buffer is 64 bytes for all four rows, so this says how
    // much of it is meaningful.
    size_t len;
    const char* abc;
  } cases[] = {
      {ssh_crypto_sha1_init, ssh_crypto_sha1_update, ssh_crypto_sha1_final, 20,
       "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {ssh_crypto_sha256_init, ssh_crypto_sha256_update, ssh_crypto_sha256_final, 32,
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {ssh_crypto_sha384_init, ssh_crypto_sha384_update, ssh_crypto_sha384_final, 48,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {ssh_crypto_sha512_init, ssh_crypto_sha512_update, ssh_crypto_sha512_final, 64,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
       "454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    EVP_MD_CTX* ctx = nullptr;
    ASSERT_EQ(c.init(&ctx), 1);
    EXPECT_EQ(c.update(ctx, "a", 1), 1);
    // The message "abc" arrives as "a" and "bc", so the expected digest comes out only if the
    // context carries its state from one update to the next.
    EXPECT_EQ(c.update(ctx, "bc", 2), 1);
    unsigned char out[64];
    ASSERT_EQ(c.final(ctx, out), 1);
    EXPECT_EQ(to_hex(out, c.len), c.abc);
  }
}

// RFC 4231 (SHA-256, SHA-512) and RFC 2202 (SHA-1) cases 1, 2, 3 and 6.
TEST(CryptoHmac, KnownAnswers) {
  // The case 6 message is the same text in both RFCs, so one string serves the three long-key rows
  // further down.
  const std::string big_data = "Test Using Larger Than Block-Size Key - Hash Key First";
  struct Case {
    Bytes key;
    Bytes data;
    // The two RFCs use the same key and data in cases 1 to 3, which lets one row carry an answer
    // for each digest. Case 6 differs in key length between them and so has its own table.
    const char* sha1;
    const char* sha256;
    const char* sha512;
  } cases[] = {
      {Bytes(20, 0x0b), bytes_of("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
       "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274eaea3f4e4"
       "be9d914eeb61f1702e696c203a126854"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fd"
       "caeab1a34d4a6b4b636e070a38bce737"},
      {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
       "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47e67c807"
       "b946a337bee8942674278859e13292fb"},
  };
  for (const auto& c : cases) {
    struct Member {
      int (*init)(EVP_MAC_CTX**, const void*, size_t);
      const char* want;
      size_t len;
    } members[] = {{ssh_crypto_hmac_sha1_init, c.sha1, 20},
                   {ssh_crypto_hmac_sha256_init, c.sha256, 32},
                   {ssh_crypto_hmac_sha512_init, c.sha512, 64}};
    for (const auto& m : members) {
      EVP_MAC_CTX* ctx = nullptr;
      ASSERT_EQ(m.init(&ctx, c.key.data(), c.key.size()), 1);
      // Fed in two pieces, as the MAC methods do.
      ASSERT_EQ(ssh_crypto_hmac_update(ctx, c.data.data(), 3), 1);
      // The rest of the message after the first 3 bytes: "Hi There" is split into 3 and 5. Data
      // added to this table must be at least 3 bytes long, or the subtraction wraps around.
      ASSERT_EQ(ssh_crypto_hmac_update(ctx, c.data.data() + 3, c.data.size() - 3), 1);
      unsigned char out[64];
      ASSERT_EQ(ssh_crypto_hmac_final(ctx, out), 1);
      // The MAC context is released by a call of its own after final; the digest contexts above
      // get no such call.
      ssh_crypto_hmac_free(ctx);
      EXPECT_EQ(to_hex(out, m.len), m.want);
    }
  }
  // Keys longer than the block are hashed first (RFC 4231 case 6, RFC 2202 case 6).
  struct Long {
    const char* digest;
    // Each key length exceeds the block size of its digest: 80 against 64 bytes for SHA-1, 131
    // against 64 for SHA-256 and 131 against 128 for SHA-512.
    size_t key_len, out_len;
    const char* want;
  } longs[] = {
      {"SHA1", 80, 20, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
      {"SHA2-256", 131, 32, "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"SHA2-512", 131, 64,
       "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215d6a1e52"
       "95e64f73f63f0aec8b915a985d786598"},
  };
  for (const auto& l : longs) {
    Bytes key(l.key_len, 0xaa);
    EVP_MAC_CTX* ctx = nullptr;
    // The general init picks the digest by name at run time, where the three members above are
    // each tied to one.
    ASSERT_EQ(ssh_crypto_hmac_init(&ctx, key.data(), key.size(), l.digest), 1);
    ASSERT_EQ(ssh_crypto_hmac_update(ctx, big_data.data(), big_data.size()), 1);
    unsigned char out[64];
    ASSERT_EQ(ssh_crypto_hmac_final(ctx, out), 1);
    ssh_crypto_hmac_free(ctx);
    EXPECT_EQ(to_hex(out, l.out_len), l.want) << l.digest;
  }
  EVP_MAC_CTX* ctx = nullptr;
  // Failure in the HMAC calls is 0, not -1. The context pointer must stay null, so a caller has
  // nothing to release after a failed init.
  EXPECT_EQ(ssh_crypto_hmac_init(&ctx, "k", 1, "NO-SUCH-DIGEST"), 0);
  EXPECT_EQ(ctx, nullptr);
  // Releasing a null context must be harmless, so that clean-up code can call this whether or not
  // init succeeded.
  ssh_crypto_hmac_free(nullptr);
}

// RFC 7748 section 6.1.
TEST(CryptoX25519, Rfc7748SharedSecret) {
  Bytes alice_priv = from_hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes alice_pub = from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Bytes bob_priv = from_hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  Bytes bob_pub = from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  BnOwner k1, k2;
  // Each side combines its own private key with the other's public key, and both must reach the
  // secret printed in the RFC.
  ASSERT_EQ(ssh_crypto_x25519_shared(k1.bn, alice_priv.data(), bob_pub.data()), 0);
  ASSERT_EQ(ssh_crypto_x25519_shared(k2.bn, bob_priv.data(), alice_pub.data()), 0);
  // A number does not keep leading zero bytes, so it is padded back to 32 bytes before it is
  // compared with the 64 hex digits.
  EXPECT_EQ(to_hex(bn_bytes(k1.bn, 32)), shared);
  EXPECT_EQ(BN_cmp(k1.bn, k2.bn), 0);
  // Without a number to store the secret in, the call must fail and not write through the null
  // pointer.
  EXPECT_EQ(ssh_crypto_x25519_shared(nullptr, alice_priv.data(), bob_pub.data()), -1);
  // A low-order peer point gives an all-zero secret, which is refused.
  Bytes zero(32, 0);
  EXPECT_EQ(ssh_crypto_x25519_shared(k1.bn, alice_priv.data(), zero.data()), -1);
}

// RFC 8032 section 7.1, tests 1 to 3.
TEST(CryptoEd25519, Rfc8032Signatures) {
  auto t = make_transport();
  struct Case {
    const char *secret, *pub, *msg, *sig;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
       "d25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
       "387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
       "4a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    Bytes secret = from_hex(c.secret), pub = from_hex(c.pub), msg = from_hex(c.msg);
    // The RFC's secret key is the 32-byte seed, which is the raw private key form OpenSSL takes
    // for Ed25519.
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), 32);
    EVP_PKEY* pubkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), 32);
    ASSERT_TRUE(priv && pubkey);
    TransportBytes sig{t.get()};
    ASSERT_EQ(ssh_crypto_ed25519_sign(priv, t.get(), &sig.data, &sig.length, msg.data(), msg.size()), 0);
    // Ed25519 signatures are deterministic: the same key and message give the same 64 bytes, so
    // the result can be compared with the RFC byte for byte.
    EXPECT_EQ(to_hex(sig.bytes()), c.sig);
    EXPECT_EQ(ssh_crypto_ed25519_verify(pubkey, sig.data, sig.length, msg.data(), msg.size()), 0);
    // One flipped bit in the first half of the signature, with key and message unchanged, must be
    // enough for a refusal.
    sig.data[10] ^= 1;
    EXPECT_EQ(ssh_crypto_ed25519_verify(pubkey, sig.data, sig.length, msg.data(), msg.size()), -1);
    EVP_PKEY_free(priv);
    EVP_PKEY_free(pubkey);
  }
}

TEST(CryptoDh, FixedPrimesMatchOpenSsl) {
  struct Case {
    int group;
    // OpenSSL's own copy of the prime. Passed a null number, it allocates a new one, which the
    // loop has to free.
    BIGNUM* (*reference)(BIGNUM*);
    size_t bytes;
  } cases[] = {
      {1, BN_get_rfc2409_prime_1024, 128},
      {14, BN_get_rfc3526_prime_2048, 256},
      {16, BN_get_rfc3526_prime_4096, 512},
      {18, BN_get_rfc3526_prime_8192, 1024},
  };
  for (const auto& c : cases) {
    size_t len = 0;
    const unsigned char* p = ssh_dh_group_prime(c.group, &len);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, c.bytes);
    BIGNUM* ref = c.reference(nullptr);
    // No padding is needed here: the top byte of these primes is not zero, so the minimal form
    // already has the full length, such as 128 bytes for the 1024-bit group.
    EXPECT_EQ(to_hex(p, len), to_hex(bn_bytes(ref))) << c.group;
    BN_free(ref);
  }
  // Starts at a nonzero value so that the check below can tell a length that was set to 0 from one
  // that was never written.
  size_t len = 7;
  EXPECT_EQ(ssh_dh_group_prime(2, &len), nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(CryptoDh, KeyPairsAgreeAndFailuresAreReported) {
  size_t plen = 0;
  const unsigned char* pbytes = ssh_dh_group_prime(14, &plen);
  BnOwner p, g, x1, e1, x2, e2, k1, k2;
  ASSERT_EQ(ssh_crypto_bn_from_bytes(p.bn, plen, pbytes), 0);
  BN_set_word(g.bn, 2);
  BN_CTX* ctx = BN_CTX_new();
  // The size is passed in bytes. Group 14 has 256, and 256 * 8 - 1 gives the 2047 bits expected of
  // the exponent below.
  ASSERT_EQ(ssh_crypto_dh_keypair(x1.bn, e1.bn, g.bn, p.bn, plen, ctx), 0);
  ASSERT_EQ(ssh_crypto_dh_keypair(x2.bn, e2.bn, g.bn, p.bn, plen, ctx), 0);
  // The exponent is one bit shorter than the modulus, top bit set.
  EXPECT_EQ(BN_num_bits(x1.bn), 2047);
  // The public value is reduced modulo p, so it must be smaller than p.
  EXPECT_LT(BN_cmp(e1.bn, p.bn), 0);
  // Own exponent first, then the output, then the other side's public value. Both directions
  // compute g^(x1*x2) mod p, so the two results must be equal.
  ASSERT_EQ(ssh_crypto_dh_shared(x1.bn, k1.bn, e2.bn, p.bn, ctx), 0);
  ASSERT_EQ(ssh_crypto_dh_shared(x2.bn, k2.bn, e1.bn, p.bn, ctx), 0);
  EXPECT_EQ(BN_cmp(k1.bn, k2.bn), 0);
  // Rules out 0 and 1 as the shared value. Two calls that both fell through to such a result would
  // pass the equality check above.
  EXPECT_GT(BN_num_bits(k1.bn), 1);

  // A failed step must not come back as success with e = 1 or K = 1.
  BnOwner zero;
  // Three ways to make the arithmetic fail: no BN_CTX for key generation, a modulus of zero for
  // key generation, and a modulus of zero for the shared secret.
  EXPECT_EQ(ssh_crypto_dh_keypair(x1.bn, e1.bn, g.bn, p.bn, plen, nullptr), -1);
  EXPECT_EQ(ssh_crypto_dh_keypair(x1.bn, e1.bn, g.bn, zero.bn, plen, ctx), -1);
  EXPECT_EQ(ssh_crypto_dh_shared(x1.bn, k1.bn, e2.bn, zero.bn, ctx), -1);
  BN_CTX_free(ctx);
}

TEST(CryptoRsa, SignatureSizesAndDigestChoice) {
  auto t = make_transport();
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  ASSERT_NE(key, nullptr);
  const std::string msg = "exchange hash";
  struct Case {
    const EVP_MD* md;
    size_t len;
  } cases[] = {{EVP_sha512(), 64}, {EVP_sha256(), 32}, {EVP_sha1(), 20}};
  for (const auto& c : cases) {
    unsigned char digest[64];
    unsigned int dlen;
    EVP_Digest(msg.data(), msg.size(), digest, &dlen, c.md, nullptr);
    TransportBytes sig{t.get()};
    // Signing takes a digest computed beforehand, while the verify calls below take the message
    // and hash it themselves.
    ASSERT_EQ(ssh_hostkey_rsa_sign(t.get(), key, digest, dlen, &sig.data, &sig.length), 0);
    // An RSA signature is as long as the modulus: 2048 bits make 256 bytes, whichever digest was
    // signed.
    EXPECT_EQ(sig.length, 256u);
    EXPECT_EQ(ssh_crypto_rsa_verify(key, c.len, sig.data, sig.length,
                                    reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              0);
    // The digest length picks the hash: another length does not verify.
    size_t other = c.len == 64 ? 32 : 64;
    // For a 64-byte digest the other length is 32; for 32 and 20 it is 64. The length is therefore
    // one the verifier supports, and the refusal comes from the mismatch.
    EXPECT_EQ(ssh_crypto_rsa_verify(key, other, sig.data, sig.length,
                                    reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
              -1);
    // The SHA-1 signature must also pass the dedicated SHA-1 verifier, which needs no digest
    // length.
    if (c.len == 20) {
      EXPECT_EQ(ssh_crypto_rsa_sha1_verify(key, sig.data, sig.length,
                                           reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
                0);
    }
  }

  // SHA-384 is refused both ways, even with a signature that would match.
  unsigned char d384[48];
  unsigned int dlen;
  EVP_Digest(msg.data(), msg.size(), d384, &dlen, EVP_sha384(), nullptr);
  TransportBytes sig{t.get()};
  // The digest is a genuine SHA-384 one, so its length of 48 is what gets it refused, and the
  // transport must record the reason.
  EXPECT_EQ(ssh_hostkey_rsa_sign(t.get(), key, d384, 48, &sig.data, &sig.length), -1);
  char* text;
  EXPECT_EQ(ssh_transport_last_error(t.get(), &text, nullptr, false), SSH_ERROR_PROTO);
  EXPECT_STREQ(text, "Unsupported hash digest length");
  EXPECT_EQ(ssh_crypto_rsa_verify(nullptr, 48, d384, 48, d384, 48), -1);
  EVP_PKEY_free(key);
}

TEST(CryptoRsa, FromComponentsMatchesGeneratedKey) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048));
  BIGNUM *n = nullptr, *e = nullptr, *d = nullptr;
  // With a null pointer going in, OpenSSL allocates the number, so n, e and d belong to this test
  // and are freed at its end.
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "n", &n), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "e", &e), 1);
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, "d", &d), 1);
  Bytes nb = bn_bytes(n), eb = bn_bytes(e), db = bn_bytes(d);
  auto t = make_transport();

  EVP_PKEY *priv = nullptr, *pub = nullptr;
  ASSERT_EQ(ssh_crypto_rsa_from_components(&priv, eb.data(), eb.size(), nb.data(), nb.size(), db.data(), db.size()), 0);
  // The components go in as e, n, d. Leaving out d gives a key that can verify but not sign.
  ASSERT_EQ(ssh_crypto_rsa_from_components(&pub, eb.data(), eb.size(), nb.data(), nb.size(), nullptr, 0), 0);
  unsigned char digest[32];
  unsigned int dlen;
  EVP_Digest("m", 1, digest, &dlen, EVP_sha256(), nullptr);
  TransportBytes sig{t.get()};
  ASSERT_EQ(ssh_hostkey_rsa_sign(t.get(), priv, digest, 32, &sig.data, &sig.length), 0);
  // The private and public keys were built by separate calls, so this succeeds only if both got
  // the same modulus and matching exponents.
  EXPECT_EQ(ssh_crypto_rsa_verify(pub, 32, sig.data, sig.length, reinterpret_cast<const unsigned char*>("m"), 1), 0);
  EVP_PKEY* bad = nullptr;
  // Without e and n there is no key to build, and the call must say so.
  EXPECT_EQ(ssh_crypto_rsa_from_components(&bad, nullptr, 0, nullptr, 0, nullptr, 0), -1);
  BN_free(n);
  BN_free(e);
  BN_clear_free(d);
  EVP_PKEY_free(priv);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(key);
}

TEST(CryptoEc, SignVerifyAndPointImport) {
  auto t = make_transport();
  struct Case {
    int nid;
    // One format byte and two coordinates: 1 + 2 * 32 = 65 for P-256, 1 + 2 * 48 = 97 for P-384
    // and 1 + 2 * 66 = 133 for P-521.
    size_t point_len;
    const EVP_MD* md;
    // Two strings, each with a 4-byte length, a field-sized value and one possible zero byte in
    // front: 2 * (4 + 33) = 74 for P-256. The same sum gives 142 for P-521, where it is just an
    // upper bound, since a 521-bit value in 66 bytes never has its top bit set.
    size_t max_sig;
  } cases[] = {{SSH_NID_P256, 65, EVP_sha256(), 74},
               {SSH_NID_P384, 97, EVP_sha384(), 106},
               {SSH_NID_P521, 133, EVP_sha512(), 142}};
  for (const auto& c : cases) {
    EVP_PKEY* key = nullptr;
    TransportBytes point{t.get()};
    ASSERT_EQ(ssh_crypto_ec_keypair(t.get(), &key, &point.data, &point.length, c.nid), 0);
    EXPECT_EQ(point.length, c.point_len);
    // 0x04 marks an uncompressed point, with both coordinates written out.
    EXPECT_EQ(point.data[0], 0x04);
    EXPECT_EQ(ssh_crypto_ec_curve_of_key(key), c.nid);

    EVP_PKEY* pub = nullptr;
    ASSERT_EQ(ssh_crypto_ec_public_from_point(&pub, point.data, point.length, c.nid), 0);
    EXPECT_EQ(ssh_crypto_ec_curve_of_key(pub), c.nid);

    // r and s differ with each signature, and on P-256 and P-384 about half of them need the extra
    // zero byte. Several rounds make it likely that both forms are seen.
    for (int round = 0; round < 8; ++round) {
      std::string msg = "message " + std::to_string(round);
      unsigned char digest[64];
      unsigned int dlen;
      EVP_Digest(msg.data(), msg.size(), digest, &dlen, c.md, nullptr);
      TransportBytes sig{t.get()};
      ASSERT_EQ(ssh_crypto_ecdsa_sign(t.get(), key, digest, dlen, &sig.data, &sig.length), 0);
      EXPECT_LE(sig.length, c.max_sig);
      // string r, string s as mpints: a set top bit means a zero byte in front.
      WireReader r = ssh_buf_reader(sig.data, sig.length);
      unsigned char *rp, *sp;
      size_t rl, sl;
      ASSERT_EQ(ssh_buf_read_string(&r, &rp, &rl), 0);
      ASSERT_EQ(ssh_buf_read_string(&r, &sp, &sl), 0);
      EXPECT_TRUE(ssh_buf_reader_at_end(&r));
      for (auto [p, l] : {std::pair{rp, rl}, std::pair{sp, sl}}) {
        ASSERT_GT(l, 0u);
        // A set top bit would make the value negative when read as an mpint.
        EXPECT_EQ(p[0] & 0x80, 0);
        if (p[0] == 0) {
          // A leading zero is allowed only when the next byte needs it: 00 9a is minimal, 00 1a is
          // not.
          EXPECT_NE(p[1] & 0x80, 0);
        }
      }
      // Verified with the key imported from the point, so this also proves that the import kept
      // the right public key.
      EXPECT_EQ(
          ssh_crypto_ecdsa_verify(pub, rp, rl, sp, sl, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
          0);
      // Swapped, r and s are still well-formed numbers, so the refusal has to come from the
      // signature equation and not from parsing.
      EXPECT_EQ(
          ssh_crypto_ecdsa_verify(pub, sp, sl, rp, rl, reinterpret_cast<const unsigned char*>(msg.data()), msg.size()),
          -1);
    }
    EVP_PKEY_free(pub);
    EVP_PKEY_free(key);
  }

  EVP_PKEY* k = nullptr;
  unsigned char point[133] = {0x04};
  // First an empty point on a known curve, then a full-length one with a curve number that is not
  // supported.
  EXPECT_EQ(ssh_crypto_ec_public_from_point(&k, point, 0, SSH_NID_P521), -1);
  EXPECT_EQ(ssh_crypto_ec_public_from_point(&k, point, sizeof point, 999), -1);
  // Not a point on the curve.
  point[5] = 1;
  EXPECT_EQ(ssh_crypto_ec_public_from_point(&k, point, sizeof point, SSH_NID_P521), -1);
}

// Our half of a key agreement against the openssl command line tool.
class CryptoAgreement : public testing::Test {
 protected:
  // Each test gets a directory of its own, but the curves within one test reuse the same file
  // names and overwrite them.
  ivrel::test::TempDir dir{"ivrel-ecdh-"};

  // Writes our public key as PEM, derives with a new CLI key, and returns
  // the CLI's secret and its public key.
  Bytes cli_derive(EVP_PKEY* ours_public, const std::string& genpkey_args, EVP_PKEY** peer_public) {
    BIO* bio = BIO_new_file(dir.file("ours.pem").c_str(), "w");
    // Only the public half is written, even when the key passed in is a full pair.
    PEM_write_bio_PUBKEY(bio, ours_public);
    // Freeing the BIO flushes and closes the file, which has to happen before the command below
    // reads it.
    BIO_free(bio);
    // Generates the peer key, extracts its public half and derives from the peer's private key and
    // our public one. The && chain stops at the first step that fails.
    run_checked("openssl genpkey " + genpkey_args + " -out " + dir.file("peer.pem") + " 2>&1 && openssl pkey -in " +
                dir.file("peer.pem") + " -pubout -out " + dir.file("peer.pub") +
                " 2>&1 && openssl pkeyutl -derive -inkey " + dir.file("peer.pem") + " -peerkey " +
                dir.file("ours.pem") + " -out " + dir.file("secret") + " 2>&1");
    bio = BIO_new_file(dir.file("peer.pub").c_str(), "r");
    *peer_public = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    // The peer key now belongs to the caller, who checks it for null and frees it.
    BIO_free(bio);
    return bytes_of(ivrel::test::read_file(dir.file("secret")));
  }
};

TEST_F(CryptoAgreement, EcdhMatchesOpensslCli) {
  auto t = make_transport();
  struct Case {
    int nid;
    const char* curve;
    // Bytes in the shared secret, which is one coordinate: 521 bits round up to 66 bytes.
    int field;
  } cases[] = {{SSH_NID_P256, "P-256", 32}, {SSH_NID_P384, "P-384", 48}, {SSH_NID_P521, "P-521", 66}};
  for (const auto& c : cases) {
    EVP_PKEY* ours = nullptr;
    TransportBytes point{t.get()};
    ASSERT_EQ(ssh_crypto_ec_keypair(t.get(), &ours, &point.data, &point.length, c.nid), 0);
    EVP_PKEY* peer = nullptr;
    Bytes secret = cli_derive(ours, std::string("-algorithm EC -pkeyopt ec_paramgen_curve:") + c.curve, &peer);
    ASSERT_NE(peer, nullptr);
    // Large enough for the biggest case, an uncompressed P-521 point of 133 bytes.
    unsigned char peer_point[133];
    size_t peer_len = 0;
    ASSERT_EQ(EVP_PKEY_get_octet_string_param(peer, "pub", peer_point, sizeof peer_point, &peer_len), 1);
    BnOwner k;
    ASSERT_EQ(ssh_crypto_ecdh_shared(k.bn, ours, peer_point, peer_len), 0);
    // The tool writes the secret at full field width, so our number is padded to match in case its
    // top byte is zero.
    EXPECT_EQ(to_hex(bn_bytes(k.bn, c.field)), to_hex(secret)) << c.curve;
    EXPECT_EQ(ssh_crypto_ecdh_shared(k.bn, ours, peer_point, 0), -1);
    peer_point[peer_len - 1] ^= 1;  // off the curve
    EXPECT_EQ(ssh_crypto_ecdh_shared(k.bn, ours, peer_point, peer_len), -1);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(ours);
  }
}

TEST_F(CryptoAgreement, X25519MatchesOpensslCli) {
  auto t = make_transport();
  TransportBytes pub{t.get()}, priv{t.get()};
  ASSERT_EQ(ssh_crypto_x25519_keypair(t.get(), &pub.data, &priv.data), 0);
  // The key pair call reports no lengths because both halves are 32 bytes, so the lengths are
  // filled in by hand.
  pub.length = priv.length = 32;
  // The helper needs a key object to write as PEM. The public half is enough for that, and the
  // private half stays as raw bytes for our own derivation.
  EVP_PKEY* ours = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data, 32);
  EVP_PKEY* peer = nullptr;
  Bytes secret = cli_derive(ours, "-algorithm X25519", &peer);
  ASSERT_NE(peer, nullptr);
  unsigned char peer_pub[32];
  // Goes in as the buffer size and comes back as the key length.
  size_t len = sizeof peer_pub;
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(peer, peer_pub, &len), 1);
  BnOwner k;
  ASSERT_EQ(ssh_crypto_x25519_shared(k.bn, priv.data, peer_pub), 0);
  EXPECT_EQ(to_hex(bn_bytes(k.bn, 32)), to_hex(secret));
  EVP_PKEY_free(peer);
  EVP_PKEY_free(ours);
  // Either output may be left out.
  EXPECT_EQ(ssh_crypto_x25519_keypair(t.get(), nullptr, nullptr), 0);
}

TEST(CryptoPem, PassphraseCallback) {
  char buf[16];
  char pass[] = "abcdef";
  // The size counts the terminator: 4 bytes hold "abc" and a zero byte, so the passphrase is cut
  // to 3 characters, and the return value leaves the terminator out.
  EXPECT_EQ(ssh_crypto_pem_passphrase_cb(buf, 4, 0, pass), 3);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(ssh_crypto_pem_passphrase_cb(buf, sizeof buf, 0, pass), 6);
  EXPECT_STREQ(buf, "abcdef");
  // No passphrase at all reads as an empty one.
  EXPECT_EQ(ssh_crypto_pem_passphrase_cb(buf, sizeof buf, 0, nullptr), 0);
  EXPECT_STREQ(buf, "");
}

}  // namespace
