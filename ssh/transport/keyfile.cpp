// Private keys from memory and from files: PEM through OpenSSL first, then
// the openssh-key-v1 reader; and the public key of a private key for
// authentication to offer.
#include "ssh/transport/keyfile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/proverr.h>

#include <climits>
#include <cstring>

#include "ssh/transport/crypto.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

constexpr char kUnsupported[] =
    "Unable to extract public key from private key file: Unsupported private key file format";
constexpr char kWrongPassphrase[] = "Wrong passphrase for private key";

bool contains(const char* data, size_t length, const char* text) {
  return memmem(data, length, text, strlen(text)) != nullptr;
}

// Encrypted PEM text: a traditional key with an encryption header, or an
// encrypted PKCS#8 key. When reading such a key fails, the passphrase is
// what is wrong: OpenSSL does not always say "bad decrypt" (a wrong key
// sometimes yields valid padding and then fails to decode).
bool pem_encrypted(const char* data, size_t length) {
  return contains(data, length, "Proc-Type: 4,ENCRYPTED") ||
         contains(data, length, "-----BEGIN ENCRYPTED PRIVATE KEY-----");
}

bool is_bad_decrypt(unsigned long error) {
  return (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_BAD_DECRYPT) ||
         (ERR_GET_LIB(error) == ERR_LIB_PROV && ERR_GET_REASON(error) == PROV_R_BAD_DECRYPT);
}

// The passphrase always goes through a callback: without one OpenSSL would
// ask on the terminal for a missing passphrase.
void* passphrase_arg(const char* passphrase) { return const_cast<char*>(passphrase ? passphrase : ""); }

enum class PemRead { kKey, kNoSource, kFailed };

// Reads a PEM private key from memory; *first_error gets the first error
// OpenSSL queued while reading. The error queue is left empty.
PemRead pem_read(const char* data, size_t length, const char* passphrase, EVP_PKEY** key, unsigned long* first_error) {
  *key = nullptr;
  *first_error = 0;
  if (!data) return PemRead::kFailed;
  if (length > size_t(INT_MAX)) return PemRead::kNoSource;
  ERR_clear_error();
  BIO* bio = BIO_new_mem_buf(data, int(length));
  if (!bio) return PemRead::kNoSource;
  *key = PEM_read_bio_PrivateKey(bio, nullptr, ssh_crypto_pem_passphrase_cb, passphrase_arg(passphrase));
  *first_error = ERR_get_error();
  ERR_clear_error();
  BIO_free(bio);
  return *key ? PemRead::kKey : PemRead::kFailed;
}

int public_blob_of(SshTransport* t, EVP_PKEY* key, char** method, size_t* method_length, unsigned char** blob,
                   size_t* blob_length) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return ssh_keyfile_rsa_blob(t, method, method_length, blob, blob_length, key);
    case EVP_PKEY_EC:
      return ssh_keyfile_ecdsa_blob(t, method, method_length, blob, blob_length, key, false, nullptr, 0);
    case EVP_PKEY_ED25519:
      return ssh_keyfile_ed25519_blob(t, method, method_length, blob, blob_length, key);
    default:
      return ssh_transport_set_error(t, SSH_ERROR_FILE, kUnsupported);
  }
}

// A private key for signing from memory: PEM first, then openssh-key-v1
// restricted to the expected type.
int load_from_memory(EVP_PKEY** out, SshTransport* t, const char* data, size_t length, const char* passphrase,
                     const char* expected_type) {
  if (!out) return -1;
  *out = nullptr;
  ssh_crypto_init_if_needed();
  unsigned long error;
  if (pem_read(data, length, passphrase, out, &error) == PemRead::kKey) return 0;
  if (data && pem_encrypted(data, length))
    return ssh_transport_set_error(t, SSH_ERROR_KEYFILE_AUTH_FAILED, kWrongPassphrase);
  return ssh_keyfile_read_openssh_memory(t, out, expected_type, nullptr, nullptr, nullptr, nullptr, data, length,
                                         passphrase);
}

enum class Family { kRsa, kEcdsa, kEd25519 };

// A private key for signing from a file path. The RSA and ECDSA loaders try
// PEM first; all of them then read openssh-key-v1 and accept only keys of
// their own family.
int load_from_file(EVP_PKEY** out, SshTransport* t, const char* path, const char* passphrase, Family family) {
  if (!out || !path) return -1;
  *out = nullptr;
  ssh_crypto_init_if_needed();
  FILE* file = fopen(path, "rb");
  if (!file) {
    const char* message = family == Family::kRsa     ? "Unable to open OpenSSH RSA private key file"
                          : family == Family::kEcdsa ? "Unable to open OpenSSH ECDSA private key file"
                                                     : "Unable to open ED25519 private key file";
    return ssh_transport_set_error(t, SSH_ERROR_FILE, message);
  }
  if (family != Family::kEd25519) {
    ERR_clear_error();
    *out = PEM_read_PrivateKey(file, nullptr, ssh_crypto_pem_passphrase_cb, passphrase_arg(passphrase));
    ERR_clear_error();
    if (*out) {
      fclose(file);
      return 0;
    }
    rewind(file);
  }
  WireReader* section = nullptr;
  int rc = ssh_keyfile_read_openssh_file(t, passphrase, file, &section);
  fclose(file);
  if (rc != 0) return -1;

  unsigned char* type;
  size_t type_length;
  rc = -1;
  auto is = [&](const char* name) { return type_length == strlen(name) && memcmp(type, name, type_length) == 0; };
  if (ssh_buf_read_string(section, &type, &type_length)) {
    ssh_transport_set_error(t, SSH_ERROR_PROTO, "Public key type in decrypted key data not found");
  } else if (family == Family::kRsa && is("ssh-rsa")) {
    rc = ssh_keyfile_rsa_section(t, section, nullptr, nullptr, nullptr, nullptr, out);
  } else if (family == Family::kEd25519 && is("ssh-ed25519")) {
    rc = ssh_keyfile_ed25519_section(t, section, nullptr, nullptr, nullptr, nullptr, out);
  } else if (family == Family::kEcdsa) {
    int nid = is("ecdsa-sha2-nistp256")   ? SSH_NID_P256
              : is("ecdsa-sha2-nistp384") ? SSH_NID_P384
              : is("ecdsa-sha2-nistp521") ? SSH_NID_P521
                                          : 0;
    if (nid) rc = ssh_keyfile_ecdsa_section(t, section, nid, nullptr, nullptr, nullptr, nullptr, out);
  }
  ssh_keyfile_section_free(t, section);
  return rc == 0 ? 0 : -1;
}

}  // namespace

int ssh_keyfile_public_from_memory(SshTransport* t, char** method, size_t* method_length, unsigned char** blob,
                                   size_t* blob_length, const char* data, size_t length, const char* passphrase) {
  EVP_PKEY* key = nullptr;
  unsigned long error = 0;
  if (pem_read(data, length, passphrase, &key, &error) == PemRead::kNoSource)
    return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "Unable to allocate memory whencomputing public key");
  if (key) {
    int rc = public_blob_of(t, key, method, method_length, blob, blob_length);
    EVP_PKEY_free(key);
    return rc;
  }

  int rc = ssh_keyfile_read_openssh_memory(t, nullptr, nullptr, method, method_length, blob, blob_length, data, length,
                                           passphrase);
  if (rc == 0 || rc == SSH_ERROR_KEYFILE_AUTH_FAILED || rc == SSH_ERROR_DECRYPT) return rc;
  if (pem_encrypted(data, length) || is_bad_decrypt(error))
    return ssh_transport_set_error(t, SSH_ERROR_KEYFILE_AUTH_FAILED, kWrongPassphrase);
  return ssh_transport_set_error(t, SSH_ERROR_FILE, kUnsupported);
}

int ssh_keyfile_rsa_from_memory(EVP_PKEY** out, SshTransport* t, const char* data, size_t length,
                                const char* passphrase) {
  return load_from_memory(out, t, data, length, passphrase, "ssh-rsa");
}

int ssh_keyfile_ecdsa_from_memory(EVP_PKEY** out, SshTransport* t, const char* data, size_t length,
                                  const char* passphrase) {
  return load_from_memory(out, t, data, length, passphrase, "ssh-ecdsa");
}

int ssh_keyfile_ed25519_from_memory(EVP_PKEY** out, SshTransport* t, const char* data, size_t length,
                                    const char* passphrase) {
  int rc = load_from_memory(out, t, data, length, passphrase, "ssh-ed25519");
  if (rc == 0 && EVP_PKEY_get_base_id(*out) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(*out);
    *out = nullptr;
    return ssh_transport_set_error(t, SSH_ERROR_PROTO, "Private key is not an ED25519 key");
  }
  return rc;
}

int ssh_keyfile_rsa_from_file(EVP_PKEY** out, SshTransport* t, const char* path, const char* passphrase) {
  return load_from_file(out, t, path, passphrase, Family::kRsa);
}

int ssh_keyfile_ecdsa_from_file(EVP_PKEY** out, SshTransport* t, const char* path, const char* passphrase) {
  return load_from_file(out, t, path, passphrase, Family::kEcdsa);
}

int ssh_keyfile_ed25519_from_file(EVP_PKEY** out, SshTransport* t, const char* path, const char* passphrase) {
  return load_from_file(out, t, path, passphrase, Family::kEd25519);
}
