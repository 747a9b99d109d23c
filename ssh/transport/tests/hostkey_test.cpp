/*
 * Checks the host key rows against ssh-keygen in both directions: keys, signatures and
 * certificates it made must load and verify here, and signatures made here must pass its own
 * check. A test looks up a row by algorithm name and calls the operations through it; the key
 * lives behind a void pointer that init_from_blob or init_from_memory fills and destroy releases.
 * The helpers at the top build and take apart the SSH wire forms and the SSHSIG envelope that
 * ssh-keygen signs and reads. The remaining tests feed in damaged or mismatched blobs and
 * signatures, which must be refused without leaving a key behind.
 */
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "ssh/transport/crypto.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/tests/test_util.h"
#include "tests/support/key_files.h"
#include "tests/support/test_env.h"

using namespace ivrel::ssh_test;

namespace {

// Rows are found by signature algorithm name, which for RSA differs from the key type:
// rsa-sha2-512 and ssh-rsa are separate rows that load the same kind of key blob.
const HostKeyMethod* hostkey_named(const std::string& name) { return method_named(ssh_hostkey_methods(), name); }

// SSH public-key blob of a key object, as a peer would write it.
Bytes blob_of(EVP_PKEY* key) {
  // Built with the test helpers and OpenSSL calls, not with the transport's own code, so that the
  // row under test does not check its own output.
  Bytes blob;
  if (EVP_PKEY_is_a(key, "ED25519")) {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key, raw, &len);
    put_string(blob, "ssh-ed25519");
    put_string(blob, Bytes(raw, raw + len));
  } else if (EVP_PKEY_is_a(key, "EC")) {
    int bits = EVP_PKEY_get_bits(key);
    // Sizes other than 521 and 384 are taken as P-256, so a key on a further curve would be given
    // the wrong name.
    std::string curve = bits == 521 ? "nistp521" : bits == 384 ? "nistp384" : "nistp256";
    // Fits the largest point used, P-521: 1 + 2 * 66 = 133 bytes.
    unsigned char point[133];
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
    put_string(blob, "ecdsa-sha2-" + curve);
    put_string(blob, curve);
    put_string(blob, Bytes(point, point + len));
  } else {
    put_string(blob, "ssh-rsa");
    // The wire order is e and then n; swapping them would describe a different key.
    for (const char* name : {"e", "n"}) {
      BIGNUM* bn = nullptr;
      EVP_PKEY_get_bn_param(key, name, &bn);
      Bytes mag(size_t(BN_num_bytes(bn)));
      BN_bn2bin(bn, mag.data());
      // An mpint with its top bit set would read as negative, so a zero byte goes in front. The
      // modulus of a 2048-bit key becomes 257 bytes this way, while an exponent of 01 00 01 stays
      // as it is.
      if (!mag.empty() && (mag[0] & 0x80)) mag.insert(mag.begin(), 0);
      put_string(blob, mag);
      BN_free(bn);
    }
  }
  return blob;
}

Bytes sha512(const std::string& msg) {
  Bytes d(64);
  unsigned int len;
  EVP_Digest(msg.data(), msg.size(), d.data(), &len, EVP_sha512(), nullptr);
  return d;
}

// The bytes an SSHSIG signature covers.
Bytes sshsig_signed_data(const std::string& ns, const std::string& message) {
  // The magic goes in raw, without a length, and the fields after it are length-prefixed strings.
  // The message enters only through its SHA-512 digest, and the namespace is covered as well, so a
  // signature made for one namespace does not fit another.
  Bytes d = bytes_of("SSHSIG");
  put_string(d, ns);
  put_string(d, "");
  put_string(d, "sha512");
  put_string(d, sha512(message));
  return d;
}

// The parts of a signature file that the tests compare or verify. Version and hash name are
// checked while parsing and not kept.
struct Sshsig {
  Bytes public_blob;
  std::string ns;
  Bytes signature;  // string algorithm, string signature
};

// Reads an armoured SSHSIG file.
Sshsig parse_sshsig(SshTransport* t, const std::string& armoured) {
  std::string body;
  std::istringstream lines(armoured);
  // Searching backwards from position 0 can match only at the start, so this drops the BEGIN and
  // END lines and joins the base64 lines between them.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("-----", 0) != 0) body += line;
  TransportBytes raw{t};
  EXPECT_EQ(ssh_buf_base64_decode(t, &raw.data, &raw.length, body.data(), body.size()), 0);
  // The magic takes 6 bytes and the version 4, so a real envelope is longer than 10. The
  // subtraction of 6 below depends on this.
  EXPECT_GT(raw.length, 10u);
  EXPECT_EQ(memcmp(raw.data, "SSHSIG", 6), 0);
  // The magic has no length prefix and cannot be read as a string, so the reader starts just after
  // it.
  WireReader r = ssh_buf_reader(raw.data + 6, raw.length - 6);
  uint32_t version = 0;
  // p and n describe the string read last; what is needed must be copied out before the next read
  // overwrites them.
  unsigned char* p;
  size_t n;
  Sshsig out;
  EXPECT_EQ(ssh_buf_read_u32(&r, &version), 0);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(ssh_buf_read_string(&r, &p, &n), 0);
  out.public_blob.assign(p, p + n);
  EXPECT_EQ(ssh_buf_read_string(&r, &p, &n), 0);
  out.ns.assign(reinterpret_cast<char*>(p), n);
  EXPECT_EQ(ssh_buf_read_string(&r, &p, &n), 0);  // reserved
  // sshsig_signed_data assumes SHA-512, so a file that names another hash could not be verified by
  // these tests.
  EXPECT_EQ(ssh_buf_read_string_equals(&r, "sha512"), 0);
  EXPECT_EQ(ssh_buf_read_string(&r, &p, &n), 0);
  out.signature.assign(p, p + n);
  return out;
}

// The reverse of parse_sshsig. The envelope carries the version and the public key, which the
// signed bytes do not contain.
std::string armour_sshsig(const Bytes& public_blob, const std::string& ns, const Bytes& signature) {
  Bytes raw = bytes_of("SSHSIG");
  put_u32(raw, 1);
  put_string(raw, public_blob);
  put_string(raw, ns);
  put_string(raw, "");
  put_string(raw, "sha512");
  put_string(raw, signature);
  std::string b64 = base64_encode(raw), text = "-----BEGIN SSH SIGNATURE-----\n";
  // Lines of 70 characters: 150 characters of base64 become lines of 70, 70 and 10. substr stops
  // at the end of the text, so the last line needs no special case.
  for (size_t i = 0; i < b64.size(); i += 70) text += b64.substr(i, 70) + "\n";
  return text + "-----END SSH SIGNATURE-----\n";
}

// Keys made by ssh-keygen once for the whole suite.
class HostKeyFiles : public testing::Test {
 protected:
  // Shared by the tests of the suite and held by pointer, so that it exists only between the
  // suite's set-up and tear-down.
  static ivrel::test::TempDir* dir;
  // One generated key: its file name, the ssh-keygen options, the row that loads its blob and the
  // type code expected for that blob.
  struct KeyFile {
    const char* file;
    const char* keygen;
    const char* method;
    int type;
  };
  // The two RSA keys go through different rows on purpose: both blobs name ssh-rsa as their type,
  // and either row must accept such a blob.
  static constexpr KeyFile kKeys[] = {
      {"rsa", "-t rsa -b 2048", "rsa-sha2-512", SSH_HOSTKEY_TYPE_RSA},
      {"rsa3", "-t rsa -b 3072", "ssh-rsa", SSH_HOSTKEY_TYPE_RSA},
      {"ec256", "-t ecdsa -b 256", "ecdsa-sha2-nistp256", SSH_HOSTKEY_TYPE_ECDSA_256},
      {"ec384", "-t ecdsa -b 384", "ecdsa-sha2-nistp384", SSH_HOSTKEY_TYPE_ECDSA_384},
      {"ec521", "-t ecdsa -b 521", "ecdsa-sha2-nistp521", SSH_HOSTKEY_TYPE_ECDSA_521},
      {"ed25519", "-t ed25519", "ssh-ed25519", SSH_HOSTKEY_TYPE_ED25519},
  };

  // Runs once for the suite because generating keys, RSA above all, is slow. The tests use the key
  // files without changing them and put their messages and signatures beside them under other
  // names.
  static void SetUpTestSuite() {
    dir = new ivrel::test::TempDir("ivrel-hostkey-");
    for (const auto& k : kKeys)
      run_checked(std::string("ssh-keygen -q -N '' -C test ") + k.keygen + " -f " + dir->file(k.file) + " 2>&1");
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }

  // GoogleTest builds a new fixture object for each test, so an error recorded on the transport in
  // one test is not seen in the next.
  TransportPtr t = make_transport();

  Bytes pub_blob(const std::string& file) {
    std::string line = ivrel::test::read_file(dir->file(file + ".pub"));
    std::istringstream fields(line);
    std::string type, b64;
    // A .pub line holds the key type, the base64 blob and a comment; the first two fields are
    // enough here.
    fields >> type >> b64;
    TransportBytes raw{t.get()};
    EXPECT_EQ(ssh_buf_base64_decode(t.get(), &raw.data, &raw.length, b64.data(), b64.size()), 0);
    return raw.bytes();
  }
};
ivrel::test::TempDir* HostKeyFiles::dir = nullptr;

TEST(HostKeyTable, SignatureAlgorithmsOfRsaKeyTypes) {
  // The name comes with its length, and the call must work without a transport.
  EXPECT_STREQ(ssh_hostkey_sign_algorithms(nullptr, "ssh-rsa", 7), "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  EXPECT_STREQ(ssh_hostkey_sign_algorithms(nullptr, "ssh-rsa-cert-v01@openssh.com", 28),
               "rsa-sha2-512,rsa-sha2-256,ssh-rsa");
  // A key type without a choice of signature algorithms gives null, not a list of one.
  EXPECT_EQ(ssh_hostkey_sign_algorithms(nullptr, "ssh-ed25519", 11), nullptr);
  // Six characters cut the name to "ssh-rs", which must not match: the length counts, not the
  // terminator further on.
  EXPECT_EQ(ssh_hostkey_sign_algorithms(nullptr, "ssh-rsa", 6), nullptr);
}

TEST_F(HostKeyFiles, BlobsFromKeygenLoadWithTheirRows) {
  for (const auto& k : kKeys) {
    Bytes blob = pub_blob(k.file);
    EXPECT_EQ(ssh_hostkey_blob_type(blob.data(), blob.size()), k.type) << k.file;
    const HostKeyMethod* m = hostkey_named(k.method);
    void* state = nullptr;
    ASSERT_EQ(m->init_from_blob(t.get(), blob.data(), blob.size(), &state), 0) << k.file;
    // Loading again replaces the key.
    ASSERT_EQ(m->init_from_blob(t.get(), blob.data(), blob.size(), &state), 0) << k.file;
    // destroy takes the address of the state so that it can clear the caller's pointer as well as
    // release the key.
    EXPECT_EQ(m->destroy(t.get(), &state), 0);
    EXPECT_EQ(state, nullptr);
  }

  // The server's host key as the transport keeps it.
  Bytes blob = pub_blob("ec384");
  // Length and type start with nonzero values so that the checks below prove both are reset when
  // no host key is stored.
  size_t len = 1;
  int type = 9;
  EXPECT_EQ(ssh_transport_server_hostkey(t.get(), &len, &type), nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(type, 0);
  // Taken from the transport's own allocator because the transport keeps this buffer; the test
  // does not free it.
  t->server_hostkey = static_cast<unsigned char*>(ssh_transport_mem_alloc(t.get(), blob.size()));
  memcpy(t->server_hostkey, blob.data(), blob.size());
  t->server_hostkey_len = blob.size();
  // The transport's own buffer comes back, not a copy, so a caller must not free it.
  EXPECT_EQ(ssh_transport_server_hostkey(t.get(), &len, &type), t->server_hostkey);
  EXPECT_EQ(len, blob.size());
  EXPECT_EQ(type, SSH_HOSTKEY_TYPE_ECDSA_384);
}

// Signatures made by ssh-keygen verify with the row the signature names.
TEST_F(HostKeyFiles, KeygenSignaturesVerify) {
  const std::string message = "the exchange hash stands in here\n";
  ivrel::test::write_file(dir->file("message"), message);
  for (const char* file : {"ed25519", "ec256", "ec384", "ec521", "rsa"}) {
    std::string key = dir->file(file);
    // Writes message.sig beside the message, under the same name for each key.
    run_checked("ssh-keygen -q -Y sign -f " + key + " -n ivrel-test " + dir->file("message") + " 2>&1");
    std::string sigfile = dir->file("message.sig");
    Sshsig sig = parse_sshsig(t.get(), ivrel::test::read_file(sigfile));
    // Removed so that each round parses a signature made in that round and not one left from the
    // key before.
    unlink(sigfile.c_str());
    EXPECT_EQ(sig.public_blob, pub_blob(file));

    // The signature field is itself two strings, the algorithm name and the raw signature. The
    // name chooses the row, since an RSA key's type does not tell which hash was used.
    WireReader r = ssh_buf_reader(sig.signature.data(), sig.signature.size());
    unsigned char* alg;
    size_t alg_len;
    ASSERT_EQ(ssh_buf_read_string(&r, &alg, &alg_len), 0);
    std::string alg_name(reinterpret_cast<char*>(alg), alg_len);
    if (std::string(file) == "rsa") {
      EXPECT_EQ(alg_name, "rsa-sha2-512");
    }
    const HostKeyMethod* m = hostkey_named(alg_name);
    ASSERT_NE(m, nullptr) << alg_name;
    void* state = nullptr;
    ASSERT_EQ(m->init_from_blob(t.get(), sig.public_blob.data(), sig.public_blob.size(), &state), 0);
    Bytes data = sshsig_signed_data("ivrel-test", message);
    // verify is given the whole field, name included, and reads the name itself.
    EXPECT_EQ(m->verify(t.get(), sig.signature.data(), sig.signature.size(), data.data(), data.size(), &state), 0)
        << file;
    // Same key and signature with just the namespace changed, so the signed bytes differ and the
    // check must fail.
    Bytes other = sshsig_signed_data("ivrel-other", message);
    EXPECT_EQ(m->verify(t.get(), sig.signature.data(), sig.signature.size(), other.data(), other.size(), &state), -1)
        << file;
    m->destroy(t.get(), &state);
  }
}

// Our signatures, wrapped in an SSHSIG envelope, pass ssh-keygen's check.
TEST_F(HostKeyFiles, OurSignaturesPassKeygenCheck) {
  const std::string message = "signed by the transport\n";
  ivrel::test::write_file(dir->file("ours.msg"), message);
  struct Case {
    const char* alg;
    EVP_PKEY* key;
  } cases[] = {
      {"ssh-ed25519", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")},
      {"ecdsa-sha2-nistp256", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")},
      {"ecdsa-sha2-nistp384", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384")},
      {"ecdsa-sha2-nistp521", EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521")},
      {"rsa-sha2-512", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))},
      {"rsa-sha2-256", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(3072))},
  };
  for (auto& c : cases) {
    const HostKeyMethod* m = hostkey_named(c.alg);
    Bytes data = sshsig_signed_data("ivrel-test", message);
    // Several pieces are hashed as one message (Ed25519 takes one piece only).
    std::vector<SshDataPiece> pieces;
    // For the other rows the data is cut into 5 bytes, an empty piece and the rest. The cut falls
    // inside the magic, and the empty piece must add nothing to the hash.
    if (std::string(c.alg) == "ssh-ed25519")
      pieces = {{data.data(), data.size()}};
    else
      pieces = {{data.data(), 5}, {data.data() + 5, 0}, {data.data() + 5, data.size() - 5}};
    // The state of a row is the OpenSSL key itself, so a generated key can stand in for a loaded
    // one. The destroy at the end of the loop then releases it.
    void* state = c.key;
    TransportBytes inner{t.get()};
    ASSERT_EQ(m->sign(t.get(), &inner.data, &inner.length, pieces.size(), pieces.data(), &state), 0) << c.alg;
    Bytes sig;
    // sign returns the bare signature; the algorithm name has to be put in front to form the blob
    // that ssh-keygen and verify expect.
    put_string(sig, c.alg);
    put_string(sig, inner.bytes());
    Bytes blob = blob_of(c.key);
    ivrel::test::write_file(dir->file("ours.sig"), armour_sshsig(blob, "ivrel-test", sig));
    // check-novalidate tests the signature against the key inside the envelope and needs no list
    // of allowed signers. The message comes in on standard input.
    run_checked("ssh-keygen -Y check-novalidate -n ivrel-test -s " + dir->file("ours.sig") + " < " +
                dir->file("ours.msg") + " 2>&1");

    // And our verifier agrees, starting from the public blob.
    void* pub = nullptr;
    // Loaded from the public blob alone, so the verification cannot lean on the private key that
    // made the signature.
    ASSERT_EQ(hostkey_named(c.alg)->init_from_blob(t.get(), blob.data(), blob.size(), &pub), 0) << c.alg;
    EXPECT_EQ(m->verify(t.get(), sig.data(), sig.size(), data.data(), data.size(), &pub), 0) << c.alg;
    m->destroy(t.get(), &pub);
    m->destroy(t.get(), &state);
  }
}

TEST_F(HostKeyFiles, MalformedBlobs) {
  // Type codes need the whole name.
  Bytes rsa_head = from_hex("00000007") + bytes_of("ssh-rsa");
  // The head is 4 length bytes and 7 letters, 11 in all, so 10 bytes cut off the last letter.
  EXPECT_EQ(ssh_hostkey_blob_type(rsa_head.data(), 10), SSH_HOSTKEY_TYPE_UNKNOWN);
  EXPECT_EQ(ssh_hostkey_blob_type(rsa_head.data(), 11), SSH_HOSTKEY_TYPE_RSA);
  EXPECT_EQ(ssh_hostkey_blob_type(nullptr, 0), SSH_HOSTKEY_TYPE_UNKNOWN);

  const HostKeyMethod* ed = hostkey_named("ssh-ed25519");
  const HostKeyMethod* ec256 = hostkey_named("ecdsa-sha2-nistp256");
  const HostKeyMethod* rsa = hostkey_named("rsa-sha2-512");
  Bytes ed_blob = pub_blob("ed25519"), rsa_blob = pub_blob("rsa"), ec_blob = pub_blob("ec256");

  Bytes ec_mismatch;  // names nistp256, curve nistp384
  put_string(ec_mismatch, "ecdsa-sha2-nistp256");
  put_string(ec_mismatch, "nistp384");
  // Skips the name and the curve of a genuine P-256 blob and stops at its point. With that point
  // reused, the curve name is the one thing wrong in the mismatched blob.
  WireReader r = ssh_buf_reader(ec_blob.data(), ec_blob.size());
  unsigned char* p;
  size_t n;
  ssh_buf_read_string(&r, &p, &n);
  ssh_buf_read_string(&r, &p, &n);
  ssh_buf_read_string(&r, &p, &n);
  put_string(ec_mismatch, Bytes(p, p + n));

  Bytes ed_short;
  put_string(ed_short, "ssh-ed25519");
  put_string(ed_short, Bytes(31, 7));
  // Has the certificate's name and two 32-byte strings, but none of the fields that follow in a
  // real certificate.
  Bytes cert;
  put_string(cert, "ssh-ed25519-cert-v01@openssh.com");
  put_string(cert, Bytes(32, 1));
  put_string(cert, Bytes(32, 2));

  // Each blob breaks one rule of its row. The 38-byte cut falls inside a length field: the name
  // takes 4 + 19 and the curve 4 + 8, together 35, which leaves 3 of the 4 bytes that give the
  // point's length.
  struct Case {
    const char* what;
    const HostKeyMethod* m;
    Bytes blob;
  } cases[] = {
      {"ed25519 trailing byte", ed, ed_blob + Bytes{0}},
      {"ed25519 cut short", ed, Bytes(ed_blob.begin(), ed_blob.end() - 1)},
      {"ed25519 31-byte key", ed, ed_short},
      {"ed25519 certificate", hostkey_named("ssh-ed25519-cert-v01@openssh.com"), cert},
      {"ecdsa curve mismatch", ec256, ec_mismatch},
      {"ecdsa trailing byte", ec256, ec_blob + Bytes{0}},
      {"ecdsa 38 bytes", ec256, Bytes(ec_blob.begin(), ec_blob.begin() + 38)},
      {"rsa trailing byte", rsa, rsa_blob + Bytes{0}},
      {"rsa given ed25519", rsa, ed_blob},
      {"ed25519 given rsa", ed, rsa_blob},
  };
  for (auto& c : cases) {
    void* state = nullptr;
    EXPECT_EQ(c.m->init_from_blob(t.get(), c.blob.data(), c.blob.size(), &state), -1) << c.what;
    // A failed load must leave the state null, so the caller has no half-built key to destroy.
    EXPECT_EQ(state, nullptr) << c.what;
  }
  char* msg;
  // Clears what the failures above recorded, so the message checked below can only come from the
  // next call.
  ssh_transport_set_error(t.get(), 0, nullptr);
  void* state = nullptr;
  ed->init_from_blob(t.get(), ed_short.data(), ed_short.size(), &state);
  EXPECT_EQ(ssh_transport_last_error(t.get(), &msg, nullptr, false), SSH_ERROR_PROTO);
  EXPECT_STREQ(msg, "could not create ED25519 public key");

  // The nistp256 row loads a blob of another curve: the row does not pick the curve.
  Bytes ec384 = pub_blob("ec384");
  ASSERT_EQ(ec256->init_from_blob(t.get(), ec384.data(), ec384.size(), &state), 0);
  ec256->destroy(t.get(), &state);

  // Ed25519 signs one piece only.
  void* ks = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  SshDataPiece piece{reinterpret_cast<const unsigned char*>("m"), 1};
  SshDataPiece two[] = {piece, piece};
  TransportBytes none{t.get()};
  // Two pieces must be refused outright. Signing just the first would return success for a message
  // that was not fully covered.
  EXPECT_EQ(ed->sign(t.get(), &none.data, &none.length, 2, two, &ks), -1);
  ed->destroy(t.get(), &ks);
}

// A signature blob is the algorithm's name and the signature, each a string,
// and nothing after them; the name must be the agreed row's (the plain
// algorithm's for the certificate row). Each row's own signature verifies,
// and every damaged form of it is refused.
TEST(HostKeySignatures, NameAndSignatureStringsAreRead) {
  auto t = make_transport();
  const Bytes msg = bytes_of("the exchange hash stands in here");
  SshDataPiece piece{msg.data(), msg.size()};
  struct Row {
    const char* row;
    const char* signer;  // the row whose sign operation makes the signature
    const char* name;    // the name the signature blob carries
    // With equal lengths, a check that compared only the length of the name would let this one
    // through.
    const char* other;   // another algorithm's name of the same length
    EVP_PKEY* key;
  } rows[] = {
      {"ssh-ed25519", "ssh-ed25519", "ssh-ed25519", "ssh-ed25518", EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")},
      {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519", "ssh-ed25519", "ssh-ed25518",
       EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")},
      {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", "ecdsa-sha2-nistp384",
       EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")},
      {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", "ecdsa-sha2-nistp256",
       EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521")},
      {"rsa-sha2-512", "rsa-sha2-512", "rsa-sha2-512", "rsa-sha2-256",
       EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))},
      {"rsa-sha2-256", "rsa-sha2-256", "rsa-sha2-256", "rsa-sha2-512",
       EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))},
      {"ssh-rsa", "ssh-rsa", "ssh-rsa", "ssh-dss", EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048))},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.row);
    const HostKeyMethod* m = hostkey_named(row.row);
    // The generated key serves as the state for signing and for verifying, including in the
    // certificate row, which is given the bare key here and no certificate.
    void* key = row.key;
    TransportBytes inner{t.get()};
    // The certificate row is checked with a signature made by the plain row, since both stand for
    // the same kind of key.
    ASSERT_EQ(hostkey_named(row.signer)->sign(t.get(), &inner.data, &inner.length, 1, &piece, &key), 0);
    auto blob = [&](const std::string& name, const Bytes& signature) {
      Bytes b;
      put_string(b, name);
      put_string(b, signature);
      return b;
    };
    Bytes good = blob(row.name, inner.bytes());
    Bytes cut = inner.bytes();
    // One byte is dropped before the string is built, so the length field is correct and the
    // signature itself is short. The case that trims the finished blob is the opposite: its length
    // field promises one byte more than is there.
    cut.pop_back();
    struct Case {
      const char* what;
      Bytes sig;
      int rc;
    } cases[] = {
        {"as made", good, 0},
        {"another algorithm's name", blob(row.other, inner.bytes()), -1},
        {"the row's own name", blob(row.row, inner.bytes()), std::string(row.row) == row.name ? 0 : -1},
        {"a byte after the signature", good + Bytes{0}, -1},
        {"signature string cut short", blob(row.name, cut), -1},
        {"signature length past the end", Bytes(good.begin(), good.end() - 1), -1},
        {"name only", blob(row.name, {}), -1},
        {"empty", {}, -1},
    };
    for (const Case& c : cases)
      EXPECT_EQ(m->verify(t.get(), c.sig.data(), c.sig.size(), msg.data(), msg.size(), &key), c.rc) << c.what;
    // Releases the key generated in the table, which has no other owner.
    m->destroy(t.get(), &key);
  }

  // ECDSA: r and s fill the signature string exactly.
  const HostKeyMethod* ec = hostkey_named("ecdsa-sha2-nistp256");
  void* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  TransportBytes inner{t.get()};
  ASSERT_EQ(ec->sign(t.get(), &inner.data, &inner.length, 1, &piece, &key), 0);
  // The extra byte goes inside the signature string, so the outer framing is sound and the byte is
  // left over only after r and s have been read.
  Bytes padded = inner.bytes() + Bytes{0};
  Bytes sig;
  put_string(sig, "ecdsa-sha2-nistp256");
  put_string(sig, padded);
  EXPECT_EQ(ec->verify(t.get(), sig.data(), sig.size(), msg.data(), msg.size(), &key), -1);
  ec->destroy(t.get(), &key);
}

// A host certificate made by ssh-keygen loads as the key it certifies, and a
// signature by that key verifies through the certificate row. A user
// certificate, a certificate of another key type and damaged ones are
// refused.
TEST(HostKeyCertificates, HostCertificateStandsForItsKey) {
  using ivrel::test::KeyType;
  auto t = make_transport();
  ivrel::test::KeyFile key = ivrel::test::key_file({KeyType::kEd25519}, "host");
  ivrel::test::KeyFile ecdsa = ivrel::test::key_file({KeyType::kEcdsa256}, "host");
  Bytes plain = base64_decode(key.public_blob);
  // The certificate is for the same key as the plain blob, which is what lets the two be compared
  // below.
  Bytes host = base64_decode(ivrel::test::host_certificate(key).blob);
  const HostKeyMethod* row = hostkey_named("ssh-ed25519-cert-v01@openssh.com");

  void* state = nullptr;
  ASSERT_EQ(row->init_from_blob(t.get(), host.data(), host.size(), &state), 0);
  TransportBytes trusted{t.get()};
  // Extracts the certified key from the certificate in its ordinary blob form, so it must equal
  // the key's own public blob byte for byte.
  ASSERT_EQ(ssh_hostkey_plain_blob(t.get(), host.data(), host.size(), &trusted.data, &trusted.length), 0);
  EXPECT_EQ(trusted.bytes(), plain);

  // Signed with the private key file, verified with the certificate.
  const HostKeyMethod* ed = hostkey_named("ssh-ed25519");
  std::string text = ivrel::test::read_file(key.path);
  void* signer = nullptr;
  ASSERT_EQ(ed->init_from_memory(t.get(), text.data(), text.size(), nullptr, &signer), 0);
  const Bytes msg = bytes_of("exchange hash");
  SshDataPiece piece{msg.data(), msg.size()};
  TransportBytes inner{t.get()};
  ASSERT_EQ(ed->sign(t.get(), &inner.data, &inner.length, 1, &piece, &signer), 0);
  Bytes sig;
  // The blob carries the plain algorithm name even though the certificate row verifies it; the
  // certificate name would be refused.
  put_string(sig, "ssh-ed25519");
  put_string(sig, inner.bytes());
  EXPECT_EQ(row->verify(t.get(), sig.data(), sig.size(), msg.data(), msg.size(), &state), 0);
  ed->destroy(t.get(), &signer);
  // Released here because the loop below reuses the variable and sets it to null.
  row->destroy(t.get(), &state);

  // The last cut keeps three whole strings, the name, the nonce and the key, each 4 + 32 bytes,
  // 108 in all. The key is complete and the cut falls between fields, so the refusal must come
  // from the fields missing after it.
  struct Case {
    const char* what;
    Bytes blob;
  } cases[] = {
      {"user certificate", base64_decode(ivrel::test::user_certificate(key).blob)},
      {"ecdsa host certificate", base64_decode(ivrel::test::host_certificate(ecdsa).blob)},
      {"plain key", plain},
      {"a byte after it", host + Bytes{0}},
      {"cut short", Bytes(host.begin(), host.end() - 1)},
      {"cut after the key", Bytes(host.begin(), host.begin() + 4 + 32 + 4 + 32 + 4 + 32)},
  };
  for (const Case& c : cases) {
    state = nullptr;
    EXPECT_EQ(row->init_from_blob(t.get(), c.blob.data(), c.blob.size(), &state), -1) << c.what;
    EXPECT_EQ(state, nullptr) << c.what;
  }
  // A certificate that does not load stands for no key at all.
  TransportBytes none{t.get()};
  // Uses the first row of the table by position, so the user certificate has to stay first.
  Bytes user = cases[0].blob;
  EXPECT_EQ(ssh_hostkey_plain_blob(t.get(), user.data(), user.size(), &none.data, &none.length), -1);
  // The output stays null on failure, so a caller cannot mistake a refused certificate for a key.
  EXPECT_EQ(none.data, nullptr);
}

}  // namespace
