// Blowfish and bcrypt_pbkdf against published Blowfish vectors and against
// python's bcrypt.kdf and cryptography's Blowfish.
#include <cstring>
#include <sstream>

#include "ssh/transport/blowfish.h"
#include "ssh/transport/keyfile.h"
#include "ssh/transport/tests/test_util.h"

using namespace ivrel::ssh_test;

namespace {

// Plain Blowfish: the key schedule is the initial state with the key mixed
// in, without salt.
Bytes blowfish_ecb(const Bytes& key, const Bytes& plain) {
  BlowfishState st;
  ssh_crypto_blowfish_init(&st);
  ssh_crypto_blowfish_expand(&st, nullptr, 0, key.data(), key.size());
  Bytes out;
  // Encrypts each 8-byte block on its own with the same state. Bytes after the last whole block
  // are dropped, so 20 bytes of input would give 16 of output.
  for (size_t i = 0; i + 8 <= plain.size(); i += 8) {
    uint32_t l = ssh_buf_get_u32(plain.data() + i), r = ssh_buf_get_u32(plain.data() + i + 4);
    ssh_crypto_blowfish_encipher(&st, &l, &r);
    put_u32(out, l);
    put_u32(out, r);
  }
  return out;
}

}  // namespace

TEST(Blowfish, PublishedVectorsAndPythonAgree) {
  struct {
    const char *key, *plain, *cipher;
  } published[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
  };
  for (const auto& c : published)
    EXPECT_EQ(to_hex(blowfish_ecb(from_hex(c.key), from_hex(c.plain))), c.cipher) << c.key;

  // Keys of several lengths (the schedule reads them cyclically), two blocks each.
  std::vector<Bytes> keys = {bytes_of("kiwi"), bytes_of("key of seventeen!"), Bytes(56, 0xa5), bytes_of("0123")};
  // Must match the literal in the script below. Its 16 bytes fill two blocks exactly, so neither
  // side needs padding.
  Bytes plain = bytes_of("sixteen bytes...");
  // All keys go through one Python run, one hex line each, and the results are paired with the
  // keys by position.
  std::string input;
  for (const auto& k : keys) input += to_hex(k) + "\n";
  std::string expected = run_python(R"(
import sys, warnings
warnings.simplefilter("ignore")
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
for line in sys.stdin:
    enc = Cipher(algorithms.Blowfish(bytes.fromhex(line.strip())), modes.ECB()).encryptor()
    print((enc.update(b"sixteen bytes...") + enc.finalize()).hex())
)",
                                    input);
  std::istringstream lines(expected);
  for (const auto& k : keys) {
    std::string want;
    // If the script prints too few lines, the expected text is empty and the comparison fails.
    std::getline(lines, want);
    EXPECT_EQ(to_hex(blowfish_ecb(k, plain)), want) << to_hex(k);
  }
}

TEST(BcryptPbkdf, MatchesPythonBcrypt) {
  // The stride in the notes below is the number of 32-byte blocks the key needs, rounded up: 33
  // bytes take 2, 100 take 4 and 512 take 16. Output bytes are spread across the blocks, so
  // lengths that are not a multiple of 32 test the uneven end.
  struct Case {
    Bytes pass, salt;
    size_t key_length;
    unsigned rounds;
  } cases[] = {
      {bytes_of("password"), bytes_of("salt"), 32, 4},
      {bytes_of("p"), Bytes(1, 0), 1, 1},
      {bytes_of("ivrel-key-pass"), Bytes(16, 0x5c), 48, 16},                 // aes256-ctr key and IV
      {bytes_of("ivrel-key-pass"), Bytes(16, 0x17), 44, 4},                  // aes256-gcm key and IV
      {bytes_of("ivrel-key-pass"), Bytes(16, 0x42), 64, 2},                  // chacha20-poly1305 keys
      {Bytes(200, 'x'), bytes_of("a longer salt of 30 bytes here"), 33, 3},  // stride 2, odd length
      {Bytes{'a', 0, 'b'}, Bytes{0, 0xff, 0}, 100, 2},                       // NUL bytes are bytes
      {bytes_of("pass"), bytes_of("salt"), 512, 1},                          // stride 16
  };
  // Hex keeps NUL bytes and spaces in passphrases and salts from upsetting the script's split on
  // whitespace.
  std::string input;
  for (const auto& c : cases)
    input += to_hex(c.pass) + " " + to_hex(c.salt) + " " + std::to_string(c.key_length) + " " +
             std::to_string(c.rounds) + "\n";
  // Python's bcrypt warns about low round counts, and ignore_few_rounds silences that for these
  // small cases.
  std::string expected = run_python(R"(
import sys, bcrypt
for line in sys.stdin:
    p, s, n, r = line.split()
    print(bcrypt.kdf(bytes.fromhex(p), bytes.fromhex(s), int(n), int(r), ignore_few_rounds=True).hex())
)",
                                    input);
  std::istringstream lines(expected);
  for (const auto& c : cases) {
    std::string want;
    std::getline(lines, want);
    // Filled with a marker value so that a byte the derivation fails to write shows up as a
    // mismatch.
    Bytes key(c.key_length, 0xee);
    ASSERT_EQ(ssh_keyfile_bcrypt_pbkdf(reinterpret_cast<const char*>(c.pass.data()), c.pass.size(), c.salt.data(),
                                       c.salt.size(), key.data(), key.size(), c.rounds),
              0);
    EXPECT_EQ(to_hex(key), want) << c.key_length << " bytes, " << c.rounds << " rounds";
  }
}

TEST(BcryptPbkdf, RefusesWhatItCannotDerive) {
  // The large salt has 1048577 bytes, one more than the limit.
  Bytes salt(16, 1), big_salt((1 << 20) + 1, 1);
  // Sized for the longest request in the table, so even a call that wrongly went ahead would have
  // room to write.
  Bytes key(1025);
  // Each case breaks one rule and keeps the other arguments acceptable, so a refusal can be traced
  // to that rule. The salt length is a separate field, which lets the empty salt be a valid
  // pointer with length 0.
  struct {
    const char* what;
    const char* pass;
    const Bytes* salt;
    size_t salt_length, key_length;
    unsigned rounds;
  } cases[] = {
      {"0 rounds", "pass", &salt, 16, 32, 0},
      {"empty salt", "pass", &salt, 0, 32, 4},
      {"salt over 1 MiB", "pass", &big_salt, big_salt.size(), 32, 1},
      {"empty passphrase", "", &salt, 16, 32, 4},
      {"empty key", "pass", &salt, 16, 0, 4},
      {"key over 1024 bytes", "pass", &salt, 16, 1025, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ssh_keyfile_bcrypt_pbkdf(c.pass, strlen(c.pass), c.salt->data(), c.salt_length, key.data(), c.key_length,
                                       c.rounds),
              -1)
        << c.what;
}
