// The socket service's helper stopped with SIGSTOP, against sshd with
// MaxSessions 3: the request it leaves unanswered fails after 30 s, a
// request made while the connection closes fails before it, the service
// starts again 5 s later with its watch, and commands and bridges still get
// sessions although the stopped helper keeps its own until it is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "ssh/bridge/bridge_conn.h"
#include "ssh/bridge/tests/socket_service_rig.h"
#include "ssh/core/reactor.h"

namespace {

using namespace ivrel::bridge_test;
using Clock = std::chrono::steady_clock;

constexpr char kStopped[] = "The remote socket service stopped.";

// Keeps re-posting itself on the control queue until the service's close
// has been dispatched, then makes an authorization there: between that
// close and the connection's end it can only be queued.
struct CloseWatcher {
  SessionPool* pool;
  InstallPool::Calls* calls;
  SocketServiceRequest request{};
  SocketAuthorizationWaiter waiter{};
  std::string path;
  std::atomic<bool> queued{false};

  static void step(void* data) {
    auto* self = static_cast<CloseWatcher*>(data);
    SocketService* service = self->pool->socket_service;
    if (!service->closing) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      dispatch_async_f(self->pool->queue, self, step);
      return;
    }
    socket_service_authorize(self->pool, self->path.data(), self->path.size(), &self->request, &self->waiter,
                             InstallPool::Calls::check_callback, self->calls->data(1));
    self->queued = true;
  }
};

struct BridgeProbe {
  std::promise<uint32_t> first_event;
  bool told = false;
  static void on_event(void* data, uint64_t, uint64_t, uint32_t event, uint32_t, const char*, size_t) {
    auto* probe = static_cast<BridgeProbe*>(data);
    if (probe->told) return;
    probe->told = true;
    probe->first_event.set_value(event);
  }
};

struct BridgeStart {
  SessionPool* pool;
  BridgeProbe* probe;
  BridgeScript script{};
  SSHReactor* reactor = nullptr;
  BridgeHandle handle{};
};

// A plain bridge to the socket with the installed helper, on any session of
// the pool; the first event it hears (0: READY), then it is closed.
uint32_t open_bridge(ServiceRig& rig, const std::string& socket) {
  BridgeProbe probe;
  auto start = std::make_unique<BridgeStart>();
  start->probe = &probe;
  rig.run([&](SessionPool* pool) {
    start->pool = pool;
    const char* allowlist = pool->allowlist_args ? pool->allowlist_args : "";
    EXPECT_TRUE(bridge_script_bridge_command(&start->script, socket.data(), socket.size(), pool->install.user_path,
                                             pool->install.user_path_length, allowlist, std::strlen(allowlist)));
    ssh_pool_with_session(pool, start.get(), [](void* data, uint64_t, uint64_t, SSHReactor* reactor, SshError error) {
      auto* s = static_cast<BridgeStart*>(data);
      if (error.kind != SSH_ERROR_NONE) {
        s->probe->told = true;
        s->probe->first_event.set_value(100);
        return;
      }
      s->reactor = reactor;
      dispatch_async(ssh_reactor_queue(reactor), [s] {
        int result = bridge_conn_start(s->reactor, &s->handle, s->script.command, s->script.command_length,
                                       reinterpret_cast<const unsigned char*>(s->script.input), s->script.input_length,
                                       s->probe, BridgeProbe::on_event, nullptr, 5000, 10000);
        if (result != 0) {
          s->probe->told = true;
          s->probe->first_event.set_value(200);
        }
      });
    });
  });
  auto future = probe.first_event.get_future();
  if (future.wait_for(30s) != std::future_status::ready) return 300;
  uint32_t event = future.get();
  if (start->reactor) {
    std::promise<void> closed;
    dispatch_async(ssh_reactor_queue(start->reactor), [&] {
      bridge_conn_close(start->reactor, start->handle.index, start->handle.generation, true);
      closed.set_value();
    });
    closed.get_future().wait();
  }
  bridge_script_free(&start->script);
  return event;
}

TEST(SocketServiceSlow, StoppedHelperIsClosedAndReplaced) {
  NEED_INSTALL_USER(user, "ivreltest");
  ServiceRig rig(*user, {.sshd_lines = {"MaxSessions 3"}, .sshd_log_level = "DEBUG"});
  auto socket = rig.user_socket("app.sock");
  auto other = rig.user_socket("other.sock");
  ASSERT_EQ(rig.watch(socket->path()).kind, 0u);
  ASSERT_TRUE(rig.wait_report(socket->path(), true, 0));
  pid_t helper = rig.helper_pid();
  ASSERT_GT(helper, 0);
  ASSERT_EQ(kill(helper, SIGSTOP), 0);
  // However the test ends, the stopped helper goes with it.
  struct KillAtEnd {
    pid_t pid;
    ~KillAtEnd() {
      kill(pid, SIGKILL);
      kill(pid, SIGCONT);
    }
  } kill_at_end{helper};

  InstallPool::Calls calls;
  calls.add();
  calls.add();
  SocketServiceRequest request{};
  SocketAuthorizationWaiter waiter{};
  auto sent = Clock::now();
  rig.run([&](SessionPool* pool) {
    socket_service_authorize(pool, other->path().data(), other->path().size(), &request, &waiter,
                             InstallPool::Calls::check_callback, calls.data(0));
  });
  // Shortly before the request's 30 s run out, watch for the close.
  std::this_thread::sleep_for(28s);
  CloseWatcher watcher;
  watcher.pool = rig.pool().get();
  watcher.calls = &calls;
  watcher.path = socket->path();
  size_t from = rig.reports().size();
  dispatch_async_f(watcher.pool->queue, &watcher, CloseWatcher::step);

  ASSERT_TRUE(calls.wait());
  auto failed = Clock::now() - sent;
  EXPECT_TRUE(watcher.queued);
  EXPECT_EQ(calls.outcomes()[0].message, kStopped);
  EXPECT_EQ(calls.outcomes()[1].message, kStopped);
  EXPECT_GE(failed, 29s);
  EXPECT_LE(failed, 35s);
  // The channel was closed, not only ended: sshd let go of it while the
  // helper was still there (an EOF alone is never acted on by a stopped
  // helper, and sshd would keep the channel for the connection's life).
  EXPECT_TRUE(rig.sshd().wait_for_log("has child, ttyfd -1"));
  // The request queued during the close was told before the sent one.
  EXPECT_EQ(calls.order(), (std::vector<size_t>{1, 0}));

  // 5 s later a new helper runs and has the watch again.
  ASSERT_TRUE(rig.wait_report(socket->path(), true, from, 15s));
  EXPECT_GE(Clock::now() - sent, 34s);

  // The stopped helper still holds its session: with the new service that
  // leaves one for a command, then one for a bridge.
  CommandSeen command = rig.pool().run_text("echo still here");
  EXPECT_EQ(command.status, 0) << command.message << command.err;
  EXPECT_EQ(command.out, "still here\n");
  // sshd frees a closed session's slot on its next loop turn, so an open
  // that arrives right behind the command's close can still meet three.
  uint32_t bridge = open_bridge(rig, other->path());
  for (int tries = 0; tries < 5 && bridge == BRIDGE_EVENT_REJECTED; tries++) {
    std::this_thread::sleep_for(200ms);
    bridge = open_bridge(rig, other->path());
  }
  EXPECT_EQ(bridge, BRIDGE_EVENT_READY);
  EXPECT_EQ(rig.authorize(other->path()).kind, 0u);
}

}  // namespace
