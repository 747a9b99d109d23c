// Growable byte buffers of the HTTP proxy: socket input and output, pending
// request bytes and collected header texts. The bytes are always followed by
// a NUL once anything was stored, and a buffer never holds more than
// PROXY_BUFFER_CAP bytes: an append that would pass it fails and leaves the
// buffer unchanged, and the connection that owns it is ended. A block is
// wiped before it is freed or replaced: requests carry Proxy-Authorization.
// Only the part of a block ever written is wiped: a read offers 64 KiB of
// room that a small request leaves almost all untouched.
#pragma once

#include <cstddef>

constexpr size_t PROXY_BUFFER_CAP = 9437184;  // 9 MiB

// Consuming bytes from the front only moves data forward; the bytes left
// are moved back to the start of the block when an append needs the room,
// so a buffer drained a piece at a time is not copied again on every piece.
struct ProxyBuffer {
  char* data;  // the first byte not consumed, inside block
  size_t length;
  size_t capacity;  // of block
  char* block;      // the allocation
  size_t used;      // bytes of block ever written, from its start: what a wipe clears
};

bool proxy_buffer_append(ProxyBuffer* buffer, const void* bytes, size_t length);
bool proxy_buffer_append_text(ProxyBuffer* buffer, const char* text);
bool proxy_buffer_appendf(ProxyBuffer* buffer, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Room for up to n more bytes after the held ones, for a read straight into
// the buffer: where they go, or none without memory. At most the room left
// under the cap is offered (*room; 0 at the cap). proxy_buffer_commit then
// keeps the count written there; until it runs the bytes are not held.
char* proxy_buffer_tail(ProxyBuffer* buffer, size_t n, size_t* room);
void proxy_buffer_commit(ProxyBuffer* buffer, size_t count);
// Makes sure data points at a NUL-terminated text, also when nothing was stored.
bool proxy_buffer_ensure(ProxyBuffer* buffer);
// Removes the first count bytes (all when count >= length); the rest stay
// where they are until an append needs the room.
void proxy_buffer_consume(ProxyBuffer* buffer, size_t count);
// The same, wiping every byte before data as well: for bytes that may have
// held credentials.
void proxy_buffer_consume_wiped(ProxyBuffer* buffer, size_t count);
// Keeps the first length bytes (nothing happens when fewer are held).
void proxy_buffer_truncate(ProxyBuffer* buffer, size_t length);
// Moves every byte of from to the end of to, leaving from empty. When to
// holds nothing the two blocks change places instead of the bytes being
// copied. False past the cap, with both buffers unchanged.
bool proxy_buffer_move(ProxyBuffer* to, ProxyBuffer* from);
void proxy_buffer_free(ProxyBuffer* buffer);
// An empty buffer whose block is larger than keep wipes and frees it: a
// connection holds no block for bytes that have gone on.
void proxy_buffer_release_drained(ProxyBuffer* buffer, size_t keep);
// Hands the bytes over as one NUL-terminated allocation for free() (none
// when nothing was ever stored) and leaves the buffer empty.
char* proxy_buffer_take(ProxyBuffer* buffer);

// One chunk of chunked transfer coding: "<hex size>\r\n", the bytes, "\r\n".
// Nothing at all for zero bytes: an empty chunk would end the body. All or
// nothing: false leaves the buffer unchanged.
bool proxy_buffer_append_chunk(ProxyBuffer* buffer, const void* bytes, size_t length);
// The "<hex size>\r\n" that starts a chunk of length bytes, written to head;
// returns its length.
constexpr size_t PROXY_CHUNK_HEAD_MAX = 24;
size_t proxy_chunk_head(size_t length, char head[PROXY_CHUNK_HEAD_MAX]);
// The last chunk that ends a chunked body: "0\r\n\r\n".
bool proxy_buffer_append_last_chunk(ProxyBuffer* buffer);
