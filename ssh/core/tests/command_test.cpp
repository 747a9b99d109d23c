// Remote commands against sshd: argument checks and release order, the
// retry after an open time-out (dropping a stalled session, keeping one that
// carries other work), the server's refusal, the run time limit, a session
// lost under a running command, the pool shutting down, and the Windows
// pseudo-commands.
#include "ssh/core/command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ssh/core/tests/command_harness.h"
#include "ssh/core/tests/queue_helpers.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::core_test::CommandOutcome;
using ivrel::core_test::DispatchBaseline;
using ivrel::core_test::run_on;
using ivrel::core_test::TestPool;
using ivrel::core_test::wait_for;
using namespace ivrel::test;
using namespace std::chrono_literals;

// The rig's test user where there is one (its shell starts quickly), else
// the current user.
std::string login_user() { return running_as_root() && test_user() ? test_user()->name : current_user_name(); }

// sshd (one `sshd -i` per connection unless daemon) with a key that logs
// the user in.
struct Server {
  explicit Server(SshdOptions options = acceptor()) : sshd(options) { sshd.authorize(login_user(), key.public_line); }
  static SshdOptions acceptor() {
    SshdOptions o;
    o.mode = SshdOptions::Mode::kAcceptor;
    o.host_key_types = {KeyType::kEd25519};
    return o;
  }
  TestPool::Login login() const { return {login_user(), read_file(key.path), ""}; }
  // Waits for a process named `name` under connection `index`.
  bool wait_for_process(size_t index, const std::string& name) {
    if (!sshd.wait_for_connections(index + 1)) return false;
    return wait_for([&] {
      for (pid_t pid : process_tree(sshd.connection_pid(index)))
        if (read_file("/proc/" + std::to_string(pid) + "/comm") == name + "\n") return true;
      return false;
    });
  }
  KeyFile key = key_file({KeyType::kEd25519});
  SshdFixture sshd;
};

struct Released {
  std::vector<std::string> order;
};

TEST(Command, BadArgumentsCompleteAtOnceAfterTheReleases) {
  DispatchBaseline baseline;
  {
    TestPool pool(free_tcp_port(), {"nobody", "unused key", ""});
    // Any thread: the completion runs inside the call.
    std::thread::id caller = std::this_thread::get_id(), completed_on;
    struct Seen {
      std::thread::id* thread;
      CommandOutcome outcome;
    } seen{&completed_on, {}};
    auto completion = [](void* user_data, const CommandResult* result, SshError error) {
      auto* s = static_cast<Seen*>(user_data);
      *s->thread = std::this_thread::get_id();
      s->outcome.completed = true;
      s->outcome.has_result = result != nullptr;
      s->outcome.kind = error.kind;
      s->outcome.code = error.code;
      s->outcome.message.assign(error.message, error.message_length);
    };
    ssh_command_run(pool.get(), "true", 1ull << 31, nullptr, 0, completion, &seen);
    EXPECT_TRUE(seen.outcome.completed);
    EXPECT_EQ(completed_on, caller);
    EXPECT_FALSE(seen.outcome.has_result);
    EXPECT_EQ(seen.outcome.kind, SSH_ERROR_SSH);
    EXPECT_EQ(seen.outcome.code, SSH_CODE_BAD_INPUT);
    EXPECT_EQ(seen.outcome.message, "Invalid SSH command input.");

    seen.outcome = {};
    ssh_command_run(pool.get(), "cat", 3, nullptr, 5, completion, &seen);
    EXPECT_EQ(seen.outcome.message, "Invalid SSH command input.");

    // On the control queue: command release, input release, completion,
    // all before the call returns.
    Released released;
    run_on(pool.queue(), [&] {
      CommandRequest request{};
      request.command = nullptr;
      request.command_length = 4;
      request.release_command = [](void* r) { static_cast<Released*>(r)->order.push_back("command"); };
      request.release_command_argument = &released;
      request.release_input = [](void* r) { static_cast<Released*>(r)->order.push_back("input"); };
      request.release_input_argument = &released;
      ssh_command_run_queued(
          pool.get(),
          [](void* r, const CommandResult*, SshError error) {
            static_cast<Released*>(r)->order.push_back(std::string(error.message, error.message_length));
          },
          &released, request);
      EXPECT_EQ(released.order.size(), 3u);
    });
    EXPECT_EQ(released.order, (std::vector<std::string>{"command", "input", "Invalid SSH command input."}));
    EXPECT_TRUE(pool.shutdown());
  }
  EXPECT_TRUE(baseline.restored());
}

// A stopped server: the open times out after 5 s, the stalled session is
// dropped and the command runs on a new one.
TEST(Command, OpenTimeOutOnAStalledSessionRetriesOnANewOne) {
  Server server;
  TestPool pool(server.sshd.port(), server.login());
  CommandOutcome first = pool.run("echo one");
  ASSERT_TRUE(first.has_result) << first.message << server.sshd.log();
  EXPECT_EQ(first.out, "one\n");
  server.sshd.signal_connection(0, SIGSTOP);
  auto started = std::chrono::steady_clock::now();
  CommandOutcome retried = pool.run("echo two");
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(retried.has_result) << retried.message;
  EXPECT_EQ(retried.out, "two\n");
  EXPECT_GE(took, 4900ms);
  EXPECT_EQ(server.sshd.connection_count(), 2u);
  // The stalled session was dropped: once it runs again it finds its client
  // gone.
  server.sshd.signal_connection(0, SIGCONT);
  EXPECT_TRUE(wait_for([&] { return server.sshd.connection_exited(0); }, 15s));
  CommandOutcome after = pool.run("echo three");
  EXPECT_EQ(after.out, "three\n");
  EXPECT_EQ(server.sshd.connection_count(), 2u);
}

// A session whose open times out while another command runs on it is kept:
// the new command runs on a second session, and the first command still
// ends well once the server goes on; its late open confirmation is closed.
TEST(Command, OpenTimeOutKeepsASessionThatCarriesOtherWork) {
  Server server;
  TestPool pool(server.sshd.port(), server.login());
  TestPool::Pending slow;
  pool.start(&slow, "sleep 4; echo slow");
  ASSERT_TRUE(server.wait_for_process(0, "sleep")) << server.sshd.log();
  server.sshd.signal_connection(0, SIGSTOP);
  CommandOutcome fresh = pool.run("echo fresh");
  ASSERT_TRUE(fresh.has_result) << fresh.message;
  EXPECT_EQ(fresh.out, "fresh\n");
  EXPECT_EQ(server.sshd.connection_count(), 2u);
  EXPECT_FALSE(slow.done());
  server.sshd.signal_connection(0, SIGCONT);
  CommandOutcome ended = slow.wait();
  ASSERT_TRUE(ended.has_result) << ended.message;
  EXPECT_EQ(ended.out, "slow\n");
  EXPECT_EQ(ended.status, 0);
  EXPECT_FALSE(server.sshd.connection_exited(0));
  // The first session still runs commands after the late confirmation.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.run("echo again").out, "again\n");
  EXPECT_EQ(server.sshd.connection_count(), 2u);
}

TEST(Command, RefusedChannelIsNotRetried) {
  SshdOptions options = Server::acceptor();
  options.overrides = {{"MaxSessions", "0"}};
  Server server(options);
  TestPool pool(server.sshd.port(), server.login());
  CommandOutcome refused = pool.run("true");
  EXPECT_FALSE(refused.has_result);
  EXPECT_EQ(refused.kind, SSH_ERROR_SSH);
  EXPECT_EQ(refused.code, SSH_CODE_REJECTED);
  // sshd gives "connect failed" when it may open no sessions.
  EXPECT_EQ(refused.open_reason, 2u);
  EXPECT_EQ(refused.message, "The SSH server rejected the channel (reason 2).");
  EXPECT_EQ(server.sshd.connection_count(), 1u);
}

// The run time limit closes the channel and leaves the session usable; a
// session lost under a running command fails it without a retry.
TEST(Command, RunTimeLimitAndLostSession) {
  Server server;
  TestPool pool(server.sshd.port(), server.login());
  TestPool::Pending limited;
  pool.start(&limited, "sleep 30", SSH_COMMAND_OPEN_LIMIT_MS, 1000);
  CommandOutcome timed_out = limited.wait();
  EXPECT_FALSE(timed_out.has_result);
  EXPECT_EQ(timed_out.code, SSH_CODE_TIMED_OUT);
  EXPECT_EQ(timed_out.message, "The SSH command timed out.");
  EXPECT_EQ(pool.run("echo still").out, "still\n");
  EXPECT_EQ(server.sshd.connection_count(), 1u);

  TestPool::Pending lost;
  pool.start(&lost, "sleep 30; echo never");
  ASSERT_TRUE(server.wait_for_process(0, "sleep"));
  server.sshd.signal_connection(0, SIGKILL);
  CommandOutcome gone = lost.wait();
  EXPECT_FALSE(gone.has_result);
  EXPECT_EQ(gone.kind, SSH_ERROR_SSH);
  EXPECT_EQ(gone.code, SSH_CODE_SESSION_UNAVAILABLE);
  EXPECT_EQ(gone.message, "The SSH session is no longer available.");
  EXPECT_EQ(server.sshd.connection_count(), 1u);
  // The next command gets a new session.
  EXPECT_EQ(pool.run("echo back").out, "back\n");
  EXPECT_EQ(server.sshd.connection_count(), 2u);
}

// A command that arrives once the shutdown has begun is refused.
TEST(Command, ShuttingDownPoolRefusesNewCommands) {
  Server server;
  TestPool pool(server.sshd.port(), server.login());
  ASSERT_EQ(pool.run("echo up").out, "up\n");
  CommandOutcome closing;
  EXPECT_TRUE(pool.shutdown([&](SessionPool* raw) {
    CommandRequest request{};
    request.command = "true";
    request.command_length = 4;
    ssh_command_run_queued(
        raw,
        [](void* p, const CommandResult* result, SshError error) {
          auto* outcome = static_cast<CommandOutcome*>(p);
          outcome->completed = true;
          outcome->has_result = result != nullptr;
          outcome->kind = error.kind;
          outcome->code = error.code;
          outcome->message.assign(error.message, error.message_length);
        },
        &closing, request);
  }));
  EXPECT_TRUE(closing.completed);
  EXPECT_FALSE(closing.has_result);
  EXPECT_EQ(closing.kind, SSH_ERROR_LOCAL);
  EXPECT_EQ(closing.code, SSH_LOCAL_CLOSING);
  EXPECT_EQ(closing.message, "The SSH connection is closing.");
}

// The pseudo-commands need the Windows helper; with input they are ordinary
// command text.
TEST(Command, WindowsPseudoCommands) {
  Server server;
  TestPool pool(server.sshd.port(), server.login());
  CommandOutcome helper = pool.run("ivrelssh:windows-home");
  EXPECT_FALSE(helper.has_result);
  EXPECT_NE(helper.kind, SSH_ERROR_NONE);
  CommandOutcome literal = pool.run("ivrelssh:windows-home", "x");
  ASSERT_TRUE(literal.has_result) << literal.message;
  EXPECT_EQ(literal.status, 127);
  EXPECT_NE(literal.err.find("ivrelssh:windows-home"), std::string::npos) << literal.err;
}

}  // namespace
