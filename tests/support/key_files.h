// Key files made with ssh-keygen and openssl, for client keys, host keys and
// parser tests.
//
//   #include "tests/support/key_files.h"
//   using namespace ivrel::test;
//
//   KeyFile k = key_file({KeyType::kEd25519});                       // plain openssh-key-v1
//   KeyFile e = key_file({KeyType::kRsa3072, KeyContainer::kOpenSsh,
//                         /*encrypted=*/true, "aes256-gcm@openssh.com"});
//   KeyFile p = key_file({KeyType::kEcdsa384, KeyContainer::kPem, true});
//   KeyFile other = key_file({KeyType::kEd25519}, "stranger");       // a different key
//   for (const KeyVariant& s : all_key_variants()) { ... key_file(s) ... }
//
// Keys are made once per build tree and cached under build/rig-cache/keys
// (safe with ctest -j). All variants of one (set, type) share one key pair,
// so key_file({t}).public_line equals the public line of every encrypted or
// PEM/PKCS8 variant of t in the same set. Ed25519 has no PEM variant; its
// PKCS8 variants are made by `openssl genpkey` and are a different key pair.
//
// Cached files are shared by all tests and owned by the user that ran the
// first test (mode 0600): never change them. To hand a key to a test user or
// to modify it, copy it first with copy_key_file().
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ivrel::test {

enum class KeyType { kEd25519, kEcdsa256, kEcdsa384, kEcdsa521, kRsa2048, kRsa3072 };

enum class KeyContainer {
  kOpenSsh,  // "-----BEGIN OPENSSH PRIVATE KEY-----" (openssh-key-v1)
  kPem,      // ssh-keygen -m PEM: "BEGIN RSA/EC PRIVATE KEY", encrypted with Proc-Type/DEK-Info
  kPkcs8,    // ssh-keygen -m PKCS8, or openssl genpkey for ed25519: "BEGIN [ENCRYPTED] PRIVATE KEY"
};

// The passphrase of every encrypted key file.
inline constexpr const char* kKeyPassphrase = "ivrel-key-pass";
// bcrypt rounds (-a) of encrypted openssh-key-v1 files; low so tests stay fast.
inline constexpr int kKeyKdfRounds = 4;

struct KeyVariant {
  KeyType type = KeyType::kEd25519;
  KeyContainer container = KeyContainer::kOpenSsh;
  bool encrypted = false;
  // kOpenSsh only: the -Z cipher; empty means ssh-keygen's default (aes256-ctr).
  std::string cipher;
};

struct KeyFile {
  KeyVariant variant;
  std::string path;              // private key file
  std::string public_path;       // path + ".pub"
  std::string public_line;       // "ssh-ed25519 AAAA... comment"
  std::string algorithm;         // first field of public_line, e.g. "ecdsa-sha2-nistp256"
  std::string public_blob;       // second field (base64 of the public key blob)
  std::string fingerprint;       // "SHA256:..." as ssh-keygen -lf prints it
  std::string md5_fingerprint;   // "MD5:xx:xx:..."
  std::string fingerprint_line;  // whole `ssh-keygen -lf` line: "256 SHA256:... comment (ED25519)"
  int bits = 0;
  std::string passphrase;  // kKeyPassphrase when encrypted, else empty
};

// The ciphers ssh-keygen -Z accepts for openssh-key-v1 files.
const std::vector<std::string>& openssh_key_ciphers();
const std::vector<KeyType>& all_key_types();

// Every (type, container, encryption, cipher) combination that exists.
std::vector<KeyVariant> all_key_variants();

// Short names for test parameters and file names: "ed25519", "ecdsa384", "rsa3072";
// "ecdsa256-openssh-aes128-gcm_openssh.com", "rsa2048-pem-enc", "ed25519-pkcs8".
std::string key_type_name(KeyType type);
std::string key_variant_name(const KeyVariant& variant);

// The cached key file for variant in the named set (sets hold independent keys).
// Throws std::runtime_error if the combination does not exist or a tool fails.
KeyFile key_file(const KeyVariant& variant, const std::string& set = "default");

// Makes a new, uncached key pair of variant at dir/name (and dir/name.pub).
KeyFile generate_key_file(const KeyVariant& variant, const std::string& dir, const std::string& name);

// Copies the private and public files to dir/name(.pub), mode 0600, owned by
// uid:gid when given (needs root). The copy is the caller's to change.
KeyFile copy_key_file(const KeyFile& key, const std::string& dir, const std::string& name,
                      std::optional<uid_t> uid = std::nullopt, std::optional<gid_t> gid = std::nullopt);

// An OpenSSH user certificate for key, signed by the rig's user CA (the
// ed25519 key of set "user-ca"), valid for the given principals and for ever.
// Made once per (key, principals) and cached like the key files. Give sshd
// the CA with TrustedUserCAKeys; ssh-add picks the certificate up when it
// lies beside the private key as <key>-cert.pub (AgentFixture::add does that).
struct KeyCertificate {
  std::string path;            // the "-cert.pub" file
  std::string line;            // "ssh-rsa-cert-v01@openssh.com AAAA... comment"
  std::string algorithm;       // first field of line
  std::string blob;            // second field (base64 of the certificate blob)
  std::string ca_public_line;  // for a TrustedUserCAKeys file
};
KeyCertificate user_certificate(const KeyFile& key, const std::vector<std::string>& principals = {"root"});
// An OpenSSH host certificate for key (a host key), signed by the rig's host
// CA (the ed25519 key of set "host-ca") for the principal 127.0.0.1; cached
// the same way. sshd serves it with HostCertificate (SshdOptions).
KeyCertificate host_certificate(const KeyFile& key);

// Reads a public key line's fingerprints with ssh-keygen -lf (SHA256 and MD5).
void fill_fingerprints(KeyFile& key);

}  // namespace ivrel::test
