// The forwarder on a real session pool: its credentials, the handles of
// each activation, upstream connects it refuses, a release that waits for a
// relay still opening on a frozen sshd, and an idle relay of the forwarder
// moving to a new connection when its first one fails.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ssh/core/context.h"
#include "ssh/core/reactor.h"
#include "ssh/core/session_pool.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/http_proxy_types.h"
#include "ssh/proxy/tests/engine_router.h"
#include "ssh/proxy/tests/forwarder_start_wait.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;

void trust_any_host_key(void*, const unsigned char*, size_t, int, SshHostKeyDecide decide, void* context) {
  decide(context, SshError{});
}

// A pool logged in with a key as the current user, or one that never
// connects (no sshd).
class Pool {
 public:
  explicit Pool(SshdFixture* sshd = nullptr) {
    context_ = ssh_context_create();
    SessionPoolConfig config{};
    config.host = "127.0.0.1";
    config.host_length = 9;
    config.user = user_.data();
    config.user_length = user_.size();
    config.host_key_callback = trust_any_host_key;
    config.no_agent = true;
    if (sshd) {
      KeyFile key = key_file({KeyType::kEd25519});
      sshd->authorize(user_, key.public_line);
      private_key_ = read_file(key.path);
      config.port = sshd->port();
      config.mode = AUTH_MODE_KEY;
      config.private_key = private_key_.data();
      config.private_key_length = private_key_.size();
    } else {
      config.mode = AUTH_MODE_PASSWORD;
      config.password = "";
    }
    pool_ = ssh_pool_create(context_, &config, nullptr);
  }
  ~Pool() {
    std::promise<void> done;
    ssh_pool_shutdown(
        pool_, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done);
    EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
    ssh_context_free(context_);
  }
  SessionPool* get() { return pool_; }
  // Runs fn on the control queue and waits for it.
  void run(const std::function<void()>& fn) {
    std::promise<void> done;
    dispatch_async(context_->queue, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  bool await_session() {
    std::promise<bool> ready;
    ssh_pool_await_session(
        pool_, [](void* p, SshError e) { static_cast<std::promise<bool>*>(p)->set_value(e.kind == 0); }, &ready);
    return ready.get_future().get();
  }
  // The pool's live connection, or none.
  SSHReactor* reactor() {
    std::promise<SSHReactor*> answer;
    run([&] {
      ssh_pool_with_session(pool_, &answer, [](void* p, uint64_t, uint64_t, SSHReactor* reactor, SshError error) {
        static_cast<std::promise<SSHReactor*>*>(p)->set_value(error.kind == 0 ? reactor : nullptr);
      });
    });
    auto future = answer.get_future();
    return future.wait_for(30s) == std::future_status::ready ? future.get() : nullptr;
  }
  // Starts the forwarder's SOCKS listener; the port, or 0.
  int start(Forwarder* forwarder) { return forwarder_start_wait(forwarder); }
  // Releases the forwarder; the future is ready after its done callback.
  std::future<void> release_later(Forwarder* forwarder) {
    auto* done = new std::promise<void>;
    auto finished = done->get_future();
    run([&] {
      forwarder_release(
          forwarder,
          [](void* p) {
            auto* promise = static_cast<std::promise<void>*>(p);
            promise->set_value();
            delete promise;
          },
          done);
    });
    return finished;
  }
  bool release(Forwarder* forwarder) { return release_later(forwarder).wait_for(10s) == std::future_status::ready; }

 private:
  std::string user_ = current_user_name();
  std::string private_key_;
  ControlContext* context_ = nullptr;
  SessionPool* pool_ = nullptr;
};

bool lower_hex(const std::string& text) { return text.find_first_not_of("0123456789abcdef") == std::string::npos; }

TEST(Forwarder, Credentials) {
  Pool pool;
  std::string name255(255, 'u'), name256(256, 'u');
  struct Case {
    const char* what;
    bool auth;
    std::string user;
    std::string password;
    bool accepted;
  } cases[] = {
      {"255-byte user name", true, name255, "pw", true},
      {"256-byte user name", true, name256, "pw", false},
      {"255-byte password", true, "user", name255, true},
      {"256-byte password", true, "user", name256, false},
      {"empty password", true, "user", "", false},
      {"empty user name", true, "", "pw", false},
      {"credentials without authentication", false, "user", "pw", false},
      // A NUL byte would cut the stored copy short when it is measured again.
      {"NUL in the user name", true, std::string("us\0er", 5), "pw", false},
      {"NUL in the password", true, "user", std::string("p\0w", 3), false},
  };
  for (const Case& c : cases) {
    ProxyCredentials credentials{c.user.data(), c.user.size(), c.password.data(), c.password.size()};
    SshError error{};
    Forwarder* forwarder = forwarder_create(pool.get(), c.auth, &credentials, &error);
    EXPECT_EQ(forwarder != nullptr, c.accepted) << c.what;
    if (!forwarder) {
      EXPECT_EQ(error.kind, SSH_ERROR_LOCAL) << c.what;
      EXPECT_EQ(error.code, SSH_LOCAL_PROXY_SETUP) << c.what;
      EXPECT_EQ(std::string(error.message, error.message_length), "Invalid forwarding credentials.") << c.what;
      continue;
    }
    EXPECT_EQ(std::string(forwarder->username, forwarder->username_length), c.user) << c.what;
    EXPECT_EQ(std::string(forwarder->password, forwarder->password_length), c.password) << c.what;
    EXPECT_TRUE(pool.release(forwarder)) << c.what;
  }
  SshError error{};
  EXPECT_EQ(forwarder_create(nullptr, true, nullptr, &error), nullptr);
  EXPECT_EQ(std::string(error.message, error.message_length), "An SSH session pool is required.");
  // Drawn at random: 32 lower-case hexadecimal digits each, separately.
  Forwarder* random = forwarder_create(pool.get(), true, nullptr, &error);
  ASSERT_NE(random, nullptr);
  std::string user(random->username, random->username_length);
  std::string password(random->password, random->password_length);
  EXPECT_EQ(user.size(), 32u);
  EXPECT_EQ(password.size(), 32u);
  EXPECT_TRUE(lower_hex(user) && lower_hex(password)) << user << " " << password;
  EXPECT_NE(user, password);
  // Without authentication both are empty.
  Forwarder* open = forwarder_create(pool.get(), false, nullptr, &error);
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->username_length + open->password_length, 0u);
  EXPECT_TRUE(pool.release(random));
  EXPECT_TRUE(pool.release(open));
}

TEST(Forwarder, EachActivationHasItsOwnHandles) {
  Pool pool;
  Forwarder* forwarder = forwarder_create(pool.get(), true, nullptr, nullptr);
  ASSERT_NE(forwarder, nullptr);
  int port = pool.start(forwarder);
  ASSERT_NE(port, 0);
  // Starting again on the same port changes nothing; another port is refused.
  EXPECT_EQ(pool.start(forwarder), port);
  std::promise<std::string> other;
  forwarder_start(
      forwarder, free_tcp_port(),
      [](void* p, const HttpProxyStarted*, SshError e) {
        static_cast<std::promise<std::string>*>(p)->set_value(std::string(e.message, e.message_length));
      },
      &other);
  EXPECT_EQ(other.get_future().get(), "The proxy server is already active on another port.");
  ForwarderHandle first{};
  pool.run([&] {
    first = ForwarderHandle{forwarder, pool.get(), forwarder->generation};
    EXPECT_TRUE(forwarder_handle_is_live(first));
    EXPECT_TRUE(forwarder_find_by_generation(pool.get(), first.generation));
    forwarder_stop(forwarder);
    EXPECT_EQ(forwarder_handle_resolve(first).pool, nullptr);
    EXPECT_FALSE(forwarder_find_by_generation(pool.get(), first.generation));
  });
  // The listener went with the stop (its socket closes once its source has
  // finished cancelling).
  bool refused = false;
  for (int i = 0; i < 100 && !refused; ++i) {
    int fd = connect_loopback(port);
    refused = fd < 0;
    if (fd >= 0) close(fd);
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
  // A stopped forwarder connects nothing.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  struct Outcome {
    bool handed_off = true;
    bool denied = true;
    int calls = 0;
  } stopped;
  auto record = [](void* p, bool handed_off, bool denied) {
    auto* o = static_cast<Outcome*>(p);
    o->handed_off = handed_off;
    o->denied = denied;
    o->calls++;
  };
  pool.run([&] { forwarder_connect_upstream(forwarder, pair[1], "127.0.0.1", 80, record, &stopped); });
  EXPECT_EQ(stopped.calls, 1);
  EXPECT_FALSE(stopped.handed_off || stopped.denied);
  EXPECT_TRUE(closed_without_bytes(pair[0], 1000));  // the descriptor was closed
  close(pair[0]);
  // A new activation, a new generation; the old handle stays stale.
  ASSERT_NE(pool.start(forwarder), 0);
  pool.run([&] {
    EXPECT_NE(forwarder->generation, first.generation);
    EXPECT_EQ(forwarder_handle_resolve(first).pool, nullptr);
    EXPECT_TRUE(forwarder_handle_is_live(ForwarderHandle{forwarder, pool.get(), forwarder->generation}));
  });
  // A host of 256 bytes is refused before anything is routed.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Outcome too_long;
  std::string host(256, 'a');
  pool.run([&] { forwarder_connect_upstream(forwarder, pair[1], host.c_str(), 80, record, &too_long); });
  EXPECT_EQ(too_long.calls, 1);
  EXPECT_FALSE(too_long.handed_off || too_long.denied);
  close(pair[0]);
  EXPECT_TRUE(pool.release(forwarder));
}

// A forwarder without authentication on a pool logged in to sshd, with one
// SOCKS client connected to it, and an echo server as the target.
class ForwarderOnSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pool.await_session());
    forwarder = forwarder_create(pool.get(), false, nullptr, nullptr);
    ASSERT_NE(forwarder, nullptr);
    int port = pool.start(forwarder);
    ASSERT_NE(port, 0);
    client = connect_loopback(port);
    ASSERT_GE(client, 0);
  }
  void TearDown() override {
    if (client >= 0) close(client);
  }

  ByteServer echo{{.mode = ByteServer::Mode::kEcho}};
  SshdFixture sshd{{.mode = SshdOptions::Mode::kAcceptor}};
  Pool pool{&sshd};
  Forwarder* forwarder = nullptr;
  int client = -1;
};

// A relay that is still opening holds the forwarder: the release completes
// only once the open has come back and the relay has been given up.
TEST_F(ForwarderOnSshd, ReleaseWaitsForARelayStillOpening) {
  ASSERT_TRUE(send_all(client, std::string("\x05\x01\x00", 3)));
  ASSERT_EQ(recv_exactly(client, 2), std::string("\x05\x00", 2));
  sshd.signal_connection(0, SIGSTOP);
  uint16_t target = static_cast<uint16_t>(echo.port());
  ASSERT_TRUE(
      send_all(client, std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(target >> 8) + char(target & 255)));
  std::this_thread::sleep_for(500ms);
  std::future<void> released = pool.release_later(forwarder);
  EXPECT_EQ(released.wait_for(1500ms), std::future_status::timeout);
  // The client went with the forwarder's listener.
  EXPECT_TRUE(closed_without_bytes(client, 2000));
  close(client);
  client = -1;
  sshd.signal_connection(0, SIGCONT);
  // Now the open comes back, the relay is given up, the forwarder freed.
  EXPECT_EQ(released.wait_for(20s), std::future_status::ready);
  pool.run([&] { EXPECT_EQ(pool.get()->forwarders, nullptr); });
  ASSERT_TRUE(echo.wait_connections(1));
  EXPECT_TRUE(echo.wait_closed(0));
  EXPECT_EQ(echo.received(0), "");
}

// A relay that has carried nothing yet belongs to a forwarder that is still
// there: when its connection fails it reopens on a new one, with the bytes it
// had read. The forwarder tells the pool which owners are live when it is
// created.
TEST_F(ForwarderOnSshd, AnIdleRelayMovesToANewConnection) {
  uint16_t target = static_cast<uint16_t>(echo.port());
  ASSERT_TRUE(send_all(client, std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) + char(target >> 8) +
                                   char(target & 255)));
  ASSERT_EQ(recv_exactly(client, 12), std::string("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 12));
  // The server freezes after a long silence: the relay's first bytes wait
  // behind a keepalive that is never answered, and the connection fails.
  sshd.signal_connection(0, SIGSTOP);
  SSHReactor* reactor = pool.reactor();
  ASSERT_NE(reactor, nullptr);
  std::promise<void> aged;
  dispatch_async(ssh_reactor_queue(reactor), [&] {
    reactor->last_activity = ssh_reactor_now() - 61ull * 1000000000ull;
    aged.set_value();
  });
  aged.get_future().wait();
  ASSERT_TRUE(send_all(client, "early"));
  EXPECT_EQ(recv_exactly(client, 5, 25000), "early");
  EXPECT_EQ(sshd.connection_count(), 2u);
  sshd.signal_connection(0, SIGKILL);
  EXPECT_TRUE(pool.release(forwarder));
}

}  // namespace
