// Device identities against OpenSSH's own tools, and the public key parser
// against keys made by ssh-keygen.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "pairing/pairing_identity.h"
#include "pairing/tests/pairing_test_util.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

using namespace pairing_test;
using namespace ivrel::test;

namespace {

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The line up to its second space: key type and key text.
std::string without_comment(const std::string& line) {
  size_t second = line.find(' ', line.find(' ') + 1);
  return line.substr(0, second);
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(PairingIdentity, OpenSshReadsTheGeneratedKey) {
  TempDir dir("ivrel-pairing-identity-");
  PairingIdentity identity = pairing_identity_generate(PAIRING_IDENTITY_COMMENT);
  ivrel::test::write_file(dir.file("id"), identity.private_key_text, 0600);

  int status = -1;
  std::string derived = trimmed(run_capture("ssh-keygen -y -f " + dir.file("id") + " 2>&1", &status));
  ASSERT_EQ(status, 0) << derived;
  EXPECT_EQ(without_comment(derived), without_comment(identity.public_key_line));
  EXPECT_EQ(identity.public_key_line, without_comment(identity.public_key_line) + " ivrel-vesk-linux");

  std::string listed = run_capture("ssh-keygen -E sha256 -lf " + dir.file("id"), &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(trimmed(listed), "256 " + identity.fingerprint + " ivrel-vesk-linux (ED25519)");
  EXPECT_EQ(identity.fingerprint.size(), 50u);
  EXPECT_EQ(pairing_parse_public_key(identity.public_key_line), identity.fingerprint);
}

// The generated key logs in to OpenSSH's sshd as the test user once its
// public line is in authorized_keys.
TEST(PairingIdentity, TheKeyLogsInToSshd) {
  if (!running_as_root()) GTEST_SKIP() << "logging in as the test user needs root";
  std::optional<TestUser> user = test_user("ivreltest");
  if (!user) GTEST_SKIP() << "test user missing; run tests/support/setup-test-host";
  SshdFixture sshd;
  TempDir dir("ivrel-pairing-login-");
  PairingIdentity identity = pairing_identity_generate(PAIRING_IDENTITY_COMMENT);
  write_file(dir.file("id"), identity.private_key_text, 0600);
  sshd.authorize(user->name, identity.public_key_line);
  sshd.write_known_hosts(dir.file("known_hosts"));

  std::string out;
  int rc = run_command(
      sshd.ssh_argv(user->name, dir.file("id"), dir.file("known_hosts"), {}, {"echo", "logged-in-as-$(id -un)"}), &out);
  EXPECT_EQ(rc, 0) << out << "\n--- sshd log ---\n" << sshd.log();
  EXPECT_NE(out.find("logged-in-as-ivreltest"), std::string::npos) << out;
  EXPECT_TRUE(sshd.wait_for_log("Accepted publickey for ivreltest"));
  EXPECT_NE(sshd.log().find(identity.fingerprint), std::string::npos);

  // A different identity is refused.
  PairingIdentity stranger = pairing_identity_generate(PAIRING_IDENTITY_COMMENT);
  write_file(dir.file("stranger"), stranger.private_key_text, 0600);
  EXPECT_NE(run_command(sshd.ssh_argv(user->name, dir.file("stranger"), dir.file("known_hosts"), {}, {"true"}), &out),
            0);
  EXPECT_TRUE(sshd.stop().empty());
}

TEST(PairingIdentity, PrivateKeyFileHasTheExpectedLayout) {
  PairingIdentity identity = pairing_identity_generate(PAIRING_IDENTITY_COMMENT);
  std::vector<std::string> lines = split_lines(identity.private_key_text);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines.front(), "-----BEGIN OPENSSH PRIVATE KEY-----");
  EXPECT_EQ(lines.back(), "-----END OPENSSH PRIVATE KEY-----");
  std::string base64;
  for (size_t i = 1; i <= 6; ++i) {
    EXPECT_EQ(lines[i].size(), i < 6 ? 64u : 16u) << "line " << i;
    base64 += lines[i];
  }
  EXPECT_EQ(base64.size(), 336u);
  EXPECT_EQ(identity.private_key_text.back(), '\n');

  PairingBytes binary = pairing_base64_decode(base64, false);
  ASSERT_EQ(binary.size(), 250u);
  EXPECT_EQ(std::string(binary.begin(), binary.begin() + 15), std::string("openssh-key-v1\0", 15));
  size_t cursor = 15;
  EXPECT_EQ(pairing_ssh_read_string(cursor, binary), text("none"));
  EXPECT_EQ(pairing_ssh_read_string(cursor, binary), text("none"));
  EXPECT_EQ(pairing_ssh_read_string(cursor, binary), PairingBytes{});
  EXPECT_EQ(to_hex(PairingBytes(binary.begin() + cursor, binary.begin() + cursor + 4)), "00000001");
  cursor += 4;
  PairingBytes blob = pairing_ssh_read_string(cursor, binary);
  EXPECT_EQ(pairing_base64_encode(blob, false), without_comment(identity.public_key_line).substr(12));
  PairingBytes section = pairing_ssh_read_string(cursor, binary);
  EXPECT_EQ(cursor, binary.size());
  ASSERT_EQ(section.size(), 152u);
  EXPECT_TRUE(std::equal(section.begin(), section.begin() + 4, section.begin() + 4));  // check values
  EXPECT_EQ(to_hex(PairingBytes(section.end() - 5, section.end())), "0102030405");
  size_t at = 8;
  EXPECT_EQ(pairing_ssh_read_string(at, section), text("ssh-ed25519"));
  PairingBytes public_key = pairing_ssh_read_string(at, section);
  PairingBytes pair = pairing_ssh_read_string(at, section);
  ASSERT_EQ(pair.size(), 64u);
  EXPECT_TRUE(std::equal(public_key.begin(), public_key.end(), pair.begin() + 32));
  EXPECT_EQ(pairing_ssh_read_string(at, section), text("ivrel-vesk-linux"));

  PairingIdentity other = pairing_identity_generate(PAIRING_IDENTITY_COMMENT);
  EXPECT_NE(other.public_key_line, identity.public_key_line);
  EXPECT_NE(other.fingerprint, identity.fingerprint);
  EXPECT_NE(other.private_key_text, identity.private_key_text);

  pairing_identity_wipe(identity);
  EXPECT_TRUE(identity.private_key_text.empty());
  EXPECT_TRUE(identity.public_key_line.empty());
  EXPECT_TRUE(identity.fingerprint.empty());
}

TEST(PairingIdentity, CommentLengthsPadTheSectionToEightBytes) {
  TempDir dir("ivrel-pairing-identity-");
  for (const std::string& comment :
       std::vector<std::string>{"", "a", "ab cd", "seven77", "eight888", std::string(100, 'c')}) {
    SCOPED_TRACE(comment);
    PairingIdentity identity = pairing_identity_generate(comment);
    ivrel::test::write_file(dir.file("id"), identity.private_key_text, 0600);
    int status = -1;
    std::string derived = run_capture("ssh-keygen -y -f " + dir.file("id") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << derived;
    EXPECT_EQ(without_comment(trimmed(derived)), without_comment(identity.public_key_line));
  }
}

TEST(PairingPublicKey, AcceptsKeysFromSshKeygenWithTheirFingerprints) {
  struct Made {
    KeyType type;
    bool accepted;
  };
  const Made made[] = {
      {KeyType::kEd25519, true},   {KeyType::kEcdsa256, true}, {KeyType::kEcdsa384, false},
      {KeyType::kEcdsa521, false}, {KeyType::kRsa2048, false},
  };
  for (const auto& m : made) {
    KeyFile key = key_file({m.type});
    SCOPED_TRACE(key.public_line);
    if (!m.accepted) {
      EXPECT_PAIRING_ERROR(pairing_parse_public_key(key.public_line), kInvalid);
      continue;
    }
    EXPECT_EQ(pairing_parse_public_key(key.public_line), key.fingerprint);
    EXPECT_EQ(pairing_parse_public_key(without_comment(key.public_line)), key.fingerprint);
    EXPECT_EQ(pairing_parse_public_key(without_comment(key.public_line) + " a comment with  spaces\x01"),
              key.fingerprint);
  }
}

// Public key lines built around a real P-256 point and a real ed25519 key.
TEST(PairingPublicKey, RefusesMalformedLines) {
  std::string ecdsa_line = key_file({KeyType::kEcdsa256}).public_line;
  std::string ed_line = key_file({KeyType::kEd25519}).public_line;
  auto blob_of = [](const std::string& line) {
    return pairing_base64_decode(without_comment(line).substr(line.find(' ') + 1), false);
  };
  PairingBytes ecdsa_blob = blob_of(ecdsa_line);
  size_t cursor = 0;
  pairing_ssh_read_string(cursor, ecdsa_blob);
  pairing_ssh_read_string(cursor, ecdsa_blob);
  PairingBytes point = pairing_ssh_read_string(cursor, ecdsa_blob);
  ASSERT_EQ(point.size(), 65u);
  PairingBytes ed_blob = blob_of(ed_line);
  PairingBytes ed_key(ed_blob.end() - 32, ed_blob.end());

  auto ecdsa = [](const char* curve, const PairingBytes& p, const PairingBytes& trailer = {}) {
    PairingBytes blob;
    pairing_ssh_put_cstring(blob, "ecdsa-sha2-nistp256");
    pairing_ssh_put_cstring(blob, curve);
    pairing_ssh_put_bytes(blob, p);
    blob.insert(blob.end(), trailer.begin(), trailer.end());
    return "ecdsa-sha2-nistp256 " + pairing_base64_encode(blob, false);
  };
  auto ed25519 = [](const char* type, const PairingBytes& key, const PairingBytes& trailer = {}) {
    PairingBytes blob;
    pairing_ssh_put_cstring(blob, type);
    pairing_ssh_put_bytes(blob, key);
    blob.insert(blob.end(), trailer.begin(), trailer.end());
    return pairing_base64_encode(blob, false);
  };
  PairingBytes off_curve = point;
  off_curve[64] ^= 0x01;
  PairingBytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = uint8_t(0x02 | (point[64] & 1));
  PairingBytes hybrid = point;
  hybrid[0] = 0x06;
  PairingBytes zero_point(65, 0);
  zero_point[0] = 4;
  std::string ed_text = without_comment(ed_line).substr(12);

  struct Case {
    const char* what;
    std::string line;
    const char* error;
  };
  const Case cases[] = {
      {"rebuilt ecdsa", ecdsa("nistp256", point), ""},
      {"rebuilt ed25519", "ssh-ed25519 " + ed25519("ssh-ed25519", ed_key), ""},
      {"off-curve point", ecdsa("nistp256", off_curve), kInvalid},
      {"compressed point", ecdsa("nistp256", compressed), kInvalid},
      {"hybrid point", ecdsa("nistp256", hybrid), kInvalid},
      {"zero coordinates", ecdsa("nistp256", zero_point), kInvalid},
      {"curve nistp384", ecdsa("nistp384", point), kInvalid},
      {"bytes after the point", ecdsa("nistp256", point, hex("00")), kInvalid},
      {"ecdsa type, ed25519 blob", "ecdsa-sha2-nistp256 " + ed_text, kInvalid},
      {"ed25519 type, ecdsa blob", "ssh-ed25519 " + without_comment(ecdsa_line).substr(20), kInvalid},
      {"ed25519 key of 31", "ssh-ed25519 " + ed25519("ssh-ed25519", PairingBytes(31, 7)), kInvalid},
      {"ed25519 key of 33", "ssh-ed25519 " + ed25519("ssh-ed25519", PairingBytes(33, 7)), kInvalid},
      {"ed25519 extra bytes", "ssh-ed25519 " + ed25519("ssh-ed25519", ed_key, hex("00000000")), kInvalid},
      {"ed25519 any 32 bytes", "ssh-ed25519 " + ed25519("ssh-ed25519", PairingBytes(32, 0)), ""},
      {"two spaces", "ssh-ed25519  " + ed_text, kInvalid},
      {"ends after the space", "ssh-ed25519 ", kInvalid},
      {"no space", "ssh-ed25519", kInvalid},
      {"tab", "ssh-ed25519\t" + ed_text, kInvalid},
      {"tab in the comment", "ssh-ed25519 " + ed_text + " a\tb", kInvalid},
      {"carriage return", "ssh-ed25519 " + ed_text + "\r", kInvalid},
      {"line feed", "ssh-ed25519 " + ed_text + "\n", kInvalid},
      {"padding removed", "ssh-ed25519 " + ed_text.substr(0, ed_text.size() - 1), kInvalid},
      {"- in the key text", "ssh-ed25519 " + ed_text.substr(0, 20) + "-" + ed_text.substr(21), kInvalid},
      {"_ in the key text", "ssh-ed25519 " + ed_text.substr(0, 20) + "_" + ed_text.substr(21), kInvalid},
      {"unused bits set", "ssh-ed25519 " + ed_text.substr(0, ed_text.size() - 2) + "R=", kInvalid},
      {"type in upper case", "SSH-ED25519 " + ed_text, kInvalid},
      {"length beyond the blob", "ssh-ed25519 " + pairing_base64_encode(hex("000000ff 7373"), false), kInvalid},
      {"16384 bytes", "ssh-ed25519 " + ed_text + " " + std::string(16384 - 13 - ed_text.size(), 'c'), ""},
      {"16385 bytes", "ssh-ed25519 " + ed_text + " " + std::string(16385 - 13 - ed_text.size(), 'c'), kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { pairing_parse_public_key(c.line); }), c.error);
  }
}

}  // namespace
