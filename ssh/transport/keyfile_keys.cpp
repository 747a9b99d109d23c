// Key objects and public-key blobs: the readers of the one key in a decrypted
// openssh-key-v1 private section, and the blob builders that turn a key
// object into the method name and SSH wire form of its public key.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <cstring>
#include <initializer_list>

#include "ssh/transport/crypto.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/keyfile.h"
#include "ssh/transport/wire.h"

namespace {

constexpr size_t kMaxPoint = 133;  // uncompressed P-521 point

// Section readers record the failure and return -1.
int section_fail(SshTransport* t, const char* message) {
  ssh_transport_set_error(t, SSH_ERROR_PROTO, message);
  return -1;
}

int import_failed(SshTransport* t) { return section_fail(t, "Unable to make a key object from the private key data"); }

// Hands the key object out, or frees it.
void give_key(EVP_PKEY* key, EVP_PKEY** out) {
  if (out)
    *out = key;
  else
    EVP_PKEY_free(key);
}

// Hands out the method name and a blob made of SSH strings: the name, then
// the fields. Only the outputs asked for are made.
int give_blob(SshTransport* t, const char* name, std::initializer_list<SshDataPiece> fields, char** method,
              size_t* method_length, unsigned char** blob, size_t* blob_length) {
  const size_t name_length = strlen(name);
  char* name_copy = nullptr;
  if (method) {
    name_copy = static_cast<char*>(ssh_transport_mem_alloc(t, name_length + 1));
    if (!name_copy) return SSH_ERROR_ALLOC;
    memcpy(name_copy, name, name_length + 1);
  }
  if (blob) {
    size_t total = 4 + name_length;
    for (const auto& f : fields) total += 4 + f.length;
    auto* b = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, total));
    if (!b) {
      ssh_transport_mem_free(t, name_copy);
      return SSH_ERROR_ALLOC;
    }
    unsigned char* w = b;
    ssh_buf_put_string(&w, name, name_length);
    for (const auto& f : fields) ssh_buf_put_string(&w, f.data, f.length);
    *blob = b;
    if (blob_length) *blob_length = total;
  }
  if (method) {
    *method = name_copy;
    if (method_length) *method_length = name_length;
  }
  return 0;
}

// The SSH mpint body of a number: its big-endian magnitude, with a zero
// byte in front when the top bit is set. Room for BN_num_bytes + 1.
size_t mpint_body(const BIGNUM* bn, unsigned char* out) {
  int n = BN_num_bytes(bn);
  size_t pad = n > 0 && BN_num_bits(bn) % 8 == 0 ? 1 : 0;
  out[0] = 0;
  BN_bn2bin(bn, out + pad);
  return size_t(n) + pad;
}

EVP_PKEY* ec_keypair(int nid, const unsigned char* point, size_t point_length, const unsigned char* scalar,
                     size_t scalar_length) {
  const char* group = EC_curve_nid2nist(nid);
  if (!group || point_length == 0 || point_length > kMaxPoint || scalar_length > 66) return nullptr;
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* priv = BN_secure_new();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  OSSL_PARAM* params = nullptr;
  EVP_PKEY* key = nullptr;
  bool ok = bld && priv && ctx && BN_bin2bn(scalar, int(scalar_length), priv) &&
            OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0) == 1 &&
            OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point, point_length) == 1 &&
            OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv) == 1 &&
            (params = OSSL_PARAM_BLD_to_param(bld)) != nullptr && EVP_PKEY_fromdata_init(ctx) == 1;
  if (ok && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1) key = nullptr;
  OSSL_PARAM_free(params);  // the scalar sits in secure memory, cleared on free
  EVP_PKEY_CTX_free(ctx);
  BN_clear_free(priv);
  OSSL_PARAM_BLD_free(bld);
  return key;
}

}  // namespace

// --- Blob builders ---

int ssh_keyfile_rsa_blob(SshTransport* t, char** method, size_t* method_length, unsigned char** blob,
                         size_t* blob_length, EVP_PKEY* key) {
  BIGNUM *e = nullptr, *n = nullptr;
  int rc = SSH_ERROR_ALLOC;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) == 1 &&
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) == 1) {
    auto* e_bytes = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, size_t(BN_num_bytes(e)) + 1));
    auto* n_bytes = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, size_t(BN_num_bytes(n)) + 1));
    if (e_bytes && n_bytes) {
      size_t e_length = mpint_body(e, e_bytes);
      size_t n_length = mpint_body(n, n_bytes);
      rc =
          give_blob(t, "ssh-rsa", {{e_bytes, e_length}, {n_bytes, n_length}}, method, method_length, blob, blob_length);
    }
    ssh_transport_mem_free(t, e_bytes);
    ssh_transport_mem_free(t, n_bytes);
  }
  BN_free(e);
  BN_free(n);
  if (rc != 0) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Unable to allocate memory for private key data");
  return 0;
}

int ssh_keyfile_ecdsa_blob(SshTransport* t, char** method, size_t* method_length, unsigned char** blob,
                           size_t* blob_length, EVP_PKEY* key, bool security_key, const unsigned char* application,
                           size_t application_length) {
  // Only the three NIST curves have SSH names; a key on any other curve
  // of the same size must not pass for one of them.
  char group[64];
  size_t group_length = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_length) != 1)
    return section_fail(t, "Unable to read the ECDSA curve");
  const int nid = ssh_crypto_ec_curve_of_key(key);
  const char* expected = EC_curve_nid2nist(nid);
  int nid_of_group = EC_curve_nist2nid(group);
  if (nid_of_group == NID_undef) nid_of_group = OBJ_sn2nid(group);
  if (!expected || nid_of_group != nid) {
    ssh_transport_set_error(t, SSH_ERROR_FILE, "Unsupported ECDSA curve");
    return -1;
  }
  const char* name = nid == SSH_NID_P521   ? "ecdsa-sha2-nistp521"
                     : nid == SSH_NID_P384 ? "ecdsa-sha2-nistp384"
                                           : "ecdsa-sha2-nistp256";
  const char* curve = name + 11;
  if (security_key) name = "sk-ecdsa-sha2-nistp256@openssh.com";

  unsigned char point[kMaxPoint];
  size_t point_length = 0;
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &point_length) != 1) return -1;
  int rc =
      security_key
          ? give_blob(t, name,
                      {{reinterpret_cast<const unsigned char*>(curve), strlen(curve)},
                       {point, point_length},
                       {application, application_length}},
                      method, method_length, blob, blob_length)
          : give_blob(t, name, {{reinterpret_cast<const unsigned char*>(curve), strlen(curve)}, {point, point_length}},
                      method, method_length, blob, blob_length);
  if (rc != 0) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "out of memory");
  return 0;
}

int ssh_keyfile_ed25519_blob(SshTransport* t, char** method, size_t* method_length, unsigned char** blob,
                             size_t* blob_length, EVP_PKEY* key) {
  unsigned char raw[32];
  size_t raw_length = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key, raw, &raw_length) != 1 || raw_length != 32)
    return section_fail(t, "EVP_PKEY_get_raw_public_key failed");
  if (give_blob(t, "ssh-ed25519", {{raw, raw_length}}, method, method_length, blob, blob_length) != 0) {
    ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Unable to allocate memory for private key data");
    return -1;
  }
  return 0;
}

// --- Section readers ---

int ssh_keyfile_ed25519_section(SshTransport* t, WireReader* s, char** method, size_t* method_length,
                                unsigned char** blob, size_t* blob_length, EVP_PKEY** key) {
  unsigned char *pub, *priv, *comment;
  size_t pub_length, priv_length, comment_length;
  if (ssh_buf_read_string(s, &pub, &pub_length) || pub_length != 32) return section_fail(t, "Wrong public key length");
  if (ssh_buf_read_string(s, &priv, &priv_length) || priv_length != 64)
    return section_fail(t, "Wrong private key length");
  if (ssh_buf_read_string(s, &comment, &comment_length)) return section_fail(t, "Unable to read comment");
  for (unsigned i = 1; !ssh_buf_reader_at_end(s); ++i) {
    unsigned char b;
    if (ssh_buf_read_byte(s, &b) || b != uint8_t(i)) return section_fail(t, "Wrong padding");
  }
  // The private string is the 32-byte seed followed by the public key.
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv, 32);
  if (!k) return import_failed(t);
  if ((method || blob) && ssh_keyfile_ed25519_blob(t, method, method_length, blob, blob_length, k) != 0) {
    EVP_PKEY_free(k);
    return -1;
  }
  give_key(k, key);
  return 0;
}

int ssh_keyfile_sk_ed25519_section(SshTransport* t, WireReader* s, char** method, size_t* method_length,
                                   unsigned char** blob, size_t* blob_length, EVP_PKEY** key) {
  unsigned char *pub, *application;
  size_t pub_length, application_length;
  if (ssh_buf_read_string(s, &pub, &pub_length) || pub_length != 32) return section_fail(t, "Wrong public key length");
  if (ssh_buf_read_string(s, &application, &application_length)) return section_fail(t, "No SK application.");
  EVP_PKEY* k = nullptr;
  if (ssh_keyfile_ed25519_public_from_raw(&k, t, pub, pub_length) != 0) return -1;
  if (give_blob(t, "sk-ssh-ed25519@openssh.com", {{pub, pub_length}, {application, application_length}}, method,
                method_length, blob, blob_length) != 0) {
    EVP_PKEY_free(k);
    ssh_transport_set_error(t, SSH_ERROR_ALLOC, "out of memory");
    return -1;
  }
  give_key(k, key);
  return 0;
}

int ssh_keyfile_rsa_section(SshTransport* t, WireReader* s, char** method, size_t* method_length, unsigned char** blob,
                            size_t* blob_length, EVP_PKEY** key) {
  unsigned char *n, *e, *d, *iqmp, *p, *q, *comment;
  size_t n_length, e_length, d_length, iqmp_length, p_length, q_length, comment_length;
  if (ssh_buf_read_mpint(s, &n, &n_length)) return section_fail(t, "RSA no n");
  if (ssh_buf_read_mpint(s, &e, &e_length)) return section_fail(t, "RSA no e");
  if (ssh_buf_read_mpint(s, &d, &d_length)) return section_fail(t, "RSA no d");
  if (ssh_buf_read_mpint(s, &iqmp, &iqmp_length)) return section_fail(t, "RSA no coeff");
  if (ssh_buf_read_mpint(s, &p, &p_length)) return section_fail(t, "RSA no p");
  if (ssh_buf_read_mpint(s, &q, &q_length)) return section_fail(t, "RSA no q");
  if (ssh_buf_read_string(s, &comment, &comment_length)) return section_fail(t, "RSA no comment");
  EVP_PKEY* k = nullptr;
  if (ssh_crypto_rsa_from_components(&k, e, e_length, n, n_length, d, d_length) != 0 || !k) return import_failed(t);
  if ((method || blob) && ssh_keyfile_rsa_blob(t, method, method_length, blob, blob_length, k) != 0) {
    EVP_PKEY_free(k);
    return -1;
  }
  give_key(k, key);
  return 0;
}

int ssh_keyfile_ecdsa_section(SshTransport* t, WireReader* s, int curve_nid, char** method, size_t* method_length,
                              unsigned char** blob, size_t* blob_length, EVP_PKEY** key) {
  unsigned char *curve, *point, *scalar;
  size_t curve_length, point_length, scalar_length;
  if (ssh_buf_read_string(s, &curve, &curve_length) || curve_length == 0) return section_fail(t, "ECDSA no curve");
  if (ssh_buf_read_string(s, &point, &point_length)) return section_fail(t, "ECDSA no point");
  if (ssh_buf_read_mpint(s, &scalar, &scalar_length)) return section_fail(t, "ECDSA no exponent");
  EVP_PKEY* k = ec_keypair(curve_nid, point, point_length, scalar, scalar_length);
  if (!k) return import_failed(t);
  if ((method || blob) &&
      ssh_keyfile_ecdsa_blob(t, method, method_length, blob, blob_length, k, false, nullptr, 0) != 0) {
    EVP_PKEY_free(k);
    return -1;
  }
  give_key(k, key);
  return 0;
}

int ssh_keyfile_sk_ecdsa_section(SshTransport* t, WireReader* s, char** method, size_t* method_length,
                                 unsigned char** blob, size_t* blob_length, EVP_PKEY** key) {
  unsigned char *curve, *point, *application;
  size_t curve_length, point_length, application_length;
  if (ssh_buf_read_string(s, &curve, &curve_length) || curve_length == 0) return section_fail(t, "ECDSA no curve");
  if (ssh_buf_read_string(s, &point, &point_length)) return section_fail(t, "ECDSA no point");
  if (ssh_buf_read_string(s, &application, &application_length)) return section_fail(t, "No SK application.");
  EVP_PKEY* k = nullptr;
  if (ssh_crypto_ec_public_from_point(&k, point, point_length, SSH_NID_P256) != 0 || !k)
    return section_fail(t, "ECDSA could not create key");
  if ((method || blob) && ssh_keyfile_ecdsa_blob(t, method, method_length, blob, blob_length, k, true, application,
                                                 application_length) != 0) {
    EVP_PKEY_free(k);
    return -1;
  }
  give_key(k, key);
  return 0;
}
