// A reactor that never ran a key exchange, on one end of a socket pair,
// whose other end the test reads as the server: packets go out in clear, so
// the test sees each payload the write pump sends. Server messages are fed
// straight to the packet dispatcher on the reactor's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ssh/core/channel.h"
#include "ssh/core/tests/reactor_harness.h"

namespace ivrel::core_test {

// Big-endian fields and SSH strings for building payloads.
std::string u32(uint32_t value);
std::string sshstr(const std::string& text);

class WireReactor {
 public:
  WireReactor();
  ~WireReactor();
  WireReactor(const WireReactor&) = delete;
  WireReactor& operator=(const WireReactor&) = delete;

  SSHReactor* reactor() const { return harness_->reactor(); }
  ReactorHarness& harness() { return *harness_; }
  void on_queue(const std::function<void()>& fn) { harness_->on_queue(fn); }

  // Runs the write pump once on the queue; its result.
  bool pump();
  // Payloads the reactor has written since the last call.
  std::vector<std::string> sent();
  // Hands one server payload to the dispatcher; the dispatcher's result.
  int receive(const std::string& payload);

  // Opens a session channel whose callbacks are counted; the open's result.
  int open_session(uint64_t* token, uint64_t timeout_ms = 0);
  // Opens and confirms a session channel (server channel 100 + token, the
  // given window and maximum packet); clears what was sent.
  uint64_t opened_session(uint32_t window = 0x200000, uint32_t max_packet = 0x8000);

  struct OpenCall {
    uint64_t token;
    int32_t result;
    uint32_t reason;
  };
  std::vector<OpenCall> open_calls();

  // Failure state as the reactor sees it.
  bool failed() const;
  std::vector<uint32_t> op_types();  // ring order

 private:
  static void on_open(SSHReactor* reactor, ChannelOpenRecord record, uint64_t token, int32_t result, uint32_t reason);

  int peer_ = -1;
  ReactorHarness* harness_ = nullptr;
  std::string pending_;
  std::vector<OpenCall> calls_;
};

}  // namespace ivrel::core_test
