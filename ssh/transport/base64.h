// The one base64 of the tree (RFC 4648): the standard alphabet with "="
// padding, or the URL alphabet without padding. The decoder is strict: it
// takes exactly the texts the encoder writes (no white space, no stray or
// missing padding, no non-zero unused bits) and skips nothing. Line breaks
// of an armoured file are its reader's to remove first.
#pragma once

#include <cstddef>

enum Base64Form : int {
  BASE64_STANDARD = 0,  // "+/" and "=" padding
  BASE64_URL = 1,       // "-_", no padding
};

// Characters written for n bytes (without the NUL).
size_t base64_encoded_length(size_t n, Base64Form form);
// Writes the text and a NUL into out, which holds base64_encoded_length + 1
// bytes; the text's length.
size_t base64_encode(const unsigned char* bytes, size_t n, Base64Form form, char* out);

// The most bytes a text of this length decodes to.
inline size_t base64_decoded_max(size_t text_length) { return text_length / 4 * 3 + 2; }
// Decodes into out (base64_decoded_max bytes); false for any text the encoder
// would not have written. An empty text is zero bytes.
bool base64_decode(const char* text, size_t length, Base64Form form, unsigned char* out, size_t* out_length);
