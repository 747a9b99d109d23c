/* Wire format of the bridge frames spoken between the desktop bridge client
 * and the socket-bridge helpers: a 16-byte little-endian header followed by
 * the payload.
 *
 * This header is plain C so that every end shares one definition of the
 * layout: the desktop library and the Windows helper (through the codec in
 * bridge_frame.h) and the POSIX helper, which is built against the C library
 * alone and reads frames with its own blocking routines. */
#ifndef IVREL_SSH_BRIDGE_BRIDGE_FRAME_WIRE_H
#define IVREL_SSH_BRIDGE_BRIDGE_FRAME_WIRE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* "IRB1" read as a little-endian 32-bit word. */
#define BRIDGE_FRAME_MAGIC 0x31425249u
#define BRIDGE_FRAME_VERSION 1u
#define BRIDGE_FRAME_HEADER_SIZE 16u
#define BRIDGE_FRAME_MAX_PAYLOAD 1048576u

typedef enum BridgeFrameType {
  BRIDGE_FRAME_READY = 1,
  BRIDGE_FRAME_OPEN = 2,
  BRIDGE_FRAME_OPEN_OK = 3,
  BRIDGE_FRAME_OPEN_FAILED = 4,
  BRIDGE_FRAME_DATA = 5,
  BRIDGE_FRAME_EOF = 6,
  BRIDGE_FRAME_CLOSE = 7,
  BRIDGE_FRAME_PING = 8,
  BRIDGE_FRAME_PONG = 9,
  BRIDGE_FRAME_WATCH_STATE = 10,
  BRIDGE_FRAME_AUTHORIZE = 11,
  BRIDGE_FRAME_RESULT = 12,
  BRIDGE_FRAME_WATCH = 13,
  BRIDGE_FRAME_UNWATCH = 14,
  BRIDGE_FRAME_AUTHORIZE_ANSWER = 15
} BridgeFrameType;

#define BRIDGE_FRAME_TYPE_FIRST BRIDGE_FRAME_READY
#define BRIDGE_FRAME_TYPE_LAST BRIDGE_FRAME_AUTHORIZE_ANSWER

/* Fields of one header as they stand on the wire, unchecked. */
typedef struct BridgeFrameHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t type;
  uint32_t id;
  uint32_t payload_length;
} BridgeFrameHeader;

static inline void bridge_frame_put_u16(uint8_t* out, uint16_t value) {
  out[0] = (uint8_t)(value & 0xffu);
  out[1] = (uint8_t)(value >> 8);
}

static inline void bridge_frame_put_u32(uint8_t* out, uint32_t value) {
  out[0] = (uint8_t)(value & 0xffu);
  out[1] = (uint8_t)((value >> 8) & 0xffu);
  out[2] = (uint8_t)((value >> 16) & 0xffu);
  out[3] = (uint8_t)(value >> 24);
}

static inline uint16_t bridge_frame_get_u16(const uint8_t* in) { return (uint16_t)(in[0] | (in[1] << 8)); }

static inline uint32_t bridge_frame_get_u32(const uint8_t* in) {
  return (uint32_t)in[0] | ((uint32_t)in[1] << 8) | ((uint32_t)in[2] << 16) | ((uint32_t)in[3] << 24);
}

/* Writes the header of one frame. Refuses, writing nothing, a type outside
 * 1..15, a missing output or a payload above the frame limit. */
static inline bool bridge_frame_header_write(uint16_t type, uint32_t id, uint64_t payload_length, uint8_t* header_out) {
  if (header_out == NULL || type < BRIDGE_FRAME_TYPE_FIRST || type > BRIDGE_FRAME_TYPE_LAST ||
      payload_length > BRIDGE_FRAME_MAX_PAYLOAD) {
    return false;
  }
  bridge_frame_put_u32(header_out, BRIDGE_FRAME_MAGIC);
  bridge_frame_put_u16(header_out + 4, (uint16_t)BRIDGE_FRAME_VERSION);
  bridge_frame_put_u16(header_out + 6, type);
  bridge_frame_put_u32(header_out + 8, id);
  bridge_frame_put_u32(header_out + 12, (uint32_t)payload_length);
  return true;
}

/* Splits 16 header bytes into their fields; the caller checks them. */
static inline void bridge_frame_header_read(const uint8_t* header, BridgeFrameHeader* out) {
  out->magic = bridge_frame_get_u32(header);
  out->version = bridge_frame_get_u16(header + 4);
  out->type = bridge_frame_get_u16(header + 6);
  out->id = bridge_frame_get_u32(header + 8);
  out->payload_length = bridge_frame_get_u32(header + 12);
}

#ifdef __cplusplus
}
#endif

#endif
