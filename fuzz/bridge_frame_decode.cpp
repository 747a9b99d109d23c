// Feeds arbitrary bytes, in chunks of a size taken from the input, through
// the bridge frame buffer and decoder, checking what every decoded frame
// promises.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t chunk = 1 + data[0] % 64;
  if (data[0] & 0x80) chunk = 4096;
  data++;
  size--;

  BridgeFrameBuffer buffer{};
  size_t offset = 0;
  bool failed = false;
  while (offset < size && !failed) {
    size_t n = size - offset < chunk ? size - offset : chunk;
    if (!bridge_frame_buffer_append(&buffer, data + offset, n)) break;
    offset += n;
    for (;;) {
      BridgeFrame frame;
      uint32_t offending = 1;
      BridgeFrameDecodeResult r = bridge_frame_decode(&buffer, &frame, &offending);
      if (r == BRIDGE_FRAME_DECODE_NEED_MORE) {
        if (offending != 0) abort();
        break;
      }
      if (r != BRIDGE_FRAME_DECODE_OK) {
        failed = true;
        break;
      }
      if (offending != 0 || frame.type < 1 || frame.type > 15 || frame.payload_length > BRIDGE_FRAME_MAX_PAYLOAD)
        abort();
      if ((frame.payload == nullptr) != (frame.payload_length == 0)) abort();
      if (buffer.pending != BRIDGE_FRAME_HEADER_SIZE + frame.payload_length || buffer.pending > buffer.length) abort();
      // The header writer produces exactly the bytes that were decoded.
      uint8_t header[BRIDGE_FRAME_HEADER_SIZE];
      if (!bridge_frame_header_write(static_cast<uint16_t>(frame.type), frame.id, frame.payload_length, header) ||
          memcmp(header, buffer.data, sizeof header) != 0) {
        abort();
      }
      BridgeFrame again;
      if (bridge_frame_decode(&buffer, &again, nullptr) != BRIDGE_FRAME_DECODE_OK || again.payload != frame.payload ||
          again.payload_length != frame.payload_length) {
        abort();
      }
      // The payload lies right behind the header, all of it inside the
      // buffer (the sanitizer checks the range memcmp reads).
      if (frame.payload_length > 0 && memcmp(frame.payload, data + offset - (buffer.length - BRIDGE_FRAME_HEADER_SIZE),
                                             frame.payload_length) != 0) {
        abort();
      }
      uint64_t before = bridge_frame_buffer_size(&buffer);
      bridge_frame_consume(&buffer);
      if (before - bridge_frame_buffer_size(&buffer) != BRIDGE_FRAME_HEADER_SIZE + frame.payload_length) abort();
    }
  }
  bridge_frame_buffer_free(&buffer);
  return 0;
}
