// Feeds arbitrary helper output, as frames, through the socket service's
// frame rules and the reading of answers, for an authorization and for a
// watch: an accepted frame carries what the rules promise, and a helper's
// failure text is exactly its server text (whose own target checks it).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ssh/bridge/bridge_text.h"
#include "ssh/bridge/socket_service_frames.h"

namespace {

void check_frame(const BridgeFrame& frame) {
  if (!socket_service_frame_acceptable(&frame)) return;
  if (frame.type == BRIDGE_FRAME_PONG) {
    if (frame.id != 0 || frame.payload_length != 0) abort();
    return;
  }
  if (frame.id == 0) abort();
  if (frame.type == BRIDGE_FRAME_WATCH_STATE) {
    if (frame.payload_length != 1 || frame.payload[0] > 2) abort();
    return;
  }
  if (frame.type != BRIDGE_FRAME_RESULT && frame.type != BRIDGE_FRAME_AUTHORIZE_ANSWER) abort();
  for (bool expects_state : {false, true}) {
    SocketServiceAnswer answer;
    bool fits = socket_service_read_answer(&frame, expects_state, &answer);
    if (fits) {
      if (answer.message || answer.text || answer.result > 2) abort();
      if (expects_state != (frame.type == BRIDGE_FRAME_AUTHORIZE_ANSWER)) abort();
    } else if (!answer.message || answer.message_length == 0) {
      abort();
    } else if (frame.type == BRIDGE_FRAME_RESULT && frame.payload_length > 0) {
      size_t length = 0;
      char* expected = bridge_server_text(reinterpret_cast<const char*>(frame.payload), frame.payload_length, &length);
      if (answer.text != answer.message ||
          (expected && (length != answer.message_length || std::memcmp(expected, answer.message, length) != 0)))
        abort();
      std::free(expected);
    } else if (answer.text) {
      abort();
    }
    std::free(answer.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BridgeFrameBuffer buffer{};
  if (!bridge_frame_buffer_append(&buffer, data, size)) return 0;
  for (;;) {
    BridgeFrame frame;
    if (bridge_frame_decode(&buffer, &frame, nullptr) != BRIDGE_FRAME_DECODE_OK) break;
    check_frame(frame);
    bridge_frame_consume(&buffer);
  }
  bridge_frame_buffer_free(&buffer);
  return 0;
}
