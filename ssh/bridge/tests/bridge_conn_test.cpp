// Bridge connections against a real sshd: the real helper and misbehaving
// stand-ins started over exec channels; READY, the start-up failures, bad
// helper output, standard error in the helper's end, service mode, and the
// connection's resources given back after every failure.
#include <gtest/gtest.h>
#include <signal.h>

#include "ssh/bridge/bridge_text.h"
#include "ssh/bridge/tests/bridge_harness.h"
#include "ssh/core/reactor.h"
#include "ssh/core/tests/queue_helpers.h"
#include "ssh/core/tests/relay_targets.h"

namespace {

using namespace ivrel::bridge_test;
using ivrel::core_test::ScriptedTarget;
using ivrel::core_test::wait_for;
using ivrel::test::SshdOptions;

// Returns at once, for tests that need a socket at the path but exchange no data through it.
void idle_target(int, ScriptedTarget::Record&) {}
// Keeps each connection until its peer closes it.
void hold_target(int fd, ScriptedTarget::Record&) { ivrel::core_test::read_some(fd, SIZE_MAX, 60s); }

// Puts the events on one line for failure output, as "number:text ". Each text is cut to 80 bytes
// because a helper's standard error can make it thousands of bytes long.
std::string describe(const std::vector<ConnEvent>& events) {
  std::string out;
  for (const ConnEvent& e : events) out += std::to_string(e.event) + ":" + e.message.substr(0, 80) + " ";
  return out;
}

// Follows one connection from READY through a graceful close. The probe sits in an inner block, so
// the resource checks at the end run after it has gone.
TEST(BridgeConnection, ReadyArrivesOnceAndCloseEndsTheHelper) {
  BridgeRig rig;
  ScriptedTarget target(idle_target, rig.socket_path("app.sock"));
  Baseline baseline(rig);
  // Later checks compare with this count, not with zero, so channels that were already open do not
  // matter.
  uint64_t channels = rig.live_channels();
  {
    ConnProbe probe;
    ASSERT_TRUE(rig.start_ready(probe, rig.bridge_command("app.sock"))) << describe(probe.events());
    pid_t helper = rig.helper_pid("app.sock");
    ASSERT_GT(helper, 0);
    // READY has already arrived; the pause gives a wrongly repeated event time to show up before
    // the count is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(probe.events().size(), 1u);
    EXPECT_EQ(rig.live_connections(), 1u);

    // Bridge connections are used on the reactor, so the test hands the call over instead of
    // making it from its own thread.
    rig.on_reactor([&] { bridge_conn_close(rig.reactor(), probe.handle.index, probe.handle.generation, true); });
    ASSERT_TRUE(probe.wait_events(2));
    EXPECT_EQ(probe.events()[1].event, BRIDGE_EVENT_CLOSED);
    // Once CLOSED has been reported, the old index and generation must no longer find a
    // connection.
    rig.on_reactor(
        [&] { EXPECT_EQ(bridge_conn_get(rig.reactor(), probe.handle.index, probe.handle.generation), nullptr); });
    // The graceful close ends the helper's input, and with it the helper.
    EXPECT_TRUE(wait_for([&] { return kill(helper, 0) != 0; }, 10s));
  }
  EXPECT_EQ(rig.live_connections(), 0u);
  EXPECT_TRUE(wait_for([&] { return rig.live_channels() == channels; }));
  EXPECT_TRUE(baseline.restored());
}

// Each case spoils one argument and must be refused at the call itself, with no connection left
// behind. The second half checks that opening a stream is refused while READY is outstanding.
TEST(BridgeConnection, StartAndOpenRefuseBadArguments) {
  BridgeRig rig;
  const std::string command = rig.standin_command("silent", "silent.log");
  // One byte more than 4 MiB: 4 * 1048576 + 1 = 4194305.
  const std::string huge(4194305, 'p');
  struct Case {
    const char* name;
    const char* command;
    size_t command_length;
    const char* input;
    size_t input_length;
    bool handle;
    bool callback;
    uint64_t open_ms;
    uint64_t ready_ms;
  };
  // The two overlong limits are the first whole millisecond counts that do not fit signed 64-bit
  // nanoseconds: 9223372036855 * 1000000 is greater than 9223372036854775807, while 9223372036854
  // * 1000000 still fits.
  const Case cases[] = {
      {"no command", nullptr, 0, nullptr, 0, true, true, 5000, 10000},
      {"empty command", command.data(), 0, nullptr, 0, true, true, 5000, 10000},
      {"no handle out", command.data(), command.size(), nullptr, 0, false, true, 5000, 10000},
      {"no callback", command.data(), command.size(), nullptr, 0, true, false, 5000, 10000},
      {"open limit 0", command.data(), command.size(), nullptr, 0, true, true, 0, 10000},
      {"ready limit 0", command.data(), command.size(), nullptr, 0, true, true, 5000, 0},
      {"open limit too long", command.data(), command.size(), nullptr, 0, true, true, 9223372036855ull, 10000},
      {"ready limit too long", command.data(), command.size(), nullptr, 0, true, true, 5000, 9223372036855ull},
      {"input above 4 MiB", command.data(), command.size(), huge.data(), huge.size(), true, true, 5000, 10000},
      {"input length without input", command.data(), command.size(), nullptr, 3, true, true, 5000, 10000},
  };
  ConnProbe probe;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at a value that is neither success nor the expected refusal, so a call that did not
    // run cannot pass.
    int result = 1;
    rig.on_reactor([&] {
      result = bridge_conn_start(rig.reactor(), c.handle ? &probe.handle : nullptr, c.command, c.command_length,
                                 reinterpret_cast<const unsigned char*>(c.input), c.input_length, &probe,
                                 c.callback ? ConnProbe::on_event : nullptr, nullptr, c.open_ms, c.ready_ms);
    });
    EXPECT_EQ(result, -34);
  }
  EXPECT_EQ(rig.live_connections(), 0u);

  // A stream needs READY first; nothing is sent before it.
  ASSERT_EQ(rig.start(probe, command, "", 5000, 60000), 0);
  StreamProbe stream;
  EXPECT_EQ(rig.open(probe, stream), -34);
  BridgeHandle out{};
  rig.on_reactor([&] {
    SSHReactor* r = rig.reactor();
    // A generation one too high names no connection, even though the index is in use; it is
    // refused with the same result.
    EXPECT_EQ(bridge_stream_open(r, probe.handle.index, probe.handle.generation + 1, &out, &stream, nullptr, 1000),
              -34);
  });
  EXPECT_TRUE(stream.results().empty());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(standin_log(rig.file("silent.log")).empty());
  rig.on_reactor([&] { bridge_conn_close(rig.reactor(), probe.handle.index, probe.handle.generation, false); });
  ASSERT_TRUE(probe.wait_events(1));
  // The refused starts used this probe too. CLOSED as its first event therefore also shows that
  // none of them reported anything.
  EXPECT_EQ(probe.events()[0].event, BRIDGE_EVENT_CLOSED);
}

TEST(BridgeConnection, HelperThatSendsNoReadyTimesOutAndItsChannelCloses) {
  BridgeRig rig;
  Baseline baseline(rig);
  uint64_t channels = rig.live_channels();
  ConnProbe probe;
  // The open limit of 5000 ms leaves room for the channel to open, so it is the 400 ms wait for
  // READY that runs out.
  ASSERT_EQ(rig.start(probe, rig.standin_command("silent", "silent.log"), "", 5000, 400), 0);
  ASSERT_TRUE(probe.wait_events(1));
  EXPECT_EQ(probe.events()[0].event, BRIDGE_EVENT_READY_TIMED_OUT);
  EXPECT_TRUE(probe.events()[0].message.empty());
  // Closing the channel after the timeout must not report a second end; the pause lets one show
  // up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(probe.events().size(), 1u);
  EXPECT_TRUE(wait_for([&] { return rig.live_channels() == channels; }));
  EXPECT_EQ(rig.live_connections(), 0u);
  EXPECT_TRUE(baseline.restored());
}

// Every case lists the exact sequence of events. Cases with READY first break the rules on a
// running connection, the others during start-up. The text is expected on the last event only.
TEST(BridgeConnection, BadHelperOutputEndsTheConnectionWithItsText) {
  BridgeRig rig;
  struct Case {
    std::string mode;
    std::string arg;
    std::vector<uint32_t> events;
    std::string message;
  };
  const std::string invalid = "Invalid socket channel frame.";
  // The stderr case writes 4194305 bytes, one more than the 4 MiB limit; the next test shows that
  // exactly 4194304 bytes are still accepted.
  const Case cases[] = {
      {"text", "", {BRIDGE_EVENT_PROTOCOL_ERROR}, "ivrel-socket-bridge sent invalid frame magic"},
      {"ready-twice", "", {BRIDGE_EVENT_READY, BRIDGE_EVENT_PROTOCOL_ERROR}, invalid},
      {"ready-id", "", {BRIDGE_EVENT_PROTOCOL_ERROR}, invalid},
      {"ready-payload", "", {BRIDGE_EVENT_PROTOCOL_ERROR}, invalid},
      // Refused from the header alone: the payload is never sent.
      {"oversized",
       "",
       {BRIDGE_EVENT_READY, BRIDGE_EVENT_PROTOCOL_ERROR},
       "ivrel-socket-bridge sent an oversized frame"},
      {"stderr",
       "4194305",
       {BRIDGE_EVENT_READY, BRIDGE_EVENT_PROTOCOL_ERROR},
       "Failed to buffer ivrel-socket-bridge stderr"},
  };
  Baseline baseline(rig);
  uint64_t channels = rig.live_channels();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ConnProbe probe;
    ASSERT_EQ(rig.start(probe, rig.standin_command(c.mode, c.mode + ".log", c.arg)), 0);
    ASSERT_TRUE(probe.wait_events(c.events.size())) << describe(probe.events());
    // The events are read again after this pause, so an extra one after the expected end makes the
    // size check fail.
    std::this_thread::sleep_for(100ms);
    std::vector<ConnEvent> events = probe.events();
    // Must be a fatal check: the loop below indexes `c.events` by the position in `events`.
    ASSERT_EQ(events.size(), c.events.size()) << describe(events);
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].event, c.events[i]);
    EXPECT_EQ(events.back().message, c.message);
    EXPECT_TRUE(wait_for([&] { return rig.live_channels() == channels; })) << "the channel stays open";
    EXPECT_EQ(rig.live_connections(), 0u);
    // Checked inside the loop, so a leak is charged to the case that caused it.
    EXPECT_TRUE(baseline.restored());
  }
}

// The helper ends before READY, so its end is the first event. The message must open with the sudo
// sentence, followed by a bounded tail of the standard error that is valid UTF-8.
TEST(BridgeConnection, HelperEndCarriesItsStandardErrorCappedAndValid) {
  // sshd's own debug lines would reach the helper's standard error too.
  BridgeRig rig({.log_level = "INFO"});
  struct Case {
    const char* name;
    std::string mode;
    std::string arg;
  };
  const Case cases[] = {
      {"10000 bytes", "stderr-exit", "10000"},
      {"exactly the 4 MiB limit", "stderr-exit", "4194304"},
      // The sentence comes after the exit status; the end waits for EOF.
      {"after the exit status", "late-stderr", ""},
  };
  const std::string sentence = BRIDGE_TEXT_SUDO_PASSWORD;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnProbe probe;
    ASSERT_EQ(rig.start(probe, rig.standin_command(c.mode, "stderr.log", c.arg)), 0);
    ASSERT_TRUE(probe.wait_events(1));
    ConnEvent end = probe.events()[0];
    EXPECT_EQ(end.event, BRIDGE_EVENT_HELPER_ENDED) << end.message.substr(0, 200);
    // `rfind` with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(end.message.rfind(sentence, 0), 0u) << end.message.substr(0, 200);
    if (c.mode == "stderr-exit") {
      // The sentence, then the last 4096 bytes with the invalid one replaced.
      const std::string tail = "\xef\xbf\xbd end \xc3\xa9";
      // Sentence, one separator byte, then the 4096-byte tail. Its one invalid byte becomes the
      // three-byte U+FFFD, which adds 2. The size is the same for 10000 and 4194304 bytes of
      // output.
      EXPECT_EQ(end.message.size(), sentence.size() + 1 + 4096 + 2);
      EXPECT_EQ(end.message.substr(end.message.size() - tail.size()), tail);
      // The tail begins right behind the separator, with the filler that precedes the ending.
      EXPECT_EQ(end.message.substr(sentence.size() + 1, 4), "eeee");
    }
  }
}

TEST(BridgeConnection, ServerRefusingTheChannelGivesEvent2) {
  // sshd then allows one session per network connection. The first helper takes it, so the second
  // channel is refused by the server and not by the client.
  BridgeRig rig({.overrides = {{"MaxSessions", "1"}}});
  ScriptedTarget target(idle_target, rig.socket_path("app.sock"));
  ConnProbe running;
  ASSERT_TRUE(rig.start_ready(running, rig.bridge_command("app.sock")));
  // Taken with the first helper already running, so its descriptors and channel belong to the
  // state that must come back.
  Baseline baseline(rig);
  ConnProbe refused;
  ASSERT_EQ(rig.start(refused, rig.bridge_command("app.sock")), 0);
  ASSERT_TRUE(refused.wait_events(1));
  ConnEvent end = refused.events()[0];
  EXPECT_EQ(end.event, BRIDGE_EVENT_REJECTED);
  EXPECT_NE(end.code, 0u) << "the server's reason";
  EXPECT_TRUE(baseline.restored());
  // Still just its READY: the refusal of one channel must not disturb another on the same session.
  EXPECT_EQ(running.events().size(), 1u);
}

TEST(BridgeConnection, FrozenServerMakesTheChannelOpenTimeOut) {
  BridgeRig rig({.mode = SshdOptions::Mode::kAcceptor});
  Baseline baseline(rig);
  // A stopped server process keeps its TCP connection but answers nothing, so only the client's
  // own 300 ms limit can end the attempt.
  rig.sshd().signal_connection(0, SIGSTOP);
  ConnProbe probe;
  ASSERT_EQ(rig.start(probe, rig.standin_command("silent", "silent.log"), "", 300), 0);
  // The outcome is kept and asserted only after SIGCONT. A fatal assertion here would leave the
  // test with the server process still stopped.
  bool ended = probe.wait_events(1, 10s);
  rig.sshd().signal_connection(0, SIGCONT);
  ASSERT_TRUE(ended);
  EXPECT_EQ(probe.events()[0].event, BRIDGE_EVENT_OPEN_TIMED_OUT);
  EXPECT_EQ(rig.live_connections(), 0u);
  // The late confirmation closes the channel that nobody waits for.
  EXPECT_TRUE(baseline.restored());
}

TEST(BridgeConnection, LostSessionEndsEveryConnectionAndAnswersPendingOpens) {
  BridgeRig rig;
  ScriptedTarget target(hold_target, rig.socket_path("app.sock"));
  StreamProbe attached, pending;
  // Afterwards the SSH socket and the attached stream's end are gone.
  size_t fds = ivrel::core_test::open_fd_count() - 2;
  ConnProbe ready, starting, opening;
  ASSERT_TRUE(rig.start_ready(ready, rig.bridge_command("app.sock")));
  ASSERT_TRUE(rig.start_ready(opening, rig.standin_command("ignore-open", "ignore.log")));
  // With a minute allowed for READY, the lost session is what ends this connection, not its timer.
  ASSERT_EQ(rig.start(starting, rig.standin_command("silent", "silent.log"), "", 5000, 60000), 0);
  ASSERT_TRUE(rig.open_attached(ready, attached));
  ASSERT_EQ(rig.open(opening, pending), 0);

  SessionRef session = rig.session();
  // The drop is run on the pool's control queue, while the events it causes are awaited from the
  // test's thread.
  ivrel::core_test::run_on(rig.pool().control(),
                           [&] { ssh_pool_drop_session(rig.pool().pool(), session.index, session.generation); });
  for (ConnProbe* probe : {&ready, &starting, &opening}) {
    // `starting` had no READY, so the loss is its first event; for the other two it is the second.
    ASSERT_TRUE(probe->wait_events(probe == &starting ? 1 : 2));
    EXPECT_EQ(probe->events().back().event, BRIDGE_EVENT_SESSION_LOST);
  }
  ASSERT_TRUE(pending.wait_results(1));
  // An open that was never answered gets its own result as well, so its caller is not left
  // waiting.
  EXPECT_EQ(pending.results()[0].first, BRIDGE_STREAM_SESSION_LOST);
  bool eof = false;
  ivrel::core_test::read_some(attached.peer, 1, 10s, &eof);
  EXPECT_TRUE(eof) << "the attached stream's socket is closed";
  EXPECT_TRUE(wait_for([&] { return ivrel::core_test::open_fd_count() == fds; }, 10s));
}

TEST(BridgeConnection, HelperPingIsAnsweredAndUnknownStreamsAreClosed) {
  BridgeRig rig;
  ConnProbe ping, unknown;
  ASSERT_TRUE(rig.start_ready(ping, rig.standin_command("ping", "ping.log")));
  ASSERT_TRUE(rig.start_ready(unknown, rig.standin_command("unknown-data", "unknown.log")));
  using Frames = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_TRUE(wait_for([&] { return standin_log(rig.file("ping.log")) == Frames{{BRIDGE_FRAME_PONG, 7}}; }));
  // No stream was opened on this connection, so id 99 is unknown to the client: it answers with
  // CLOSE for that id and keeps the connection.
  EXPECT_TRUE(wait_for([&] { return standin_log(rig.file("unknown.log")) == Frames{{BRIDGE_FRAME_CLOSE, 99}}; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ping.events().size(), 1u);
  EXPECT_EQ(unknown.events().size(), 1u) << "the connection goes on";
}

// The last argument of `start` turns on service mode, where frames go to the probe's handler. The
// three blocks cover a frame too early, the one allowed early, and the exchange with the real
// helper.
TEST(BridgeServiceMode, FramesReachTheHandlerOnlyAfterReadyButPongAtAnyTime) {
  BridgeRig rig;
  {
    SCOPED_TRACE("a watch state before READY");
    ConnProbe probe;
    ASSERT_EQ(rig.start(probe, rig.standin_command("watch-early", "w.log"), "", 5000, 10000, true), 0);
    ASSERT_TRUE(probe.wait_events(1));
    EXPECT_EQ(probe.events()[0].event, BRIDGE_EVENT_PROTOCOL_ERROR);
    EXPECT_EQ(probe.events()[0].message, "Invalid socket channel frame.");
    // The early frame ends the connection without being shown to the handler.
    EXPECT_TRUE(probe.frames().empty());
  }
  {
    SCOPED_TRACE("a PONG before READY");
    ConnProbe probe;
    ASSERT_EQ(rig.start(probe, rig.standin_command("pong-early", "p.log"), "", 5000, 10000, true), 0);
    ASSERT_TRUE(probe.wait_events(1));
    EXPECT_EQ(probe.events()[0].event, BRIDGE_EVENT_READY);
    // The frame is already recorded when READY is seen, which shows that it was delivered without
    // waiting for READY.
    ASSERT_EQ(probe.frames().size(), 1u);
    EXPECT_EQ(std::get<0>(probe.frames()[0]), BRIDGE_FRAME_PONG);
  }
  {
    SCOPED_TRACE("the real helper answers AUTHORIZE; a refused frame ends the connection");
    ScriptedTarget target(idle_target, rig.socket_path("app.sock"));
    rig.bridge_command("app.sock");  // lists the socket
    ConnProbe probe;
    ASSERT_EQ(rig.start(probe, rig.service_command(), "", 5000, 10000, true), 0);
    ASSERT_TRUE(probe.wait_events(1));
    ASSERT_EQ(probe.events()[0].event, BRIDGE_EVENT_READY);
    ASSERT_TRUE(rig.send(probe, BRIDGE_FRAME_AUTHORIZE, 5, rig.socket_path("app.sock")));
    ASSERT_TRUE(wait_for([&] { return probe.frames().size() == 1; }));
    auto [type, id, payload] = probe.frames()[0];
    EXPECT_EQ(type, BRIDGE_FRAME_AUTHORIZE_ANSWER);
    EXPECT_EQ(id, 5u);
    // The answer is a single zero byte. It is built by count because a string made from a literal
    // would stop at the NUL and be empty.
    EXPECT_EQ(payload, std::string(1, '\0')) << "reachable with an ordinary bridge";
    // From here the probe's handler refuses frames. The answer to request 6 is the next one, and
    // the refusal is reported as a protocol error.
    probe.accept_frames = false;
    ASSERT_TRUE(rig.send(probe, BRIDGE_FRAME_AUTHORIZE, 6, rig.socket_path("app.sock")));
    ASSERT_TRUE(probe.wait_events(2));
    EXPECT_EQ(probe.events()[1].event, BRIDGE_EVENT_PROTOCOL_ERROR);
  }
}

}  // namespace
