/*
 * Sets up a transport and reactor on a given socket, runs the handshake and takes the reactor
 * down, turning each asynchronous step into a call the test can wait for. Completions arrive as
 * plain function pointers with a void argument, which carries the harness or a promise. The
 * handshake result passes through mutex_ and changed_, while the reactor's transport is read on
 * the reactor's own queue. After a teardown the reactor pointer is stale, so method, result_texts
 * and on_queue must be called before it.
 */
#include "ssh/core/tests/reactor_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include "ssh/core/handshake.h"
#include "ssh/core/tests/queue_helpers.h"

namespace ivrel::core_test {

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  // The connect comes first, while the socket still blocks; on a non-blocking socket it could
  // return at once with EINPROGRESS and be taken for a failure.
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 || !ssh_reactor_prepare_fd(fd)) {
    close(fd);
    return -1;
  }
  return fd;
}

ReactorHarness::ReactorHarness(int fd, const std::function<void(SshTransport*)>& configure) : fd_(fd) {
  transport_ = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
  if (!transport_) return;
  ssh_transport_set_socket(transport_, fd);
  if (configure) configure(transport_);
  reactor_ = ssh_reactor_create(fd, transport_);
  // Ownership passes only if the reactor was made. Otherwise transport_ stays set and the
  // destructor frees it, so it is freed once either way.
  if (reactor_) transport_ = nullptr;  // the reactor's now
}

ReactorHarness::~ReactorHarness() {
  if (reactor_ && !torn_down_) teardown();
  if (transport_) ssh_transport_free(transport_);
}

void ReactorHarness::on_handshake_done(void* argument, int32_t result) {
  auto* self = static_cast<ReactorHarness*>(argument);
  const char* label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
  std::lock_guard lock(self->mutex_);
  // Counted rather than flagged, so a test can notice a completion that runs twice.
  ++self->calls_;
  self->result_ = result;
  self->completion_queue_ = label ? label : "";
  self->changed_.notify_all();
}

void ReactorHarness::start_handshake() { ssh_handshake_start(reactor_, on_handshake_done, this); }

std::optional<int> ReactorHarness::wait_handshake(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The predicate also covers a handshake that finished before this call, whose notification would
  // otherwise be missed.
  if (!changed_.wait_for(lock, timeout, [&] { return calls_ > 0; })) return std::nullopt;
  return result_;
}

int ReactorHarness::handshake_calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ReactorHarness::on_queue(const std::function<void()>& fn) { run_on(reactor_->queue, fn); }

std::string ReactorHarness::method(int type) {
  std::string name;
  on_queue([&] {
    if (!reactor_->transport) return;
    const char* text = ssh_transport_method_name(reactor_->transport, type);
    if (text) name = text;
  });
  return name;
}

std::pair<std::string, std::string> ReactorHarness::result_texts(int code) {
  std::pair<std::string, std::string> texts;
  on_queue([&] {
    SshError error;
    char* owned = nullptr;
    ssh_handshake_result_error(reactor_->transport, code, &error, &owned);
    // Copied before owned is freed, since the texts may point into that buffer.
    texts.first.assign(error.message, error.message_length);
    if (error.detail) texts.second.assign(error.detail, error.detail_length);
    std::free(owned);
  });
  return texts;
}

bool ReactorHarness::teardown(std::chrono::milliseconds timeout, const std::function<void(SSHReactor*)>& probe) {
  if (!reactor_ || torn_down_) return true;
  // Set before posting, so a later teardown or the destructor does not post again for a reactor
  // that may be gone.
  torn_down_ = true;
  std::promise<void> freed;
  auto on_freed = [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); };
  if (!probe) {
    ssh_reactor_teardown(reactor_, on_freed, &freed);
  } else {
    // Both posted from the reactor's queue, so the probe is queued right
    // behind the teardown step and ahead of the cancel handlers.
    SSHReactor* reactor = reactor_;
    dispatch_queue_t queue = reactor_->queue;
    dispatch_async(queue, [=, &freed] {
      ssh_reactor_teardown(reactor, on_freed, &freed);
      dispatch_async(queue, [probe, reactor] { probe(reactor); });
    });
  }
  return freed.get_future().wait_for(timeout) == std::future_status::ready;
}

int ReactorHarness::teardown_posted_twice(std::chrono::milliseconds timeout) {
  if (!reactor_ || torn_down_) return 0;
  torn_down_ = true;
  struct Freed {
    std::atomic<int> calls{0};
    std::promise<void> done;
  } freed;
  auto on_freed = [](void* p) {
    auto* f = static_cast<Freed*>(p);
    // Only the first call sets the promise; setting it again would throw std::future_error.
    if (f->calls.fetch_add(1) == 0) f->done.set_value();
  };
  SSHReactor* reactor = reactor_;
  dispatch_async(reactor_->queue, [=, &freed] {
    ssh_reactor_teardown(reactor, on_freed, &freed);
    ssh_reactor_teardown(reactor, on_freed, &freed);
  });
  if (freed.done.get_future().wait_for(timeout) != std::future_status::ready) return 0;
  return freed.calls.load();
}

}  // namespace ivrel::core_test
