// Compression methods: zlib, zlib@openssh.com (delayed until the user is
// authenticated) and none. The zlib stream allocates through the transport.
#include <zlib.h>

#include <cstring>

#include "ssh/transport/errors.h"
#include "ssh/transport/methods.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

// Wraps zlib streams as compression methods and picks the list a transport may offer. Init
// allocates a z_stream and passes it back through the void** slot; compress or decompress then
// runs one payload at a time through it, and destroy ends it. The stream keeps its history between
// payloads, so they must be processed in order and each direction needs its own state. zlib's
// internal memory also comes from the transport, which therefore has to outlive the stream.
voidpf zlib_alloc(voidpf opaque, uInt items, uInt size) {
  // Testing size first avoids a division by zero. The check matters where size_t is 32 bits;
  // widening items before the multiplication keeps the product from wrapping in uInt.
  if (size && items > SIZE_MAX / size) return nullptr;
  return ssh_transport_mem_alloc(static_cast<SshTransport*>(opaque), size_t(items) * size);
}

void zlib_free(voidpf opaque, voidpf address) { ssh_transport_mem_free(static_cast<SshTransport*>(opaque), address); }

int zlib_init(SshTransport* transport, int compress_direction, void** state) {
  auto* strm = static_cast<z_stream*>(ssh_transport_mem_zalloc(transport, sizeof(z_stream)));
  if (!strm)
    return ssh_transport_set_error(transport, SSH_ERROR_ALLOC,
                                   "Unable to allocate memory for zlib compression/decompression");
  // The hooks must be in place before deflateInit or inflateInit, since both allocate through
  // them. The zeroed block also gives inflateInit an empty input to look at.
  strm->opaque = transport;
  strm->zalloc = zlib_alloc;
  strm->zfree = zlib_free;
  int status = compress_direction ? deflateInit(strm, Z_DEFAULT_COMPRESSION) : inflateInit(strm);
  if (status != Z_OK) {
    ssh_transport_mem_free(transport, strm);
    return SSH_ERROR_COMPRESS;
  }
  *state = strm;
  return 0;
}

// On entry *dest_len is the capacity of dest, on success the bytes written: capacity 1000 with 940
// left over gives 60.
int zlib_compress(SshTransport* transport, unsigned char* dest, size_t* dest_len, const unsigned char* src,
                  size_t src_len, void** state) {
  auto* strm = static_cast<z_stream*>(*state);
  if (!strm || src_len > UINT32_MAX || *dest_len > UINT32_MAX)
    return ssh_transport_set_error(transport, SSH_ERROR_ZLIB, "compression failure");
  strm->next_in = const_cast<unsigned char*>(src);
  strm->avail_in = uInt(src_len);
  strm->next_out = dest;
  strm->avail_out = uInt(*dest_len);
  // A partial flush pushes out all pending output, so the peer can decode this packet without
  // waiting for the next. A completely filled buffer counts as failure, because more output might
  // still be pending.
  int status = deflate(strm, Z_PARTIAL_FLUSH);
  if (status == Z_OK && strm->avail_out > 0) {
    *dest_len -= strm->avail_out;
    return 0;
  }
  return ssh_transport_set_error(transport, SSH_ERROR_ZLIB, "compression failure");
}

int zlib_decompress(SshTransport* transport, unsigned char** out, size_t* out_len, size_t payload_limit,
                    const unsigned char* src, size_t src_len, void** state) {
  auto* strm = static_cast<z_stream*>(*state);
  if (!strm) return ssh_transport_set_error(transport, SSH_ERROR_COMPRESS, "decompression uninitialized");
  if (src_len > UINT32_MAX) return ssh_transport_set_error(transport, SSH_ERROR_ZLIB, "decompression failure");
  // The first guess is four times the input, at least 25 and at most payload_limit. If the product
  // wraps at 32 bits, the buffer merely starts small and the loop grows it.
  size_t size = size_t(uint32_t(4 * src_len));
  if (size < 25) size = 25;
  if (size > payload_limit) size = payload_limit;
  auto* buf = static_cast<unsigned char*>(ssh_transport_mem_alloc(transport, size));
  if (!buf) return ssh_transport_set_error(transport, SSH_ERROR_ALLOC, "Unable to allocate decompression buffer");
  strm->next_in = const_cast<unsigned char*>(src);
  strm->avail_in = uInt(src_len);
  strm->next_out = buf;
  strm->avail_out = uInt(size);
  for (;;) {
    int status = inflate(strm, Z_PARTIAL_FLUSH);
    // Space left over means the input is used up. Z_BUF_ERROR means no progress was possible, as
    // when the previous round filled the buffer exactly with the last of the output.
    if ((status == Z_OK && strm->avail_out > 0) || status == Z_BUF_ERROR) break;
    if (status != Z_OK) {
      ssh_transport_mem_free(transport, buf);
      return ssh_transport_set_error(transport, SSH_ERROR_ZLIB, "decompression failure");
    }
    // Doubling is allowed while size is within the limit, so the buffer stays below or at twice
    // the limit. With 100 input bytes and a limit of 35000 it goes 400, 800 and so on to 51200,
    // and no further.
    if (size > payload_limit) {
      ssh_transport_mem_free(transport, buf);
      return ssh_transport_set_error(transport, SSH_ERROR_ZLIB, "Excessive growth in decompression phase");
    }
    size_t half = size;
    auto* grown = static_cast<unsigned char*>(ssh_transport_mem_realloc(transport, buf, size * 2));
    if (!grown) {
      ssh_transport_mem_free(transport, buf);
      return ssh_transport_set_error(transport, SSH_ERROR_ALLOC, "Unable to expand decompression buffer");
    }
    buf = grown;
    size *= 2;
    // Growing may move the block, so next_out is set again. This point is reached only with the
    // old part full, hence the old size is both the write offset and the new free space.
    strm->next_out = buf + half;
    strm->avail_out = uInt(half);
  }
  size_t produced = size - strm->avail_out;
  // The doubled buffer may hold more than a payload may be.
  if (produced > payload_limit) {
    ssh_transport_mem_free(transport, buf);
    return ssh_transport_set_error(transport, SSH_ERROR_ZLIB, "Excessive growth in decompression phase");
  }
  *out = buf;
  *out_len = produced;
  return 0;
}

int zlib_destroy(SshTransport* transport, int compress_direction, void** state) {
  auto* strm = static_cast<z_stream*>(*state);
  if (strm) {
    // The direction must be the one given to zlib_init, as it selects the matching end call. That
    // call frees zlib's own memory through the hooks, so it comes before the stream is released.
    if (compress_direction)
      deflateEnd(strm);
    else
      inflateEnd(strm);
    ssh_transport_mem_free(transport, strm);
  }
  *state = nullptr;
  return 0;
}

// Reports success without touching dest or *dest_len, so the caller has to go on using its own
// source bytes.
int none_compress(SshTransport*, unsigned char*, size_t*, const unsigned char*, size_t, void**) { return 0; }

int none_decompress(SshTransport*, unsigned char**, size_t*, size_t, const unsigned char*, size_t, void**) { return 0; }

const CompMethod kZlib = {"zlib", 1, 1, zlib_init, zlib_compress, zlib_decompress, zlib_destroy};
// Differs from kZlib only in the name and the third field; the functions are shared.
const CompMethod kZlibOpenssh = {"zlib@openssh.com", 1, 0, zlib_init, zlib_compress, zlib_decompress, zlib_destroy};
const CompMethod kNone = {"none", 0, 0, nullptr, none_compress, none_decompress, nullptr};

const CompMethod* const kCompAll[] = {&kZlib, &kZlibOpenssh, &kNone, nullptr};
const CompMethod* const kCompNone[] = {&kNone, nullptr};

}  // namespace

// A null transport gets the list holding only "none".
const CompMethod* const* ssh_comp_methods(const SshTransport* transport) {
  return transport && transport->compression_enabled ? kCompAll : kCompNone;
}
