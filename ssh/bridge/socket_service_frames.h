// What the socket service takes from its helper: the frame rules of the
// service connection and what a RESULT or AUTHORIZE_ANSWER says to the
// request it answers. Pure functions of a decoded frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/bridge/bridge_frame.h"

// Whether the service connection accepts a frame from the helper: PONG with
// id 0 and no payload; WATCH_STATE and AUTHORIZE_ANSWER with a non-zero id
// and one byte 0, 1 or 2; RESULT with a non-zero id and any payload.
bool socket_service_frame_acceptable(const BridgeFrame* frame);

// What a RESULT or AUTHORIZE_ANSWER says to the request it answers.
struct SocketServiceAnswer {
  uint32_t result;      // an authorization's state
  const char* message;  // the failure's text, or none
  size_t message_length;
  char* text;  // the helper's text as a server text (free()), or none
};
// True when the frame fits the request (an authorization expects a state,
// a watch an empty RESULT), with its result; else the failure: the helper's
// own text when it sent one, "Invalid socket preparation response." when
// the answer does not fit.
bool socket_service_read_answer(const BridgeFrame* frame, bool expects_state, SocketServiceAnswer* out);
