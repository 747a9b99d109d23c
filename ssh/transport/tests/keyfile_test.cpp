// Private-key files made by ssh-keygen and openssl: public blobs, passphrase
// handling and signing for every type and container, then the container,
// armour and PEM edge cases on real files altered one field at a time.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "ssh/transport/errors.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/keyfile.h"
#include "ssh/transport/tests/test_util.h"
#include "tests/support/key_files.h"
#include "tests/support/test_env.h"

using namespace ivrel::ssh_test;
using namespace ivrel::test;

namespace {

constexpr char kUnsupported[] =
    "Unable to extract public key from private key file: Unsupported private key file format";

// What one call left behind.
struct Outcome {
  int rc = 0;
  std::string method;
  Bytes blob;
  std::string message;
};

Outcome public_of(const std::string& data, const char* passphrase) {
  TransportPtr t = make_transport();
  char* method = nullptr;
  size_t method_length = 0;
  TransportBytes blob{t.get()};
  Outcome o;
  o.rc = ssh_keyfile_public_from_memory(t.get(), &method, &method_length, &blob.data, &blob.length, data.data(),
                                        data.size(), passphrase);
  if (o.rc == 0) {
    o.method.assign(method, method_length);
    o.blob = blob.bytes();
  }
  ssh_transport_mem_free(t.get(), method);
  o.message = last_error(t.get());
  return o;
}

Outcome openssh_of(const std::string& data, const char* passphrase, const char* expected = nullptr) {
  TransportPtr t = make_transport();
  char* method = nullptr;
  size_t method_length = 0;
  TransportBytes blob{t.get()};
  EVP_PKEY* key = nullptr;
  Outcome o;
  o.rc = ssh_keyfile_read_openssh_memory(t.get(), &key, expected, &method, &method_length, &blob.data, &blob.length,
                                         data.data(), data.size(), passphrase);
  if (o.rc == 0) {
    o.method.assign(method, method_length);
    o.blob = blob.bytes();
    EXPECT_NE(key, nullptr);
  }
  EVP_PKEY_free(key);
  ssh_transport_mem_free(t.get(), method);
  o.message = last_error(t.get());
  return o;
}

std::vector<std::string> algorithms_of(KeyType type) {
  switch (type) {
    case KeyType::kEd25519:
      return {"ssh-ed25519"};
    case KeyType::kEcdsa256:
      return {"ecdsa-sha2-nistp256"};
    case KeyType::kEcdsa384:
      return {"ecdsa-sha2-nistp384"};
    case KeyType::kEcdsa521:
      return {"ecdsa-sha2-nistp521"};
    default:
      return {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
  }
}

// The public line ssh-keygen derives from the private file. ssh-keygen here
// cannot read PKCS#8 Ed25519 files; the rig derives their line from the key.
std::string keygen_public_line(const KeyFile& k) {
  if (k.variant.type == KeyType::kEd25519 && k.variant.container == KeyContainer::kPkcs8) return k.public_line;
  return run_checked("ssh-keygen -y -P '" + k.passphrase + "' -f " + k.path + " 2>&1");
}

// Loads the private key through the host-key method of algorithm and signs
// data; returns the inner signature, or the failing code.
int sign_with(const std::string& algorithm, const std::string& key_data, const char* passphrase, const Bytes& data,
              Bytes* signature) {
  const HostKeyMethod* method = method_named(ssh_hostkey_methods(), algorithm);
  EXPECT_NE(method, nullptr) << algorithm;
  TransportPtr t = make_transport();
  void* state = nullptr;
  int rc = method->init_from_memory(t.get(), key_data.data(), key_data.size(), passphrase, &state);
  if (rc == 0) {
    SshDataPiece piece{data.data(), data.size()};
    TransportBytes sig{t.get()};
    rc = method->sign(t.get(), &sig.data, &sig.length, 1, &piece, &state);
    *signature = sig.bytes();
  }
  method->destroy(t.get(), &state);
  return rc;
}

std::string param_name(const testing::TestParamInfo<KeyVariant>& info) {
  std::string n = key_variant_name(info.param);
  for (char& c : n)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

}  // namespace

// One case per key file the rig makes: every type in every container and
// cipher ssh-keygen and openssl write.
class KeyFileTable : public testing::TestWithParam<KeyVariant> {};

TEST_P(KeyFileTable, PublicBlobPassphrasesAndSignature) {
  const KeyFile k = key_file(GetParam());
  const std::string data = read_file(k.path);
  const char* right = k.variant.encrypted ? kKeyPassphrase : nullptr;

  if (k.variant.cipher == "3des-cbc") {
    // Not a cipher of ours: unsupported, yet an empty passphrase is still asked for first.
    Outcome o = public_of(data, right);
    EXPECT_EQ(o.rc, SSH_ERROR_FILE);
    EXPECT_EQ(o.message, kUnsupported);
    EXPECT_EQ(public_of(data, "").rc, SSH_ERROR_KEYFILE_AUTH_FAILED);
    return;
  }

  Outcome o = public_of(data, right);
  ASSERT_EQ(o.rc, 0) << o.message;
  const Bytes expected = blob_of_public_line(keygen_public_line(k));
  EXPECT_EQ(to_hex(o.blob), to_hex(expected));
  EXPECT_EQ(o.method, k.algorithm);

  if (k.variant.encrypted) {
    for (const char* wrong : {"wrong passphrase", "", static_cast<const char*>(nullptr)}) {
      Outcome w = public_of(data, wrong);
      EXPECT_EQ(w.rc, SSH_ERROR_KEYFILE_AUTH_FAILED) << (wrong ? wrong : "(none)") << ": " << w.message;
    }
  } else {
    EXPECT_EQ(public_of(data, "any passphrase").rc, 0);
  }

  const Bytes message = bytes_of("data to sign for " + key_variant_name(k.variant));
  for (const std::string& algorithm : algorithms_of(k.variant.type)) {
    Bytes signature;
    ASSERT_EQ(sign_with(algorithm, data, right, message, &signature), 0) << algorithm;
    EXPECT_TRUE(signature_verifies(algorithm, expected, signature, message));
    if (k.variant.encrypted)
      EXPECT_NE(sign_with(algorithm, data, "wrong passphrase", message, &signature), 0) << algorithm;
  }
}

INSTANTIATE_TEST_SUITE_P(RigKeys, KeyFileTable, testing::ValuesIn(all_key_variants()), param_name);

// --- openssh-key-v1 containers altered one field at a time ---

namespace {

Bytes unarmour(const std::string& text) {
  std::string body;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.rfind("-----", 0) != 0) body += line;
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return base64_decode(body);
}

std::string armour(const Bytes& raw, size_t width = 70, const std::string& eol = "\n") {
  std::string b64 = base64_encode(raw), text = "-----BEGIN OPENSSH PRIVATE KEY-----" + eol;
  for (size_t i = 0; i < b64.size(); i += width) text += b64.substr(i, width) + eol;
  return text + "-----END OPENSSH PRIVATE KEY-----" + eol;
}

struct Reader {
  const Bytes& b;
  size_t at = 0;
  uint32_t u32() {
    uint32_t v = ssh_buf_get_u32(b.data() + at);
    at += 4;
    return v;
  }
  Bytes string() {
    uint32_t n = u32();
    Bytes s(b.begin() + long(at), b.begin() + long(at + n));
    at += n;
    return s;
  }
};

struct Container {
  std::string cipher, kdf;
  Bytes kdf_options;
  uint32_t keys = 1;
  Bytes public_key, section, tail;

  static Container parse(const Bytes& raw) {
    EXPECT_EQ(memcmp(raw.data(), "openssh-key-v1", 15), 0);
    Reader r{raw, 15};
    Container c;
    Bytes s = r.string();
    c.cipher.assign(s.begin(), s.end());
    s = r.string();
    c.kdf.assign(s.begin(), s.end());
    c.kdf_options = r.string();
    c.keys = r.u32();
    c.public_key = r.string();
    c.section = r.string();
    c.tail.assign(raw.begin() + long(r.at), raw.end());
    return c;
  }
  static Container of(const KeyVariant& kind) { return parse(unarmour(read_file(key_file(kind).path))); }

  Bytes build() const {
    Bytes raw(reinterpret_cast<const unsigned char*>("openssh-key-v1"),
              reinterpret_cast<const unsigned char*>("openssh-key-v1") + 15);
    put_string(raw, cipher);
    put_string(raw, kdf);
    put_string(raw, kdf_options);
    put_u32(raw, keys);
    put_string(raw, public_key);
    put_string(raw, section);
    return raw + tail;
  }
  std::string text() const { return armour(build()); }
};

// The bytes of an unencrypted section up to the end of its comment (the
// fields of each type are strings, or mpints read as strings).
size_t end_of_fields(const Bytes& section, int fields) {
  Reader r{section, 8};
  r.string();  // key type
  for (int i = 0; i < fields; ++i) r.string();
  return r.at;
}

Bytes padded(Bytes section, size_t block = 8) {
  for (unsigned char i = 1; section.size() % block; ++i) section.push_back(i);
  return section;
}

}  // namespace

TEST(OpensshContainer, MalformedContainersFailWithTheirMessages) {
  const KeyVariant ed25519{KeyType::kEd25519};
  const KeyVariant ctr{KeyType::kEd25519, KeyContainer::kOpenSsh, true, "aes256-ctr"};
  struct Case {
    const char* what;
    KeyVariant kind;
    std::function<void(Container&)> change;
    int openssh_rc;
    const char* message;
    int public_rc;
  } cases[] = {
      {"two keys", ed25519, [](Container& c) { c.keys = 2; }, -14, "Multiple keys are unsupported", -16},
      {"no embedded public key", ed25519, [](Container& c) { c.public_key.clear(); }, -14,
       "Invalid private key; expect embedded public key", -16},
      {"no private section", ed25519, [](Container& c) { c.section.clear(); }, -14, "Private key data not found", -16},
      {"no cipher name", ed25519, [](Container& c) { c.cipher.clear(); }, -14, "ciphername is missing", -16},
      {"no kdf name", ed25519, [](Container& c) { c.kdf.clear(); }, -14, "kdfname is missing", -16},
      {"unknown kdf", ctr, [](Container& c) { c.kdf = "scrypt"; }, -14, "unknown cipher", -16},
      {"cipher without kdf", ctr, [](Container& c) { c.kdf = "none"; }, -14, "invalid format", -16},
      {"kdf options unreadable", ctr, [](Container& c) { c.kdf_options.resize(3); }, -14,
       "kdf contains unexpected values", -16},
      {"cipher we do not have", ctr, [](Container& c) { c.cipher = "blowfish-cbc"; }, -14, "No supported cipher found",
       -16},
      {"0 bcrypt rounds", ctr, [](Container& c) { std::fill(c.kdf_options.end() - 4, c.kdf_options.end(), 0); }, -12,
       "invalid format", -12},
      {"empty bcrypt salt", ctr,
       [](Container& c) {
         c.kdf_options.clear();
         put_string(c.kdf_options, Bytes());
         put_u32(c.kdf_options, 4);
       },
       -12, "invalid format", -12},
      {"section not whole blocks", ctr, [](Container& c) { c.section.pop_back(); }, -12, "", -12},
      {"check words differ", ed25519, [](Container& c) { c.section[0] ^= 1; }, -48,
       "Private key unpack failed (correct password?)", -48},
      {"ed25519 padding not 1, 2, 3", ed25519, [](Container& c) { c.section.back() ^= 0x40; }, -1, "Wrong padding",
       -16},
      {"ed25519 private key cut short", ed25519,
       [](Container& c) {
         size_t at = end_of_fields(c.section, 1);
         Bytes s(c.section.begin(), c.section.begin() + long(at));
         put_string(s, Bytes(63, 7));
         put_string(s, "comment");
         c.section = padded(s);
       },
       -1, "Wrong private key length", -16},
      {"unknown key type", ed25519, [](Container& c) { memcpy(c.section.data() + 12, "ssh-ed25518", 11); }, -16,
       "Unable to extract public key from private key file: invalid/unrecognized private key file format", -16},
  };
  for (const auto& c : cases) {
    Container box = Container::of(c.kind);
    c.change(box);
    const std::string text = box.text();
    const char* pass = c.kind.encrypted ? kKeyPassphrase : nullptr;
    Outcome o = openssh_of(text, pass);
    EXPECT_EQ(o.rc, c.openssh_rc) << c.what;
    EXPECT_EQ(o.message, c.message) << c.what;
    Outcome p = public_of(text, pass);
    EXPECT_EQ(p.rc, c.public_rc) << c.what;
    if (c.public_rc == -16) EXPECT_EQ(p.message, kUnsupported) << c.what;
  }

  // Containers too short for their magic, or with another magic.
  EXPECT_EQ(openssh_of(armour(bytes_of("openssh-key-")), "x").message, "key too short");
  Bytes other = Container::of(ed25519).build();
  other[8] = 'x';
  EXPECT_EQ(openssh_of(armour(other), "x").message, "key auth magic mismatch");
}

TEST(OpensshContainer, AuthenticatedCiphersCheckTheirTag) {
  for (const char* cipher : {"aes256-gcm@openssh.com", "aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    const KeyVariant kind{KeyType::kEcdsa256, KeyContainer::kOpenSsh, true, cipher};
    const bool gcm = std::string(cipher).find("gcm") != std::string::npos;
    Container box = Container::of(kind);
    ASSERT_EQ(box.tail.size(), 16u) << cipher;
    EXPECT_EQ(openssh_of(box.text(), kKeyPassphrase).rc, 0) << cipher;

    // A tag that does not match the section: the key derived from the
    // passphrase is not the one the file was sealed with.
    Container altered = box;
    altered.tail[5] ^= 0x10;
    Outcome o = openssh_of(altered.text(), kKeyPassphrase);
    EXPECT_EQ(o.rc, SSH_ERROR_KEYFILE_AUTH_FAILED) << cipher;
    EXPECT_EQ(o.message, gcm ? "GCM auth tag invalid" : "Poly1305 auth tag invalid");
    EXPECT_EQ(public_of(altered.text(), kKeyPassphrase).rc, SSH_ERROR_KEYFILE_AUTH_FAILED) << cipher;
    // So does a changed byte of the section itself.
    altered = box;
    altered.section[20] ^= 1;
    EXPECT_EQ(openssh_of(altered.text(), kKeyPassphrase).rc, SSH_ERROR_KEYFILE_AUTH_FAILED) << cipher;

    Container cut = box;
    cut.tail.resize(15);
    o = openssh_of(cut.text(), kKeyPassphrase);
    EXPECT_EQ(o.rc, SSH_ERROR_PROTO) << cipher;
    EXPECT_EQ(o.message, gcm ? "GCM auth tag missing" : "Poly1305 auth tag missing");
  }
}

TEST(OpensshContainer, AnEmptyPassphraseIsRefusedBeforeAnyWork) {
  const std::string text = read_file(key_file({KeyType::kRsa2048, KeyContainer::kOpenSsh, true, "aes256-ctr"}).path);
  for (const char* pass : {"", static_cast<const char*>(nullptr)}) {
    Outcome o = openssh_of(text, pass);
    EXPECT_EQ(o.rc, SSH_ERROR_KEYFILE_AUTH_FAILED);
    EXPECT_EQ(o.message, "");
  }
}

TEST(OpensshContainer, LeniencyOfTheKeyReaders) {
  // RSA and ECDSA sections may carry any bytes after their last field.
  for (KeyType type : {KeyType::kRsa2048, KeyType::kEcdsa384}) {
    Container box = Container::of({type});
    const Bytes blob = openssh_of(box.text(), nullptr).blob;
    box.section.insert(box.section.end(), {0xff, 0x00, 0x99, 0x42, 0x13, 0x37, 0x00, 0x01});
    Outcome o = openssh_of(box.text(), nullptr);
    EXPECT_EQ(o.rc, 0) << key_type_name(type) << o.message;
    EXPECT_EQ(o.blob, blob);
  }

  // The curve field inside an ECDSA section is not what decides the curve.
  Container box = Container::of({KeyType::kEcdsa256});
  const Bytes blob = openssh_of(box.text(), nullptr).blob;
  auto at = std::search(box.section.begin() + 30, box.section.end(), std::begin("nistp256"), std::end("nistp256") - 1);
  ASSERT_NE(at, box.section.end());
  memcpy(&*at, "nistp384", 8);
  Outcome o = openssh_of(box.text(), nullptr);
  EXPECT_EQ(o.rc, 0) << o.message;
  EXPECT_EQ(o.blob, blob);
  EXPECT_EQ(o.method, "ecdsa-sha2-nistp256");

  // The expected type chooses which keys are read at all.
  const std::string ed = read_file(key_file({KeyType::kEd25519}).path);
  EXPECT_EQ(openssh_of(ed, nullptr, "ssh-ed25519").rc, 0);
  EXPECT_EQ(openssh_of(ed, nullptr, "ssh-rsa").rc, SSH_ERROR_FILE);
  Outcome bad = openssh_of(ed, nullptr, "ssh-ed25519-cert");
  EXPECT_EQ(bad.rc, SSH_ERROR_PROTO);
  EXPECT_EQ(bad.message, "type is invalid");
}

TEST(OpensshArmour, LineFormsReadTheSame) {
  const KeyFile k = key_file({KeyType::kEcdsa521, KeyContainer::kOpenSsh, true, "aes128-ctr"});
  const Bytes raw = unarmour(read_file(k.path));
  const Bytes expected = blob_of_public_line(k.public_line);
  struct {
    const char* what;
    std::string text;
  } forms[] = {
      {"as written", read_file(k.path)},
      {"CR LF, 70 columns", armour(raw, 70, "\r\n")},
      {"64 columns", armour(raw, 64)},
      {"CR only", armour(raw, 70, "\r")},
      // Longer lines than the usual 70 lose nothing.
      {"200 columns", armour(raw, 200)},
      {"one line", armour(raw, 100000)},
      {"text around the block", "key for the test server\n" + armour(raw) + "trailing notes\n"},
      {"blank lines in the body",
       [&] {
         std::string t = armour(raw);
         return t.insert(t.find('\n', 40) + 1, "\n\n");
       }()},
  };
  for (const auto& f : forms) {
    Outcome o = public_of(f.text, kKeyPassphrase);
    EXPECT_EQ(o.rc, 0) << f.what << ": " << o.message;
    EXPECT_EQ(o.blob, expected) << f.what;
  }

  const std::string good = armour(raw);
  struct {
    const char* what;
    std::string text;
    const char* message;
  } broken[] = {
      {"empty", "", "Error parsing PEM: filedata missing"},
      {"no begin line", good.substr(good.find('\n') + 1), "Error parsing PEM: OpenSSH header not found"},
      {"begin line with trailing text", "-----BEGIN OPENSSH PRIVATE KEY----- x\n" + good.substr(good.find('\n') + 1),
       "Error parsing PEM: OpenSSH header not found"},
      {"no end line", good.substr(0, good.rfind("-----END")), "Error parsing PEM: offset out of bounds"},
      {"no body", "-----BEGIN OPENSSH PRIVATE KEY-----\n-----END OPENSSH PRIVATE KEY-----\n",
       "Error parsing PEM: base 64 data missing"},
  };
  for (const auto& b : broken) {
    Outcome o = openssh_of(b.text, kKeyPassphrase);
    EXPECT_EQ(o.rc, SSH_ERROR_PROTO) << b.what;
    EXPECT_EQ(o.message, b.message) << b.what;
    EXPECT_EQ(public_of(b.text, kKeyPassphrase).rc, SSH_ERROR_FILE) << b.what;
  }
}

// Security-key files need a token to sign, but their public keys are read
// from the file alone, as ssh-keygen does.
TEST(SecurityKeyFiles, PublicBlobsMatchKeygen) {
  TempDir dir;
  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  EVP_PKEY* ec = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  unsigned char raw[32], point[65];
  size_t raw_length = sizeof raw, point_length = 0;
  EVP_PKEY_get_raw_public_key(ed, raw, &raw_length);
  EVP_PKEY_get_octet_string_param(ec, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_length);
  EVP_PKEY_free(ed);
  EVP_PKEY_free(ec);

  struct {
    const char* type;
    std::vector<Bytes> key_fields;
  } keys[] = {
      {"sk-ssh-ed25519@openssh.com", {Bytes(raw, raw + raw_length)}},
      {"sk-ecdsa-sha2-nistp256@openssh.com", {bytes_of("nistp256"), Bytes(point, point + point_length)}},
  };
  for (const auto& k : keys) {
    Container c;
    c.cipher = c.kdf = "none";
    put_string(c.public_key, k.type);
    for (const auto& f : k.key_fields) put_string(c.public_key, f);
    put_string(c.public_key, "ssh:");
    Bytes s;
    put_u32(s, 0x5eed);
    put_u32(s, 0x5eed);
    put_string(s, k.type);
    for (const auto& f : k.key_fields) put_string(s, f);
    put_string(s, "ssh:");
    s.push_back(0x01);            // flags
    put_string(s, "key handle");  // handle
    put_string(s, "");            // reserved
    put_string(s, "sk test key");
    c.section = padded(s);
    write_file(dir.file("sk"), c.text());

    const std::string line = run_checked("ssh-keygen -y -f " + dir.file("sk") + " 2>&1");
    Outcome o = public_of(c.text(), nullptr);
    EXPECT_EQ(o.rc, 0) << k.type << ": " << o.message;
    EXPECT_EQ(o.method, k.type);
    EXPECT_EQ(to_hex(o.blob), to_hex(blob_of_public_line(line))) << k.type;
    EXPECT_EQ(o.blob, c.public_key);
    // They cannot be loaded for signing.
    EVP_PKEY* key = nullptr;
    TransportPtr t = make_transport();
    EXPECT_NE(ssh_keyfile_ed25519_from_memory(&key, t.get(), c.text().data(), c.text().size(), nullptr), 0);
    EXPECT_EQ(key, nullptr);
  }
}

// OpenSSL does not always report a wrong passphrase on encrypted PEM as
// "bad decrypt": now and then the wrongly decrypted text has valid padding
// and fails later as a malformed key. Each of these must still ask for the
// passphrase again.
TEST(PemKeyFiles, EveryWrongPassphraseIsReportedAsSuch) {
  struct {
    KeyVariant kind;
    int tries;
  } cases[] = {
      {{KeyType::kRsa2048, KeyContainer::kPem, true}, 1500},
      {{KeyType::kEcdsa256, KeyContainer::kPem, true}, 1500},
      {{KeyType::kEcdsa384, KeyContainer::kPkcs8, true}, 300},
      {{KeyType::kEd25519, KeyContainer::kPkcs8, true}, 300},
  };
  for (const auto& c : cases) {
    const std::string data = read_file(key_file(c.kind).path);
    int decode_errors = 0;
    for (int i = 0; i < c.tries; ++i) {
      const std::string wrong = "wrong-" + std::to_string(i);
      Outcome o = public_of(data, wrong.c_str());
      ASSERT_EQ(o.rc, SSH_ERROR_KEYFILE_AUTH_FAILED) << key_variant_name(c.kind) << " with " << wrong;
      ASSERT_EQ(o.message, "Wrong passphrase for private key");
      // How often OpenSSL itself said something else (for the log).
      BIO* bio = BIO_new_mem_buf(data.data(), int(data.size()));
      EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(wrong.c_str()));
      unsigned long e = ERR_get_error();
      ERR_clear_error();
      EVP_PKEY_free(key);
      BIO_free(bio);
      if (ERR_GET_REASON(e) != 100 && ERR_GET_REASON(e) != 101) ++decode_errors;
    }
    RecordProperty(key_variant_name(c.kind) + "_decoder_errors", decode_errors);
  }
}

// An encrypted PEM key without a passphrase must fail, not ask on the
// terminal (OpenSSL's own prompt opens /dev/tty when given no callback).
TEST(PemKeyFiles, NoPassphraseNeverPromptsOnTheTerminal) {
  const std::string data = read_file(key_file({KeyType::kRsa2048, KeyContainer::kPkcs8, true}).path);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TransportPtr t = make_transport();
    char* method = nullptr;
    size_t method_length = 0;
    unsigned char* blob = nullptr;
    size_t blob_length = 0;
    int rc = ssh_keyfile_public_from_memory(t.get(), &method, &method_length, &blob, &blob_length, data.data(),
                                            data.size(), nullptr);
    EVP_PKEY* key = nullptr;
    int rc2 = ssh_keyfile_rsa_from_memory(&key, t.get(), data.data(), data.size(), nullptr);
    _exit(rc == SSH_ERROR_KEYFILE_AUTH_FAILED && rc2 == SSH_ERROR_KEYFILE_AUTH_FAILED ? 0 : 1);
  }
  std::string seen;
  int status = -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    status = -1;
    pollfd p{master, POLLIN, 0};
    char buf[256];
    ssize_t n = poll(&p, 1, 100) > 0 ? read(master, buf, sizeof buf) : 0;
    if (n > 0)
      seen.append(buf, size_t(n));
    else if (p.revents)
      usleep(10000);  // the child closed the terminal and is on its way out
  }
  if (status == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the key reader waited on the terminal: " << seen;
  }
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_EQ(seen.find("pass"), std::string::npos) << seen;
}

TEST(KeyLoaders, FilesAndFamilies) {
  using FileLoader = int (*)(EVP_PKEY**, SshTransport*, const char*, const char*);
  struct {
    const char* what;
    FileLoader load;
    KeyVariant kind;
    bool loads;
  } cases[] = {
      {"rsa openssh", ssh_keyfile_rsa_from_file, {KeyType::kRsa3072}, true},
      {"rsa PEM encrypted", ssh_keyfile_rsa_from_file, {KeyType::kRsa2048, KeyContainer::kPem, true}, true},
      {"rsa openssh encrypted",
       ssh_keyfile_rsa_from_file,
       {KeyType::kRsa2048, KeyContainer::kOpenSsh, true, "aes192-cbc"},
       true},
      {"ecdsa PKCS#8", ssh_keyfile_ecdsa_from_file, {KeyType::kEcdsa521, KeyContainer::kPkcs8, true}, true},
      {"ecdsa openssh gcm",
       ssh_keyfile_ecdsa_from_file,
       {KeyType::kEcdsa384, KeyContainer::kOpenSsh, true, "aes256-gcm@openssh.com"},
       true},
      {"ed25519 openssh chacha",
       ssh_keyfile_ed25519_from_file,
       {KeyType::kEd25519, KeyContainer::kOpenSsh, true, "chacha20-poly1305@openssh.com"},
       true},
      {"ed25519 key to the rsa loader", ssh_keyfile_rsa_from_file, {KeyType::kEd25519}, false},
      {"rsa key to the ed25519 loader", ssh_keyfile_ed25519_from_file, {KeyType::kRsa2048}, false},
      {"ecdsa key to the rsa loader", ssh_keyfile_rsa_from_file, {KeyType::kEcdsa256}, false},
  };
  for (const auto& c : cases) {
    const KeyFile k = key_file(c.kind);
    TransportPtr t = make_transport();
    EVP_PKEY* key = nullptr;
    int rc = c.load(&key, t.get(), k.path.c_str(), k.variant.encrypted ? kKeyPassphrase : nullptr);
    if (!c.loads) {
      EXPECT_EQ(rc, -1) << c.what;
      EXPECT_EQ(key, nullptr) << c.what;
      continue;
    }
    ASSERT_EQ(rc, 0) << c.what << ": " << last_error(t.get());
    // The loaded key is the key of the file: sign, and check against its public line.
    const std::string algorithm = algorithms_of(c.kind.type)[0];
    const HostKeyMethod* m = method_named(ssh_hostkey_methods(), algorithm);
    const Bytes data = bytes_of("file loader");
    SshDataPiece piece{data.data(), data.size()};
    void* state = key;
    TransportBytes sig{t.get()};
    ASSERT_EQ(m->sign(t.get(), &sig.data, &sig.length, 1, &piece, &state), 0) << c.what;
    EXPECT_TRUE(signature_verifies(algorithm, blob_of_public_line(k.public_line), sig.bytes(), data)) << c.what;
    EVP_PKEY_free(key);
  }

  TransportPtr t = make_transport();
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(ssh_keyfile_rsa_from_file(&key, t.get(), "/nonexistent/id_rsa", nullptr), SSH_ERROR_FILE);
  EXPECT_EQ(last_error(t.get()), "Unable to open OpenSSH RSA private key file");

  // From memory the Ed25519 loader refuses PEM keys of other kinds.
  const std::string rsa_pem = read_file(key_file({KeyType::kRsa2048, KeyContainer::kPem}).path);
  EXPECT_EQ(ssh_keyfile_ed25519_from_memory(&key, t.get(), rsa_pem.data(), rsa_pem.size(), nullptr), SSH_ERROR_PROTO);
  EXPECT_EQ(last_error(t.get()), "Private key is not an ED25519 key");
  EXPECT_EQ(key, nullptr);
}
