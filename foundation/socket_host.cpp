/*
 * Turns a socket path or pipe name into a host name and back. The encoder packs the target's bytes
 * into base32 characters, five bits each, puts a dot after each 50 and adds a suffix for the kind.
 * The decoder reverses this and then runs the encoder on its result, so a change to the encoder
 * also changes which names are accepted.
 */
#include "foundation/socket_host.h"

#include <string.h>

#include "foundation/pseudo_domains.h"

static const char kBase32[] = "abcdefghijklmnopqrstuvwxyz234567";
static const char kPipePrefix[] = "\\\\.\\pipe\\";  // \\.\pipe\ (9 bytes)
enum {
  kPipePrefixLength = sizeof kPipePrefix - 1,
  kSuffixLength = sizeof IVREL_UNIX_SOCKET_SUFFIX - 1,
  kLabelLength = 50,
  kMaxEncodedTargetBytes = 144,
  kMaxLabelsLength = 231,
};

gboolean address_is_pipe_name(const char* target, gsize length) {
  // The length is tested first, so the memcmp below stays inside target. Ten bytes are the prefix
  // plus one character.
  if (target == NULL || length < 10 || length > 110) return FALSE;
  if (memcmp(target, kPipePrefix, kPipePrefixLength) != 0) return FALSE;
  for (gsize i = kPipePrefixLength; i < length; i++) {
    char c = target[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-')) return FALSE;
  }
  return TRUE;
}

gboolean address_encode_socket_host(const char* target, gsize length, char* out, gsize* out_length) {
  if (target == NULL || length == 0 || out == NULL) return FALSE;
  gboolean pipe = address_is_pipe_name(target, length);
  if (target[0] != '/' && !pipe) return FALSE;
  if (length > kMaxEncodedTargetBytes) return FALSE;
  for (gsize i = 0; i < length; i++) {
    // The unsigned cast lets bytes from 128 up pass; as signed chars they would be negative and
    // count as control characters.
    guint8 b = (guint8)target[i];
    if (b < 32 || b == 127) return FALSE;
  }
  // Rounds up to whole characters: 141 bytes give 1132 / 5 = 226 characters and 4 dots, 230 in
  // all, which fits. 142 bytes give 228 + 4 = 232, over the limit of 231.
  gsize chars = (length * 8 + 4) / 5;
  // Subtracting one avoids a trailing dot: 31 bytes fill exactly 50 characters and get none, 32
  // bytes give 52 and get one.
  gsize dots = (chars - 1) / kLabelLength;
  if (chars + dots > kMaxLabelsLength) return FALSE;

  gsize pos = 0, written = 0;
  guint32 bits = 0;
  int nbits = 0;
  // The extra pass at i == length flushes leftover bits. For "/" (0x2f) the first five bits,
  // 00101, give "f", and the remaining 111 is padded to 11100, which gives "4".
  for (gsize i = 0; i <= length; i++) {
    if (i < length) {
      bits = (bits << 8) | (guint8)target[i];
      nbits += 8;
    } else if (nbits > 0) {
      bits <<= 5 - nbits;  // fill the last group with zero bits
      nbits = 5;
    }
    while (nbits >= 5) {
      if (written > 0 && written % kLabelLength == 0) out[pos++] = '.';
      out[pos++] = kBase32[(bits >> (nbits - 5)) & 31];
      written++;
      nbits -= 5;
    }
  }
  // Copying kSuffixLength bytes for either kind relies on both suffixes being equally long.
  memcpy(out + pos, pipe ? IVREL_PIPE_SOCKET_SUFFIX : IVREL_UNIX_SOCKET_SUFFIX, kSuffixLength);
  pos += kSuffixLength;
  out[pos] = '\0';
  if (out_length != NULL) *out_length = pos;
  return TRUE;
}

static gboolean ends_with_ci(const char* s, gsize length, const char* suffix) {
  gsize n = strlen(suffix);
  return length >= n && g_ascii_strncasecmp(s + length - n, suffix, n) == 0;
}

gboolean address_decode_socket_host(const char* host, gsize host_length, char* out, gsize out_size, gsize* out_length) {
  if (host == NULL || out == NULL || host_length < kSuffixLength + 1 || host_length > 253) return FALSE;
  if (!ends_with_ci(host, host_length, IVREL_UNIX_SOCKET_SUFFIX) &&
      !ends_with_ci(host, host_length, IVREL_PIPE_SOCKET_SUFFIX))
    return FALSE;
  gsize labels = host_length - kSuffixLength;
  gsize n = 0;
  guint32 bits = 0;
  int nbits = 0;
  for (gsize i = 0; i < labels; i++) {
    char c = g_ascii_tolower(host[i]);
    int v;
    // Dots are dropped wherever they stand; the comparison at the end checks their positions.
    if (c == '.') continue;
    if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return FALSE;
    bits = (bits << 5) | (guint32)v;
    nbits += 5;
    if (nbits >= 8) {
      guint8 b = (guint8)(bits >> (nbits - 8));
      nbits -= 8;
      bits &= (1u << nbits) - 1;
      // Refuses the control bytes the encoder refuses, NUL among them, and keeps one byte of out
      // free for the terminator. After a failure out may hold part of a target.
      if (b < 32 || b == 127 || n >= ADDRESS_SOCKET_TARGET_MAX || n + 1 >= out_size) return FALSE;
      out[n++] = (char)b;
    }
  }
  out[n] = '\0';
  // Only the canonical spelling names the target: label dots, suffix kind
  // and the leftover bits must be exactly what the encoder writes.
  char again[ADDRESS_SOCKET_HOST_MAX + 1];
  gsize again_length = 0;
  if (!address_encode_socket_host(out, n, again, &again_length) || again_length != host_length ||
      g_ascii_strncasecmp(again, host, host_length) != 0)
    return FALSE;
  if (out_length != NULL) *out_length = n;
  return TRUE;
}
