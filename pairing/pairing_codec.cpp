/*
 * Converts between bytes and the text and length-prefixed forms used in pairing: Base64 in two
 * alphabets, SSH wire strings and SHA-256 fingerprints. Readers reject bad input by throwing
 * PAIRING_TEXT_INVALID, whereas the two checks at the end return false. Writers append to the
 * caller's buffer, so a blob is built by calling them in field order and read back in that order
 * through one moving cursor. The functions keep no state between calls.
 */
#include "pairing/pairing_codec.h"

#include <openssl/evp.h>

#include "pairing/pairing_error.h"
#include "ssh/transport/base64.h"

namespace {

constexpr size_t kMaxBase64Text = 22000;

bool is_std_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_url_safe_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

std::string pairing_base64_encode(const uint8_t* data, size_t size, bool url) {
  Base64Form form = url ? BASE64_URL : BASE64_STANDARD;
  // The buffer has one byte more than the encoded length; resize then cuts it to the count the
  // encoder returned.
  std::string text(base64_encoded_length(size, form) + 1, '\0');
  text.resize(base64_encode(data, size, form, text.data()));
  return text;
}

std::string pairing_base64_encode(const PairingBytes& data, bool url) {
  return pairing_base64_encode(data.data(), data.size(), url);
}

PairingBytes pairing_base64_decode(std::string_view text, bool url) {
  // Empty text is an error here, not an empty result, and the size limit is tested before anything
  // is allocated.
  pairing_require(!text.empty() && text.size() <= kMaxBase64Text, PAIRING_TEXT_INVALID);
  PairingBytes bytes(base64_decoded_max(text.size()));
  size_t length = 0;
  if (!base64_decode(text.data(), text.size(), url ? BASE64_URL : BASE64_STANDARD, bytes.data(), &length)) {
    // The text may be a link key.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    pairing_fail(PAIRING_TEXT_INVALID);
  }
  // The buffer was sized for the longest possible result. Its unused tail is wiped first, because
  // resize only shortens the vector and leaves those bytes in memory.
  OPENSSL_cleanse(bytes.data() + length, bytes.size() - length);
  bytes.resize(length);
  return bytes;
}

PairingBytes pairing_ssh_read_string(size_t& cursor, const PairingBytes& bytes) {
  // The cursor is compared with the size first, so the subtraction cannot wrap around.
  pairing_require(cursor <= bytes.size() && bytes.size() - cursor >= 4, PAIRING_TEXT_INVALID);
  const uint8_t* p = bytes.data() + cursor;
  uint32_t length = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  // Compares with the bytes that remain instead of adding to the cursor, so a huge length cannot
  // overflow. For 00 00 00 03 61 62 63 at cursor 0, 7 - 0 - 4 leaves 3, the length fits and the
  // cursor moves to 7. On failure the cursor stays put.
  pairing_require(length <= bytes.size() - cursor - 4, PAIRING_TEXT_INVALID);
  PairingBytes out(p + 4, p + 4 + length);
  cursor += 4 + length;
  return out;
}

void pairing_put_u32_be(PairingBytes& out, uint32_t value) {
  out.push_back(static_cast<uint8_t>(value >> 24));
  out.push_back(static_cast<uint8_t>(value >> 16));
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value));
}

void pairing_ssh_put_bytes(PairingBytes& out, const uint8_t* data, size_t size) {
  // The prefix has 32 bits, so size must be below 4 GiB.
  pairing_put_u32_be(out, static_cast<uint32_t>(size));
  out.insert(out.end(), data, data + size);
}

void pairing_ssh_put_bytes(PairingBytes& out, const PairingBytes& data) {
  pairing_ssh_put_bytes(out, data.data(), data.size());
}

void pairing_ssh_put_cstring(PairingBytes& out, const char* text) {
  std::string_view view(text);
  pairing_ssh_put_bytes(out, reinterpret_cast<const uint8_t*>(view.data()), view.size());
}

PairingBytes pairing_sha256(const uint8_t* data, size_t size) {
  PairingBytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  pairing_require(EVP_Digest(data, size, digest.data(), &length, EVP_sha256(), nullptr) == 1 && length == 32,
                  PAIRING_TEXT_INVALID);
  digest.resize(length);
  return digest;
}

std::string pairing_sha256_fingerprint(const uint8_t* data, size_t size) {
  // 32 bytes encode to 44 characters ending in one "=". Without it 43 remain, and the prefix
  // brings the text to the 50 that pairing_is_key_fingerprint demands.
  std::string text = pairing_base64_encode(pairing_sha256(data, size), false);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return "SHA256:" + text;
}

std::string pairing_sha256_fingerprint(const PairingBytes& data) {
  return pairing_sha256_fingerprint(data.data(), data.size());
}

// Empty text passes, so a caller that needs content must check the length itself.
bool pairing_is_url_safe(std::string_view text) {
  for (char c : text)
    if (!is_url_safe_char(c)) return false;
  return true;
}

bool pairing_is_key_fingerprint(std::string_view text) {
  // Checks the form only: the prefix and 43 characters of the standard alphabet, with no padding.
  if (text.size() != 50 || text.substr(0, 7) != "SHA256:") return false;
  for (char c : text.substr(7))
    if (!is_std_base64_char(c)) return false;
  return true;
}
