#include "ssh/proxy/proxy_buffer.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ssh/transport/wire.h"

namespace {

// The held bytes and their NUL have been written.
void mark_written(ProxyBuffer* buffer) {
  size_t end = (size_t)(buffer->data - buffer->block) + buffer->length + 1;
  if (end > buffer->used) buffer->used = end;
}

// Room for length n plus the NUL from data on: 1024 bytes for small
// buffers; just that for a buffer that holds nothing (a read into an empty
// input, the first output after a drain: a connection's buffers are mostly
// drained, and every parallel connection has its own); else 2n + 2, so that
// a growing buffer is copied rarely. The bytes still held move back to the
// start of the block when the room is there and at least as many bytes were
// consumed before them (so each byte moves at most once per length it
// waited behind); otherwise a new block takes them.
bool reserve(ProxyBuffer* buffer, size_t n) {
  if (n > PROXY_BUFFER_CAP) return false;
  size_t offset = (size_t)(buffer->data - buffer->block);
  if (offset + n < buffer->capacity) return true;
  if (n < buffer->capacity && offset >= buffer->length) {
    memmove(buffer->block, buffer->data, buffer->length + 1);
    buffer->data = buffer->block;
    return true;
  }
  size_t capacity = n < 1023 ? 1024 : buffer->length == 0 ? n + 1 : 2 * n + 2;
  char* block = (char*)malloc(capacity);
  if (block == nullptr) return false;
  if (buffer->length > 0) memcpy(block, buffer->data, buffer->length);
  block[buffer->length] = '\0';
  ssh_secret_free(buffer->block, buffer->used);
  buffer->block = buffer->data = block;
  buffer->capacity = capacity;
  buffer->used = buffer->length + 1;
  return true;
}

}  // namespace

bool proxy_buffer_append(ProxyBuffer* buffer, const void* bytes, size_t length) {
  if (length > PROXY_BUFFER_CAP - buffer->length) return false;
  size_t n = buffer->length + length;
  if (!reserve(buffer, n)) return false;
  if (length > 0) memcpy(buffer->data + buffer->length, bytes, length);
  buffer->length = n;
  buffer->data[n] = '\0';
  mark_written(buffer);
  return true;
}

char* proxy_buffer_tail(ProxyBuffer* buffer, size_t n, size_t* room) {
  size_t left = PROXY_BUFFER_CAP - buffer->length;
  *room = n < left ? n : left;
  // One byte more than the room, for the NUL that follows the bytes.
  if (!reserve(buffer, buffer->length + *room)) return nullptr;
  return buffer->data + buffer->length;
}

void proxy_buffer_commit(ProxyBuffer* buffer, size_t count) {
  buffer->length += count;
  buffer->data[buffer->length] = '\0';
  mark_written(buffer);
}

bool proxy_buffer_append_text(ProxyBuffer* buffer, const char* text) {
  return proxy_buffer_append(buffer, text, strlen(text));
}

bool proxy_buffer_appendf(ProxyBuffer* buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[512];
  int n = vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n < 0) return false;
  if ((size_t)n < sizeof small) return proxy_buffer_append(buffer, small, (size_t)n);
  if ((size_t)n > PROXY_BUFFER_CAP - buffer->length || !reserve(buffer, buffer->length + (size_t)n)) return false;
  va_start(args, format);
  int again = vsnprintf(buffer->data + buffer->length, (size_t)n + 1, format, args);
  va_end(args);
  if (again != n) {
    buffer->data[buffer->length] = '\0';
    return false;
  }
  buffer->length += (size_t)n;
  mark_written(buffer);
  return true;
}

bool proxy_buffer_ensure(ProxyBuffer* buffer) { return buffer->data != nullptr || reserve(buffer, 0); }

void proxy_buffer_consume(ProxyBuffer* buffer, size_t count) {
  if (buffer->data == nullptr) return;
  if (count >= buffer->length) {
    buffer->data = buffer->block;
    buffer->length = 0;
  } else {
    buffer->data += count;
    buffer->length -= count;
  }
  buffer->data[buffer->length] = '\0';
}

void proxy_buffer_consume_wiped(ProxyBuffer* buffer, size_t count) {
  if (buffer->data == nullptr) return;
  ssh_crypto_wipe(buffer->block,
                  (size_t)(buffer->data - buffer->block) + (count < buffer->length ? count : buffer->length));
  proxy_buffer_consume(buffer, count);
}

void proxy_buffer_truncate(ProxyBuffer* buffer, size_t length) {
  if (buffer->data == nullptr || length >= buffer->length) return;
  buffer->length = length;
  buffer->data[length] = '\0';
}

bool proxy_buffer_move(ProxyBuffer* to, ProxyBuffer* from) {
  if (from->length == 0) return true;
  if (to->length == 0) {
    ProxyBuffer emptied = *to;
    *to = *from;
    *from = emptied;
    if (from->data != nullptr) {
      from->data = from->block;
      from->data[0] = '\0';
    }
    return true;
  }
  if (!proxy_buffer_append(to, from->data, from->length)) return false;
  proxy_buffer_consume(from, from->length);
  return true;
}

void proxy_buffer_free(ProxyBuffer* buffer) {
  ssh_secret_free(buffer->block, buffer->used);
  *buffer = ProxyBuffer{};
}

void proxy_buffer_release_drained(ProxyBuffer* buffer, size_t keep) {
  if (buffer->length == 0 && buffer->capacity > keep) proxy_buffer_free(buffer);
}

char* proxy_buffer_take(ProxyBuffer* buffer) {
  char* block = buffer->block;
  if (block != nullptr && buffer->data != block) memmove(block, buffer->data, buffer->length + 1);
  *buffer = ProxyBuffer{};
  return block;
}

bool proxy_buffer_append_chunk(ProxyBuffer* buffer, const void* bytes, size_t length) {
  if (length == 0) return true;
  char head[PROXY_CHUNK_HEAD_MAX];
  size_t n = proxy_chunk_head(length, head);
  size_t total = n + length + 2;
  if (length > PROXY_BUFFER_CAP || total > PROXY_BUFFER_CAP - buffer->length ||
      !reserve(buffer, buffer->length + total))
    return false;
  proxy_buffer_append(buffer, head, n);
  proxy_buffer_append(buffer, bytes, length);
  proxy_buffer_append(buffer, "\r\n", 2);
  return true;
}

size_t proxy_chunk_head(size_t length, char head[PROXY_CHUNK_HEAD_MAX]) {
  int n = snprintf(head, PROXY_CHUNK_HEAD_MAX, "%zx\r\n", length);
  return n > 0 ? (size_t)n : 0;
}

bool proxy_buffer_append_last_chunk(ProxyBuffer* buffer) { return proxy_buffer_append(buffer, "0\r\n\r\n", 5); }
