// The transport against real servers: OpenSSH's sshd and dropbear.
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <map>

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

// Every MAC we offer, each alone on the server's side, with a CTR cipher.
TEST(SshdMacs, EveryOfferedMacWithCtr) {
  const auto offered = offered_name_lists();
  for (const std::string& mac : offered.at(SSH_METHOD_MAC_CS)) {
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

// Where sshd offers several methods of a kind, ours decide: the
// encrypt-then-MAC forms before the others, SHA-1 and the 1024-bit group
// only when nothing else is shared.
TEST(SshdPreferences, OurOrderPicksAmongWhatSshdOffers) {
  struct Row {
    const char* option;
    const char* list;
    int type;
    const char* agreed;
  } rows[] = {
      {"MACs", "hmac-sha2-256,hmac-sha2-512,hmac-sha2-512-etm@openssh.com,hmac-sha2-256-etm@openssh.com",
       SSH_METHOD_MAC_CS, "hmac-sha2-256-etm@openssh.com"},
      {"MACs", "hmac-sha1-etm@openssh.com,hmac-sha1,hmac-sha2-512", SSH_METHOD_MAC_SC, "hmac-sha2-512"},
      {"MACs", "hmac-sha1-96,hmac-sha1,hmac-sha1-etm@openssh.com", SSH_METHOD_MAC_CS, "hmac-sha1-etm@openssh.com"},
      {"KexAlgorithms", "diffie-hellman-group1-sha1,diffie-hellman-group14-sha1,diffie-hellman-group14-sha256",
       SSH_METHOD_KEX, "diffie-hellman-group14-sha256"},
      {"HostKeyAlgorithms", "ssh-rsa,rsa-sha2-256", SSH_METHOD_HOSTKEY, "rsa-sha2-256"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.option) + " " + row.list);
    SshdFixture sshd(sshd_with({{"Ciphers", "aes128-ctr"}, {row.option, row.list}}));
    SyncDriver d(sshd.port());
    full_round(d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(method(d.transport(), row.type), row.agreed);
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

// Every host-key algorithm our KEXINIT offers is agreed with sshd when it is
// the only one sshd may use. The owner is shown the server's plain public
// key, for the certificate the key it certifies: a saved fingerprint still
// matches once a server adds a certificate.
TEST(SshdHostKeys, EveryOfferedAlgorithmIsAgreed) {
  struct Row {
    KeyType type;
    int code;
  };
  const std::map<std::string, Row> rows = {
      {"ssh-ed25519", {KeyType::kEd25519, SSH_HOSTKEY_TYPE_ED25519}},
      {"ssh-ed25519-cert-v01@openssh.com", {KeyType::kEd25519, SSH_HOSTKEY_TYPE_ED25519}},
      {"ecdsa-sha2-nistp256", {KeyType::kEcdsa256, SSH_HOSTKEY_TYPE_ECDSA_256}},
      {"ecdsa-sha2-nistp384", {KeyType::kEcdsa384, SSH_HOSTKEY_TYPE_ECDSA_384}},
      {"ecdsa-sha2-nistp521", {KeyType::kEcdsa521, SSH_HOSTKEY_TYPE_ECDSA_521}},
      {"rsa-sha2-512", {KeyType::kRsa3072, SSH_HOSTKEY_TYPE_RSA}},
      {"rsa-sha2-256", {KeyType::kRsa3072, SSH_HOSTKEY_TYPE_RSA}},
      {"ssh-rsa", {KeyType::kRsa3072, SSH_HOSTKEY_TYPE_RSA}},
  };
  const auto offered = offered_name_lists();
  for (const std::string& alg : offered.at(SSH_METHOD_HOSTKEY)) {
    SCOPED_TRACE(alg);
    auto row = rows.find(alg);
    ASSERT_NE(row, rows.end()) << "offered, but no server here presents it";
    SshdOptions options = sshd_with({{"HostKeyAlgorithms", alg}});
    options.host_certificates = {KeyType::kEd25519};
    SshdFixture sshd(options);
    SyncDriver d(sshd.port());
    full_round(d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(method(d.transport(), SSH_METHOD_HOSTKEY), alg);
    EXPECT_EQ(host_key_base64(d.transport()), sshd.host_key(row->second.type).public_blob);
    int type = -1;
    ssh_transport_server_hostkey(d.transport(), nullptr, &type);
    EXPECT_EQ(type, row->second.code);
  }
}

// A server with both its certificate and its plain key: whichever is
// agreed, one key is shown.
TEST(SshdHostKeys, CertificateAndPlainKeyShowTheSameKey) {
  SshdOptions options = sshd_with({{"HostKeyAlgorithms", "ssh-ed25519-cert-v01@openssh.com,ssh-ed25519"}});
  options.host_certificates = {KeyType::kEd25519};
  SshdFixture sshd(options);
  for (const char* ours :
       {"", "ssh-ed25519-cert-v01@openssh.com,ssh-ed25519", "ssh-ed25519,ssh-ed25519-cert-v01@openssh.com"}) {
    SCOPED_TRACE(ours);
    DriverOptions o;
    if (*ours) o.prefs = {{SSH_METHOD_HOSTKEY, ours}};
    SyncDriver d(sshd.port(), o);
    full_round(d);
    if (HasFatalFailure()) return;
    std::string first = *ours ? std::string(ours).substr(0, std::string(ours).find(',')) : "ssh-ed25519";
    EXPECT_EQ(method(d.transport(), SSH_METHOD_HOSTKEY), first);
    EXPECT_EQ(host_key_base64(d.transport()), sshd.host_key(KeyType::kEd25519).public_blob);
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
