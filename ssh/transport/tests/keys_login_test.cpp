// Public-key logins into sshd over our own transport: every key file the rig
// makes and every identity of a real ssh-agent. A USERAUTH_SUCCESS shows the
// blob, the key and the signature over session identifier and request, byte
// for byte.
#include <cstring>

#include "ssh/transport/agent.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/keyfile.h"
#include "ssh/transport/tests/sync_driver.h"
#include "ssh/transport/tests/test_util.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"

using namespace ivrel::ssh_test;
using namespace ivrel::test;

namespace {

constexpr int kSuccess = 52;
constexpr int kFailure = 51;

// sshd that also takes the SHA-1 RSA algorithms and trusts the rig's user CA.
SshdOptions login_sshd(const TempDir& dir) {
  write_file(dir.file("user_ca.pub"), user_certificate(key_file({KeyType::kEd25519})).ca_public_line + "\n", 0644);
  return sshd_with({{"PubkeyAcceptedAlgorithms", "+ssh-rsa,ssh-rsa-cert-v01@openssh.com"},
                    {"TrustedUserCAKeys", dir.file("user_ca.pub")}});
}

// Connects, runs key exchange and asks for the authentication service.
void connect(SyncDriver& d) {
  ASSERT_EQ(d.handshake(), 0) << last_error(d.transport());
  ASSERT_EQ(d.request_service(), 0) << last_error(d.transport());
}

// Logs in with a private-key file as authentication uses one: the public
// blob from the file, the key loaded by the host-key method of algorithm.
int login_with_file(int port, const std::string& data, const char* passphrase, const std::string& algorithm) {
  SyncDriver d(port);
  connect(d);
  SshTransport* t = d.transport();
  char* method = nullptr;
  size_t method_length = 0;
  TransportBytes blob{t};
  int rc = ssh_keyfile_public_from_memory(t, &method, &method_length, &blob.data, &blob.length, data.data(),
                                          data.size(), passphrase);
  ssh_transport_mem_free(t, method);
  if (rc != 0) return rc;
  const HostKeyMethod* m = method_named(ssh_hostkey_methods(), algorithm);
  void* key = nullptr;
  rc = m->init_from_memory(t, data.data(), data.size(), passphrase, &key);
  if (rc == 0) rc = d.auth_publickey(current_user(), m, &key, blob.bytes());
  m->destroy(t, &key);
  return rc;
}

}  // namespace

TEST(KeyLogins, EveryKeyFileLogsIntoSshd) {
  TempDir dir;
  SshdFixture sshd(login_sshd(dir));
  std::vector<KeyFile> keys;
  for (const KeyVariant& kind : all_key_variants())
    if (kind.cipher != "3des-cbc") keys.push_back(key_file(kind));
  std::string authorized;
  for (const KeyFile& k : keys) authorized += k.public_line + "\n";
  sshd.set_authorized_keys(current_user(), authorized);

  // Each container of the RSA keys signs with another of the three algorithms.
  const std::vector<std::string> rsa = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  size_t rsa_turn = 0;
  for (const KeyFile& k : keys) {
    std::string algorithm = k.algorithm;
    if (algorithm == "ssh-rsa") algorithm = rsa[rsa_turn++ % rsa.size()];
    const std::string data = read_file(k.path);
    EXPECT_EQ(login_with_file(sshd.port(), data, k.variant.encrypted ? kKeyPassphrase : nullptr, algorithm), kSuccess)
        << key_variant_name(k.variant) << " as " << algorithm;
  }

  // A key the server does not know is refused: the server really checks.
  const KeyFile stranger = key_file({KeyType::kEd25519}, "stranger");
  EXPECT_EQ(login_with_file(sshd.port(), read_file(stranger.path), nullptr, "ssh-ed25519"), kFailure);
  EXPECT_TRUE(sshd.stop().empty());
}

TEST(KeyLogins, EveryAgentIdentityLogsIntoSshd) {
  TempDir dir;
  SshdFixture sshd(login_sshd(dir));
  AgentFixture agent;
  const KeyFile cert_key = key_file({KeyType::kRsa2048});
  const KeyCertificate cert = user_certificate(cert_key, {current_user()});
  std::string authorized;
  for (KeyType type :
       {KeyType::kEd25519, KeyType::kEcdsa256, KeyType::kEcdsa384, KeyType::kEcdsa521, KeyType::kRsa3072}) {
    const KeyFile k = key_file({type});
    agent.add(k);
    authorized += k.public_line + "\n";
  }
  // The certificate's key itself is not authorized: only the CA lets it in.
  agent.add(cert_key, {}, cert.path);
  sshd.set_authorized_keys(current_user(), authorized);

  TransportPtr source = make_transport();
  AgentHandle* h = ssh_agent_new(source.get());
  ssh_agent_set_socket_path(h, agent.socket_path().c_str());
  ASSERT_EQ(ssh_agent_connect(h), 0) << last_error(source.get());
  ASSERT_EQ(ssh_agent_list_identities(h), 0) << last_error(source.get());

  size_t identities = 0;
  AgentIdentity* id = nullptr;
  while (ssh_agent_next_identity(h, &id, identities ? id : nullptr) == 0) {
    ++identities;
    const Bytes blob(id->blob, id->blob + id->blob_length);
    const std::string type(reinterpret_cast<char*>(id->blob) + 4, ssh_buf_get_u32(id->blob));
    // (algorithm offered, signature algorithm the agent is asked for)
    std::vector<std::pair<std::string, std::string>> algorithms = {{type, type}};
    if (type == "ssh-rsa")
      algorithms = {{"rsa-sha2-512", "rsa-sha2-512"}, {"rsa-sha2-256", "rsa-sha2-256"}, {"ssh-rsa", "ssh-rsa"}};
    if (type == "ssh-rsa-cert-v01@openssh.com")
      algorithms = {{"rsa-sha2-512-cert-v01@openssh.com", "rsa-sha2-512"},
                    {"rsa-sha2-256-cert-v01@openssh.com", "rsa-sha2-256"},
                    {"ssh-rsa-cert-v01@openssh.com", "ssh-rsa"}};
    const bool known = type == cert.algorithm || authorized.find(base64_encode(blob)) != std::string::npos;
    for (const auto& [algorithm, signature_name] : algorithms) {
      SyncDriver d(sshd.port());
      connect(d);
      int rc =
          d.auth_publickey(current_user(), algorithm, blob, signature_name, [&](const Bytes& data, Bytes* signature) {
            TransportBytes sig{source.get()};
            int r = ssh_agent_sign(h, id, &sig.data, &sig.length, data.data(), data.size(), signature_name.data(),
                                   signature_name.size());
            *signature = sig.bytes();
            return r;
          });
      EXPECT_EQ(rc, known ? kSuccess : kFailure)
          << id->comment << " as " << algorithm << ": " << last_error(source.get());
    }
  }
  EXPECT_EQ(identities, agent.list().size());
  EXPECT_EQ(identities, 7u);
  ssh_agent_free(h);
  EXPECT_TRUE(agent.stop().empty());
  EXPECT_TRUE(sshd.stop().empty());
}
