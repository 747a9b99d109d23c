// Relays against a real sshd: bytes both ways through direct-tcpip and
// direct-streamlocal@openssh.com, half-close, early server bytes, the block
// a request is read into, refusals and cancelling, attach errors, and
// descriptor accounting under load.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "ssh/core/relay_transform.h"
#include "ssh/core/tests/queue_helpers.h"
#include "ssh/core/tests/relay_harness.h"
#include "ssh/core/tests/relay_targets.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/web_targets.h"

namespace {

using namespace ivrel::core_test;
using namespace ivrel::test;
using namespace std::chrono_literals;

// Member order matters: the pool is built from the key and the server, and is destroyed before
// both. The constructor body runs last, so the key is authorized only after the pool exists but
// before a test opens its first relay.
struct Rig {
  explicit Rig(SshdOptions options = {}) : sshd(options) { sshd.authorize(current_user_name(), key.public_line); }
  KeyFile key = key_file({KeyType::kEd25519});
  SshdFixture sshd;
  RelayPool pool{sshd, read_file(key.path)};
};

TEST(Relay, HalfCloseCarriesEachDirectionsEndSeparately) {
  Rig rig;
  {
    SCOPED_TRACE("local end first: the target sees EOF and its reply still arrives");
    ByteServer echo_at_eof({.mode = ByteServer::Mode::kEchoAtEof});
    auto relay = rig.pool.tcp(echo_at_eof.port());
    ASSERT_EQ(relay->wait_attached(), 0);
    const std::string request = pattern_bytes(7, 1 << 20);
    ASSERT_TRUE(write_all(relay->peer, request));
    // This ends only the sending direction; the socket stays open so that the reply can still be
    // read from it.
    shutdown(relay->peer, SHUT_WR);
    bool eof = false;
    // Asking for one byte more than expected keeps the read going after the last byte, so it can
    // see the end of stream, and a surplus byte would show up in the size.
    std::string reply = read_some(relay->peer, request.size() + 1, 30s, &eof);
    EXPECT_EQ(reply.size(), request.size());
    EXPECT_TRUE(reply == request);
    EXPECT_TRUE(eof);
  }
  {
    SCOPED_TRACE("target first: every byte, then EOF, and the local side can still send");
    const std::string greeting = pattern_bytes(3, 1 << 20);
    // The script sends its greeting, closes its sending side and then reads with no size limit, so
    // it returns only at the local end's shutdown below or after 30 s.
    ScriptedTarget target([&](int fd, ScriptedTarget::Record& record) {
      write_all(fd, greeting);
      shutdown(fd, SHUT_WR);
      record.received = read_some(fd, SIZE_MAX, 30s);
    });
    auto relay = rig.pool.tcp(target.port());
    ASSERT_EQ(relay->wait_attached(), 0);
    bool eof = false;
    std::string got = read_some(relay->peer, greeting.size() + 1, 30s, &eof);
    EXPECT_TRUE(got == greeting);
    EXPECT_TRUE(eof);
    const std::string late = pattern_bytes(11, 100000);
    ASSERT_TRUE(write_all(relay->peer, late));
    shutdown(relay->peer, SHUT_WR);
    // The record is published only after the script returns, so it must not be read before this
    // wait succeeds.
    ASSERT_TRUE(target.wait_done(30s));
    EXPECT_TRUE(target.record().received == late);
  }
  // Both relays have now ended in both directions. The count is polled because the reactor takes
  // them down in its own time.
  EXPECT_TRUE(wait_for([&] { return rig.pool.live_relays(rig.pool.session()) == 0; }, 10s));
}

TEST(Relay, BytesTheServerSendsBeforeTheAttachComeFirst) {
  Rig rig;
  ScriptedTarget target([](int fd, ScriptedTarget::Record& record) {
    write_all(fd, "hello from the target\n");
    record.received = read_some(fd, 4, 30s);
    write_all(fd, record.received);
  });
  // Without the automatic attach the relay's local descriptor stays in the probe, which lets the
  // test choose the moment between open and attach.
  auto relay = rig.pool.tcp(target.port(), nullptr, /*auto_attach=*/false);
  ASSERT_TRUE(relay->wait_outcomes(1));
  ASSERT_EQ(relay->outcome_list()[0].first, RELAY_OUTCOME_OPENED);
  // The greeting arrives while nothing is attached.
  std::this_thread::sleep_for(300ms);
  // The attach takes the descriptor over, so the probe's copy is cleared first and the same number
  // is not used from two places.
  int fd = relay->local;
  relay->local = -1;
  ASSERT_EQ(rig.pool.attach(*relay, fd, relay->ref.index, relay->ref.generation), 0);
  // The greeting is 22 bytes long with its newline, so this read takes exactly that and leaves
  // nothing in front of the later "ping".
  EXPECT_EQ(read_some(relay->peer, 22), "hello from the target\n");
  ASSERT_TRUE(write_all(relay->peer, "ping"));
  EXPECT_EQ(read_some(relay->peer, 4), "ping");
}

// Most connections send a request and then only receive: the block the
// request was read into goes back once it is sent.
TEST(Relay, ARequestsBlockGoesBackOnceSent) {
  Rig rig;
  ByteServer echo({});
  auto relay = rig.pool.tcp(echo.port());
  ASSERT_EQ(relay->wait_attached(), 0);
  auto request_block = [&] {
    // SIZE_MAX stands for a relay that is gone, so that a missing slot or stream cannot pass for a
    // buffer with capacity 0.
    size_t capacity = SIZE_MAX;
    // The slot is looked up afresh on the reactor for each sample, by index and generation,
    // instead of keeping a pointer to it between samples.
    rig.pool.on_reactor(relay->reactor, [&] {
      RelaySlot* slot = ssh_relay_slot(relay->reactor, relay->ref.index, relay->ref.generation);
      if (slot && slot->stream) capacity = slot->stream->to_channel.capacity;
    });
    return capacity;
  };
  // Both rounds use the same relay, so the second one also shows that a new block can be taken
  // after the first was given back. The size doubles as the pattern offset, which gives each round
  // its own bytes.
  for (size_t size : {size_t{300}, size_t{5000}}) {
    const std::string request = pattern_bytes(size, size);
    ASSERT_TRUE(write_all(relay->peer, request));
    EXPECT_TRUE(read_some(relay->peer, request.size()) == request);
    EXPECT_TRUE(wait_for([&] { return request_block() == 0; }, 10s)) << request_block() << " bytes held";
  }
}

TEST(Relay, RefusalsAndCancelsReachTheOwnerOnce) {
  Rig rig;
  ByteServer hanging({.mode = ByteServer::Mode::kHangConnect});
  {
    SCOPED_TRACE("closed port: connect failed");
    auto relay = rig.pool.tcp(free_tcp_port());
    ASSERT_TRUE(relay->wait_outcomes(1));
    // Comparing the whole list checks the reason code and also that the owner was told exactly
    // once.
    EXPECT_EQ(relay->outcome_list(), (std::vector<std::pair<int32_t, uint32_t>>{{RELAY_OUTCOME_REJECTED, 2}}));
  }
  {
    SCOPED_TRACE("cancelled while the server still connects");
    auto relay = rig.pool.tcp(hanging.port());
    rig.pool.cancel(*relay);
    ASSERT_TRUE(relay->wait_outcomes(1));
    // The pause gives a late answer from the server time to arrive as a second outcome, which the
    // comparison below would then catch.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(relay->outcome_list(), (std::vector<std::pair<int32_t, uint32_t>>{{RELAY_OUTCOME_CANCELLED, 0}}));
    rig.pool.cancel(*relay);  // a second cancel names a stale relay
    EXPECT_EQ(relay->outcome_list().size(), 1u);
  }
  {
    SCOPED_TRACE("cancelled when open: the target sees the connection end");
    ByteServer sink({.mode = ByteServer::Mode::kSink});
    auto relay = rig.pool.tcp(sink.port(), nullptr, false);
    ASSERT_TRUE(relay->wait_outcomes(1));
    ASSERT_EQ(relay->outcome_list()[0].first, RELAY_OUTCOME_OPENED);
    ASSERT_TRUE(sink.wait_connections(1));
    rig.pool.cancel(*relay);
    EXPECT_TRUE(sink.wait_closed(0));
    // The single outcome is still the earlier OPENED: cancelling a relay that is already open ends
    // it without reporting another one.
    EXPECT_EQ(relay->outcome_list().size(), 1u);
  }
  {
    SCOPED_TRACE("attach without a descriptor, then with a stale ref, then properly");
    ByteServer echo({.mode = ByteServer::Mode::kEcho});
    auto relay = rig.pool.tcp(echo.port(), nullptr, false);
    ASSERT_TRUE(relay->wait_outcomes(1));
    // A refused attach must leave the relay usable, since the last attach of this block succeeds
    // with the same index and generation.
    EXPECT_EQ(rig.pool.attach(*relay, -1, relay->ref.index, relay->ref.generation), SSH_ERROR_INVAL);
    int spare[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, spare), 0);
    // The index is right but the generation is one too high, as if the slot had been reused. The
    // call owns spare[1] even though it fails, which is why only spare[0] is closed below.
    EXPECT_EQ(rig.pool.attach(*relay, spare[1], relay->ref.index, relay->ref.generation + 1), SSH_ERROR_INVAL);
    bool eof = false;
    read_some(spare[0], 1, 5s, &eof);
    EXPECT_TRUE(eof) << "the stale attach closes the descriptor it was given";
    close(spare[0]);
    int fd = relay->local;
    relay->local = -1;
    ASSERT_EQ(rig.pool.attach(*relay, fd, relay->ref.index, relay->ref.generation), 0);
    ASSERT_TRUE(write_all(relay->peer, "still open"));
    EXPECT_EQ(read_some(relay->peer, 10), "still open");
  }
}

TEST(Relay, ServerPolicyRefusalCarriesItsReason) {
  SshdOptions options;
  // PermitOpen names port 1 only, so the echo server's port falls outside it, and the second
  // option turns Unix socket forwarding off. Both targets are really listening, so a refusal
  // cannot be a mere failed connect.
  options.overrides = {{"PermitOpen", "127.0.0.1:1"}, {"AllowStreamLocalForwarding", "no"}};
  Rig rig(options);
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  TempDir dir;
  ByteServer unix_echo({.mode = ByteServer::Mode::kEcho, .unix_path = dir.file("echo.sock")});
  for (bool unix_route : {false, true}) {
    SCOPED_TRACE(unix_route ? "direct-streamlocal" : "direct-tcpip");
    auto relay = unix_route ? rig.pool.unix_socket(unix_echo.unix_path()) : rig.pool.tcp(echo.port());
    ASSERT_TRUE(relay->wait_outcomes(1));
    // This has to be an ASSERT, as the lines below index the first element.
    ASSERT_EQ(relay->outcome_list().size(), 1u);
    EXPECT_EQ(relay->outcome_list()[0].first, RELAY_OUTCOME_REJECTED);
    // PermitOpen refuses by policy (administratively prohibited); the
    // refused streamlocal reason is the server's own choice.
    if (!unix_route) EXPECT_EQ(relay->outcome_list()[0].second, 1u);
  }
}

// A transform that upper-cases what goes out, lower-cases what comes back,
// swallows blocks with a '#', and marks each end of stream.
int transform_destroyed = 0;

// Returning without an emit is what drops a block, and one '#' drops all of it. The emitted
// pointer belongs to a local string, so it is valid only during the emit call.
void map_block(const unsigned char* bytes, size_t length, RelayTransformEmit emit, void* context, int (*f)(int)) {
  std::string text(reinterpret_cast<const char*>(bytes), length);
  if (text.find('#') != std::string::npos) return;
  // The cast to unsigned char is needed because toupper and tolower are undefined for negative
  // values other than EOF.
  for (char& c : text) c = static_cast<char>(f(static_cast<unsigned char>(c)));
  emit(context, reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
void upper(void*, const unsigned char* b, size_t n, RelayTransformEmit e, void* c) { map_block(b, n, e, c, toupper); }
void lower(void*, const unsigned char* b, size_t n, RelayTransformEmit e, void* c) { map_block(b, n, e, c, tolower); }
void mark_out(void*, RelayTransformEmit e, void* c) { e(c, reinterpret_cast<const unsigned char*>("!"), 1); }
void mark_in(void*, RelayTransformEmit e, void* c) { e(c, reinterpret_cast<const unsigned char*>("$"), 1); }
void count_destroy(void*) { ++transform_destroyed; }

TEST(Relay, TransformFiltersBothDirections) {
  Rig rig;
  ByteServer echo_at_eof({.mode = ByteServer::Mode::kEchoAtEof});
  // The callbacks need no user data because the destroy count is a global. The reference returned
  // here stays with the test until the release at the end.
  RelayTransform* transform = relay_transform_new(nullptr, upper, mark_out, lower, mark_in, count_destroy);
  ASSERT_NE(transform, nullptr);
  auto relay = rig.pool.tcp(echo_at_eof.port(), nullptr, true, transform);
  ASSERT_EQ(relay->wait_attached(), 0);
  for (const char* block : {"Hello", "#dropped#", "World"}) {
    ASSERT_TRUE(write_all(relay->peer, block));
    // If the writes ran together, one read could return "Hello#dropped#World" and the '#' would
    // drop the wanted words as well.
    std::this_thread::sleep_for(200ms);  // one block per read
  }
  shutdown(relay->peer, SHUT_WR);
  ASSERT_TRUE(echo_at_eof.wait_closed(0, 20s));
  // "Hello" and "World" arrive in upper case, the middle block is gone, and the "!" comes from
  // mark_out when the local side shuts down.
  EXPECT_EQ(echo_at_eof.received(0), "HELLOWORLD!");
  bool eof = false;
  // The echo "HELLOWORLD!" comes back in lower case, with "!" unchanged by tolower, and mark_in
  // adds "$" at the target's end of stream.
  EXPECT_EQ(read_some(relay->peer, 100, 20s, &eof), "helloworld!$");
  EXPECT_TRUE(eof);
  // The relay drops its reference on the reactor, so the destroy count means something only once
  // no relay is live.
  ASSERT_TRUE(wait_for([&] { return rig.pool.live_relays(relay->reactor) == 0; }, 10s));
  EXPECT_EQ(transform_destroyed, 0);  // the relay's reference is gone, ours is left
  relay_transform_release(transform);
  EXPECT_EQ(transform_destroyed, 1);
}

// The proxy opens a relay per upstream connection: many at once and many
// one after another must leave no descriptor behind.
TEST(Relay, ManyRelaysLeaveNoDescriptorBehind) {
  Rig rig;
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  // The session is opened before the baseline is taken, so that the connection's own descriptors
  // are part of it and only those of relays can make a difference.
  SSHReactor* reactor = rig.pool.session();
  ASSERT_NE(reactor, nullptr);
  const size_t baseline = open_fd_count();
  auto exchange = [](RelayProbe& relay, size_t i) {
    // The number in the text differs per relay, so bytes delivered to the wrong one fail the
    // comparison.
    const std::string text = "relay " + std::to_string(i);
    return write_all(relay.peer, text) && read_some(relay.peer, text.size()) == text;
  };
  {
    std::vector<std::unique_ptr<RelayProbe>> relays;
    // All 100 are requested before the first is waited for, which makes them overlap. They are
    // released together when the vector leaves its scope.
    for (size_t i = 0; i < 100; ++i) relays.push_back(rig.pool.tcp(echo.port()));
    for (size_t i = 0; i < relays.size(); ++i) {
      ASSERT_EQ(relays[i]->wait_attached(), 0) << i;
      EXPECT_TRUE(exchange(*relays[i], i)) << i;
    }
  }
  // Here each probe is destroyed at the end of its pass, before the next relay is opened, so slots
  // and channels are used in turn.
  for (size_t i = 0; i < 300; ++i) {
    auto relay = rig.pool.tcp(echo.port());
    ASSERT_EQ(relay->wait_attached(), 0) << i;
    ASSERT_TRUE(exchange(*relay, i)) << i;
  }
  EXPECT_TRUE(wait_for([&] { return rig.pool.live_relays(reactor) == 0; }, 20s));
  EXPECT_TRUE(wait_for([&] { return open_fd_count() == baseline; }, 20s))
      << open_fd_count() << " descriptors, " << baseline << " before";
  // Starting at 1 makes the check fail if the reactor call never fills in the count.
  uint64_t live_channels = 1;
  rig.pool.on_reactor(reactor, [&] { live_channels = ssh_channel_live_count(reactor); });
  EXPECT_EQ(live_channels, 0u);
}

}  // namespace
