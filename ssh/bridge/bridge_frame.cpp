/*
 * Collects received bytes in one growing array and takes complete frames off its front. Decoding
 * checks the header, waits until the whole payload has arrived and then only notes the frame's
 * size in pending, so the payload can be handed out as a pointer into the array; consuming removes
 * that many bytes. While pending is nonzero appending is refused, because growing the array could
 * move the data away from under that pointer.
 */
#include "ssh/bridge/bridge_frame.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t kInitialCapacity = 4096;

// Fills a frame from the header at the front of the buffer, which the caller
// has already checked.
void bridge_frame_fill(const BridgeFrameBuffer* buffer, const BridgeFrameHeader& header, BridgeFrame* frame) {
  frame->type = header.type;
  frame->id = header.id;
  frame->payload_length = header.payload_length;
  frame->payload = header.payload_length == 0 ? nullptr : buffer->data + BRIDGE_FRAME_HEADER_SIZE;
}

// Doubles the capacity until needed fits: an empty buffer asked for 10000 bytes goes 4096, 8192,
// 16384. On failure the buffer keeps its old block and capacity, since realloc leaves the block
// alone when it returns null.
bool bridge_frame_buffer_reserve(BridgeFrameBuffer* buffer, uint64_t needed) {
  if (needed <= buffer->capacity) return true;
  uint64_t capacity = buffer->capacity == 0 ? kInitialCapacity : buffer->capacity;
  while (capacity < needed) {
    if (capacity > UINT64_MAX / 2) return false;
    capacity *= 2;
  }
  if (capacity > SIZE_MAX) return false;
  void* grown = std::realloc(buffer->data, static_cast<size_t>(capacity));
  if (grown == nullptr) return false;
  buffer->data = static_cast<uint8_t*>(grown);
  buffer->capacity = capacity;
  return true;
}

}  // namespace

bool bridge_frame_buffer_append(BridgeFrameBuffer* buffer, const uint8_t* bytes, size_t count) {
  if (buffer->pending != 0) return false;
  if (count == 0) return true;
  if (bytes == nullptr) return false;
  // Comparing by subtraction avoids a sum that could wrap, and the first test keeps the
  // subtraction from going below zero.
  if (count > BRIDGE_FRAME_BUFFER_LIMIT || buffer->length > BRIDGE_FRAME_BUFFER_LIMIT - count) {
    return false;
  }
  uint64_t needed = buffer->length + count;
  if (!bridge_frame_buffer_reserve(buffer, needed)) return false;
  std::memcpy(buffer->data + buffer->length, bytes, count);
  buffer->length = needed;
  return true;
}

uint64_t bridge_frame_buffer_size(const BridgeFrameBuffer* buffer) { return buffer->length; }

BridgeFrameDecodeResult bridge_frame_decode(BridgeFrameBuffer* buffer, BridgeFrame* frame, uint32_t* offending) {
  if (frame == nullptr) {
    if (offending != nullptr) *offending = 0;
    return BRIDGE_FRAME_DECODE_NO_OUTPUT;
  }
  if (offending != nullptr) *offending = 0;
  *frame = BridgeFrame{};

  BridgeFrameHeader header;
  // pending is set only after the header has passed every check, so the same header is read again
  // here without checking.
  if (buffer->pending != 0) {
    bridge_frame_header_read(buffer->data, &header);
    bridge_frame_fill(buffer, header, frame);
    return BRIDGE_FRAME_DECODE_OK;
  }
  if (buffer->length < BRIDGE_FRAME_HEADER_SIZE) return BRIDGE_FRAME_DECODE_NEED_MORE;

  bridge_frame_header_read(buffer->data, &header);
  uint32_t bad = 0;
  BridgeFrameDecodeResult result = BRIDGE_FRAME_DECODE_OK;
  if (header.magic != BRIDGE_FRAME_MAGIC) {
    bad = header.magic;
    result = BRIDGE_FRAME_DECODE_BAD_MAGIC;
  } else if (header.version != BRIDGE_FRAME_VERSION) {
    bad = header.version;
    result = BRIDGE_FRAME_DECODE_BAD_VERSION;
  } else if (header.type < BRIDGE_FRAME_TYPE_FIRST || header.type > BRIDGE_FRAME_TYPE_LAST) {
    bad = header.type;
    result = BRIDGE_FRAME_DECODE_BAD_TYPE;
  } else if (header.payload_length > BRIDGE_FRAME_MAX_PAYLOAD) {
    // Decided from the header alone, before the payload arrives.
    bad = header.payload_length;
    result = BRIDGE_FRAME_DECODE_OVERSIZED;
  }
  // A bad header stays in the buffer, so decoding again reports the same failure.
  if (result != BRIDGE_FRAME_DECODE_OK) {
    if (offending != nullptr) *offending = bad;
    return result;
  }

  // A 100-byte payload makes a frame of 116 bytes; with fewer buffered, nothing is marked and the
  // header is checked again next time.
  uint64_t size = BRIDGE_FRAME_HEADER_SIZE + static_cast<uint64_t>(header.payload_length);
  if (buffer->length < size) return BRIDGE_FRAME_DECODE_NEED_MORE;
  buffer->pending = size;
  bridge_frame_fill(buffer, header, frame);
  return BRIDGE_FRAME_DECODE_OK;
}

// With 150 bytes held and 116 pending, the last 34 move to the front. The ranges may overlap,
// hence memmove.
void bridge_frame_consume(BridgeFrameBuffer* buffer) {
  if (buffer->pending == 0) return;
  uint64_t rest = buffer->length - buffer->pending;
  if (rest != 0) std::memmove(buffer->data, buffer->data + buffer->pending, static_cast<size_t>(rest));
  buffer->length = rest;
  buffer->pending = 0;
}

void bridge_frame_buffer_free(BridgeFrameBuffer* buffer) {
  std::free(buffer->data);
  *buffer = BridgeFrameBuffer{};
}
