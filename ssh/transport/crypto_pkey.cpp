// Public-key operations over EVP_PKEY: RSA, ECDSA and ECDH on the NIST curves,
// Ed25519 and X25519.
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>

#include "ssh/transport/crypto.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/wire.h"

namespace {

// Converts between the raw byte strings SSH carries and OpenSSL key objects, and signs, verifies
// and agrees secrets with them. Import goes through a parameter list and pkey_fromdata; both key
// agreements end in derive_into_bn, which leaves the secret in a caller-supplied BIGNUM. Success
// is 0 throughout the int results, apart from the curve query, which returns a NID. The RSA and
// ECDSA signers expect a finished digest, while the verifiers and Ed25519 signing take the whole
// message. Owning pointers with these deleters release OpenSSL objects on early returns.
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct ParamBldFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
// Clears before freeing, because one of the numbers held this way is the RSA private exponent.
struct BnClearFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, ParamFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnClearFree>;

// Knows 48 bytes as well, but both RSA callers admit only 20, 32 and 64 before asking. The
// returned digest objects are static and need no release.
const EVP_MD* md_for_length(size_t digest_length) {
  switch (digest_length) {
    case 20:
      return EVP_sha1();
    case 32:
      return EVP_sha256();
    case 48:
      return EVP_sha384();
    case 64:
      return EVP_sha512();
    default:
      return nullptr;
  }
}

// Makes a key object of the given type from a parameter list.
int pkey_fromdata(EVP_PKEY** out, const char* type, int selection, OSSL_PARAM* params) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return -1;
  // Starting from null makes EVP_PKEY_fromdata allocate the key.
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &key, selection, params) != 1) return -1;
  *out = key;
  return 0;
}

// Writes an SSH mpint: minimal magnitude, a zero byte in front when the top
// bit is set.
void put_mpint(unsigned char** cursor, const unsigned char* bytes, size_t len) {
  while (len && *bytes == 0) {
    ++bytes;
    --len;
  }
  bool pad = len && (bytes[0] & 0x80);
  ssh_buf_put_u32(cursor, uint32_t(len + (pad ? 1 : 0)));
  if (pad) *(*cursor)++ = 0;
  memcpy(*cursor, bytes, len);
  *cursor += len;
}

// Derives a secret between our key and a peer key and stores it as a big
// number.
int derive_into_bn(BIGNUM* out, EVP_PKEY* ours, EVP_PKEY* peer, size_t expect_len) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, ours, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1) return -1;
  size_t len = 0;
  // The call with a null buffer only asks for the size. 66 bytes is the largest case, a P-521
  // coordinate (521 bits rounded up), and matches the buffer below.
  if (EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1 || len == 0 || len > 66) return -1;
  unsigned char secret[66];
  int rc = -1;
  if (EVP_PKEY_derive(ctx.get(), secret, &len) == 1 && (expect_len == 0 || len == expect_len))
    rc = BN_bin2bn(secret, int(len), out) ? 0 : -1;
  // Runs whether or not the derivation worked, which is why the result is collected in rc instead
  // of returned early. Unlike a plain memset, this wipe is not optimised away.
  OPENSSL_cleanse(secret, sizeof secret);
  return rc;
}

}  // namespace

int ssh_crypto_rsa_from_components(EVP_PKEY** out, const unsigned char* e, size_t e_len, const unsigned char* n,
                                   size_t n_len, const unsigned char* d, size_t d_len) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return -1;
  struct Component {
    const char* name;
    const unsigned char* bytes;
    size_t len;
  } parts[] = {{OSSL_PKEY_PARAM_RSA_N, n, n_len}, {OSSL_PKEY_PARAM_RSA_E, e, e_len}, {OSSL_PKEY_PARAM_RSA_D, d, d_len}};
  // The builder keeps pointers to the numbers until the list is made.
  BnPtr nums[3];
  for (int i = 0; i < 3; ++i) {
    // An absent component is simply left out of the list, so omitting d describes a public key.
    if (!parts[i].bytes || parts[i].len == 0) continue;
    nums[i].reset(BN_bin2bn(parts[i].bytes, int(parts[i].len), nullptr));
    if (!nums[i] || OSSL_PARAM_BLD_push_BN(bld.get(), parts[i].name, nums[i].get()) != 1) return -1;
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  if (!params) return -1;
  return pkey_fromdata(out, "RSA", EVP_PKEY_KEYPAIR, params.get());
}

int ssh_crypto_rsa_verify(EVP_PKEY* key, size_t digest_length, const unsigned char* sig, size_t sig_len,
                          const unsigned char* msg, size_t msg_len) {
  // Rules out 48, which md_for_length would otherwise accept, and every unknown length, so md is
  // not null afterwards.
  if (digest_length != 20 && digest_length != 32 && digest_length != 64) return -1;
  const EVP_MD* md = md_for_length(digest_length);
  unsigned char digest[64];
  unsigned int dlen = 0;
  if (!key || EVP_Digest(msg, msg_len, digest, &dlen, md, nullptr) != 1) return -1;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // Naming the digest makes OpenSSL check the hash identifier embedded in the PKCS#1 v1.5 padding
  // as well as the digest bytes.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1)
    return -1;
  // EVP_PKEY_verify gives 0 for a mismatch and may give a negative value for other errors, so only
  // exactly 1 counts as valid.
  return EVP_PKEY_verify(ctx.get(), sig, sig_len, digest, dlen) == 1 ? 0 : -1;
}

int ssh_crypto_rsa_sha1_verify(EVP_PKEY* key, const unsigned char* sig, size_t sig_len, const unsigned char* msg,
                               size_t msg_len) {
  return ssh_crypto_rsa_verify(key, 20, sig, sig_len, msg, msg_len);
}

// On success *out_sig belongs to the caller and was allocated through the transport. On failure
// neither output is written and the buffer is released.
int ssh_hostkey_rsa_sign(SshTransport* transport, EVP_PKEY* key, const unsigned char* digest, size_t digest_length,
                         unsigned char** out_sig, size_t* out_len) {
  BIGNUM* n_raw = nullptr;
  if (!key || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n_raw) != 1) return -1;
  // OpenSSL allocated this number because n_raw was null, so it has to be freed here.
  BnPtr n(n_raw);
  // Bits rounded up to bytes: a 2048-bit modulus gives 256, a 2049-bit one 257.
  size_t sig_len = (size_t(BN_num_bits(n.get())) + 7) / 8;
  if (sig_len == 0) return -1;
  auto* sig = static_cast<unsigned char*>(ssh_transport_mem_alloc(transport, sig_len));
  if (!sig) return -1;
  const EVP_MD* md = nullptr;
  if (digest_length == 64 || digest_length == 32 || digest_length == 20) md = md_for_length(digest_length);
  if (!md) {
    ssh_transport_set_error(transport, SSH_ERROR_PROTO, "Unsupported hash digest length");
    ssh_transport_mem_free(transport, sig);
    return -1;
  }
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // Goes in as the buffer's capacity and comes back as the signature's actual length.
  size_t len = sig_len;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1 ||
      EVP_PKEY_sign(ctx.get(), sig, &len, digest, digest_length) != 1) {
    ssh_transport_mem_free(transport, sig);
    return -1;
  }
  *out_sig = sig;
  *out_len = len;
  return 0;
}

// Tells the curves apart by key size alone. Every other size is reported as P-256, so the caller
// must already know that the key lies on one of the three curves.
int ssh_crypto_ec_curve_of_key(EVP_PKEY* key) {
  switch (EVP_PKEY_get_bits(key)) {
    case 521:
      return SSH_NID_P521;
    case 384:
      return SSH_NID_P384;
    default:
      return SSH_NID_P256;
  }
}

int ssh_crypto_ec_public_from_point(EVP_PKEY** out, const unsigned char* point, size_t point_len, int nid) {
  if (nid != SSH_NID_P256 && nid != SSH_NID_P384 && nid != SSH_NID_P521) return -1;
  if (!point || point_len == 0) return -1;
  const char* group = EC_curve_nid2nist(nid);
  // 133 bytes is an uncompressed P-521 point: one format byte and two 66-byte coordinates. The
  // copy exists because the parameter constructor wants a non-const pointer.
  unsigned char copy[133];
  if (!group || point_len > sizeof copy) return -1;
  memcpy(copy, point, point_len);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy, point_len),
      OSSL_PARAM_construct_end(),
  };
  // Fails when the bytes do not decode to a point on the named curve, so a successful return also
  // validates the encoding.
  int rc = pkey_fromdata(out, "EC", EVP_PKEY_PUBLIC_KEY, params);
  OPENSSL_cleanse(copy, sizeof copy);
  return rc;
}

int ssh_crypto_ecdsa_verify(EVP_PKEY* key, const unsigned char* r, size_t r_len, const unsigned char* s, size_t s_len,
                            const unsigned char* msg, size_t msg_len) {
  if (!key) return -1;
  int bits = EVP_PKEY_get_bits(key);
  // The hash follows the curve size: SHA-512 for P-521, SHA-384 for P-384 and SHA-256 otherwise. A
  // signer has to hash the same way before calling ssh_crypto_ecdsa_sign.
  const EVP_MD* md = bits == 521 ? EVP_sha512() : bits == 384 ? EVP_sha384() : EVP_sha256();
  unsigned char digest[64];
  unsigned int dlen = 0;
  if (EVP_Digest(msg, msg_len, digest, &dlen, md, nullptr) != 1) return -1;

  ECDSA_SIG* esig = ECDSA_SIG_new();
  BIGNUM* br = BN_bin2bn(r, int(r_len), nullptr);
  BIGNUM* bs = BN_bin2bn(s, int(s_len), nullptr);
  // ECDSA_SIG_set0 takes over both numbers only when it succeeds. The failure branch therefore
  // frees them separately, while afterwards freeing esig covers them too.
  if (!esig || !br || !bs || ECDSA_SIG_set0(esig, br, bs) != 1) {
    BN_free(br);
    BN_free(bs);
    ECDSA_SIG_free(esig);
    return -1;
  }
  unsigned char* der = nullptr;
  // EVP_PKEY_verify expects the DER form, not the separate r and s of SSH. The null pointer makes
  // OpenSSL allocate the output, hence the OPENSSL_free at the end.
  int der_len = i2d_ECDSA_SIG(esig, &der);
  ECDSA_SIG_free(esig);
  if (der_len <= 0) return -1;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  int rc = -1;
  if (ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
      EVP_PKEY_verify(ctx.get(), der, size_t(der_len), digest, dlen) == 1)
    rc = 0;
  OPENSSL_free(der);
  return rc;
}

int ssh_crypto_ecdsa_sign(SshTransport* transport, EVP_PKEY* key, const unsigned char* digest, size_t digest_length,
                          unsigned char** out, size_t* out_len) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx) return ssh_transport_set_error(transport, SSH_ERROR_ALLOC, "out of memory");
  // The largest DER signature this key can produce; the real one is often shorter, and der_len is
  // updated to its length.
  int max = EVP_PKEY_get_size(key);
  if (max <= 0 || EVP_PKEY_sign_init(ctx.get()) != 1) return -1;
  std::unique_ptr<unsigned char[]> der(new (std::nothrow) unsigned char[size_t(max)]);
  size_t der_len = size_t(max);
  if (!der || EVP_PKEY_sign(ctx.get(), der.get(), &der_len, digest, digest_length) != 1) return -1;

  // The parser advances the pointer it is given, so it gets a copy and der keeps the start of the
  // buffer.
  const unsigned char* p = der.get();
  ECDSA_SIG* esig = d2i_ECDSA_SIG(nullptr, &p, long(der_len));
  OPENSSL_cleanse(der.get(), size_t(max));
  if (!esig) return -1;
  // r and s point into esig, so their bytes must be copied out before it is freed.
  const BIGNUM* r = ECDSA_SIG_get0_r(esig);
  const BIGNUM* s = ECDSA_SIG_get0_s(esig);
  unsigned char rb[66], sb[66];
  int r_len = BN_bn2bin(r, rb);
  int s_len = BN_bn2bin(s, sb);
  ECDSA_SIG_free(esig);
  if (r_len < 0 || s_len < 0 || r_len > 66 || s_len > 66) return -1;
  // Two 4-byte lengths plus two numbers of at most 66 bytes, each with a possible zero in front. A
  // P-256 signature needs at most 4 + 33 + 4 + 33 = 74 bytes.
  unsigned char blob[8 + 2 * 67];
  unsigned char* w = blob;
  put_mpint(&w, rb, size_t(r_len));
  put_mpint(&w, sb, size_t(s_len));
  size_t total = size_t(w - blob);
  auto* result = static_cast<unsigned char*>(ssh_transport_mem_zalloc(transport, total));
  if (!result) return -1;
  memcpy(result, blob, total);
  *out = result;
  *out_len = total;
  return 0;
}

// On success the caller owns both results: the key goes to EVP_PKEY_free, the point to the
// transport's allocator. Only out_point_len may be null.
int ssh_crypto_ec_keypair(SshTransport* transport, EVP_PKEY** out_key, unsigned char** out_point, size_t* out_point_len,
                          int nid) {
  const char* group = EC_curve_nid2nist(nid);
  if (!group || (nid != SSH_NID_P256 && nid != SSH_NID_P384 && nid != SSH_NID_P521)) return -1;
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group);
  if (!key) return -1;
  unsigned char point[133];
  size_t len = 0;
  // With OpenSSL's default uncompressed encoding the point takes 65, 97 or 133 bytes for P-256,
  // P-384 and P-521.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len) != 1) {
    EVP_PKEY_free(key);
    return -1;
  }
  auto* copy = static_cast<unsigned char*>(ssh_transport_mem_alloc(transport, len));
  if (!copy) {
    EVP_PKEY_free(key);
    return -1;
  }
  memcpy(copy, point, len);
  *out_key = key;
  *out_point = copy;
  if (out_point_len) *out_point_len = len;
  return 0;
}

int ssh_crypto_ecdh_shared(BIGNUM* out_secret, EVP_PKEY* ours, const unsigned char* peer_point, size_t peer_point_len) {
  if (!out_secret || !ours || !peer_point || peer_point_len == 0 || peer_point_len > 133) return -1;
  char group[32];
  size_t glen = 0;
  // Taking the group from our own key makes the peer's bytes decode on that same curve; a point
  // from another curve fails in pkey_fromdata.
  if (EVP_PKEY_get_utf8_string_param(ours, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &glen) != 1) return -1;
  unsigned char copy[133];
  memcpy(copy, peer_point, peer_point_len);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy, peer_point_len),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* peer = nullptr;
  int rc = pkey_fromdata(&peer, "EC", EVP_PKEY_PUBLIC_KEY, params);
  OPENSSL_cleanse(copy, sizeof copy);
  if (rc != 0) return -1;
  // No fixed length is demanded, because the secret has 32, 48 or 66 bytes depending on the curve.
  rc = derive_into_bn(out_secret, ours, peer, 0);
  EVP_PKEY_free(peer);
  return rc;
}

// Clears both outputs first, so after a failure the caller finds a null pointer and length 0. The
// 64-byte signature is owned by the caller.
int ssh_crypto_ed25519_sign(EVP_PKEY* key, SshTransport* transport, unsigned char** out_sig, size_t* out_len,
                            const unsigned char* msg, size_t msg_len) {
  *out_sig = nullptr;
  *out_len = 0;
  auto* sig = static_cast<unsigned char*>(ssh_transport_mem_zalloc(transport, 64));
  if (!sig) return -1;
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  size_t len = 64;
  // No digest is named since Ed25519 hashes internally. It also has to see the message in one
  // piece, hence the single EVP_DigestSign call instead of updates.
  bool ok = mctx && EVP_DigestSignInit_ex(mctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestSign(mctx, sig, &len, msg, msg_len) == 1 && len == 64;
  EVP_MD_CTX_free(mctx);
  if (!ok) {
    ssh_transport_mem_free(transport, sig);
    return -1;
  }
  *out_sig = sig;
  *out_len = 64;
  return 0;
}

int ssh_crypto_ed25519_verify(EVP_PKEY* key, const unsigned char* sig, size_t sig_len, const unsigned char* msg,
                              size_t msg_len) {
  if (!key) return -1;
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  // Mirrors the signing set-up with no digest; any result other than 1, a malformed signature
  // included, ends as -1.
  bool ok = mctx && EVP_DigestVerifyInit_ex(mctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
            EVP_DigestVerify(mctx, sig, sig_len, msg, msg_len) == 1;
  EVP_MD_CTX_free(mctx);
  return ok ? 0 : -1;
}

// Either output pointer may be null, in which case that half is discarded. A returned private key
// should be released with ssh_transport_mem_wipe_free and length 32, as is done here.
int ssh_crypto_x25519_keypair(SshTransport* transport, unsigned char** out_public, unsigned char** out_private) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!key) return -1;
  unsigned char pub[32], priv[32];
  size_t pub_len = sizeof pub, priv_len = sizeof priv;
  int rc = -1;
  unsigned char *pub_copy = nullptr, *priv_copy = nullptr;
  if (EVP_PKEY_get_raw_public_key(key, pub, &pub_len) == 1 && pub_len == 32 &&
      EVP_PKEY_get_raw_private_key(key, priv, &priv_len) == 1 && priv_len == 32) {
    pub_copy = static_cast<unsigned char*>(ssh_transport_mem_alloc(transport, 32));
    priv_copy = static_cast<unsigned char*>(ssh_transport_mem_alloc(transport, 32));
    if (pub_copy && priv_copy) {
      memcpy(pub_copy, pub, 32);
      memcpy(priv_copy, priv, 32);
      rc = 0;
    }
  }
  EVP_PKEY_free(key);
  // Wipes the stack copy on success and failure alike, after the heap copy has been made.
  OPENSSL_cleanse(priv, sizeof priv);
  // One of the two allocations may have succeeded, so both pointers are handed back.
  if (rc != 0) {
    ssh_transport_mem_free(transport, pub_copy);
    ssh_transport_mem_wipe_free(transport, priv_copy, 32);
    return -1;
  }
  if (out_public)
    *out_public = pub_copy;
  else
    ssh_transport_mem_free(transport, pub_copy);
  if (out_private)
    *out_private = priv_copy;
  else
    ssh_transport_mem_wipe_free(transport, priv_copy, 32);
  return 0;
}

// There are no length parameters: both buffers must hold 32 bytes, and the caller has to check a
// peer value's length before passing it.
int ssh_crypto_x25519_shared(BIGNUM* out_secret, const unsigned char* private_key, const unsigned char* peer_public) {
  if (!out_secret || !private_key || !peer_public) return -1;
  EVP_PKEY* ours = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key, 32);
  EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public, 32);
  int rc = -1;
  // Requiring exactly 32 bytes pins the result to the X25519 output size. Both temporary keys are
  // freed afterwards whatever happened, which also works if one of them is null.
  if (ours && peer) rc = derive_into_bn(out_secret, ours, peer, 32);
  EVP_PKEY_free(ours);
  EVP_PKEY_free(peer);
  return rc;
}
