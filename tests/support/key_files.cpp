#include "tests/support/key_files.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_env.h"

namespace ivrel::test {

namespace {

struct TypeInfo {
  const char* name;
  const char* keygen_type;
  int bits;
};

TypeInfo type_info(KeyType t) {
  switch (t) {
    case KeyType::kEd25519:
      return {"ed25519", "ed25519", 256};
    case KeyType::kEcdsa256:
      return {"ecdsa256", "ecdsa", 256};
    case KeyType::kEcdsa384:
      return {"ecdsa384", "ecdsa", 384};
    case KeyType::kEcdsa521:
      return {"ecdsa521", "ecdsa", 521};
    case KeyType::kRsa2048:
      return {"rsa2048", "rsa", 2048};
    case KeyType::kRsa3072:
      return {"rsa3072", "rsa", 3072};
  }
  throw std::invalid_argument("unknown key type");
}

const char* container_name(KeyContainer c) {
  switch (c) {
    case KeyContainer::kOpenSsh:
      return "openssh";
    case KeyContainer::kPem:
      return "pem";
    case KeyContainer::kPkcs8:
      return "pkcs8";
  }
  return "?";
}

void must_run(const std::vector<std::string>& argv, std::string* output = nullptr) {
  std::string out;
  int rc = run_command(argv, &out);
  if (output) *output = out;
  if (rc != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("key generation failed (" + std::to_string(rc) + "): " + cmd + "\n" + out);
  }
}

void check_variant(const KeyVariant& s) {
  if (s.container != KeyContainer::kOpenSsh && !s.cipher.empty()) {
    throw std::invalid_argument("a cipher can only be chosen for openssh-key-v1 files");
  }
  if (!s.encrypted && !s.cipher.empty()) throw std::invalid_argument("cipher given for a plain key");
  if (s.type == KeyType::kEd25519 && s.container == KeyContainer::kPem) {
    throw std::invalid_argument("ed25519 has no PEM container; use kPkcs8");
  }
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string base64(const unsigned char* data, size_t len) {
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(len));
  out.resize(static_cast<size_t>(n));
  return out;
}

// ssh-keygen here cannot read PKCS8 Ed25519 files, so the public line of an
// `openssl genpkey` key is built from the raw key: string "ssh-ed25519", string key.
std::string ed25519_public_line(const std::string& pem_path, const std::string& passphrase,
                                const std::string& comment) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(fopen(pem_path.c_str(), "r"), fclose);
  if (!f) throw std::runtime_error("cannot open " + pem_path);
  EVP_PKEY* pkey = PEM_read_PrivateKey(f.get(), nullptr, nullptr,
                                       passphrase.empty() ? nullptr : const_cast<char*>(passphrase.c_str()));
  if (!pkey) throw std::runtime_error("cannot read " + pem_path);
  unsigned char raw[32];
  size_t raw_len = sizeof raw;
  bool ok = EVP_PKEY_get_raw_public_key(pkey, raw, &raw_len) == 1 && raw_len == 32;
  EVP_PKEY_free(pkey);
  if (!ok) throw std::runtime_error("not an ed25519 key: " + pem_path);
  std::string blob;
  auto put_string = [&blob](const unsigned char* p, size_t n) {
    for (int shift = 24; shift >= 0; shift -= 8) blob.push_back(static_cast<char>((n >> shift) & 0xff));
    blob.append(reinterpret_cast<const char*>(p), n);
  };
  const char* alg = "ssh-ed25519";
  put_string(reinterpret_cast<const unsigned char*>(alg), 11);
  put_string(raw, raw_len);
  return std::string(alg) + " " + base64(reinterpret_cast<const unsigned char*>(blob.data()), blob.size()) + " " +
         comment;
}

// Writes every variant of one key type into dir, named by key_variant_name().
void make_type_dir(KeyType type, const std::string& set, const std::string& dir) {
  TypeInfo ti = type_info(type);
  std::string comment = "ivrel-test-" + set + "-" + ti.name;
  std::string base = dir + "/" + key_variant_name({type});
  must_run(
      {"ssh-keygen", "-q", "-t", ti.keygen_type, "-b", std::to_string(ti.bits), "-N", "", "-C", comment, "-f", base});
  std::string pub = read_file(base + ".pub");
  auto variant = [&](const KeyVariant& s, const std::vector<std::string>& convert) {
    std::string path = dir + "/" + key_variant_name(s);
    write_file(path, read_file(base), 0600);
    write_file(path + ".pub", pub, 0644);
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-p", "-P", "", "-f", path};
    argv.insert(argv.end(), convert.begin(), convert.end());
    must_run(argv);
  };
  for (const auto& c : openssh_key_ciphers()) {
    variant({type, KeyContainer::kOpenSsh, true, c},
            {"-N", kKeyPassphrase, "-a", std::to_string(kKeyKdfRounds), "-Z", c});
  }
  if (type == KeyType::kEd25519) {
    std::string plain = dir + "/" + key_variant_name({type, KeyContainer::kPkcs8});
    std::string enc = dir + "/" + key_variant_name({type, KeyContainer::kPkcs8, true});
    must_run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", plain});
    must_run({"openssl", "pkey", "-in", plain, "-aes-256-cbc", "-passout", std::string("pass:") + kKeyPassphrase,
              "-out", enc});
    std::string line = ed25519_public_line(plain, "", comment + "-pkcs8") + "\n";
    write_file(plain + ".pub", line, 0644);
    write_file(enc + ".pub", line, 0644);
    chmod(plain.c_str(), 0600);
    chmod(enc.c_str(), 0600);
    return;
  }
  for (KeyContainer c : {KeyContainer::kPem, KeyContainer::kPkcs8}) {
    const char* m = c == KeyContainer::kPem ? "PEM" : "PKCS8";
    variant({type, c, false}, {"-N", "", "-m", m});
    variant({type, c, true}, {"-N", kKeyPassphrase, "-m", m});
  }
}

// Stores `ssh-keygen -l` (SHA256, then MD5) beside each public file, so
// looking a cached key up does not run ssh-keygen again.
void write_fingerprint_files(const std::string& dir) {
  for (const KeyVariant& s : all_key_variants()) {
    std::string path = dir + "/" + key_variant_name(s);
    if (access(path.c_str(), F_OK) != 0) continue;
    std::string sha, md5;
    must_run({"ssh-keygen", "-l", "-f", path + ".pub"}, &sha);
    must_run({"ssh-keygen", "-l", "-E", "md5", "-f", path + ".pub"}, &md5);
    write_file(path + ".fp", sha + md5, 0644);
  }
}

std::string first_field(const std::string& s, size_t index) {
  std::istringstream in(s);
  std::string w;
  for (size_t i = 0; i <= index; ++i) {
    if (!(in >> w)) return "";
  }
  return w;
}

}  // namespace

const std::vector<std::string>& openssh_key_ciphers() {
  static const std::vector<std::string> ciphers = {
      "aes128-ctr", "aes192-ctr", "aes256-ctr", "aes128-gcm@openssh.com",        "aes256-gcm@openssh.com",
      "aes128-cbc", "aes192-cbc", "aes256-cbc", "chacha20-poly1305@openssh.com", "3des-cbc"};
  return ciphers;
}

const std::vector<KeyType>& all_key_types() {
  static const std::vector<KeyType> types = {KeyType::kEd25519,  KeyType::kEcdsa256, KeyType::kEcdsa384,
                                             KeyType::kEcdsa521, KeyType::kRsa2048,  KeyType::kRsa3072};
  return types;
}

std::vector<KeyVariant> all_key_variants() {
  std::vector<KeyVariant> out;
  for (KeyType t : all_key_types()) {
    out.push_back({t});
    for (const auto& c : openssh_key_ciphers()) out.push_back({t, KeyContainer::kOpenSsh, true, c});
    if (t != KeyType::kEd25519) {
      out.push_back({t, KeyContainer::kPem, false});
      out.push_back({t, KeyContainer::kPem, true});
    }
    out.push_back({t, KeyContainer::kPkcs8, false});
    out.push_back({t, KeyContainer::kPkcs8, true});
  }
  return out;
}

std::string key_type_name(KeyType type) { return type_info(type).name; }

std::string key_variant_name(const KeyVariant& s) {
  std::string n = std::string(type_info(s.type).name) + "-" + container_name(s.container);
  if (s.encrypted) {
    if (s.container == KeyContainer::kOpenSsh) {
      std::string c = s.cipher.empty() ? "aes256-ctr" : s.cipher;
      for (char& ch : c) {
        if (ch == '@') ch = '_';
      }
      n += "-" + c;
    } else {
      n += "-enc";
    }
  }
  return n;
}

void fill_fingerprints(KeyFile& k) {
  // Key files made by this rig carry their ssh-keygen -l output beside them.
  std::string cached = read_file(k.path + ".fp");
  if (!cached.empty()) {
    size_t nl = cached.find('\n');
    k.fingerprint_line = cached.substr(0, nl);
    k.bits = std::stoi(first_field(cached, 0));
    k.fingerprint = first_field(cached, 1);
    k.md5_fingerprint = first_field(cached.substr(nl + 1), 1);
    return;
  }
  std::string out;
  if (run_command({"ssh-keygen", "-l", "-f", k.public_path}, &out) != 0) {
    throw std::runtime_error("ssh-keygen -lf " + k.public_path + ": " + out);
  }
  k.fingerprint_line = trim(out);
  k.bits = std::stoi(first_field(out, 0));
  k.fingerprint = first_field(out, 1);
  if (run_command({"ssh-keygen", "-l", "-E", "md5", "-f", k.public_path}, &out) != 0) {
    throw std::runtime_error("ssh-keygen -l -E md5 " + k.public_path + ": " + out);
  }
  k.md5_fingerprint = first_field(out, 1);
}

namespace {

KeyFile describe(const KeyVariant& variant, const std::string& path) {
  KeyFile k;
  k.variant = variant;
  k.path = path;
  k.public_path = path + ".pub";
  k.public_line = trim(read_file(k.public_path));
  k.algorithm = first_field(k.public_line, 0);
  k.public_blob = first_field(k.public_line, 1);
  k.passphrase = variant.encrypted ? kKeyPassphrase : "";
  fill_fingerprints(k);
  return k;
}

}  // namespace

KeyFile key_file(const KeyVariant& variant, const std::string& set) {
  check_variant(variant);
  std::string dir = cached_dir("keys/" + set + "/" + key_type_name(variant.type), [&](const std::string& d) {
    make_type_dir(variant.type, set, d);
    write_fingerprint_files(d);
  });
  std::string path = dir + "/" + key_variant_name(variant);
  if (access(path.c_str(), F_OK) != 0) throw std::runtime_error("no cached key " + path);
  return describe(variant, path);
}

namespace {

// A certificate for key signed by the ed25519 key of set ca_set, made once
// per (key, kind, principals) and cached; host certificates get -h.
KeyCertificate certificate(const KeyFile& key, const std::string& ca_set, bool host,
                           const std::vector<std::string>& principals) {
  KeyFile ca = key_file({KeyType::kEd25519}, ca_set);
  std::string names;
  for (const auto& p : principals) names += (names.empty() ? "" : ",") + p;
  // The fingerprint names the key whatever file it was copied to.
  std::string id = key.fingerprint.substr(key.fingerprint.find(':') + 1);
  for (char& c : id) {
    if (c == '/' || c == '+') c = '_';
  }
  std::string kind = host ? "host-" : "";
  std::string dir = cached_dir("certs/" + kind + id + "-" + names, [&](const std::string& d) {
    write_file(d + "/key.pub", read_file(key.public_path), 0644);
    std::vector<std::string> argv = {"ssh-keygen", "-q", "-s", ca.path, "-I", "ivrel-test-" + kind + names};
    if (host) argv.push_back("-h");
    argv.insert(argv.end(), {"-n", names, d + "/key.pub"});
    must_run(argv);
  });
  KeyCertificate c;
  c.path = dir + "/key-cert.pub";
  c.line = trim(read_file(c.path));
  c.algorithm = first_field(c.line, 0);
  c.blob = first_field(c.line, 1);
  c.ca_public_line = ca.public_line;
  return c;
}

}  // namespace

KeyCertificate user_certificate(const KeyFile& key, const std::vector<std::string>& principals) {
  return certificate(key, "user-ca", false, principals);
}

KeyCertificate host_certificate(const KeyFile& key) { return certificate(key, "host-ca", true, {"127.0.0.1"}); }

KeyFile generate_key_file(const KeyVariant& variant, const std::string& dir, const std::string& name) {
  check_variant(variant);
  TempDir scratch("ivrel-keygen-");
  make_type_dir(variant.type, name, scratch.path());
  KeyFile k = describe(variant, scratch.path() + "/" + key_variant_name(variant));
  return copy_key_file(k, dir, name);
}

KeyFile copy_key_file(const KeyFile& key, const std::string& dir, const std::string& name, std::optional<uid_t> uid,
                      std::optional<gid_t> gid) {
  std::string path = dir + "/" + name;
  write_file(path, read_file(key.path), 0600);
  write_file(path + ".pub", read_file(key.public_path), 0644);
  if (uid || gid) {
    uid_t u = uid ? *uid : static_cast<uid_t>(-1);
    gid_t g = gid ? *gid : static_cast<gid_t>(-1);
    if (chown(path.c_str(), u, g) != 0 || chown((path + ".pub").c_str(), u, g) != 0) {
      throw std::runtime_error("chown " + path + " failed");
    }
  }
  KeyFile k = key;
  k.path = path;
  k.public_path = path + ".pub";
  return k;
}

}  // namespace ivrel::test
