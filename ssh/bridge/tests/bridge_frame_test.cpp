/*
 * Checks the encoder, the receive buffer and the decoder of bridge frames, without any connection.
 * Bytes are appended to a buffer, decode looks at the frame at its front, and consume removes that
 * frame; until then further appends are refused. Input is built by hand from raw header fields, so
 * an error shared by encoder and decoder cannot cancel itself out. The limits are tested on both
 * sides: 1 MiB for a payload and 4 MiB for the buffer.
 */
#include "ssh/bridge/bridge_frame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// A header written out byte for byte, independent of the encoder.
Bytes raw_header(uint32_t magic, uint16_t version, uint16_t type, uint32_t id, uint32_t length) {
  Bytes b;
  // Low byte first: 0x31425249 becomes 49 52 42 31, which reads "IRB1" on the wire.
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(magic >> (8 * i)));
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(version >> (8 * i)));
  for (int i = 0; i < 2; ++i) b.push_back(static_cast<uint8_t>(type >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id >> (8 * i)));
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return b;
}

// A well-formed frame: the right magic, version 1, and a length field taken from the payload
// itself.
Bytes frame_bytes(uint16_t type, uint32_t id, const std::string& payload) {
  Bytes b = raw_header(0x31425249, 1, type, id, static_cast<uint32_t>(payload.size()));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Keeps a copy of the payload, because a decoded frame only points to its bytes and consume gives
// them up. The defaulted comparison lets whole lists be checked at once.
struct Decoded {
  uint32_t type;
  uint32_t id;
  std::string payload;
  bool operator==(const Decoded&) const = default;
};

class FrameBuffer : public ::testing::Test {
 protected:
  // Runs after a failed fatal assertion too, so the buffer is released on every way out of a test.
  void TearDown() override { bridge_frame_buffer_free(&buf); }
  bool append(const Bytes& b) { return bridge_frame_buffer_append(&buf, b.data(), b.size()); }
  BridgeFrameBuffer buf{};
};

TEST(BridgeFrameHeader, WritesTheWireLayoutAndRefusesWhatCannotBeSent) {
  uint8_t h[16];
  // Every byte of the id and length differs, so a swapped pair would show: 0x01020304 must appear
  // as 4, 3, 2, 1.
  ASSERT_TRUE(bridge_frame_header_write(BRIDGE_FRAME_DATA, 0x01020304, 0x0a0b0c, h));
  const Bytes expected = {'I', 'R', 'B', '1', 1, 0, 5, 0, 4, 3, 2, 1, 0x0c, 0x0b, 0x0a, 0};
  EXPECT_EQ(Bytes(h, h + 16), expected);

  struct Case {
    uint16_t type;
    uint64_t length;
    bool ok;
  };
  // Both edges of each range: types 1 and 15 pass while 0 and 16 fail, and a length of 1048576
  // passes while one more fails.
  for (Case c : {Case{0, 0, false}, Case{16, 0, false}, Case{1, 0, true}, Case{15, 0, true}, Case{5, 1048576, true},
                 Case{5, 1048577, false}}) {
    uint8_t out[16];
    // A known filler makes even a partly written header visible after a refusal.
    memset(out, 0xee, sizeof out);
    EXPECT_EQ(bridge_frame_header_write(c.type, 7, c.length, out), c.ok) << c.type << " " << c.length;
    if (!c.ok) {
      EXPECT_EQ(Bytes(out, out + 16), Bytes(16, 0xee)) << "nothing written on refusal";
    }
  }
  EXPECT_FALSE(bridge_frame_header_write(BRIDGE_FRAME_PING, 0, 0, nullptr));
}

// The same stream of frames fed in chunks of every size that splits headers
// and payloads, or puts several frames into one append.
TEST_F(FrameBuffer, DecodesTheSameFramesWhateverTheChunking) {
  // The frames take 16, 86, 16 and 57 bytes, 175 in all, with and without payload and with the
  // largest id.
  const std::vector<Decoded> frames = {
      {BRIDGE_FRAME_READY, 0, ""},
      {BRIDGE_FRAME_DATA, 9, std::string(70, 'x')},
      {BRIDGE_FRAME_EOF, 9, ""},
      {BRIDGE_FRAME_OPEN_FAILED, 0xffffffff, "connect failed: No such file or directory"},
  };
  Bytes stream;
  for (const auto& f : frames) {
    Bytes b = frame_bytes(static_cast<uint16_t>(f.type), f.id, f.payload);
    stream.insert(stream.end(), b.begin(), b.end());
  }
  // Size 15 leaves the first header one byte short, 16 ends exactly on it, and 17 adds the first
  // byte of the next. The last size delivers all four frames in one append.
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{15}, size_t{16}, size_t{17}, size_t{50}, stream.size()}) {
    BridgeFrameBuffer b{};
    std::vector<Decoded> got;
    for (size_t off = 0; off < stream.size(); off += chunk) {
      size_t n = std::min(chunk, stream.size() - off);
      ASSERT_TRUE(bridge_frame_buffer_append(&b, stream.data() + off, n));
      // Takes out every complete frame before the next append, which would fail while a decoded
      // frame is still pending.
      for (;;) {
        BridgeFrame f;
        // Set to 99 before each call, so the check shows that decode writes 0 both for a frame and
        // for "need more".
        uint32_t bad = 99;
        auto r = bridge_frame_decode(&b, &f, &bad);
        EXPECT_EQ(bad, 0u);
        if (r == BRIDGE_FRAME_DECODE_NEED_MORE) break;
        ASSERT_EQ(r, BRIDGE_FRAME_DECODE_OK);
        if (f.payload_length == 0) {
          EXPECT_EQ(f.payload, nullptr);
        }
        got.push_back({f.type, f.id, std::string(reinterpret_cast<const char*>(f.payload), f.payload_length)});
        uint64_t before = bridge_frame_buffer_size(&b);
        bridge_frame_consume(&b);
        EXPECT_EQ(before - bridge_frame_buffer_size(&b), 16 + f.payload_length);
      }
    }
    EXPECT_EQ(got, frames) << "chunk " << chunk;
    EXPECT_EQ(bridge_frame_buffer_size(&b), 0u);
    bridge_frame_buffer_free(&b);
  }
}

TEST_F(FrameBuffer, DecodeIsRepeatableUntilConsumeAndBlocksAppends) {
  Bytes two = frame_bytes(BRIDGE_FRAME_DATA, 3, "abc");
  Bytes second = frame_bytes(BRIDGE_FRAME_CLOSE, 3, "");
  two.insert(two.end(), second.begin(), second.end());
  ASSERT_TRUE(append(two));

  BridgeFrame a, b;
  ASSERT_EQ(bridge_frame_decode(&buf, &a, nullptr), BRIDGE_FRAME_DECODE_OK);
  // The second call must return the same frame at the same address: decode alone does not move on.
  ASSERT_EQ(bridge_frame_decode(&buf, &b, nullptr), BRIDGE_FRAME_DECODE_OK);
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.id, b.id);
  EXPECT_EQ(a.payload, b.payload);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.payload), b.payload_length), "abc");

  // Appending while a frame is pending fails and changes nothing.
  Bytes held(buf.data, buf.data + buf.length);
  const uint8_t more[] = {1, 2, 3};
  EXPECT_FALSE(bridge_frame_buffer_append(&buf, more, sizeof more));
  EXPECT_EQ(Bytes(buf.data, buf.data + buf.length), held);
  // The pending size covers the whole frame: 16 header bytes plus the 3 of "abc".
  EXPECT_EQ(buf.pending, 19u);

  bridge_frame_consume(&buf);
  ASSERT_EQ(bridge_frame_decode(&buf, &a, nullptr), BRIDGE_FRAME_DECODE_OK);
  EXPECT_EQ(a.type, static_cast<uint32_t>(BRIDGE_FRAME_CLOSE));
  bridge_frame_consume(&buf);
  bridge_frame_consume(&buf);  // nothing pending: no change
  EXPECT_EQ(bridge_frame_buffer_size(&buf), 0u);
  EXPECT_TRUE(bridge_frame_buffer_append(&buf, more, sizeof more));
}

TEST_F(FrameBuffer, BadHeadersFailWithTheOffendingValue) {
  struct Case {
    const char* name;
    Bytes header;
    BridgeFrameDecodeResult result;
    uint32_t offending;
  };
  // Several fields are wrong at once in two cases, which fixes the order of the checks: magic
  // comes before version, and type before length.
  const Case cases[] = {
      {"bad magic", raw_header(0x31425250, 1, 5, 1, 0), BRIDGE_FRAME_DECODE_BAD_MAGIC, 0x31425250},
      {"magic before version", raw_header(0x00000000, 2, 0, 1, 0), BRIDGE_FRAME_DECODE_BAD_MAGIC, 0},
      {"version 2", raw_header(0x31425249, 2, 5, 1, 0), BRIDGE_FRAME_DECODE_BAD_VERSION, 2},
      {"version 0", raw_header(0x31425249, 0, 5, 1, 0), BRIDGE_FRAME_DECODE_BAD_VERSION, 0},
      {"type 0", raw_header(0x31425249, 1, 0, 1, 0), BRIDGE_FRAME_DECODE_BAD_TYPE, 0},
      {"type 16", raw_header(0x31425249, 1, 16, 1, 0), BRIDGE_FRAME_DECODE_BAD_TYPE, 16},
      {"type before length", raw_header(0x31425249, 1, 16, 1, 0xffffffff), BRIDGE_FRAME_DECODE_BAD_TYPE, 16},
      // Refused from the header alone: only 16 bytes are held.
      {"length 1048577", raw_header(0x31425249, 1, 5, 1, 1048577), BRIDGE_FRAME_DECODE_OVERSIZED, 1048577},
      {"length max u32", raw_header(0x31425249, 1, 5, 1, 0xffffffff), BRIDGE_FRAME_DECODE_OVERSIZED, 0xffffffff},
  };
  for (const auto& c : cases) {
    BridgeFrameBuffer b{};
    ASSERT_TRUE(bridge_frame_buffer_append(&b, c.header.data(), c.header.size()));
    BridgeFrame f;
    // No case expects 12345, so the cases whose offending value is 0 also prove that it was
    // written.
    uint32_t bad = 12345;
    EXPECT_EQ(bridge_frame_decode(&b, &f, &bad), c.result) << c.name;
    EXPECT_EQ(bad, c.offending) << c.name;
    // Final: the buffer is not consumed, and asking again gives the same answer.
    EXPECT_EQ(bridge_frame_buffer_size(&b), 16u) << c.name;
    EXPECT_EQ(bridge_frame_decode(&b, &f, nullptr), c.result) << c.name;
    bridge_frame_buffer_free(&b);
  }

  // The largest payload decodes once all of it is there.
  Bytes big = raw_header(0x31425249, 1, BRIDGE_FRAME_DATA, 1, 1048576);
  ASSERT_TRUE(append(big));
  BridgeFrame f;
  // The largest length is legal, so a header alone means "need more" and not "oversized".
  EXPECT_EQ(bridge_frame_decode(&buf, &f, nullptr), BRIDGE_FRAME_DECODE_NEED_MORE);
  Bytes payload(1048576, 0x5a);
  ASSERT_TRUE(append(payload));
  ASSERT_EQ(bridge_frame_decode(&buf, &f, nullptr), BRIDGE_FRAME_DECODE_OK);
  EXPECT_EQ(f.payload_length, 1048576u);

  uint32_t bad = 7;
  // Without a place for the frame, decode reports that instead, even with a complete frame
  // waiting, and still clears the offending value.
  EXPECT_EQ(bridge_frame_decode(&buf, nullptr, &bad), BRIDGE_FRAME_DECODE_NO_OUTPUT);
  EXPECT_EQ(bad, 0u);
}

// Four chunks of 1048576 bytes fill the buffer to exactly 4194304. The zeros are no valid header,
// but appending does not look at the content.
TEST_F(FrameBuffer, HoldsAtMostFourMebibytes) {
  Bytes chunk(1048576, 0);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(append(chunk));
  ASSERT_EQ(bridge_frame_buffer_size(&buf), 4194304u);
  // Zero bytes fit even into a full buffer, and no source pointer is needed for them.
  EXPECT_TRUE(bridge_frame_buffer_append(&buf, nullptr, 0));
  const uint8_t one = 1;
  EXPECT_FALSE(bridge_frame_buffer_append(&buf, &one, 1));
  EXPECT_EQ(bridge_frame_buffer_size(&buf), 4194304u);
  EXPECT_EQ(buf.capacity, 4194304u);

  BridgeFrameBuffer other{};
  // A null source is refused as soon as the length is not zero.
  EXPECT_FALSE(bridge_frame_buffer_append(&other, nullptr, 1));
  EXPECT_TRUE(bridge_frame_buffer_append(&other, &one, 1));
  // The first byte already reserves 4096.
  EXPECT_EQ(other.capacity, 4096u);
  bridge_frame_buffer_free(&other);
  EXPECT_EQ(other.data, nullptr);
  // The three counters are unsigned, so one sum checks that free has reset them all.
  EXPECT_EQ(other.length + other.capacity + other.pending, 0u);
}

}  // namespace
