// SOCKS5 handshakes from outside, fed to the server's parser phase by phase
// as the server reads them, and the request's target classified.
// Input: one byte of flags (bit 0: authentication required), then the
// client's bytes. The listener's credentials are "user" and "secret".
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "ssh/proxy/forward_target.h"
#include "ssh/proxy/socks_handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  SocksHandshake state{};
  memcpy(state.username, "user", 4);
  state.username_length = 4;
  memcpy(state.password, "secret", 6);
  state.password_length = 6;
  state.auth_required = data[0] & 1;
  socks_handshake_start(&state);
  size_t offset = 1;
  for (;;) {
    // The server never asks for more than its input buffer holds.
    if (state.needed > sizeof state.input) __builtin_trap();
    if (size - offset < state.needed) return 0;
    memcpy(state.input, data + offset, state.needed);
    offset += state.needed;
    uint32_t phase = state.phase;
    SocksStep step = socks_handshake_advance(&state);
    switch (step.kind) {
      case SOCKS_STEP_CONTINUE:
        if (state.phase <= phase) __builtin_trap();
        break;
      case SOCKS_STEP_ANSWER:
        if (step.length != 2 || state.phase <= phase) __builtin_trap();
        break;
      case SOCKS_STEP_REPLY: {
        char text[256];
        socks_failure_text(step.failure, text, sizeof text);
        if (step.length != 2 && step.length != SOCKS_REPLY_SIZE) __builtin_trap();
        return 0;
      }
      case SOCKS_STEP_FAIL:
        return 0;
      case SOCKS_STEP_REQUEST: {
        if (state.host_length > 255 || state.host[state.host_length] != '\0') __builtin_trap();
        ForwardRequest request;
        if (!forward_request_make(state.host, state.host_length, step.port, &request)) __builtin_trap();
        ForwardTarget target = forward_target_classify(request);
        if (target.upstream_host_len > 255 || target.upstream_host[target.upstream_host_len] != '\0' ||
            target.socket_path_len > 4096)
          __builtin_trap();
        return 0;
      }
      default:
        __builtin_trap();
    }
  }
}
