/*
 * Converts between bytes and base64 text, taking three bytes to four characters through a 24-bit
 * accumulator. The encoder picks characters from one of two tables, while the decoder maps them
 * back by ranges in value_of, so a table and its ranges have to change together. Both handle a
 * last group of one or two bytes apart from the main loop. The decoder reports a non-zero length
 * only on success, though out may already hold bytes when it fails.
 */
#include "ssh/transport/base64.h"

namespace {

const char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int value_of(unsigned char c, Base64Form form) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (form == BASE64_URL ? '-' : '+')) return 62;
  if (c == (form == BASE64_URL ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

size_t base64_encoded_length(size_t n, Base64Form form) {
  if (form == BASE64_STANDARD) return (n + 2) / 3 * 4;
  // A tail of one byte takes two characters and a tail of two takes three, so 5 bytes give 4 + 3 =
  // 7.
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

size_t base64_encode(const unsigned char* bytes, size_t n, Base64Form form, char* out) {
  const char* alphabet = form == BASE64_URL ? kUrl : kStandard;
  size_t k = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    unsigned v = (unsigned)bytes[i] << 16 | (unsigned)bytes[i + 1] << 8 | bytes[i + 2];
    out[k++] = alphabet[v >> 18];
    out[k++] = alphabet[(v >> 12) & 63];
    out[k++] = alphabet[(v >> 6) & 63];
    out[k++] = alphabet[v & 63];
  }
  size_t rest = n - i;
  if (rest > 0) {
    // Absent bytes count as zero bits, which the decoder later insists on.
    unsigned v = (unsigned)bytes[i] << 16 | (rest == 2 ? (unsigned)bytes[i + 1] << 8 : 0);
    out[k++] = alphabet[v >> 18];
    out[k++] = alphabet[(v >> 12) & 63];
    if (rest == 2) out[k++] = alphabet[(v >> 6) & 63];
    if (form == BASE64_STANDARD) {
      if (rest == 1) out[k++] = '=';
      out[k++] = '=';
    }
  }
  out[k] = '\0';
  return k;
}

bool base64_decode(const char* text, size_t length, Base64Form form, unsigned char* out, size_t* out_length) {
  *out_length = 0;
  size_t data = length;
  if (form == BASE64_STANDARD) {
    if (length % 4 != 0) return false;
    if (data > 0 && text[data - 1] == '=') data--;
    // "QQ==" shrinks to two characters here; a "=" further left stays in the data and fails in
    // value_of.
    if (data > 0 && text[data - 1] == '=' && data % 4 == 3) data--;
  } else if (length % 4 == 1) {
    return false;
  }
  if (data % 4 == 1) return false;
  size_t k = 0;
  unsigned v = 0;
  for (size_t i = 0; i < data; i++) {
    int c = value_of((unsigned char)text[i], form);
    if (c < 0) return false;
    v = v << 6 | (unsigned)c;
    if (i % 4 == 3) {
      out[k++] = (unsigned char)(v >> 16);
      out[k++] = (unsigned char)(v >> 8);
      out[k++] = (unsigned char)v;
      v = 0;
    }
  }
  // The last group's bits beyond its bytes must be zero: only the canonical
  // spelling of the bytes is taken.
  switch (data % 4) {
    case 2:
      // Two characters carry 12 bits for one byte: "QQ" gives 1040, whose low four bits are zero,
      // and 1040 >> 4 is 65. "QR" gives 1041 and is refused.
      if (v & 0xF) return false;
      out[k++] = (unsigned char)(v >> 4);
      break;
    case 3:
      if (v & 0x3) return false;
      out[k++] = (unsigned char)(v >> 10);
      out[k++] = (unsigned char)(v >> 2);
      break;
    default:
      break;
  }
  *out_length = k;
  return true;
}
