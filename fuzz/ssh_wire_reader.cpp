// Walks a received message with the wire reader, choosing each read from the
// input itself, and decodes the input as base64 key text.
#include <cstdint>
#include <cstdlib>

#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SshTransport* transport = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
  if (size == 0) return 0;
  // First byte: the read pattern; the rest: the message.
  unsigned pattern = data[0];
  WireReader r = ssh_buf_reader(data + 1, size - 1);
  for (int step = 0; step < 64 && !ssh_buf_reader_at_end(&r); ++step) {
    unsigned char* p = nullptr;
    size_t n = 0;
    unsigned char b;
    uint32_t v;
    switch ((pattern >> (step % 4 * 2)) & 3) {
      case 0:
        if (ssh_buf_read_string(&r, &p, &n) == 0 && n && (p < r.start || p + n > r.start + r.length)) abort();
        break;
      case 1:
        if (ssh_buf_read_mpint(&r, &p, &n) == 0 && n && p[0] == 0) abort();
        break;
      case 2: {
        unsigned char* copy = nullptr;
        if (ssh_buf_read_string_copy(transport, &r, &copy, &n) == 0) ssh_transport_mem_free(transport, copy);
        break;
      }
      default:
        if (ssh_buf_read_u32(&r, &v) != 0) ssh_buf_read_byte(&r, &b);
        break;
    }
    if (r.position > r.start + r.length + 4) abort();
  }
  unsigned char* out = nullptr;
  size_t out_len = 0;
  if (ssh_buf_base64_decode(transport, &out, &out_len, reinterpret_cast<const char*>(data), size) == 0) {
    if (out_len > size) abort();
    ssh_transport_mem_free(transport, out);
  }
  return 0;
}
