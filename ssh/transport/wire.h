// SSH binary encodings (RFC 4251: big-endian integers, strings, mpints),
// base64 key text, memory through the transport's allocator, the last-error
// record, the default socket operations and a small intrusive list.
// Readers never copy a message: a WireReader walks it in place and hands out
// pointers into it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct SshTransport;

// Bounded reader over one received message or decoded blob.
// Invariant: start <= position <= start + length; outside that it counts as
// exhausted.
struct WireReader {
  unsigned char* start;
  unsigned char* position;
  size_t length;
};

// Writers: the caller sizes the destination; none of them checks room.
uint32_t ssh_buf_get_u32(const unsigned char* p);
void ssh_buf_store_u32(unsigned char* p, uint32_t value);
void ssh_buf_put_u32(unsigned char** cursor, uint32_t value);
void ssh_buf_put_u64(unsigned char** cursor, uint64_t value);
// Length prefix then the bytes; a length above 32 bits is cut to its low 32
// bits (both prefix and copy) and false is returned.
bool ssh_buf_put_string(unsigned char** cursor, const void* data, size_t length);

// Sets a reader on a message the caller keeps.
inline WireReader ssh_buf_reader(const void* data, size_t length) {
  auto* p = static_cast<unsigned char*>(const_cast<void*>(data));
  return WireReader{p, p, length};
}

// An allocated reader owns the buffer at start.
WireReader* ssh_buf_reader_new(SshTransport* transport);
void ssh_buf_reader_free(SshTransport* transport, WireReader* reader);

// Reads return 0 or -1; on failure nothing is stored in the outputs.
int ssh_buf_read_byte(WireReader* reader, unsigned char* out);
int ssh_buf_read_bool(WireReader* reader, unsigned char* out);
int ssh_buf_read_u32(WireReader* reader, uint32_t* out);
int ssh_buf_read_string(WireReader* reader, unsigned char** out, size_t* out_length);
int ssh_buf_read_string_equals(WireReader* reader, const char* text);
int ssh_buf_read_string_copy(SshTransport* transport, WireReader* reader, unsigned char** out, size_t* out_length);
int ssh_buf_read_mpint(WireReader* reader, unsigned char** out, size_t* out_length);
bool ssh_buf_reader_has(const WireReader* reader, size_t n);
bool ssh_buf_reader_at_end(const WireReader* reader);

// Memory through the transport's allocator.
void* ssh_transport_mem_alloc(SshTransport* transport, size_t size);
void* ssh_transport_mem_zalloc(SshTransport* transport, size_t size);
void* ssh_transport_mem_realloc(SshTransport* transport, void* pointer, size_t size);
void ssh_transport_mem_free(SshTransport* transport, void* pointer);
// Wipes and then releases a buffer that held secrets.
void ssh_transport_mem_wipe_free(SshTransport* transport, void* pointer, size_t length);
void ssh_crypto_wipe(void* buffer, size_t length);
// A NUL-terminated copy of `length` bytes of a secret (malloc); none when
// memory runs out.
char* ssh_secret_copy(const char* text, size_t length);
// Wipes the first `length` bytes of a malloc'd block that held a secret and
// frees it; nothing for none. The one wipe-and-free of the SSH library.
void ssh_secret_free(void* secret, size_t length);

// Strict standard base64 (base64.h) into a buffer from the transport's
// allocator of text_length + 1 bytes; SSH_ERROR_INVAL for any other text.
int ssh_buf_base64_decode(SshTransport* transport, unsigned char** out, size_t* out_length, const char* text,
                          size_t text_length);

// Position of the whole element name in a comma-separated name-list, or -1
// (also for an empty name or a missing list).
long ssh_kex_namelist_find(const char* list, size_t list_len, const char* name, size_t name_len);

// Records code and a static message as the last error; returns code.
int ssh_transport_set_error(SshTransport* transport, int code, const char* message);

// Default socket operations.
ssize_t ssh_transport_default_recv(int fd, void* buffer, size_t length, int flags, SshTransport* transport);
ssize_t ssh_transport_default_send(int fd, const void* data, size_t length, int flags, SshTransport* transport);

// Intrusive list; the node is embedded at the start of the record it links.
struct SshList;
struct SshListNode {
  SshListNode* next;
  SshListNode* prev;
  SshList* list;
};
struct SshList {
  SshListNode* last;
  SshListNode* first;
};
void ssh_list_init(SshList* list);
void ssh_list_append(SshList* list, SshListNode* node);
SshListNode* ssh_list_first(SshList* list);
SshListNode* ssh_list_next(SshListNode* node);
