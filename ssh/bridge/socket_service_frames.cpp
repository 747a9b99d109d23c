// What the socket service accepts from its helper and what an answer says:
// the frame rules of the service connection and the reading of RESULT and
// AUTHORIZE_ANSWER frames for the request they answer. Pure functions of the
// frame; which request a frame answers is socket_service.cpp's business.
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_text.h"
#include "ssh/bridge/socket_service_frames.h"
#include "ssh/bridge/bridge_frame_wire.h"

namespace {

constexpr char kInvalidAnswer[] = "Invalid socket preparation response.";
constexpr char kNoAnswerText[] = "Could not allocate the socket service's answer.";

}  // namespace

bool socket_service_frame_acceptable(const BridgeFrame* frame) {
  if (frame->type == BRIDGE_FRAME_PONG) return frame->id == 0 && frame->payload_length == 0;
  if (frame->id == 0) return false;
  switch (frame->type) {
    case BRIDGE_FRAME_WATCH_STATE:
    case BRIDGE_FRAME_AUTHORIZE_ANSWER:
      return frame->payload_length == 1 && frame->payload[0] <= 2;
    case BRIDGE_FRAME_RESULT:
      return true;
    default:
      return false;
  }
}

bool socket_service_read_answer(const BridgeFrame* frame, bool expects_state, SocketServiceAnswer* out) {
  *out = SocketServiceAnswer{};
  bool fits = false;
  if (frame->type == BRIDGE_FRAME_RESULT && frame->payload_length > 0) {
    out->text =
        bridge_server_text(reinterpret_cast<const char*>(frame->payload), frame->payload_length, &out->message_length);
    out->message = out->text ? out->text : kNoAnswerText;
    if (!out->text) out->message_length = sizeof kNoAnswerText - 1;
    return false;
  }
  // A watch is answered by an empty RESULT, an authorization by its state.
  if (frame->type == BRIDGE_FRAME_RESULT) {
    fits = !expects_state;
  } else if (frame->type == BRIDGE_FRAME_AUTHORIZE_ANSWER && frame->payload_length == 1) {
    fits = expects_state;
    out->result = frame->payload[0];
  }
  if (!fits) {
    out->result = 0;
    out->message = kInvalidAnswer;
    out->message_length = sizeof kInvalidAnswer - 1;
  }
  return fits;
}
