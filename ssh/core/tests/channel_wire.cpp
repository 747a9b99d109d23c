/*
 * Plays the server to a reactor over a socket pair. Outgoing traffic takes two steps: pump() makes
 * the reactor write on its queue, then sent() reads the peer end and cuts the bytes into payloads,
 * so sent() shows nothing that was not pumped first. Incoming payloads bypass the socket, as
 * receive() calls the dispatcher directly. Results of channel opens arrive through a callback and
 * collect in calls_ until open_calls() copies them.
 */
#include "ssh/core/tests/channel_wire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include "ssh/transport/dispatch.h"
#include "ssh/transport/wire.h"

namespace ivrel::core_test {

namespace {
// One lock serves the calls_ of all instances: on_open appends under it while a test thread may be
// copying.
std::mutex calls_mutex;
}

std::string u32(uint32_t value) {
  std::string out(4, '\0');
  ssh_buf_store_u32(reinterpret_cast<unsigned char*>(out.data()), value);
  return out;
}

std::string sshstr(const std::string& text) { return u32(static_cast<uint32_t>(text.size())) + text; }

WireReactor::WireReactor() {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  ssh_reactor_prepare_fd(fds[0]);
  // sent() reads this end until read() returns zero or less, so a descriptor that blocked would
  // hang it once the bytes ran out.
  ssh_reactor_prepare_fd(fds[1]);
  peer_ = fds[1];
  harness_ = new ReactorHarness(fds[0]);
}

WireReactor::~WireReactor() {
  delete harness_;
  if (peer_ >= 0) close(peer_);
}

bool WireReactor::pump() {
  bool result = false;
  // The lambda writes a local by reference, which relies on on_queue returning only after it ran;
  // receive(), open_session() and op_types() rely on the same.
  on_queue([&] { result = ssh_reactor_write_pump(reactor()); });
  return result;
}

std::vector<std::string> WireReactor::sent() {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(peer_, buffer, sizeof buffer);
    if (n <= 0) break;
    pending_.append(buffer, static_cast<size_t>(n));
  }
  std::vector<std::string> payloads;
  // A packet is a 4-byte length, a padding-length byte, the payload, then the padding. With length
  // 12 and padding 6, the payload is 12 - 1 - 6 = 5 bytes from offset 5, and 16 bytes are erased.
  // An incomplete packet stays in pending_ for the next call.
  while (pending_.size() >= 5) {
    uint32_t length = ssh_buf_get_u32(reinterpret_cast<const unsigned char*>(pending_.data()));
    if (pending_.size() < 4 + static_cast<size_t>(length)) break;
    auto padding = static_cast<unsigned char>(pending_[4]);
    payloads.push_back(pending_.substr(5, length - 1 - padding));
    pending_.erase(0, 4 + static_cast<size_t>(length));
  }
  return payloads;
}

int WireReactor::receive(const std::string& payload) {
  int result = 0;
  on_queue([&] {
    std::string copy = payload;
    bool taken = false;
    result = ssh_transport_dispatch(reactor()->transport, reactor(), reinterpret_cast<unsigned char*>(copy.data()),
                                    copy.size(), false, false, &taken);
  });
  return result;
}

void WireReactor::on_open(SSHReactor*, ChannelOpenRecord record, uint64_t token, int32_t result, uint32_t reason) {
  auto* self = static_cast<WireReactor*>(record.context);
  std::lock_guard lock(calls_mutex);
  self->calls_.push_back({token, result, reason});
}

int WireReactor::open_session(uint64_t* token, uint64_t timeout_ms) {
  int result = 0;
  on_queue([&] {
    ChannelOpenRecord record{};
    record.callback = on_open;
    record.context = this;
    result = ssh_channel_open_session(reactor(), token, timeout_ms, record);
  });
  return result;
}

uint64_t WireReactor::opened_session(uint32_t window, uint32_t max_packet) {
  uint64_t token = UINT64_MAX;
  if (open_session(&token) != 0) return UINT64_MAX;
  pump();
  sent();
  // 0x5b is 91, the SSH channel open confirmation. Token 3 is answered as server channel 103. The
  // pump and the discarded sent() before it flush the open request, so a test's next sent() starts
  // after it.
  receive("\x5b" + u32(static_cast<uint32_t>(token)) + u32(100 + static_cast<uint32_t>(token)) + u32(window) +
          u32(max_packet));
  return token;
}

std::vector<WireReactor::OpenCall> WireReactor::open_calls() {
  std::lock_guard lock(calls_mutex);
  return calls_;
}

bool WireReactor::failed() const { return ssh_reactor_is_failed(reactor()); }

std::vector<uint32_t> WireReactor::op_types() {
  std::vector<uint32_t> types;
  on_queue([&] {
    for (uint64_t i = 0; i < reactor()->ops_count; ++i) types.push_back(ssh_reactor_op_at(reactor(), i)->type);
  });
  return types;
}

}  // namespace ivrel::core_test
