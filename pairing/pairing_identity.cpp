#include "pairing/pairing_identity.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

#include "pairing/pairing_error.h"

namespace {

constexpr size_t kMaxPublicKeyLine = 16384;
constexpr size_t kEd25519KeySize = 32;
constexpr size_t kP256PointSize = 65;
constexpr char kOpensshBegin[] = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
constexpr char kOpensshEnd[] = "-----END OPENSSH PRIVATE KEY-----\n";
constexpr size_t kArmourLineLength = 64;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

bool bytes_equal(const PairingBytes& bytes, std::string_view text) {
  return bytes.size() == text.size() && std::equal(bytes.begin(), bytes.end(), text.begin());
}

// The public-key check of the cryptographic library on an uncompressed
// P-256 point.
bool p256_point_is_valid(const PairingBytes& point) {
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return false;
  char group[] = "prime256v1";
  PairingBytes pub = point;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) return false;
  Pkey key(raw);
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  return check && EVP_PKEY_public_check(check.get()) == 1;
}

}  // namespace

PairingIdentity::~PairingIdentity() { pairing_identity_wipe(*this); }

PairingBytes pairing_random_bytes(size_t count) {
  PairingBytes bytes(count);
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1)
    pairing_fail("Could not generate secure random bytes.");
  return bytes;
}

void pairing_identity_wipe(PairingIdentity& identity) {
  OPENSSL_cleanse(identity.private_key_text.data(), identity.private_key_text.size());
  identity.private_key_text.clear();
  identity.private_key_text.shrink_to_fit();
  identity.public_key_line.clear();
  identity.fingerprint.clear();
}

PairingIdentity pairing_identity_generate(const std::string& comment) {
  PairingWiped<PairingBytes> seed{pairing_random_bytes(kEd25519KeySize)};
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.value.data(), seed.value.size()));
  if (!key) pairing_fail("Could not generate SSH identity.");

  PairingBytes public_key(kEd25519KeySize);
  size_t public_size = public_key.size();
  pairing_require(
      EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &public_size) == 1 && public_size == kEd25519KeySize,
      PAIRING_TEXT_INVALID);

  PairingBytes blob;
  pairing_ssh_put_cstring(blob, "ssh-ed25519");
  pairing_ssh_put_bytes(blob, public_key);

  PairingBytes check = pairing_random_bytes(4);
  PairingWiped<PairingBytes> pair{seed.value};
  pair.value.insert(pair.value.end(), public_key.begin(), public_key.end());

  PairingWiped<PairingBytes> section;
  section.value.insert(section.value.end(), check.begin(), check.end());
  section.value.insert(section.value.end(), check.begin(), check.end());
  pairing_ssh_put_cstring(section.value, "ssh-ed25519");
  pairing_ssh_put_bytes(section.value, public_key);
  pairing_ssh_put_bytes(section.value, pair.value);
  pairing_ssh_put_cstring(section.value, comment.c_str());
  for (uint8_t pad = 1; section.value.size() % 8 != 0; ++pad) section.value.push_back(pad);

  static constexpr char kMagic[] = "openssh-key-v1";
  PairingWiped<PairingBytes> binary{PairingBytes(kMagic, kMagic + sizeof kMagic)};  // with its NUL
  pairing_ssh_put_cstring(binary.value, "none");
  pairing_ssh_put_cstring(binary.value, "none");
  pairing_ssh_put_cstring(binary.value, "");
  pairing_put_u32_be(binary.value, 1);
  pairing_ssh_put_bytes(binary.value, blob);
  pairing_ssh_put_bytes(binary.value, section.value);

  PairingWiped<std::string> base64{pairing_base64_encode(binary.value, false)};
  PairingIdentity identity;
  identity.private_key_text.reserve(sizeof kOpensshBegin + sizeof kOpensshEnd + base64.value.size() +
                                    base64.value.size() / kArmourLineLength + 1);
  identity.private_key_text += kOpensshBegin;
  for (size_t at = 0; at < base64.value.size(); at += kArmourLineLength) {
    identity.private_key_text.append(base64.value, at, kArmourLineLength);
    identity.private_key_text += '\n';
  }
  identity.private_key_text += kOpensshEnd;
  identity.public_key_line = "ssh-ed25519 " + pairing_base64_encode(blob, false) + " " + comment;
  identity.fingerprint = pairing_sha256_fingerprint(blob);
  return identity;
}

std::string pairing_parse_public_key(std::string_view line) {
  pairing_require(line.size() <= kMaxPublicKeyLine && line.find_first_of("\r\n\t") == std::string_view::npos,
                  PAIRING_TEXT_INVALID);
  size_t space = line.find(' ');
  pairing_require(space != std::string_view::npos, PAIRING_TEXT_INVALID);
  std::string_view key_type = line.substr(0, space);
  std::string_view key_text = line.substr(space + 1);
  key_text = key_text.substr(0, key_text.find(' '));

  PairingBytes blob = pairing_base64_decode(key_text, false);
  size_t cursor = 0;
  pairing_require(bytes_equal(pairing_ssh_read_string(cursor, blob), key_type), PAIRING_TEXT_INVALID);
  if (key_type == "ecdsa-sha2-nistp256") {
    pairing_require(bytes_equal(pairing_ssh_read_string(cursor, blob), "nistp256"), PAIRING_TEXT_INVALID);
    PairingBytes point = pairing_ssh_read_string(cursor, blob);
    pairing_require(point.size() == kP256PointSize && point[0] == 4 && p256_point_is_valid(point),
                    PAIRING_TEXT_INVALID);
  } else if (key_type == "ssh-ed25519") {
    pairing_require(pairing_ssh_read_string(cursor, blob).size() == kEd25519KeySize, PAIRING_TEXT_INVALID);
  } else {
    pairing_fail(PAIRING_TEXT_INVALID);
  }
  pairing_require(cursor == blob.size(), PAIRING_TEXT_INVALID);
  return pairing_sha256_fingerprint(blob);
}
