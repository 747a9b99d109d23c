// The openssh-key-v1 container: its text armour, the container fields, the
// bcrypt derivation and decryption of the private section, and the readers
// of the one key inside it.
#include <cstring>

#include "ssh/transport/crypto.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/keyfile.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

constexpr char kBeginLine[] = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr char kEndLine[] = "-----END OPENSSH PRIVATE KEY-----";
constexpr char kMagic[] = "openssh-key-v1";  // and a zero byte
constexpr size_t kTagLength = 16;
// Key files are a few kilobytes; anything far larger is not one.
constexpr long kMaxFileSize = 1 << 20;

enum class Armour { kFound, kNoBegin, kNoEnd };

bool line_is(const char* line, size_t length, const char* text) {
  return length == strlen(text) && memcmp(line, text, length) == 0;
}

// Copies the non-empty lines between the begin and end marker lines into
// text (room for length bytes) and sets *text_length. A line ends at each CR
// or LF, whatever its length.
Armour collect_armour(const char* data, size_t length, char* text, size_t* text_length) {
  const char* p = data;
  const char* end = data + length;
  bool inside = false;
  *text_length = 0;
  while (p < end) {
    const char* line = p;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    size_t n = size_t(p - line);
    if (p < end) ++p;
    if (!inside) {
      inside = line_is(line, n, kBeginLine);
    } else if (line_is(line, n, kEndLine)) {
      return Armour::kFound;
    } else if (n) {
      memcpy(text + *text_length, line, n);
      *text_length += n;
    }
  }
  return inside ? Armour::kNoEnd : Armour::kNoBegin;
}

int fail(SshTransport* t, int code, const char* message) { return ssh_transport_set_error(t, code, message); }

// The cipher method a file names: the last table row whose name the file's
// cipher name begins with.
const CipherMethod* cipher_named(const unsigned char* name, size_t length) {
  const CipherMethod* found = nullptr;
  for (const CipherMethod* const* m = ssh_cipher_methods(); *m; ++m) {
    size_t n = strlen((*m)->name);
    if (n <= length && memcmp(name, (*m)->name, n) == 0) found = *m;
  }
  return found;
}

// Scratch buffers of a decryption, wiped and released on every path.
struct KeyMaterial {
  SshTransport* t;
  unsigned char* derived = nullptr;
  size_t derived_length = 0;
  unsigned char* key = nullptr;
  size_t key_length = 0;
  unsigned char* iv = nullptr;
  size_t iv_length = 0;
  ~KeyMaterial() {
    ssh_transport_mem_wipe_free(t, derived, derived_length);
    ssh_transport_mem_wipe_free(t, key, key_length);
    ssh_transport_mem_wipe_free(t, iv, iv_length);
  }
};

// Decrypts the private section in place. tail reads what follows the
// section in the container (the authentication tag of AEAD ciphers).
int decrypt_section(SshTransport* t, const char* passphrase, const unsigned char* cipher_name,
                    size_t cipher_name_length, const unsigned char* kdf_options, size_t kdf_options_length,
                    unsigned char* section, size_t section_length, WireReader* tail) {
  const CipherMethod* method = cipher_named(cipher_name, cipher_name_length);
  if (!method) return fail(t, SSH_ERROR_PROTO, "No supported cipher found");
  const bool chacha = method->flags & SSH_CIPHER_SEPARATE_LENGTH;
  const bool gcm = method->flags & SSH_CIPHER_INTEGRATED_MAC;

  KeyMaterial m{t};
  m.derived_length = size_t(method->key_len) + size_t(method->iv_len);
  m.derived = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, m.derived_length));
  if (!m.derived) return fail(t, SSH_ERROR_PROTO, "Could not alloc key");
  WireReader options = ssh_buf_reader(kdf_options, kdf_options_length);
  unsigned char* salt;
  size_t salt_length;
  uint32_t rounds;
  if (ssh_buf_read_string(&options, &salt, &salt_length) || ssh_buf_read_u32(&options, &rounds))
    return fail(t, SSH_ERROR_PROTO, "kdf contains unexpected values");
  if (ssh_keyfile_bcrypt_pbkdf(passphrase, strlen(passphrase), salt, salt_length, m.derived, m.derived_length,
                               rounds) != 0)
    return fail(t, SSH_ERROR_DECRYPT, "invalid format");
  m.key_length = size_t(method->key_len);
  m.key = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, m.key_length));
  if (!m.key) return fail(t, SSH_ERROR_PROTO, "Could not alloc key part");
  memcpy(m.key, m.derived, m.key_length);
  m.iv_length = size_t(method->iv_len);
  m.iv = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, m.iv_length));
  if (!m.iv) return fail(t, SSH_ERROR_PROTO, "Could not alloc iv part");
  memcpy(m.iv, m.derived + m.key_length, m.iv_length);

  if (section_length % size_t(method->block_size) != 0) return fail(t, SSH_ERROR_DECRYPT, nullptr);
  unsigned char* tag = tail->position;
  if ((chacha || gcm) && !ssh_buf_reader_has(tail, kTagLength))
    return fail(t, SSH_ERROR_PROTO, gcm ? "GCM auth tag missing" : "Poly1305 auth tag missing");

  // An authentication tag that does not match means the derived key is
  // wrong, which is what a wrong passphrase gives.
  if (chacha) {
    SshChachaPolyCtx ctx;
    if (ssh_cipher_chachapoly_init(&ctx, m.key, m.key_length) != 0) return fail(t, SSH_ERROR_DECRYPT, nullptr);
    int rc = ssh_cipher_chachapoly_open(&ctx, section, section_length);
    ssh_cipher_chachapoly_free(&ctx);
    return rc == 0 ? 0 : fail(t, SSH_ERROR_KEYFILE_AUTH_FAILED, "Poly1305 auth tag invalid");
  }

  void* state = nullptr;
  int free_iv = 0, free_key = 0;
  if (method->init(t, method, m.iv, &free_iv, m.key, &free_key, 0, &state) != 0)
    return fail(t, SSH_ERROR_DECRYPT, nullptr);
  int rc = 0;
  if (method->crypt(t, 0, section, section_length, &state, 0) != 0)
    rc = fail(t, SSH_ERROR_DECRYPT, nullptr);
  else if (gcm && method->crypt(t, 0, tag, kTagLength, &state, SSH_CRYPT_LAST) != 0)
    rc = fail(t, SSH_ERROR_KEYFILE_AUTH_FAILED, "GCM auth tag invalid");
  method->destroy(t, &state);
  return rc;
}

// Reads the decoded container; decrypts its private section in place.
int decode_container(SshTransport* t, const char* passphrase, unsigned char* data, size_t length,
                     WireReader** section_out) {
  if (length <= 13) return fail(t, SSH_ERROR_PROTO, "key too short");
  if (memcmp(data, kMagic, 14) != 0) return fail(t, SSH_ERROR_PROTO, "key auth magic mismatch");
  WireReader r = length > 15 ? ssh_buf_reader(data + 15, length - 15) : ssh_buf_reader(data + length, 0);

  unsigned char *cipher, *kdf, *kdf_options;
  size_t cipher_length, kdf_length, kdf_options_length;
  if (ssh_buf_read_string(&r, &cipher, &cipher_length) || cipher_length == 0)
    return fail(t, SSH_ERROR_PROTO, "ciphername is missing");
  if (ssh_buf_read_string(&r, &kdf, &kdf_length) || kdf_length == 0)
    return fail(t, SSH_ERROR_PROTO, "kdfname is missing");
  if (ssh_buf_read_string(&r, &kdf_options, &kdf_options_length)) return fail(t, SSH_ERROR_PROTO, "kdf is missing");
  const bool plain = line_is(reinterpret_cast<char*>(cipher), cipher_length, "none");
  if (!plain && (!passphrase || !*passphrase)) return fail(t, SSH_ERROR_KEYFILE_AUTH_FAILED, nullptr);
  if (line_is(reinterpret_cast<char*>(kdf), kdf_length, "none")) {
    if (!plain) return fail(t, SSH_ERROR_PROTO, "invalid format");
  } else if (!line_is(reinterpret_cast<char*>(kdf), kdf_length, "bcrypt")) {
    return fail(t, SSH_ERROR_PROTO, "unknown cipher");
  }

  uint32_t keys;
  unsigned char *public_key, *section;
  size_t public_length, section_length;
  if (ssh_buf_read_u32(&r, &keys) || keys != 1) return fail(t, SSH_ERROR_PROTO, "Multiple keys are unsupported");
  if (ssh_buf_read_string(&r, &public_key, &public_length) || public_length == 0)
    return fail(t, SSH_ERROR_PROTO, "Invalid private key; expect embedded public key");
  if (ssh_buf_read_string(&r, &section, &section_length) || section_length == 0)
    return fail(t, SSH_ERROR_PROTO, "Private key data not found");

  if (!plain) {
    int rc = decrypt_section(t, passphrase, cipher, cipher_length, kdf_options, kdf_options_length, section,
                             section_length, &r);
    if (rc != 0) return rc;
  }

  WireReader s = ssh_buf_reader(section, section_length);
  uint32_t check1, check2;
  if (ssh_buf_read_u32(&s, &check1) || ssh_buf_read_u32(&s, &check2) || check1 != check2)
    return fail(t, SSH_ERROR_KEYFILE_AUTH_FAILED, "Private key unpack failed (correct password?)");
  if (!section_out) return 0;

  WireReader* out = ssh_buf_reader_new(t);
  auto* copy = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, section_length));
  if (!out || !copy) {
    ssh_transport_mem_free(t, out);
    ssh_transport_mem_free(t, copy);
    return fail(t, SSH_ERROR_ALLOC, "Unable to allocate memory for decrypted struct");
  }
  memcpy(copy, section, section_length);
  out->start = copy;
  out->position = copy + 8;
  out->length = section_length;
  *section_out = out;
  return 0;
}

// Reads a whole (small) file into memory allocated through the transport.
char* slurp(SshTransport* t, FILE* file, size_t* length) {
  if (fseek(file, 0, SEEK_END) != 0) return nullptr;
  long size = ftell(file);
  if (size < 0 || size > kMaxFileSize || fseek(file, 0, SEEK_SET) != 0) return nullptr;
  auto* data = static_cast<char*>(ssh_transport_mem_alloc(t, size_t(size)));
  if (!data) return nullptr;
  *length = fread(data, 1, size_t(size), file);
  return data;
}

// Key types of the container and the readers for them. expected: bit set
// of the expected types that admit the key (bit 0: none given).
enum Expected : unsigned { kAny = 1, kRsa = 2, kEcdsa = 4, kEd25519 = 8, kAll = 15 };

struct SectionType {
  const char* name;
  unsigned admitted;
  int curve;  // ECDSA curve, else 0
  int (*read)(SshTransport*, WireReader*, char**, size_t*, unsigned char**, size_t*, EVP_PKEY**);
};

const SectionType kSectionTypes[] = {
    {"ssh-ed25519", kAny | kEd25519, 0, ssh_keyfile_ed25519_section},
    {"sk-ssh-ed25519@openssh.com", kAny, 0, ssh_keyfile_sk_ed25519_section},
    {"ssh-rsa", kAny | kRsa, 0, ssh_keyfile_rsa_section},
    {"sk-ecdsa-sha2-nistp256@openssh.com", kAll, 0, ssh_keyfile_sk_ecdsa_section},
    {"ecdsa-sha2-nistp256", kAny | kEcdsa, SSH_NID_P256, nullptr},
    {"ecdsa-sha2-nistp384", kAny | kEcdsa, SSH_NID_P384, nullptr},
    {"ecdsa-sha2-nistp521", kAny | kEcdsa, SSH_NID_P521, nullptr},
};

unsigned expected_bit(const char* expected) {
  if (!expected) return kAny;
  if (strcmp(expected, "ssh-rsa") == 0) return kRsa;
  if (strcmp(expected, "ssh-ecdsa") == 0) return kEcdsa;
  if (strcmp(expected, "ssh-ed25519") == 0) return kEd25519;
  return 0;
}

}  // namespace

void ssh_keyfile_section_free(SshTransport* transport, WireReader* section) {
  if (!section) return;
  ssh_crypto_wipe(section->start, section->length);
  ssh_buf_reader_free(transport, section);
}

int ssh_keyfile_decode_openssh(SshTransport* transport, const char* passphrase, const char* base64,
                               size_t base64_length, WireReader** section) {
  unsigned char* decoded = nullptr;
  size_t decoded_length = 0;
  if (ssh_buf_base64_decode(transport, &decoded, &decoded_length, base64, base64_length) != 0) return -1;
  int rc = decode_container(transport, passphrase, decoded, decoded_length, section);
  // The decoder's buffer is one byte longer than the text.
  ssh_transport_mem_wipe_free(transport, decoded, base64_length + 1);
  return rc;
}

int ssh_keyfile_unarmour_memory(SshTransport* transport, const char* passphrase, const char* data, size_t length,
                                WireReader** section) {
  if (!data || length == 0) return fail(transport, SSH_ERROR_PROTO, "Error parsing PEM: filedata missing");
  auto* text = static_cast<char*>(ssh_transport_mem_alloc(transport, length));
  if (!text) return fail(transport, SSH_ERROR_ALLOC, "Unable to allocate memory for PEM parsing");
  size_t text_length = 0;
  int rc;
  switch (collect_armour(data, length, text, &text_length)) {
    case Armour::kNoBegin:
      rc = fail(transport, SSH_ERROR_PROTO, "Error parsing PEM: OpenSSH header not found");
      break;
    case Armour::kNoEnd:
      rc = fail(transport, SSH_ERROR_PROTO, "Error parsing PEM: offset out of bounds");
      break;
    default:
      rc = text_length == 0 ? fail(transport, SSH_ERROR_PROTO, "Error parsing PEM: base 64 data missing")
                            : ssh_keyfile_decode_openssh(transport, passphrase, text, text_length, section);
      break;
  }
  ssh_transport_mem_wipe_free(transport, text, length);
  return rc;
}

int ssh_keyfile_read_openssh_file(SshTransport* transport, const char* passphrase, FILE* file, WireReader** section) {
  size_t length = 0;
  char* data = slurp(transport, file, &length);
  if (!data) return -1;
  auto* text = static_cast<char*>(ssh_transport_mem_alloc(transport, length + 1));
  size_t text_length = 0;
  int rc = -1;
  if (text && collect_armour(data, length, text, &text_length) == Armour::kFound && text_length)
    rc = ssh_keyfile_decode_openssh(transport, passphrase, text, text_length, section);
  ssh_transport_mem_wipe_free(transport, text, length + 1);
  ssh_transport_mem_wipe_free(transport, data, length);
  return rc;
}

int ssh_keyfile_read_openssh_memory(SshTransport* transport, EVP_PKEY** key, const char* expected_type, char** method,
                                    size_t* method_length, unsigned char** blob, size_t* blob_length, const char* data,
                                    size_t length, const char* passphrase) {
  if (!transport) return fail(nullptr, SSH_ERROR_PROTO, "Session is required");
  if (expected_type && (strlen(expected_type) < 7 || strlen(expected_type) > 11))
    return fail(transport, SSH_ERROR_PROTO, "type is invalid");
  ssh_crypto_init_if_needed();
  WireReader* section = nullptr;
  int rc = ssh_keyfile_unarmour_memory(transport, passphrase, data, length, &section);
  if (rc != 0) return rc;

  unsigned char* type;
  size_t type_length;
  if (ssh_buf_read_string(section, &type, &type_length)) {
    rc = fail(transport, SSH_ERROR_PROTO, "Public key type in decrypted key data not found");
  } else {
    const unsigned bit = expected_bit(expected_type);
    const SectionType* chosen = nullptr;
    for (const SectionType& st : kSectionTypes)
      if (line_is(reinterpret_cast<char*>(type), type_length, st.name) && (st.admitted & bit)) chosen = &st;
    if (!chosen)
      rc = fail(transport, SSH_ERROR_FILE,
                "Unable to extract public key from private key file: invalid/unrecognized private key file "
                "format");
    else if (chosen->read)
      rc = chosen->read(transport, section, method, method_length, blob, blob_length, key);
    else
      rc = ssh_keyfile_ecdsa_section(transport, section, chosen->curve, method, method_length, blob, blob_length, key);
  }
  ssh_keyfile_section_free(transport, section);
  return rc;
}
