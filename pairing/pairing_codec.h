// Byte and text codecs of device pairing: canonical base64 (standard and URL
// forms), SSH wire strings, SHA-256 key fingerprints and the small character
// classes the link and message parsers share.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using PairingBytes = std::vector<uint8_t>;

// A buffer of key material, overwritten with zeros however it is left.
template <typename Buffer>
struct PairingWiped {
  Buffer value;
  ~PairingWiped() { OPENSSL_cleanse(value.data(), value.size()); }
};

// Base64 of RFC 4648: section 4 with "=" padding, or (url) section 5 without
// any padding. Never fails.
std::string pairing_base64_encode(const uint8_t* data, size_t size, bool url);
std::string pairing_base64_encode(const PairingBytes& data, bool url);

// Accepts exactly the texts pairing_base64_encode writes with the same flag,
// of 1 to 22000 characters; anything else (white space, stray or missing
// padding, non-zero unused bits, foreign characters) throws
// "The pairing message is invalid.".
PairingBytes pairing_base64_decode(std::string_view text, bool url);

// Reads one SSH wire string (u32 big-endian length, then the bytes) at
// `cursor` and moves the cursor past it.
PairingBytes pairing_ssh_read_string(size_t& cursor, const PairingBytes& bytes);

// Appends a wire string. The length written is the low 32 bits of the size.
void pairing_ssh_put_cstring(PairingBytes& out, const char* text);
void pairing_ssh_put_bytes(PairingBytes& out, const uint8_t* data, size_t size);
void pairing_ssh_put_bytes(PairingBytes& out, const PairingBytes& data);
void pairing_put_u32_be(PairingBytes& out, uint32_t value);

// SHA-256 through EVP; throws "The pairing message is invalid." when the
// digest fails.
PairingBytes pairing_sha256(const uint8_t* data, size_t size);

// "SHA256:" followed by the unpadded standard base64 of the SHA-256 of the
// bytes: the form of key fingerprints everywhere in pairing (50 characters).
std::string pairing_sha256_fingerprint(const uint8_t* data, size_t size);
std::string pairing_sha256_fingerprint(const PairingBytes& data);

// A–Z, a–z, 0–9, "-" and "_" only (the empty text qualifies).
bool pairing_is_url_safe(std::string_view text);

// "SHA256:" and 43 characters of the standard base64 alphabet, 50 in all.
bool pairing_is_key_fingerprint(std::string_view text);
