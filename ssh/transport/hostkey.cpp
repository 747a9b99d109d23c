// Host-key blobs, signature verification and signing for ECDSA (NIST curves),
// Ed25519 and RSA (SHA-512, SHA-256, SHA-1), and the ssh-ed25519 host
// certificate, which stands for the key it certifies.
#include <openssl/evp.h>

#include <cstring>

#include "ssh/transport/crypto.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/hostkey_ops.h"
#include "ssh/transport/keyfile.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

// Replaces the key held in the state.
void set_key(void** state, EVP_PKEY* key) {
  // Freeing a null key does nothing, so this also works on an empty state. The old key is gone
  // afterwards, and the state owns the new one.
  EVP_PKEY_free(static_cast<EVP_PKEY*>(*state));
  *state = key;
}

bool bytes_equal(const unsigned char* p, size_t n, const char* text) {
  // The length is compared first, so memcmp reads no more than n bytes; p needs no terminator.
  return n == strlen(text) && memcmp(p, text, n) == 0;
}

// ssh_hostkey_ecdsa_init_blob compares fixed lengths against this table: each name must be 19
// characters long and each curve 8.
const struct {
  const char* name;
  const char* curve;
  int nid;
} kEcdsaCurves[] = {
    {"ecdsa-sha2-nistp256", "nistp256", SSH_NID_P256},
    {"ecdsa-sha2-nistp384", "nistp384", SSH_NID_P384},
    {"ecdsa-sha2-nistp521", "nistp521", SSH_NID_P521},
};

// Hashes the pieces with one digest; false on any failure.
bool digest_pieces(const EVP_MD* md, size_t count, const SshDataPiece* pieces, unsigned char* out,
                   unsigned int* out_len) {
  // The pieces are hashed in order as if they were one message. After a failed step the rest are
  // skipped, but the context is still freed. out needs room for the largest digest,
  // EVP_MAX_MD_SIZE bytes.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx && EVP_DigestInit_ex(ctx, md, nullptr) == 1;
  for (size_t i = 0; ok && i < count; ++i) ok = EVP_DigestUpdate(ctx, pieces[i].data, pieces[i].length) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx, out, out_len) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The signature string of an SSH signature blob (RFC 4253 section 6.6: the
// algorithm name, then the signature, and nothing after them); false when
// the blob is malformed or names another algorithm than `algorithm`.
bool signature_of(const unsigned char* sig, size_t sig_len, const char* algorithm, unsigned char** out,
                  size_t* out_len) {
  WireReader r = ssh_buf_reader(sig, sig_len);
  return ssh_buf_read_string_equals(&r, algorithm) == 0 && ssh_buf_read_string(&r, out, out_len) == 0 &&
         ssh_buf_reader_at_end(&r);
}

// The name ties the signature to one digest: a blob labelled "ssh-rsa" is refused where
// "rsa-sha2-512" is expected, before any key operation. The message is passed on unhashed, along
// with the digest length (64, 32 or 20).
int rsa_verify_named(const char* algorithm, size_t digest_len, const unsigned char* sig, size_t sig_len,
                     const unsigned char* msg, size_t msg_len, void** state) {
  unsigned char* raw;
  size_t raw_len;
  if (!signature_of(sig, sig_len, algorithm, &raw, &raw_len)) return -1;
  return ssh_crypto_rsa_verify(static_cast<EVP_PKEY*>(*state), digest_len, raw, raw_len, msg, msg_len);
}

constexpr char kEd25519[] = "ssh-ed25519";
constexpr char kEd25519Certificate[] = "ssh-ed25519-cert-v01@openssh.com";
// The type field of an OpenSSH certificate is 1 for a user and 2 for a host, so a user certificate
// is refused as a host key.
constexpr uint32_t kHostCertificate = 2;

// Steps over fixed-width fields, which have no length prefix. The position moves only if n bytes
// are left, so it cannot pass the end.
bool skip(WireReader* r, size_t n) {
  if (!ssh_buf_reader_has(r, n)) return false;
  r->position += n;
  return true;
}

// The public key of an ssh-ed25519 host certificate. Only its form, its
// key type and its certificate type are checked: no certificate authority is
// trusted here (the owner decides on the certified key itself), so its
// principals, validity and signature carry no weight.
bool ed25519_certified_key(const unsigned char* blob, size_t len, unsigned char** pub, size_t* pub_len) {
  // pub and pub_len are filled in early, before the later fields are checked, so callers may use
  // them only when the result is true.
  WireReader r = ssh_buf_reader(blob, len);
  unsigned char* field;
  size_t n;
  uint32_t type;
  // Key type, nonce, public key, serial, certificate type.
  if (ssh_buf_read_string_equals(&r, kEd25519Certificate) || ssh_buf_read_string(&r, &field, &n) ||
      ssh_buf_read_string(&r, pub, pub_len) || !skip(&r, 8) || ssh_buf_read_u32(&r, &type) || type != kHostCertificate)
    return false;
  // Key id, principals and validity (two u64); then critical options,
  // extensions, reserved, signature key and signature.
  if (ssh_buf_read_string(&r, &field, &n) || ssh_buf_read_string(&r, &field, &n) || !skip(&r, 16)) return false;
  // Each of the five remaining fields is one string, so their contents can be skipped without
  // parsing. Anything left after the signature makes the blob malformed.
  for (int i = 0; i < 5; ++i)
    if (ssh_buf_read_string(&r, &field, &n)) return false;
  return ssh_buf_reader_at_end(&r);
}

// The three RSA signing functions differ only in the digest they pass here. dlen is the real
// digest size, 20, 32 or 64 bytes, not the size of the buffer.
int rsa_sign_with(SshTransport* transport, const EVP_MD* md, unsigned char** sig, size_t* sig_len, size_t count,
                  const SshDataPiece* pieces, void** state) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (!digest_pieces(md, count, pieces, digest, &dlen)) return -1;
  return ssh_hostkey_rsa_sign(transport, static_cast<EVP_PKEY*>(*state), digest, dlen, sig, sig_len);
}

}  // namespace

int ssh_hostkey_blob_type(const unsigned char* blob, size_t n) {
  if (n == 0 || !blob) return SSH_HOSTKEY_TYPE_UNKNOWN;
  // Each test compares the 4-byte length together with the name: 4 + 7 = 11 bytes here. Including
  // the length keeps longer names apart: the ssh-ed25519 certificate name has 32 characters, so
  // its blob fails the 0x0b test below and comes out as unknown.
  if (n >= 11 && memcmp(blob, "\0\0\0\x07ssh-rsa", 11) == 0) return SSH_HOSTKEY_TYPE_RSA;
  if (n >= 15 && memcmp(blob, "\0\0\0\x0bssh-ed25519", 15) == 0) return SSH_HOSTKEY_TYPE_ED25519;
  // 0x13 is 19, the length of each ECDSA name, so 23 bytes cover the prefix and the name. Only
  // this start is looked at; the init functions check the rest.
  if (n >= 23 && memcmp(blob, "\0\0\0\x13", 4) == 0) {
    if (memcmp(blob + 4, "ecdsa-sha2-nistp256", 19) == 0) return SSH_HOSTKEY_TYPE_ECDSA_256;
    if (memcmp(blob + 4, "ecdsa-sha2-nistp384", 19) == 0) return SSH_HOSTKEY_TYPE_ECDSA_384;
    if (memcmp(blob + 4, "ecdsa-sha2-nistp521", 19) == 0) return SSH_HOSTKEY_TYPE_ECDSA_521;
  }
  return SSH_HOSTKEY_TYPE_UNKNOWN;
}

const unsigned char* ssh_transport_server_hostkey(SshTransport* transport, size_t* length, int* type) {
  // Both outputs are optional and are reset first, so they are defined even when no key is held.
  if (length) *length = 0;
  if (type) *type = SSH_HOSTKEY_TYPE_UNKNOWN;
  if (!transport || !transport->server_hostkey || transport->server_hostkey_len == 0) return nullptr;
  if (length) *length = transport->server_hostkey_len;
  if (type) *type = ssh_hostkey_blob_type(transport->server_hostkey, transport->server_hostkey_len);
  // This is the transport's own buffer, not a copy, so the caller must not free it.
  return transport->server_hostkey;
}

// Gives the signature algorithms an RSA key or RSA certificate can be used with, SHA-2 first and
// SHA-1 last. Null means the key type has no such list, as for "ssh-ed25519". The length is
// explicit, so key_type needs no terminator.
const char* ssh_hostkey_sign_algorithms(SshTransport*, const char* key_type, size_t length) {
  if (!key_type) return nullptr;
  if ((length == 7 && memcmp(key_type, "ssh-rsa", 7) == 0) ||
      (length == 28 && memcmp(key_type, "ssh-rsa-cert-v01@openssh.com", 28) == 0))
    return "rsa-sha2-512,rsa-sha2-256,ssh-rsa";
  return nullptr;
}

int ssh_keyfile_ed25519_public_from_raw(EVP_PKEY** out, SshTransport* transport, const unsigned char* raw,
                                        size_t length) {
  if (!out) return -1;
  // OpenSSL accepts only 32 bytes for an Ed25519 public key. Any other length gives null here and
  // thus a protocol error, which is why the callers don't check the length themselves.
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, length);
  if (!key) return ssh_transport_set_error(transport, SSH_ERROR_PROTO, "could not create ED25519 public key");
  *out = key;
  return 0;
}

int ssh_hostkey_ecdsa_init_blob(SshTransport*, const unsigned char* blob, size_t len, void** state) {
  // The old key is dropped before parsing, so after any failure the state is empty rather than
  // holding the key of an earlier blob.
  set_key(state, nullptr);
  // The shortest form needs 4 + 19 for the name, 4 + 8 for the curve and 4 for the point's length,
  // 39 bytes in all. A real nistp256 blob has a 65-byte point and 104 bytes.
  if (len <= 38) return -1;
  WireReader r = ssh_buf_reader(blob, len);
  unsigned char *name, *curve, *point;
  size_t name_len, curve_len, point_len;
  if (ssh_buf_read_string(&r, &name, &name_len) || name_len != 19 || ssh_buf_read_string(&r, &curve, &curve_len) ||
      curve_len != 8 || ssh_buf_read_string(&r, &point, &point_len) || !ssh_buf_reader_at_end(&r))
    return -1;
  for (const auto& c : kEcdsaCurves) {
    if (memcmp(name, c.name, 19) != 0) continue;
    // The blob names its curve twice and both must agree: "ecdsa-sha2-nistp256" with the curve
    // "nistp384" is refused.
    if (memcmp(curve, c.curve, 8) != 0) return -1;
    EVP_PKEY* key = nullptr;
    if (ssh_crypto_ec_public_from_point(&key, point, point_len, c.nid) != 0) return -1;
    set_key(state, key);
    return 0;
  }
  return -1;
}

int ssh_hostkey_ed25519_init_blob(SshTransport* transport, const unsigned char* blob, size_t len, void** state) {
  set_key(state, nullptr);
  // The two length fields and the 11-character name alone take 19 bytes; a complete blob has 51.
  if (len <= 18) return -1;
  WireReader r = ssh_buf_reader(blob, len);
  unsigned char* pub;
  size_t pub_len;
  if (ssh_buf_read_string_equals(&r, "ssh-ed25519") || ssh_buf_read_string(&r, &pub, &pub_len) ||
      !ssh_buf_reader_at_end(&r))
    return -1;
  EVP_PKEY* key = nullptr;
  if (ssh_keyfile_ed25519_public_from_raw(&key, transport, pub, pub_len) != 0) return -1;
  set_key(state, key);
  return 0;
}

// Leaves the certified key in the state, just as a plain ssh-ed25519 blob would. Signatures are
// then checked by ssh_hostkey_ed25519_verify, which expects the plain name "ssh-ed25519" in them.
int ssh_hostkey_ed25519_cert_init_blob(SshTransport* transport, const unsigned char* blob, size_t len, void** state) {
  set_key(state, nullptr);
  unsigned char* pub;
  size_t pub_len;
  if (!ed25519_certified_key(blob, len, &pub, &pub_len)) return -1;
  EVP_PKEY* key = nullptr;
  if (ssh_keyfile_ed25519_public_from_raw(&key, transport, pub, pub_len) != 0) return -1;
  set_key(state, key);
  return 0;
}

// Gives the caller a blob of its own, allocated through the transport's allocator. A host
// certificate is reduced to the plain ssh-ed25519 blob of its key; a blob with another name is
// copied as it is, without further checks.
int ssh_hostkey_plain_blob(SshTransport* transport, const unsigned char* blob, size_t length, unsigned char** out,
                           size_t* out_length) {
  *out = nullptr;
  *out_length = 0;
  WireReader r = ssh_buf_reader(blob, length);
  bool certificate = ssh_buf_read_string_equals(&r, kEd25519Certificate) == 0;
  unsigned char* pub = nullptr;
  size_t pub_len = 0;
  // A blob that carries the certificate name but is malformed fails here instead of being copied
  // unchanged.
  if (certificate && !ed25519_certified_key(blob, length, &pub, &pub_len)) return -1;
  // The 8 is two 4-byte length fields, so a 32-byte key gives 8 + 11 + 32 = 51 bytes, exactly what
  // the two writes below fill.
  size_t size = certificate ? 8 + (sizeof kEd25519 - 1) + pub_len : length;
  // At least one byte is requested, so a null result means failure even for an empty blob, which
  // succeeds with length 0.
  auto* copy = static_cast<unsigned char*>(ssh_transport_mem_alloc(transport, size ? size : 1));
  if (!copy) return SSH_ERROR_ALLOC;
  if (certificate) {
    unsigned char* w = copy;
    ssh_buf_put_string(&w, kEd25519, sizeof kEd25519 - 1);
    ssh_buf_put_string(&w, pub, pub_len);
  } else if (length) {
    memcpy(copy, blob, length);
  }
  *out = copy;
  *out_length = size;
  return 0;
}

int ssh_hostkey_rsa_init_blob(SshTransport*, const unsigned char* blob, size_t len, void** state) {
  set_key(state, nullptr);
  if (len <= 18) return -1;
  WireReader r = ssh_buf_reader(blob, len);
  unsigned char *name, *e, *n;
  size_t name_len, e_len, n_len;
  if (ssh_buf_read_string(&r, &name, &name_len)) return -1;
  // The SHA-2 signature names are accepted as key names as well as "ssh-rsa". The name is not
  // stored; the digest is chosen later by which verify or sign function is called.
  if (!bytes_equal(name, name_len, "rsa-sha2-256") && !bytes_equal(name, name_len, "rsa-sha2-512") &&
      !bytes_equal(name, name_len, "ssh-rsa"))
    return -1;
  // The exponent comes before the modulus in the blob, the reverse of the usual (n, e) order.
  if (ssh_buf_read_string(&r, &e, &e_len) || ssh_buf_read_string(&r, &n, &n_len) || !ssh_buf_reader_at_end(&r))
    return -1;
  EVP_PKEY* key = nullptr;
  if (ssh_crypto_rsa_from_components(&key, e, e_len, n, n_len, nullptr, 0) != 0) return -1;
  set_key(state, key);
  return 0;
}

// Unlike the other verify functions, this one takes the algorithm name from the caller, since it
// serves all three curves. The inner signature is a container of its own, so r and s are read with
// a second reader that must also end exactly.
int ssh_hostkey_ecdsa_verify(SshTransport*, const char* algorithm, const unsigned char* sig, size_t sig_len,
                             const unsigned char* msg, size_t msg_len, void** state) {
  unsigned char* inner;
  size_t inner_len;
  if (!signature_of(sig, sig_len, algorithm, &inner, &inner_len)) return -1;
  // RFC 5656 section 3.1.2: mpint r, mpint s.
  WireReader reader = ssh_buf_reader(inner, inner_len);
  unsigned char *r, *s;
  size_t r_len, s_len;
  if (ssh_buf_read_string(&reader, &r, &r_len) || ssh_buf_read_string(&reader, &s, &s_len) ||
      !ssh_buf_reader_at_end(&reader))
    return -1;
  return ssh_crypto_ecdsa_verify(static_cast<EVP_PKEY*>(*state), r, r_len, s, s_len, msg, msg_len);
}

int ssh_hostkey_ed25519_verify(SshTransport*, const unsigned char* sig, size_t sig_len, const unsigned char* msg,
                               size_t msg_len, void** state) {
  unsigned char* raw;
  size_t raw_len;
  // An Ed25519 signature is always 64 bytes, so another length is refused before the key is used.
  if (!signature_of(sig, sig_len, kEd25519, &raw, &raw_len) || raw_len != 64) return -1;
  return ssh_crypto_ed25519_verify(static_cast<EVP_PKEY*>(*state), raw, raw_len, msg, msg_len);
}

int ssh_hostkey_rsa_sha2_512_verify(SshTransport*, const unsigned char* sig, size_t sig_len, const unsigned char* msg,
                                    size_t msg_len, void** state) {
  return rsa_verify_named("rsa-sha2-512", 64, sig, sig_len, msg, msg_len, state);
}

int ssh_hostkey_rsa_sha2_256_verify(SshTransport*, const unsigned char* sig, size_t sig_len, const unsigned char* msg,
                                    size_t msg_len, void** state) {
  return rsa_verify_named("rsa-sha2-256", 32, sig, sig_len, msg, msg_len, state);
}

int ssh_hostkey_rsa_sha1_verify(SshTransport*, const unsigned char* sig, size_t sig_len, const unsigned char* msg,
                                size_t msg_len, void** state) {
  return rsa_verify_named("ssh-rsa", 20, sig, sig_len, msg, msg_len, state);
}

int ssh_hostkey_ecdsa_sign(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count,
                           const SshDataPiece* pieces, void** state) {
  auto* key = static_cast<EVP_PKEY*>(*state);
  int nid = ssh_crypto_ec_curve_of_key(key);
  // The digest grows with the curve: SHA-256 for P-256, SHA-384 for P-384 and SHA-512 for P-521.
  // Any other result of the curve lookup also falls to SHA-256.
  const EVP_MD* md = nid == SSH_NID_P521 ? EVP_sha512() : nid == SSH_NID_P384 ? EVP_sha384() : EVP_sha256();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  if (!digest_pieces(md, count, pieces, digest, &dlen)) return -1;
  return ssh_crypto_ecdsa_sign(transport, key, digest, dlen, sig, sig_len);
}

int ssh_hostkey_ed25519_sign(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count,
                             const SshDataPiece* pieces, void** state) {
  // Ed25519 signs the message itself rather than a digest made beforehand, so pieces can't be fed
  // in one by one as for ECDSA and RSA. The caller must pass the whole message as one piece; zero
  // or several are refused.
  if (count != 1) return -1;
  return ssh_crypto_ed25519_sign(static_cast<EVP_PKEY*>(*state), transport, sig, sig_len, pieces[0].data,
                                 pieces[0].length);
}

int ssh_hostkey_rsa_sha2_512_sign(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count,
                                  const SshDataPiece* pieces, void** state) {
  return rsa_sign_with(transport, EVP_sha512(), sig, sig_len, count, pieces, state);
}

int ssh_hostkey_rsa_sha2_256_sign(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count,
                                  const SshDataPiece* pieces, void** state) {
  return rsa_sign_with(transport, EVP_sha256(), sig, sig_len, count, pieces, state);
}

int ssh_hostkey_rsa_sha1_sign(SshTransport* transport, unsigned char** sig, size_t* sig_len, size_t count,
                              const SshDataPiece* pieces, void** state) {
  return rsa_sign_with(transport, EVP_sha1(), sig, sig_len, count, pieces, state);
}

int ssh_hostkey_destroy(SshTransport*, void** state) {
  // Leaves the state null, so a second call frees nothing and an init function can fill the state
  // again.
  set_key(state, nullptr);
  return 0;
}
