/*
 * Encodes and decodes SSH wire data and carries the small services around it: allocation, secret
 * wiping, error recording, socket calls and a linked list. Writers store big-endian bytes through
 * a cursor they advance. Readers funnel through ssh_buf_reader_has or remaining, so a length taken
 * from the message is checked against the bytes left before it is used. Strings, copies and mpints
 * build on ssh_buf_read_string. Transport memory goes through the transport's own callbacks, while
 * ssh_secret_copy uses malloc, so each kind of block must go back through its matching free.
 */
#include "ssh/transport/wire.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ssh/transport/base64.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/transport.h"

uint32_t ssh_buf_get_u32(const unsigned char* p) {
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would
  // overflow at 24 bits. Bytes 00 00 01 02 give 258.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void ssh_buf_store_u32(unsigned char* p, uint32_t value) {
  p[0] = uint8_t(value >> 24);
  p[1] = uint8_t(value >> 16);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}

void ssh_buf_put_u32(unsigned char** cursor, uint32_t value) {
  ssh_buf_store_u32(*cursor, value);
  *cursor += 4;
}

void ssh_buf_put_u64(unsigned char** cursor, uint64_t value) {
  ssh_buf_store_u32(*cursor, uint32_t(value >> 32));
  ssh_buf_store_u32(*cursor + 4, uint32_t(value));
  *cursor += 8;
}

bool ssh_buf_put_string(unsigned char** cursor, const void* data, size_t length) {
  uint32_t len32 = uint32_t(length);
  ssh_buf_put_u32(cursor, len32);
  // With length 0 only the four prefix bytes are written and data is not touched, so it may be
  // null.
  if (len32) {
    memcpy(*cursor, data, len32);
    *cursor += len32;
  }
  return len32 == length;
}

WireReader* ssh_buf_reader_new(SshTransport* transport) {
  // Zeroed memory leaves start null, so remaining reports 0 until the caller sets the fields.
  return static_cast<WireReader*>(ssh_transport_mem_zalloc(transport, sizeof(WireReader)));
}

void ssh_buf_reader_free(SshTransport* transport, WireReader* reader) {
  if (!reader) return;
  // The start buffer goes too, so a reader set on a message the caller keeps must not be passed
  // here.
  if (reader->start) ssh_transport_mem_free(transport, reader->start);
  ssh_transport_mem_free(transport, reader);
}

namespace {

// Bytes left, or 0 when the position is out of range.
size_t remaining(const WireReader* reader) {
  if (!reader || !reader->start || reader->position < reader->start) return 0;
  size_t used = size_t(reader->position - reader->start);
  return used >= reader->length ? 0 : reader->length - used;
}

}  // namespace

bool ssh_buf_reader_has(const WireReader* reader, size_t n) {
  if (!reader || reader->position < reader->start) return false;
  if (size_t(reader->position - reader->start) > reader->length) return false;
  // Comparing with the bytes left, instead of adding n to the position, keeps a huge n from
  // overflowing. Asking for 0 bytes exactly at the end succeeds.
  return remaining(reader) >= n;
}

// Also true when the position lies past the end. The reader must not be null.
bool ssh_buf_reader_at_end(const WireReader* reader) { return reader->position >= reader->start + reader->length; }

int ssh_buf_read_byte(WireReader* reader, unsigned char* out) {
  if (!ssh_buf_reader_has(reader, 1)) return -1;
  *out = *reader->position++;
  return 0;
}

int ssh_buf_read_bool(WireReader* reader, unsigned char* out) {
  unsigned char b;
  if (ssh_buf_read_byte(reader, &b)) return -1;
  *out = b ? 1 : 0;
  return 0;
}

int ssh_buf_read_u32(WireReader* reader, uint32_t* out) {
  if (!ssh_buf_reader_has(reader, 4)) return -1;
  *out = ssh_buf_get_u32(reader->position);
  reader->position += 4;
  return 0;
}

// Bytes 00 00 00 03 61 62 63 give a pointer to 61, length 3, and move the position by 7. The
// pointer is valid only as long as the message buffer.
int ssh_buf_read_string(WireReader* reader, unsigned char** out, size_t* out_length) {
  uint32_t n;
  if (!reader || ssh_buf_read_u32(reader, &n)) return -1;
  // The position stays past the length field when the body does not fit.
  if (remaining(reader) < n) return -1;
  *out = reader->position;
  if (out_length) *out_length = n;
  reader->position += n;
  return 0;
}

int ssh_buf_read_string_equals(WireReader* reader, const char* text) {
  unsigned char* p;
  size_t n;
  // The string is consumed even when it turns out to differ, so a caller cannot try a second text
  // at the same position.
  if (!reader || ssh_buf_read_string(reader, &p, &n)) return -1;
  size_t want = strlen(text);
  return (n == want && memcmp(p, text, n) == 0) ? 0 : -1;
}

int ssh_buf_read_string_copy(SshTransport* transport, WireReader* reader, unsigned char** out, size_t* out_length) {
  unsigned char* p;
  size_t n;
  if (ssh_buf_read_string(reader, &p, &n)) return -1;
  unsigned char* copy = nullptr;
  // An empty string succeeds with a null copy and length 0, so a null output alone does not mean
  // failure.
  if (n) {
    copy = static_cast<unsigned char*>(ssh_transport_mem_alloc(transport, n));
    if (!copy) return -1;
    memcpy(copy, p, n);
  }
  *out = copy;
  if (out_length) *out_length = n;
  return 0;
}

int ssh_buf_read_mpint(WireReader* reader, unsigned char** out, size_t* out_length) {
  unsigned char* p;
  size_t n;
  if (ssh_buf_read_string(reader, &p, &n)) return -1;
  // Leading zero bytes go, including the one that keeps a high first bit from reading as a sign:
  // 00 80 becomes 80 with length 1. Zero ends up with length 0, and the pointer must then not be
  // read.
  while (n && *p == 0) {
    ++p;
    --n;
  }
  *out = p;
  if (out_length) *out_length = n;
  return 0;
}

void* ssh_transport_mem_alloc(SshTransport* transport, size_t size) {
  return transport->alloc(size, transport->alloc_context);
}

void* ssh_transport_mem_zalloc(SshTransport* transport, size_t size) {
  void* p = ssh_transport_mem_alloc(transport, size);
  if (p) memset(p, 0, size);
  return p;
}

void* ssh_transport_mem_realloc(SshTransport* transport, void* pointer, size_t size) {
  return transport->resize(pointer, size, transport->alloc_context);
}

void ssh_transport_mem_free(SshTransport* transport, void* pointer) {
  if (pointer) transport->release(pointer, transport->alloc_context);
}

void ssh_transport_mem_wipe_free(SshTransport* transport, void* pointer, size_t length) {
  if (!pointer) return;
  ssh_crypto_wipe(pointer, length);
  ssh_transport_mem_free(transport, pointer);
}

void ssh_crypto_wipe(void* buffer, size_t length) {
  // OPENSSL_cleanse is used because a compiler may drop a memset on memory that is about to be
  // freed.
  if (buffer && length) OPENSSL_cleanse(buffer, length);
}

char* ssh_secret_copy(const char* text, size_t length) {
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return nullptr;
  if (length > 0) std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

void ssh_secret_free(void* secret, size_t length) {
  if (!secret) return;
  ssh_crypto_wipe(secret, length);
  std::free(secret);
}

int ssh_buf_base64_decode(SshTransport* transport, unsigned char** out, size_t* out_length, const char* text,
                          size_t text_length) {
  *out_length = 0;
  *out = nullptr;
  // One byte more than the text so an empty input still gets a buffer; the
  // bytes never outnumber the characters.
  auto* buf = static_cast<unsigned char*>(ssh_transport_mem_alloc(transport, text_length + 1));
  if (!buf) return ssh_transport_set_error(transport, SSH_ERROR_ALLOC, "Unable to allocate memory for base64 decoding");
  if (!base64_decode(text, text_length, BASE64_STANDARD, buf, out_length)) {
    // A failed decode may already have written part of a key, so the whole buffer is wiped before
    // release.
    ssh_transport_mem_wipe_free(transport, buf, text_length + 1);
    *out_length = 0;
    return ssh_transport_set_error(transport, SSH_ERROR_INVAL, "Invalid base64");
  }
  *out = buf;
  return 0;
}

long ssh_kex_namelist_find(const char* list, size_t list_len, const char* name, size_t name_len) {
  if (!list || !name || name_len == 0 || name_len > list_len) return -1;
  size_t pos = 0;
  while (list_len - pos >= name_len) {
    // A match counts only if the element ends there. Looking for "ab" in "abc,ab", position 0
    // fails because "c" follows, the search jumps past the comma, and 4 is returned.
    if (memcmp(list + pos, name, name_len) == 0 && (pos + name_len == list_len || list[pos + name_len] == ','))
      return long(pos);
    const void* comma = memchr(list + pos, ',', list_len - pos);
    if (!comma) break;
    pos = size_t(static_cast<const char*>(comma) - list) + 1;
  }
  return -1;
}

int ssh_transport_set_error(SshTransport* transport, int code, const char* message) {
  if (!transport) {
    if (message) fprintf(stderr, "Session is NULL, error: %s\n", message);
    return code;
  }
  transport->err_code = code;
  // Only the pointer is kept, so the message must outlive the transport's use of it.
  transport->err_msg = message;
  return code;
}

ssize_t ssh_transport_default_recv(int fd, void* buffer, size_t length, int flags, SshTransport*) {
  ssize_t n = recv(fd, buffer, length, flags);
  if (n >= 0) return n;
  // An interrupted call is reported like an empty socket, so the caller simply tries again later.
  // A result of 0, the end of the stream, has already been returned above.
  if (errno == ENOENT || errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return SSH_SOCKET_WOULD_BLOCK;
  return -errno;
}

ssize_t ssh_transport_default_send(int fd, const void* data, size_t length, int flags, SshTransport*) {
  ssize_t n = send(fd, data, length, flags);
  if (n >= 0) return n;
  if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return SSH_SOCKET_WOULD_BLOCK;
  return -errno;
}

void ssh_list_init(SshList* list) {
  list->last = nullptr;
  list->first = nullptr;
}

void ssh_list_append(SshList* list, SshListNode* node) {
  node->next = nullptr;
  // The old tail must be read before last is overwritten below. The list allocates nothing, so the
  // node must stay alive while linked and must not already be in a list.
  node->prev = list->last;
  node->list = list;
  if (list->last)
    list->last->next = node;
  else
    list->first = node;
  list->last = node;
}

SshListNode* ssh_list_first(SshList* list) { return list->first; }

SshListNode* ssh_list_next(SshListNode* node) { return node->next; }
