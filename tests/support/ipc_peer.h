// The test's end of a program's fd-3 socket: one received message as plain
// values. Header-only, so that only the tests of programs that already link
// the foundation's message codec pull it in; sending stays ipc_send_message.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/ipc.h"

struct IpcPeerMessage {
  uint32_t type = 0;
  uint32_t number = 0;
  std::string text1, text2;
};

// The next message on fd within timeout; nothing on time-out, end of
// stream or a message that is not one.
inline std::optional<IpcPeerMessage> ipc_peer_receive(int fd, std::chrono::milliseconds timeout) {
  if (fd < 0) return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  IpcMessage* message = ipc_receive_message(fd);
  if (message == nullptr) return std::nullopt;
  IpcPeerMessage out;
  const char* text1 = nullptr;
  const char* text2 = nullptr;
  g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &out.type, &out.number, &text1, &text2);
  out.text1 = text1;
  out.text2 = text2;
  g_variant_unref(message);
  return out;
}
