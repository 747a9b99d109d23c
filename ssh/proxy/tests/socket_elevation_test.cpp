// Socket targets that the socket service says need an elevated bridge,
// against sshd logging in as root and as the rig's test user: the one
// remote "id -u" per pool that every such socket waits behind, the bridge
// each remote user is sent to (plain for root, sudo for anyone else; both
// end refused), and the lookup's failures. The socket service runs the
// service stand-in, which answers "needs an elevated bridge" for the path
// and refuses to run as a bridge.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/socket_host.h"
#include "ssh/bridge/bridge_client.h"
#include "ssh/bridge/tests/service_standin.h"
#include "ssh/core/tests/command_harness.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/tests/forwarder_start_wait.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::core_test::TestPool;
using namespace ivrel::test;
using namespace std::chrono_literals;

// The stand-in's answer for a path ending in "state2": elevated bridge.
constexpr char kSocketPath[] = "/run/ivrel-elevated/state2";
constexpr char kNoUserId[] = "Could not determine the remote user ID.";
constexpr uint8_t kUnknown = 255;

// What "id -u" runs instead of itself: each command line is appended to
// <dir>/commands first, then `body` runs for "id -u" (it sees the command as
// $SSH_ORIGINAL_COMMAND), and every other command runs as it is.
constexpr char kRunCommand[] = "exec /bin/sh -c \"$SSH_ORIGINAL_COMMAND\"";

struct Routed {
  bool handed_off = true;
  std::future<void> done;
};

// sshd with every command logged, a pool logged in as `user` with a key and
// an active forwarder on it whose socket service answers "needs an elevated
// bridge" for the socket.
class ElevationRig {
 public:
  ElevationRig(const std::string& user, const std::string& body, SshdOptions options = daemon())
      : sshd_(with_command(std::move(options), body)) {
    KeyFile key = key_file({KeyType::kEd25519});
    sshd_.authorize(user, key.public_line);
    pool_ = std::make_unique<TestPool>(sshd_.port(), TestPool::Login{user, read_file(key.path), ""});
    forwarder_ = forwarder_create(pool_->get(), false, nullptr, nullptr);
    forwarder_set_denied_handler(forwarder_, on_denied, this, nullptr);
    started_ = forwarder_start_wait(forwarder_) != 0;
    const std::string standin = ivrel::bridge_test::write_service_standin(standin_.path());
    run([&] { ivrel::bridge_test::use_service_standin(pool_->get(), standin); });
  }
  ~ElevationRig() {
    if (forwarder_) release_forwarder();
    for (int fd : clients_) close(fd);
  }

  static SshdOptions daemon() {
    SshdOptions o;
    o.host_key_types = {KeyType::kEd25519};
    return o;
  }

  bool started() const { return started_; }
  SshdFixture& sshd() { return sshd_; }
  TestPool& pool() { return *pool_; }

  // Routes `count` connections to the socket path in one go on the control
  // queue, so that they all meet the same lookup.
  std::vector<Routed> route(int count) {
    std::vector<Routed> routed(count);
    std::vector<std::promise<void>*> promises;
    for (Routed& r : routed) {
      auto* promise = new std::promise<void>;
      r.done = promise->get_future();
      promises.push_back(promise);
    }
    char host[ADDRESS_SOCKET_HOST_MAX + 1];
    gsize host_length = 0;
    EXPECT_TRUE(address_encode_socket_host(kSocketPath, sizeof kSocketPath - 1, host, &host_length));
    run([&] {
      for (size_t i = 0; i < routed.size(); ++i) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        clients_.push_back(pair[0]);
        struct Completion {
          Routed* routed;
          std::promise<void>* promise;
        };
        forwarder_connect_upstream(
            forwarder_, pair[1], host, 80,
            [](void* p, bool handed_off, bool) {
              auto* c = static_cast<Completion*>(p);
              c->routed->handed_off = handed_off;
              c->promise->set_value();
              delete c->promise;
              delete c;
            },
            new Completion{&routed[i], promises[i]});
      }
    });
    return routed;
  }
  // Waits for every routed connection's end; true when all came.
  static bool finished(std::vector<Routed>& routed, std::chrono::seconds limit = 30s) {
    for (Routed& r : routed)
      if (r.done.wait_for(limit) != std::future_status::ready) return false;
    return true;
  }

  // The messages the forwarding-denied handler got, in order.
  std::vector<std::string> denied() {
    std::lock_guard lock(mutex_);
    return denied_;
  }
  // The user id lookups the server ran.
  std::vector<std::string> commands() const {
    std::vector<std::string> lines;
    std::string text = read_file(dir_.file("commands"));
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      if (text.compare(start, end - start, "id -u") == 0) lines.push_back(text.substr(start, end - start));
    return lines;
  }
  uint8_t remote_user_is_root() {
    uint8_t value = 0;
    run([&] { value = pool_->get()->remote_user_is_root; });
    return value;
  }
  void run(const std::function<void()>& fn) {
    std::promise<void> done;
    dispatch_async(pool_->queue(), [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  // Releases the forwarder on the control queue (call there); `done` is
  // set when it has been freed.
  void release_forwarder_on_queue(std::promise<void>* done) {
    Forwarder* forwarder = forwarder_;
    forwarder_ = nullptr;
    forwarder_release(
        forwarder, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, done);
  }
  bool release_forwarder() {
    std::promise<void> done;
    run([&] { release_forwarder_on_queue(&done); });
    return done.get_future().wait_for(20s) == std::future_status::ready;
  }
  Forwarder* forwarder() { return forwarder_; }

 private:
  SshdOptions with_command(SshdOptions options, const std::string& body) {
    chmod(dir_.path().c_str(), 0755);
    write_file(dir_.file("commands"), "", 0666);
    chmod(dir_.file("commands").c_str(), 0666);
    write_file(dir_.file("command.sh"),
               "echo \"$SSH_ORIGINAL_COMMAND\" >> " + dir_.file("commands") +
                   "\nif [ \"$SSH_ORIGINAL_COMMAND\" != 'id -u' ]; then " + kRunCommand + "; fi\n" + body + "\n",
               0755);
    options.overrides.push_back({"ForceCommand", "/bin/sh " + dir_.file("command.sh")});
    return options;
  }
  static void on_denied(void* user_data, SessionPool*, int32_t, const char*, size_t, uint16_t, const char*, size_t,
                        SshError error) {
    auto* rig = static_cast<ElevationRig*>(user_data);
    std::lock_guard lock(rig->mutex_);
    rig->denied_.emplace_back(error.message, error.message_length);
  }

  TempDir dir_;
  TempDir standin_{"ivrel-elevation-standin-"};
  SshdFixture sshd_;
  std::unique_ptr<TestPool> pool_;
  Forwarder* forwarder_ = nullptr;
  bool started_ = false;
  std::mutex mutex_;
  std::vector<std::string> denied_;
  std::vector<int> clients_;
};

std::vector<std::string> repeated(const std::string& text, size_t count) {
  return std::vector<std::string>(count, text);
}

// Root reaches the socket through a plain bridge, any other user through a
// sudo bridge; sockets that arrive together share one lookup, and later
// ones use what it learnt. A plain bridge is refused by the stand-in, a
// sudo bridge earlier, by sudo wanting a password (the rig's test user has
// one).
TEST(SocketElevation, RemoteUserChoosesTheBridge) {
  if (!running_as_root() || !test_user()) GTEST_SKIP() << "needs root and the rig's test user";
  struct Case {
    std::string user;
    uint8_t root;
    std::string refusal;
  } cases[] = {
      {"root", 1, std::string(ivrel::bridge_test::kStandinRunsNoBridges) + "\n"},  // its standard error
      {test_user()->name, 0, "A sudo password is required to start the socket bridge."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    ElevationRig rig(c.user, kRunCommand);
    ASSERT_TRUE(rig.started());
    std::vector<Routed> first = rig.route(3);
    ASSERT_TRUE(ElevationRig::finished(first));
    for (const Routed& r : first) EXPECT_FALSE(r.handed_off);
    ASSERT_FALSE(rig.commands().empty());
    EXPECT_EQ(rig.commands()[0], "id -u");
    EXPECT_EQ(rig.remote_user_is_root(), c.root);
    std::vector<Routed> second = rig.route(1);
    ASSERT_TRUE(ElevationRig::finished(second));
    std::vector<std::string> commands = rig.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "id -u"), 1);  // learnt once per pool
    // The helper's standard error also carries what sshd logs there.
    std::vector<std::string> denied = rig.denied();
    EXPECT_EQ(denied.size(), 4u);
    for (const std::string& text : denied)
      EXPECT_TRUE(text.size() >= c.refusal.size() &&
                  text.compare(text.size() - c.refusal.size(), c.refusal.size(), c.refusal) == 0)
          << text;
  }
}

// A lookup that gives no usable user id refuses every socket waiting behind
// it, leaves the user unknown, and the next socket asks again.
TEST(SocketElevation, LookupWithoutAUserIdRefusesItsWaiters) {
  if (!running_as_root() || !test_user()) GTEST_SKIP() << "needs root and the rig's test user";
  struct Case {
    const char* what;
    std::string body;
    std::vector<std::pair<std::string, std::string>> overrides;
    bool runs;  // the server runs the command
  } cases[] = {
      {"not a number", "echo 'uid=1000'", {}, true},
      {"no output", "true", {}, true},
      {"digits after a failure", "echo 1000; exit 1", {}, true},
      {"a signed number", "echo ' -0 '", {}, true},
      {"sessions refused", kRunCommand, {{"MaxSessions", "0"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SshdOptions options = ElevationRig::daemon();
    options.overrides = c.overrides;
    ElevationRig rig(test_user()->name, c.body, options);
    ASSERT_TRUE(rig.started());
    std::vector<Routed> first = rig.route(2);
    ASSERT_TRUE(ElevationRig::finished(first));
    EXPECT_EQ(rig.remote_user_is_root(), kUnknown);
    std::vector<Routed> second = rig.route(1);
    ASSERT_TRUE(ElevationRig::finished(second));
    for (const Routed& r : first) EXPECT_FALSE(r.handed_off);
    EXPECT_EQ(rig.commands().size(), c.runs ? 2u : 0u);
    std::vector<std::string> denied = rig.denied();
    ASSERT_EQ(denied.size(), 3u);
    if (c.runs) {
      EXPECT_EQ(denied, repeated(kNoUserId, 3));
    } else {
      // The command's own error: the channel was refused.
      for (const std::string& message : denied) EXPECT_FALSE(message.empty() || message == kNoUserId) << message;
    }
  }
}

// The pool shutting down while sockets wait for the lookup: the lookup ends,
// every waiter is refused and let go, and the pool and forwarder are freed.
TEST(SocketElevation, PoolClosingWhileWaiting) {
  if (!running_as_root() || !test_user()) GTEST_SKIP() << "needs root and the rig's test user";
  SshdOptions options = ElevationRig::daemon();
  options.mode = SshdOptions::Mode::kAcceptor;
  ElevationRig rig(test_user()->name, "sleep 60", options);
  ASSERT_TRUE(rig.started());
  std::vector<Routed> routed = rig.route(2);
  // The lookup is running on the server.
  for (int i = 0; i < 500 && rig.commands().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(rig.commands(), std::vector<std::string>{"id -u"});
  std::promise<void> released;
  EXPECT_TRUE(rig.pool().shutdown([&](SessionPool*) { rig.release_forwarder_on_queue(&released); }));
  EXPECT_EQ(released.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(ElevationRig::finished(routed, 5s));
  for (const Routed& r : routed) EXPECT_FALSE(r.handed_off);
}

}  // namespace
