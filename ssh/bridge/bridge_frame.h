// Incremental decoder for bridge frames: the receiving end appends whatever
// arrived, then decodes and consumes frames until more bytes are needed.
// Plain C++ on the C library only, so the Windows helper can build it too.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/bridge/bridge_frame_wire.h"

// Most bytes one connection may hold undecoded.
inline constexpr uint64_t BRIDGE_FRAME_BUFFER_LIMIT = 4194304;

// One decoded frame. The payload points into the buffer (null when empty)
// and stays valid until the frame is consumed.
struct BridgeFrame {
  uint32_t type;
  uint32_t id;
  const uint8_t* payload;
  uint64_t payload_length;
};

// Input buffer of one connection. While a decoded frame is pending nothing
// may be appended.
struct BridgeFrameBuffer {
  uint8_t* data;
  uint64_t length;
  uint64_t capacity;
  uint64_t pending;
};

enum BridgeFrameDecodeResult {
  BRIDGE_FRAME_DECODE_OK = 0,
  BRIDGE_FRAME_DECODE_NEED_MORE = 1,
  BRIDGE_FRAME_DECODE_BAD_MAGIC = 2,
  BRIDGE_FRAME_DECODE_BAD_VERSION = 3,
  BRIDGE_FRAME_DECODE_BAD_TYPE = 4,
  BRIDGE_FRAME_DECODE_OVERSIZED = 5,
  BRIDGE_FRAME_DECODE_NO_OUTPUT = 6,
};

// Appends received bytes. False when a frame is pending, bytes is null with
// a nonzero count, the buffer would pass its limit or cannot grow.
bool bridge_frame_buffer_append(BridgeFrameBuffer* buffer, const uint8_t* bytes, size_t count);

uint64_t bridge_frame_buffer_size(const BridgeFrameBuffer* buffer);

// Decodes the frame at the front. On results 2 to 5 *offending receives the
// magic, version, type or length that failed; otherwise it is set to 0.
// Decoding again before consume returns the same frame.
BridgeFrameDecodeResult bridge_frame_decode(BridgeFrameBuffer* buffer, BridgeFrame* frame, uint32_t* offending);

// Drops the pending frame and moves the bytes behind it to the front.
void bridge_frame_consume(BridgeFrameBuffer* buffer);

void bridge_frame_buffer_free(BridgeFrameBuffer* buffer);
