// The session pool against sshd: configuration checks, one connection
// shared by early requests, reconnecting after a lost connection, and
// shutdowns in the middle of resolving and connecting.
#include "ssh/core/session_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/core/reactor.h"
#include "ssh/core/tests/queue_helpers.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

namespace {

using ivrel::core_test::DispatchBaseline;
using ivrel::core_test::get_on;
using ivrel::core_test::run_on;
using ivrel::core_test::wait_for;
using namespace ivrel::test;
using namespace std::chrono_literals;

// Decides inside the callback itself, with a zeroed SshError. Kind 0 is what the tests below read
// as success, so every host key is accepted and no test depends on a known-hosts entry.
void accept_host_key(void*, const unsigned char*, size_t, int, SshHostKeyDecide decide, void* context) {
  decide(context, SshError{});
}

// Answers in arrival order, as (tag, kind, code, message, detail).
struct Answers {
  // Guards list between the thread that delivers an answer and the test thread that polls size().
  // The tests index list without the lock, but only after size() has shown the expected count, so
  // the entries they read are complete.
  std::mutex mutex;
  std::vector<std::tuple<int, uint32_t, int32_t, std::string, std::string>> list;
  void add(int tag, const SshError& e) {
    std::lock_guard lock(mutex);
    // Copies both texts by pointer and length, so a recorded answer holds no pointer into the
    // SshError. The empty literal stands in for a null text, since a std::string must not be built
    // from a null pointer.
    list.emplace_back(tag, e.kind, e.code, std::string(e.message ? e.message : "", e.message_length),
                      std::string(e.detail ? e.detail : "", e.detail_length));
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

// Handed to the pool as a raw pointer, so a Waiter and its Answers must stay alive until the
// answer has arrived. The tag tells the requests apart in the shared list.
struct Waiter {
  Answers* answers;
  int tag;
};

void on_await(void* user_data, SshError error) {
  auto* waiter = static_cast<Waiter*>(user_data);
  waiter->answers->add(waiter->tag, error);
}

// Adapts the callback shape of ssh_pool_with_session to on_await. Slot, generation and reactor are
// dropped because the caller checks only the outcome.
void on_work(void* request, uint64_t, uint64_t, SSHReactor*, SshError error) { on_await(request, error); }

// Two requests made at once, tagged 1 and 2; true when both are answered.
bool await_two(SessionPool* pool, Answers* answers) {
  Waiter first{answers, 1}, second{answers, 2};
  // There is no wait between the two calls, so the second request need not find a finished
  // connection. That is what lets the callers check sharing and the delivery of one failure to
  // both.
  ssh_pool_await_session(pool, on_await, &first);
  ssh_pool_await_session(pool, on_await, &second);
  return wait_for([&] { return answers->size() == 2; }, 30s);
}

// Owns one context and the pool made on it. The pool is shut down before the context is freed,
// because the pool works on the context's queue.
class Pool {
 public:
  explicit Pool(const SessionPoolConfig& config) {
    context_ = ssh_context_create();
    // A refused configuration leaves pool_ null and the reason in error_. The member initialisers
    // have already run here, so error_ starts out zeroed.
    pool_ = ssh_pool_create(context_, &config, &error_);
  }
  ~Pool() {
    shutdown();
    ssh_context_free(context_);
  }
  SessionPool* get() { return pool_; }
  dispatch_queue_t queue() { return context_->queue; }
  const SshError& error() const { return error_; }
  std::string error_message() const { return std::string(error_.message, error_.message_length); }

  // Shuts down and waits for the completion; true when it ran.
  bool shutdown() {
    // No pool counts as success. This covers a refused configuration as well as a second call, so
    // a test can check shutdown() itself and still leave the destructor to call it again.
    if (!pool_) return true;
    std::promise<void> done;
    // The completion is a plain function pointer, so the lambda cannot capture and the promise
    // travels through the void pointer.
    ssh_pool_shutdown(
        pool_, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done);
    // Cleared as soon as the shutdown is requested, so get() no longer hands out the pool and the
    // destructor does not shut it down twice.
    pool_ = nullptr;
    return done.get_future().wait_for(30s) == std::future_status::ready;
  }
  void forget() { pool_ = nullptr; }

 private:
  ControlContext* context_ = nullptr;
  SessionPool* pool_ = nullptr;
  SshError error_{};
};

// Owns the characters that a SessionPoolConfig merely points at. It has to outlive the use of the
// config, and changing a string after key_config may leave the config with a stale pointer or
// length.
struct ConfigTexts {
  std::string host = "127.0.0.1";
  std::string user = current_user_name();
  std::string key;
  std::string password;
  std::string agent;
};

SessionPoolConfig key_config(const ConfigTexts& t, int port) {
  // Value initialisation leaves the public key, password and agent fields null or zero. The table
  // of bad configurations relies on this when a row sets a length but no text.
  SessionPoolConfig c{};
  c.host = t.host.data();
  c.host_length = t.host.size();
  c.user = t.user.data();
  c.user_length = t.user.size();
  c.port = port;
  c.mode = AUTH_MODE_KEY;
  // This is the text of the private key, not a path; the tests that log in fill it with read_file.
  c.private_key = t.key.data();
  c.private_key_length = t.key.size();
  // The agent is off by default, so a login can succeed only with the given key. Rows that want an
  // agent must switch this back to false.
  c.no_agent = true;
  c.host_key_callback = accept_host_key;
  return c;
}

// Each row makes one variation on a valid key profile and states whether a pool may come of it.
// All refusals must give the same kind, code and message, whatever field was wrong.
TEST(Pool, ConfigurationIsCheckedBeforeAnythingIsMade) {
  ConfigTexts t;
  // Not a real private key, yet the unchanged profile is expected to be valid: creating a pool
  // does not reject a key for its contents.
  t.key = "key";
  t.password = "";
  t.agent = "/tmp/agent.sock";
  // Passed with an explicit length of 3, so the zero byte counts as part of the text. Read as a C
  // string it would look like a harmless "a".
  static const char kNul[] = "a\0b";
  struct Row {
    const char* name;
    void (*change)(SessionPoolConfig&, const ConfigTexts&);
    bool valid;
  };
  const Row rows[] = {
      {"key profile", [](SessionPoolConfig&, const ConfigTexts&) {}, true},
      {"port 0 and negative ports mean 22", [](SessionPoolConfig& c, const ConfigTexts&) { c.port = -5; }, true},
      {"empty host", [](SessionPoolConfig& c, const ConfigTexts&) { c.host_length = 0; }, false},
      {"host with NUL", [](SessionPoolConfig& c, const ConfigTexts&) { c.host = kNul, c.host_length = 3; }, false},
      {"user with NUL", [](SessionPoolConfig& c, const ConfigTexts&) { c.user = kNul, c.user_length = 3; }, false},
      {"no host-key callback", [](SessionPoolConfig& c, const ConfigTexts&) { c.host_key_callback = nullptr; }, false},
      {"mode 3", [](SessionPoolConfig& c, const ConfigTexts&) { c.mode = 3; }, false},
      {"mode 0 without a key, with an agent",
       [](SessionPoolConfig& c, const ConfigTexts& t) {
         // Only the length is cleared and the pointer stays, so an empty key must count as no key.
         // The agent path does not make up for it.
         c.private_key_length = 0;
         c.agent_socket = t.agent.data(), c.agent_socket_length = t.agent.size();
       },
       false},
      {"mode 0 without a public key line", [](SessionPoolConfig& c, const ConfigTexts&) { c.public_key = nullptr; },
       true},
      {"public key length without text",
       [](SessionPoolConfig& c, const ConfigTexts&) { c.public_key = nullptr, c.public_key_length = 4; }, false},
      {"mode 1 with an empty password",
       [](SessionPoolConfig& c, const ConfigTexts& t) { c.mode = 1, c.password = t.password.data(); }, true},
      {"mode 1 without a password", [](SessionPoolConfig& c, const ConfigTexts&) { c.mode = 1; }, false},
      {"password length without text",
       [](SessionPoolConfig& c, const ConfigTexts& t) { c.mode = 1, c.password = nullptr, c.password_length = 3; },
       false},
      {"mode 2 with an agent",
       [](SessionPoolConfig& c, const ConfigTexts& t) {
         // Mode 2 needs both the agent allowed and a path. The next two rows each leave out one of
         // these and must be refused.
         c.mode = 2, c.no_agent = false, c.agent_socket = t.agent.data(), c.agent_socket_length = t.agent.size();
       },
       true},
      {"mode 2 without an agent path", [](SessionPoolConfig& c, const ConfigTexts&) { c.mode = 2, c.no_agent = false; },
       false},
      {"mode 2 with the agent switched off",
       [](SessionPoolConfig& c, const ConfigTexts& t) {
         c.mode = 2, c.agent_socket = t.agent.data(), c.agent_socket_length = t.agent.size();
       },
       false},
      {"agent path with NUL",
       [](SessionPoolConfig& c, const ConfigTexts&) { c.agent_socket = kNul, c.agent_socket_length = 3; }, false},
  };
  DispatchBaseline baseline;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built afresh for each row, so one row's change cannot leak into the next.
    SessionPoolConfig c = key_config(t, 0);
    row.change(c, t);
    Pool pool(c);
    EXPECT_EQ(pool.get() != nullptr, row.valid) << pool.error_message();
    if (row.valid) {
      EXPECT_EQ(pool.error().kind, 0u);
      // The std::string makes this a comparison of text; two const char pointers would be compared
      // by address.
      if (row.name == std::string("port 0 and negative ports mean 22")) {
        EXPECT_EQ(get_on<int>(pool.queue(), [&] { return pool.get()->port; }), 22);
      }
    } else {
      EXPECT_EQ(pool.error().kind, SSH_ERROR_SSH);
      EXPECT_EQ(pool.error().code, SSH_CODE_INTERNAL);
      EXPECT_EQ(pool.error_message(), "Invalid SSH session configuration.");
    }
    EXPECT_TRUE(pool.shutdown());
  }
  EXPECT_TRUE(baseline.restored());
}

// Early requests share one connection; a lost connection is replaced; the
// Windows mark, once made, survives the reconnect.
TEST(Pool, SharesOneConnectionAndReconnectsAfterItIsLost) {
  SshdOptions options;
  options.mode = SshdOptions::Mode::kAcceptor;
  SshdFixture sshd(options);
  const KeyFile key = key_file({KeyType::kEd25519});
  sshd.authorize(current_user_name(), key.public_line);
  ConfigTexts t;
  t.key = read_file(key.path);
  DispatchBaseline baseline;
  {
    // The inner block ends the pool and its context before the baseline is compared; otherwise
    // their queues would still be counted.
    Pool pool(key_config(t, sshd.port()));
    ASSERT_NE(pool.get(), nullptr) << pool.error_message();
    Answers answers;
    ASSERT_TRUE(await_two(pool.get(), &answers)) << sshd.log();
    EXPECT_EQ(std::get<0>(answers.list[0]), 1);
    EXPECT_EQ(std::get<0>(answers.list[1]), 2);
    EXPECT_EQ(std::get<1>(answers.list[0]), 0u) << std::get<3>(answers.list[0]);
    EXPECT_EQ(std::get<1>(answers.list[1]), 0u);
    EXPECT_EQ(sshd.connection_count(), 1u);
    EXPECT_FALSE(ssh_pool_remote_is_windows(pool.get()));
    ssh_pool_mark_remote_windows(pool.get());

    // Work on the control queue gets the live connection at once.
    SessionRef ref{};
    // The callback must have run by the time run_on returns, because ref is checked right after
    // without waiting. Generation 0 means that it did not run.
    run_on(pool.queue(), [&] {
      ssh_pool_with_session(pool.get(), &ref,
                            [](void* r, uint64_t index, uint64_t generation, SSHReactor* reactor, SshError e) {
                              EXPECT_EQ(e.kind, 0u);
                              EXPECT_NE(reactor, nullptr);
                              *static_cast<SessionRef*>(r) = SessionRef{index, generation};
                            });
    });
    ASSERT_NE(ref.generation, 0u);

    // SIGKILL cannot be caught, so the killed process gets no chance to say goodbye in the SSH
    // protocol.
    sshd.signal_connection(0, SIGKILL);
    // The failed connection leaves its slot.
    ASSERT_TRUE(wait_for(
        [&] {
          return get_on<bool>(pool.queue(),
                              [&] { return ssh_pool_session_at(pool.get(), ref.index, ref.generation) == nullptr; });
        },
        20s));
    Waiter third{&answers, 3};
    // Asked only once the old session is out of its slot; an earlier request could still be given
    // the dying connection.
    ssh_pool_await_session(pool.get(), on_await, &third);
    ASSERT_TRUE(wait_for([&] { return answers.size() == 3; }, 30s));
    EXPECT_EQ(std::get<1>(answers.list[2]), 0u) << std::get<3>(answers.list[2]);
    EXPECT_EQ(sshd.connection_count(), 2u);
    // The freed slot is reused under a new generation.
    SessionRef again{};
    run_on(pool.queue(), [&] {
      ssh_pool_with_session(pool.get(), &again,
                            [](void* r, uint64_t index, uint64_t generation, SSHReactor*, SshError) {
                              *static_cast<SessionRef*>(r) = SessionRef{index, generation};
                            });
    });
    // Same index but a new generation: a reference kept from the old session no longer matches,
    // although its slot is in use again.
    EXPECT_EQ(again.index, ref.index);
    EXPECT_NE(again.generation, ref.generation);
    EXPECT_TRUE(ssh_pool_remote_is_windows(pool.get()));
    EXPECT_TRUE(pool.shutdown());
  }
  EXPECT_TRUE(baseline.restored());
}

// The key is not authorized at first, so both early requests fail together. Authorizing it and
// asking the same pool again shows that the failure was not remembered.
TEST(Pool, FailuresReachEveryWaiterAndAreNotKept) {
  SshdFixture sshd;
  const KeyFile key = key_file({KeyType::kEd25519});
  ConfigTexts t;
  t.key = read_file(key.path);
  DispatchBaseline baseline;
  {
    Pool pool(key_config(t, sshd.port()));
    Answers answers;
    ASSERT_TRUE(await_two(pool.get(), &answers));
    for (const auto& answer : answers.list) {
      EXPECT_EQ(std::get<1>(answer), SSH_ERROR_SSH);
      EXPECT_EQ(std::get<2>(answer), SSH_CODE_AUTHENTICATION);
      EXPECT_EQ(std::get<3>(answer), "SSH authentication failed.");
    }
    // The next request makes a fresh attempt, which now succeeds.
    sshd.authorize(current_user_name(), key.public_line);
    Waiter c{&answers, 3};
    ssh_pool_await_session(pool.get(), on_await, &c);
    ASSERT_TRUE(wait_for([&] { return answers.size() == 3; }, 30s));
    EXPECT_EQ(std::get<1>(answers.list[2]), 0u) << std::get<3>(answers.list[2]);
    EXPECT_TRUE(pool.shutdown());
  }
  EXPECT_TRUE(baseline.restored());
}

// A server that hangs up during the login says why, and every waiter hears it.
TEST(Pool, ServerDisconnectTextReachesTheWaiters) {
  SshdOptions options;
  // With a limit of 1, sshd disconnects at the first rejected key instead of letting the client
  // try on.
  options.overrides = {{"MaxAuthTries", "1"}};
  SshdFixture sshd(options);
  const KeyFile stranger = key_file({KeyType::kEd25519}, "stranger");
  ConfigTexts t;
  t.key = read_file(stranger.path);
  DispatchBaseline baseline;
  {
    Pool pool(key_config(t, sshd.port()));
    ASSERT_NE(pool.get(), nullptr) << pool.error_message();
    Answers answers;
    ASSERT_TRUE(await_two(pool.get(), &answers)) << sshd.log();
    for (const auto& answer : answers.list) {
      EXPECT_EQ(std::get<2>(answer), SSH_CODE_AUTHENTICATION) << std::get<3>(answer);
      // The server's own words are expected in the detail, the fifth field of an answer, apart
      // from the message.
      EXPECT_NE(std::get<4>(answer).find("Too many authentication failures"), std::string::npos)
          << std::get<4>(answer) << "\n"
          << sshd.log();
    }
    EXPECT_TRUE(pool.shutdown());
  }
  EXPECT_TRUE(baseline.restored());
}

struct ShutdownProbe {
  long sources_at_completion = -1;
  std::promise<void> done;
};

void on_shutdown_done(void* data) {
  auto* probe = static_cast<ShutdownProbe*>(data);
  // Counted inside the completion and before the promise is set. Counting later, on the test
  // thread, could miss a source that was still alive at this moment.
  probe->sources_at_completion = dispatch_testing_live_sources();
  probe->done.set_value();
}

// Runs the shutdown at two stages of making a connection. The waiting request must get one answer
// in both, but with a different code: cancelled while resolving, closing while connecting.
TEST(Pool, ShutdownWhileResolvingOrConnecting) {
  ByteServer hang({.mode = ByteServer::Mode::kHangConnect});
  ConfigTexts t;
  t.key = "unused";
  for (bool resolving : {true, false}) {
    SCOPED_TRACE(resolving ? "resolving" : "connecting");
    DispatchBaseline baseline;
    ControlContext* context = ssh_context_create();
    SessionPoolConfig config = key_config(t, hang.port());
    SshError error{};
    SessionPool* pool = ssh_pool_create(context, &config, &error);
    ASSERT_NE(pool, nullptr);
    Answers answers;
    Waiter waiter{&answers, 1};
    ShutdownProbe probe;
    if (resolving) {
      // The shutdown is queued ahead of the resolver's answer.
      run_on(context->queue, [&] {
        ssh_pool_shutdown(pool, on_shutdown_done, &probe);
        ssh_pool_with_session(pool, &waiter, on_work);
      });
    } else {
      ssh_pool_await_session(pool, on_await, &waiter);
      ASSERT_TRUE(wait_for([&] {
        // The slot belongs to the control queue and is looked up there. It may not exist yet; a
        // write source on it shows that the connect is under way.
        return get_on<bool>(context->queue, [&] {
          TcpConnectSlot* slot = tcp_connect_slot_at(pool->engine, pool->tcp);
          return slot && slot->write_source != nullptr;
        });
      }));
      ssh_pool_shutdown(pool, on_shutdown_done, &probe);
    }
    ASSERT_EQ(probe.done.get_future().wait_for(30s), std::future_status::ready);
    // Checked without a further wait: the request must have been answered, once, before the
    // completion reported the end.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(std::get<1>(answers.list[0]), SSH_ERROR_SSH);
    if (resolving) {
      EXPECT_EQ(std::get<2>(answers.list[0]), SSH_CODE_CANCELLED);
      EXPECT_EQ(std::get<3>(answers.list[0]), "The SSH operation was cancelled.");
    } else {
      EXPECT_EQ(std::get<2>(answers.list[0]), SSH_CODE_CLOSING);
      EXPECT_EQ(std::get<3>(answers.list[0]), "The SSH connection is closing.");
    }
    // Every source of the pool was gone when the owner heard of the end.
    EXPECT_EQ(probe.sources_at_completion, baseline.sources);
    ssh_context_free(context);
    EXPECT_TRUE(baseline.restored());
  }
}

// A request made after the shutdown gets a local error, unlike one that was already waiting, which
// gets an SSH error.
TEST(Pool, AwaitOnAClosingPoolIsRefused) {
  ConfigTexts t;
  t.key = "unused";
  ControlContext* context = ssh_context_create();
  SessionPoolConfig config = key_config(t, 1);
  SessionPool* pool = ssh_pool_create(context, &config, nullptr);
  ASSERT_NE(pool, nullptr);
  Answers answers;
  Waiter waiter{&answers, 1};
  ShutdownProbe probe;
  run_on(context->queue, [&] {
    // The order matters: the shutdown is posted first, the hold keeps the pool usable for the late
    // request, and the release is posted last, behind that request.
    ssh_pool_shutdown(pool, on_shutdown_done, &probe);
    // Queued behind the shutdown, while the pool is closing but held.
    ssh_pool_hold(pool);
    ssh_pool_await_session(pool, on_await, &waiter);
    dispatch_async(context->queue, [pool] { ssh_pool_release_hold(pool); });
  });
  ASSERT_EQ(probe.done.get_future().wait_for(30s), std::future_status::ready);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(std::get<1>(answers.list[0]), SSH_ERROR_LOCAL);
  EXPECT_EQ(std::get<2>(answers.list[0]), SSH_LOCAL_CLOSING);
  ssh_context_free(context);
}

}  // namespace
