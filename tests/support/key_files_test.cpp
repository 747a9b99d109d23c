#include "tests/support/key_files.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <set>
#include <sstream>
#include <thread>

#include "tests/support/test_env.h"

using namespace ivrel::test;

namespace {

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// The cipher name stored in an openssh-key-v1 file: base64 body, then
// "openssh-key-v1\0", then string ciphername.
std::string openssh_cipher(const std::string& file) {
  std::string b64;
  size_t start = file.find('\n') + 1;
  size_t end = file.find("-----END");
  for (char c : file.substr(start, end - start)) {
    if (c != '\n' && c != '\r') b64 += c;
  }
  std::string raw(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 19) return "";
  size_t off = 15;  // "openssh-key-v1\0"
  uint32_t len =
      (uint8_t(raw[off]) << 24) | (uint8_t(raw[off + 1]) << 16) | (uint8_t(raw[off + 2]) << 8) | uint8_t(raw[off + 3]);
  return raw.substr(off + 4, len);
}

}  // namespace

// Every variant is what its name says: the container's header, the cipher
// inside openssh-key-v1 files, encryption that needs the passphrase, and a
// public line that matches the private key.
TEST(KeyFiles, EveryVariantIsTheRequestedContainerAndMatchesItsPublicLine) {
  auto variants = all_key_variants();
  EXPECT_EQ(variants.size(), 6u * 10u + 6u + 5u * 4u + 2u);
  for (const KeyVariant& s : variants) {
    SCOPED_TRACE(key_variant_name(s));
    KeyFile k = key_file(s);
    std::string body = read_file(k.path);
    std::string head = first_line(body);
    switch (s.container) {
      case KeyContainer::kOpenSsh:
        EXPECT_EQ(head, "-----BEGIN OPENSSH PRIVATE KEY-----");
        EXPECT_EQ(openssh_cipher(body), s.encrypted ? (s.cipher.empty() ? "aes256-ctr" : s.cipher) : "none");
        break;
      case KeyContainer::kPem:
        EXPECT_EQ(head, s.type == KeyType::kRsa2048 || s.type == KeyType::kRsa3072 ? "-----BEGIN RSA PRIVATE KEY-----"
                                                                                   : "-----BEGIN EC PRIVATE KEY-----");
        EXPECT_EQ(body.find("Proc-Type: 4,ENCRYPTED") != std::string::npos, s.encrypted);
        break;
      case KeyContainer::kPkcs8:
        EXPECT_EQ(head, s.encrypted ? "-----BEGIN ENCRYPTED PRIVATE KEY-----" : "-----BEGIN PRIVATE KEY-----");
        break;
    }
    EXPECT_EQ(k.passphrase, s.encrypted ? kKeyPassphrase : "");
    EXPECT_EQ(k.fingerprint.rfind("SHA256:", 0), 0u);
    EXPECT_EQ(k.md5_fingerprint.rfind("MD5:", 0), 0u);

    std::string out;
    if (s.type == KeyType::kEd25519 && s.container == KeyContainer::kPkcs8) {
      // ssh-keygen cannot read these; openssl must, and only with the passphrase.
      std::vector<std::string> argv = {"openssl",
                                       "pkey",
                                       "-in",
                                       k.path,
                                       "-noout",
                                       "-passin",
                                       "pass:" + std::string(s.encrypted ? kKeyPassphrase : "")};
      EXPECT_EQ(run_command(argv, &out), 0) << out;
      EXPECT_EQ(k.algorithm, "ssh-ed25519");
      continue;
    }
    ASSERT_EQ(run_command({"ssh-keygen", "-y", "-P", k.passphrase, "-f", k.path}, &out), 0) << out;
    std::istringstream words(out);
    std::string alg, blob;
    words >> alg >> blob;
    EXPECT_EQ(alg + " " + blob, k.algorithm + " " + k.public_blob);
    if (s.encrypted) {
      EXPECT_NE(run_command({"ssh-keygen", "-y", "-P", "wrong-pass", "-f", k.path}, &out), 0);
    }
  }
}

TEST(KeyFiles, SetsHoldDifferentKeysAndVariantsShareOne) {
  KeyFile a = key_file({KeyType::kEcdsa256});
  KeyFile enc = key_file({KeyType::kEcdsa256, KeyContainer::kPkcs8, true});
  KeyFile other = key_file({KeyType::kEcdsa256}, "selftest-other");
  EXPECT_EQ(a.public_blob, enc.public_blob);
  EXPECT_NE(a.public_blob, other.public_blob);
  EXPECT_EQ(a.bits, 256);
  EXPECT_EQ(key_file({KeyType::kRsa3072}).bits, 3072);
  EXPECT_EQ(key_file({KeyType::kEcdsa521}).algorithm, "ecdsa-sha2-nistp521");
}

TEST(KeyFiles, ImpossibleCombinationsAreRefused) {
  EXPECT_THROW(key_file({KeyType::kEd25519, KeyContainer::kPem}), std::invalid_argument);
  EXPECT_THROW(key_file({KeyType::kRsa2048, KeyContainer::kPem, true, "aes128-ctr"}), std::invalid_argument);
}

TEST(KeyFiles, CopiesAreIndependentAndOwnedAsAsked) {
  TempDir d;
  KeyFile k = key_file({KeyType::kEd25519});
  std::optional<TestUser> u = running_as_root() ? test_user() : std::nullopt;
  KeyFile c = copy_key_file(k, d.path(), "id", u ? std::optional<uid_t>(u->uid) : std::nullopt,
                            u ? std::optional<gid_t>(u->gid) : std::nullopt);
  EXPECT_EQ(read_file(c.path), read_file(k.path));
  EXPECT_EQ(c.fingerprint, k.fingerprint);
  struct stat st;
  ASSERT_EQ(stat(c.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  if (u) {
    EXPECT_EQ(st.st_uid, u->uid);
  }

  KeyFile fresh = generate_key_file({KeyType::kEd25519}, d.path(), "fresh");
  EXPECT_NE(fresh.public_blob, k.public_blob);
}

// Parallel test processes race to fill the cache; every caller must see the
// one finished entry and no temporary directory may be left behind.
TEST(KeyFiles, CacheEntryIsMadeOnceUnderRace) {
  std::string name = "selftest/race-" + std::to_string(getpid());
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      results[i] = cached_dir(name, [i](const std::string& dir) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        write_file(dir + "/who", std::to_string(i));
      });
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> distinct(results.begin(), results.end());
  ASSERT_EQ(distinct.size(), 1u);
  std::string who = read_file(results[0] + "/who");
  EXPECT_EQ(who.size(), 1u);
  std::string listing;
  run_command({"ls", "-a", build_dir() + "/rig-cache/selftest"}, &listing);
  EXPECT_EQ(listing.find(".tmp-"), std::string::npos) << listing;
  remove_tree(results[0]);
}
