// The transport against real servers: OpenSSH's sshd and dropbear.
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include "ssh/transport/errors.h"
#include "ssh/transport/tests/sync_driver.h"
#include "tests/support/dropbear_fixture.h"
#include "tests/support/sshd_fixture.h"

using namespace ivrel::ssh_test;
using ivrel::test::DropbearFixture;
using ivrel::test::DropbearOptions;
using ivrel::test::KeyType;
using ivrel::test::SshdFixture;
using ivrel::test::SshdOptions;

namespace {

std::string base64(const unsigned char* p, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n))));
  return out;
}

std::string host_key_base64(SshTransport* t) {
  size_t len = 0;
  const unsigned char* blob = ssh_transport_server_hostkey(t, &len, nullptr);
  return blob ? base64(blob, len) : "";
}

std::string method(SshTransport* t, int type) {
  const char* name = ssh_transport_method_name(t, type);
  return name ? name : "(none)";
}

// Banner, key exchange, SERVICE_REQUEST and USERAUTH "none": keys, MACs and
// sequence numbers are proven in both directions once the server answers.
void full_round(SyncDriver& d) {
  ASSERT_EQ(d.handshake(), 0) << d.transport()->err_msg;
  ASSERT_EQ(d.request_service(), 0) << d.transport()->err_msg;
  ASSERT_EQ(d.auth_none(current_user()), 51);
}

// Each key exchange method against sshd. The curve methods run many times:
// a wrongly encoded shared secret only fails when its top bit is set.
TEST(SshdKex, EveryMethod) {
  struct Row {
    const char* name;
    int runs;
    size_t session_id;
  } rows[] = {
      {"curve25519-sha256", 32, 32},
      {"curve25519-sha256@libssh.org", 32, 32},
      {"ecdh-sha2-nistp256", 32, 32},
      {"ecdh-sha2-nistp384", 32, 48},
      {"ecdh-sha2-nistp521", 32, 64},
      {"diffie-hellman-group-exchange-sha256", 3, 32},
      {"diffie-hellman-group16-sha512", 2, 64},
      {"diffie-hellman-group18-sha512", 1, 64},
      {"diffie-hellman-group14-sha256", 4, 32},
      {"diffie-hellman-group14-sha1", 4, 20},
      {"diffie-hellman-group1-sha1", 4, 20},
      {"diffie-hellman-group-exchange-sha1", 3, 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SshdFixture sshd(sshd_with({{"KexAlgorithms", row.name}}));
    for (int run = 0; run < row.runs; ++run) {
      SyncDriver d(sshd.port());
      full_round(d);
      if (HasFatalFailure()) return;
      EXPECT_EQ(method(d.transport(), SSH_METHOD_KEX), row.name);
      size_t sid_len = 0;
      EXPECT_NE(ssh_transport_session_id(d.transport(), &sid_len), nullptr);
      EXPECT_EQ(sid_len, row.session_id);
      EXPECT_EQ(host_key_base64(d.transport()), sshd.host_key(KeyType::kEcdsa256).public_blob);
    }
  }
}

TEST(SshdCiphers, EveryCipher) {
  for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes256-gcm@openssh.com", "aes128-gcm@openssh.com",
                             "aes256-ctr", "aes192-ctr", "aes128-ctr", "aes256-cbc", "aes192-cbc", "aes128-cbc"}) {
    SCOPED_TRACE(cipher);
    SshdFixture sshd(sshd_with({{"Ciphers", cipher}}));
    SyncDriver d(sshd.port());
    full_round(d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(method(d.transport(), SSH_METHOD_CRYPT_CS), cipher);
    EXPECT_EQ(method(d.transport(), SSH_METHOD_CRYPT_SC), cipher);
    // Several packets each way after the handshake.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(d.auth_none(current_user()), 51);
  }
}

TEST(SshdMacs, EveryMacWithCtr) {
  for (const char* mac : {"hmac-sha2-256", "hmac-sha2-256-etm@openssh.com", "hmac-sha2-512",
                          "hmac-sha2-512-etm@openssh.com", "hmac-sha1", "hmac-sha1-etm@openssh.com", "hmac-sha1-96"}) {
    SCOPED_TRACE(mac);
    SshdFixture sshd(sshd_with({{"Ciphers", "aes128-ctr"}, {"MACs", mac}}));
    SyncDriver d(sshd.port());
    full_round(d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(method(d.transport(), SSH_METHOD_MAC_CS), mac);
    EXPECT_EQ(method(d.transport(), SSH_METHOD_MAC_SC), mac);
    ASSERT_EQ(d.auth_none(current_user()), 51);
  }
}

// AES-GCM brings its own MAC, so a MAC list we share nothing with does not
// matter; with a CTR cipher it does.
TEST(SshdMacs, GcmNeedsNoCommonMac) {
  {
    SshdFixture sshd(sshd_with({{"Ciphers", "aes128-gcm@openssh.com"}, {"MACs", "hmac-md5"}}));
    SyncDriver d(sshd.port());
    full_round(d);
    EXPECT_EQ(method(d.transport(), SSH_METHOD_MAC_CS), "INTEGRATED-AES-GCM");
  }
  SshdFixture sshd(sshd_with({{"Ciphers", "aes128-ctr"}, {"MACs", "hmac-md5"}}));
  SyncDriver d(sshd.port());
  EXPECT_EQ(d.handshake(), SSH_ERROR_KEX_FAILURE);
}

TEST(SshdHostKeys, EveryAlgorithmMatchesThePublicKeyFile) {
  struct Row {
    const char* alg;
    KeyType type;
    int code;
  } rows[] = {
      {"ssh-ed25519", KeyType::kEd25519, SSH_HOSTKEY_TYPE_ED25519},
      {"ecdsa-sha2-nistp256", KeyType::kEcdsa256, SSH_HOSTKEY_TYPE_ECDSA_256},
      {"ecdsa-sha2-nistp384", KeyType::kEcdsa384, SSH_HOSTKEY_TYPE_ECDSA_384},
      {"ecdsa-sha2-nistp521", KeyType::kEcdsa521, SSH_HOSTKEY_TYPE_ECDSA_521},
      {"rsa-sha2-512", KeyType::kRsa3072, SSH_HOSTKEY_TYPE_RSA},
      {"rsa-sha2-256", KeyType::kRsa3072, SSH_HOSTKEY_TYPE_RSA},
      {"ssh-rsa", KeyType::kRsa3072, SSH_HOSTKEY_TYPE_RSA},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.alg);
    SshdFixture sshd(sshd_with({{"HostKeyAlgorithms", row.alg}}));
    SyncDriver d(sshd.port());
    full_round(d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(method(d.transport(), SSH_METHOD_HOSTKEY), row.alg);
    EXPECT_EQ(host_key_base64(d.transport()), sshd.host_key(row.type).public_blob);
    int type = -1;
    ssh_transport_server_hostkey(d.transport(), nullptr, &type);
    EXPECT_EQ(type, row.code);
  }
}

// Dropbear speaks a smaller set; we pick each of its methods from our side.
// It takes one host key per kind, so each ECDSA size has a server of its own.
TEST(Dropbear, ItsOwnAlgorithmSet) {
  DropbearFixture db;  // ed25519, ecdsa-sha2-nistp256, rsa
  std::vector<std::map<int, std::string>> rows;
  for (const char* kex :
       {"curve25519-sha256", "curve25519-sha256@libssh.org", "ecdh-sha2-nistp521", "ecdh-sha2-nistp384",
        "ecdh-sha2-nistp256", "diffie-hellman-group14-sha256", "diffie-hellman-group14-sha1"})
    rows.push_back({{SSH_METHOD_KEX, kex}});
  for (const char* hostkey : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-256", "ssh-rsa"})
    rows.push_back({{SSH_METHOD_HOSTKEY, hostkey}});
  for (const char* cipher : {"chacha20-poly1305@openssh.com", "aes128-ctr", "aes256-ctr"})
    for (const char* mac : {"hmac-sha1", "hmac-sha2-256"})
      rows.push_back({{SSH_METHOD_CRYPT_CS, cipher},
                      {SSH_METHOD_CRYPT_SC, cipher},
                      {SSH_METHOD_MAC_CS, mac},
                      {SSH_METHOD_MAC_SC, mac}});
  for (const auto& prefs : rows) {
    std::string what;
    for (const auto& [type, text] : prefs) what += text + " ";
    SCOPED_TRACE(what);
    DriverOptions options;
    options.prefs = prefs;
    SyncDriver d(db.port(), options);
    full_round(d);
    if (HasFatalFailure()) return;
    for (const auto& [type, text] : prefs) EXPECT_EQ(method(d.transport(), type), text);
  }

  for (KeyType type :
       {KeyType::kEd25519, KeyType::kEcdsa256, KeyType::kEcdsa384, KeyType::kEcdsa521, KeyType::kRsa3072}) {
    DropbearOptions o;
    o.host_key_types = {type};
    DropbearFixture one(o);
    SyncDriver d(one.port());
    full_round(d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(host_key_base64(d.transport()), one.host_keys().at(0).public_blob);
  }
}

}  // namespace
