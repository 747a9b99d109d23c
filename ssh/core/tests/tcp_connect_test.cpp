// The TCP connector against real listeners on loopback: the socket it hands
// over, refusals before resolution, failures and their texts, cancellation
// during resolution and during a connect, and the engine's release.
#include "ssh/core/tcp_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "ssh/core/socket_engine.h"
#include "ssh/core/tests/queue_helpers.h"
#include "ssh/dispatch/dispatch_testing.h"
#include "tests/support/socket_creations.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

namespace {

using ivrel::core_test::get_on;
using ivrel::core_test::run_on;
using ivrel::core_test::wait_for;
using namespace std::chrono_literals;

// Records the one result a connection reports.
struct Recorder : TcpConnectRequester {
  // Guards the result fields, which the callbacks write while the test thread may be waiting. Once
  // wait() has returned true, the tests read them without the lock, relying on a connection
  // reporting just once.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  int fd = -1;
  bool connected_ok = false;
  SshError error{};
  std::string message;
  std::function<void(Recorder*)> on_failure;  // runs inside the failure path

  Recorder() {
    // The callback captures nothing and finds its recorder by casting r back, so it works only for
    // a requester that really is a Recorder.
    connected = [](TcpConnectRequester* r, int socket) {
      auto* self = static_cast<Recorder*>(r);
      std::lock_guard lock(self->mutex);
      ++self->calls;
      self->fd = socket;
      self->connected_ok = true;
      self->changed.notify_all();
    };
    failed = [](TcpConnectRequester* r, SshError e) {
      auto* self = static_cast<Recorder*>(r);
      // Runs before the lock is taken, so the hook may call count() or start another connection
      // without blocking on this mutex.
      if (self->on_failure) self->on_failure(self);
      std::lock_guard lock(self->mutex);
      ++self->calls;
      self->error = e;
      // Copies the text during the callback, so the tests do not depend on how long e.message
      // stays valid.
      self->message.assign(e.message, e.message_length);
      self->changed.notify_all();
    };
  }
  // The recorder owns a socket that was handed over and closes it here. It must outlive its
  // connection, because the callbacks write into it.
  ~Recorder() {
    if (fd >= 0) close(fd);
  }
  bool wait(std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex);
    // The predicate also covers a result that came before the wait began. It is true for success
    // and failure alike, so callers check connected_ok afterwards.
    return changed.wait_for(lock, timeout, [&] { return calls > 0; });
  }
  int count() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// A listening TCP socket on a loopback address.
struct Listener {
  int fd = -1;
  int port = 0;
  // Port 0 lets the system choose a free port, which is read back into port. If the address cannot
  // be bound, for instance because the machine has no IPv6 loopback, fd is -1 and port stays 0.
  explicit Listener(int family = AF_INET, int wanted_port = 0) {
    fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(wanted_port));
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    } else {
      // Keeps the IPv6 listener from claiming the same port for IPv4 as well.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(wanted_port));
      a->sin6_addr = in6addr_loopback;
      length = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || listen(fd, 16) != 0) {
      close(fd);
      fd = -1;
      return;
    }
    // The structure still holds the requested port, which may be 0, so the one actually bound has
    // to be asked for.
    getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port);
  }
  ~Listener() {
    if (fd >= 0) close(fd);
  }
};

// Gives the numeric address of the other end, or an empty string if the socket is not connected.
// It shows which of a name's addresses the connection was made to.
std::string peer_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (storage.ss_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&storage)->sin_addr, text, sizeof text);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&storage)->sin6_addr, text, sizeof text);
  return text;
}

// Gives each test a serial queue and a socket engine on it. Engine calls and reads of its fields
// go through run_on or get_on, because that state belongs to the queue. A test that releases the
// engine itself sets engine_ to null so that TearDown does not release it twice.
class TcpConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the engine exists, so any source the engine leaves behind shows up as a
    // difference.
    sources0_ = dispatch_testing_live_sources();
    queue_ = dispatch_queue_create("org.ivrelssh.control", DISPATCH_QUEUE_SERIAL);
    engine_ = socket_engine_create(queue_);
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    if (engine_) release_engine();
    dispatch_release(queue_);
  }

  // Releases the engine and waits for its completion.
  void release_engine() {
    std::promise<void> freed;
    socket_engine_release(
        engine_, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &freed);
    ASSERT_EQ(freed.get_future().wait_for(20s), std::future_status::ready);
    engine_ = nullptr;
    // Polled instead of read once, since a source may disappear shortly after the completion has
    // run.
    EXPECT_TRUE(wait_for([&] { return dispatch_testing_live_sources() == sources0_; }));
  }

  // Starts a connection on the engine's queue; the handle, or (0, 0).
  TcpConnectHandle start(const std::string& host, int port, Recorder* recorder, bool* started = nullptr) {
    // A refused start leaves the handle as it was, so (0, 0) comes back. Connections that did
    // start have a generation other than 0.
    TcpConnectHandle handle{0, 0};
    bool ok = get_on<bool>(
        queue_, [&] { return tcp_connect_start(engine_, host.data(), host.size(), port, recorder, &handle); });
    if (started) *started = ok;
    return handle;
  }

  long sources0_ = 0;
  dispatch_queue_t queue_ = nullptr;
  SocketEngine* engine_ = nullptr;
};

TEST_F(TcpConnectTest, HandsOverABlockingCloseOnExecNoDelaySocket) {
  Listener v4;
  Listener v6(AF_INET6);
  ASSERT_GE(v4.fd, 0);
  struct Case {
    std::string host;
    int port;
    std::string peer;
  };
  std::vector<Case> cases = {{"127.0.0.1", v4.port, "127.0.0.1"}, {"localhost", v4.port, "127.0.0.1"}};
  // IPv6 loopback is optional: without it the case is left out and the test does not fail.
  if (v6.fd >= 0) cases.push_back({"::1", v6.port, "::1"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Recorder recorder;
    // Recording covers the whole connection, from before the start until the result is in, so no
    // socket made for it is missed.
    ivrel::test::socket_creations_start();
    TcpConnectHandle handle = start(c.host, c.port, &recorder);
    EXPECT_NE(handle.generation, 0u);
    ASSERT_TRUE(recorder.wait());
    // Made close-on-exec (and non-blocking for the connect) in one call.
    std::vector<ivrel::test::SocketCreation> made = ivrel::test::socket_creations_stop();
    EXPECT_FALSE(made.empty());  // one per address tried
    for (const ivrel::test::SocketCreation& creation : made)
      EXPECT_TRUE(ivrel::test::socket_creation_complete(creation)) << creation.call << " " << creation.flags;
    ASSERT_TRUE(recorder.connected_ok) << recorder.message;
    int fd = recorder.fd;
    // The connect needs a non-blocking socket, but the receiver gets a blocking one, so the flag
    // must have been cleared before the handover.
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    int nodelay = 0;
    socklen_t length = sizeof nodelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    EXPECT_EQ(nodelay, 1);
    EXPECT_EQ(peer_address(fd), c.peer);
    // The slot is free again: the handle no longer names anything.
    EXPECT_EQ(get_on<TcpConnectSlot*>(queue_, [&] { return tcp_connect_slot_at(engine_, handle); }), nullptr);
    EXPECT_EQ(recorder.count(), 1);
  }
}

TEST_F(TcpConnectTest, RefusesBadInputBeforeResolving) {
  // The explicit length 11 keeps the embedded NUL and the x. Without it the string would end after
  // 9 characters and be a valid address.
  const std::string nul_host("127.0.0.1\0x", 11);
  struct Case {
    std::string host;
    int port;
  } cases[] = {{"127.0.0.1", 0}, {"127.0.0.1", 65536}, {"127.0.0.1", -22}, {"", 22}, {nul_host, 22}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    Recorder recorder;
    // Recognisable values that a refused start must leave alone; the checks at the end of the loop
    // look for 7 and 9 again.
    TcpConnectHandle handle{7, 9};
    bool ok = get_on<bool>(queue_, [&] {
      bool r = tcp_connect_start(engine_, c.host.data(), c.host.size(), c.port, &recorder, &handle);
      // Nothing went to the resolver.
      EXPECT_EQ(engine_->outstanding_resolutions, 0u);
      return r;
    });
    EXPECT_FALSE(ok);
    ASSERT_EQ(recorder.count(), 1);  // answered inside the call
    EXPECT_EQ(recorder.error.kind, SSH_ERROR_SSH);
    EXPECT_EQ(recorder.error.code, SSH_CODE_SESSION_UNAVAILABLE);
    EXPECT_EQ(recorder.error.sys_errno, EINVAL);
    EXPECT_EQ(recorder.message, "Invalid TCP connection address or port.");
    EXPECT_EQ(handle.index, 7u);
    EXPECT_EQ(handle.generation, 9u);
  }
  // A null host with a non-zero length cannot be expressed as a std::string, so it is tested
  // outside the table.
  Recorder missing;
  TcpConnectHandle handle{};
  EXPECT_FALSE(get_on<bool>(queue_, [&] { return tcp_connect_start(engine_, nullptr, 5, 22, &missing, &handle); }));
  EXPECT_EQ(missing.message, "Invalid TCP connection address or port.");
}

TEST_F(TcpConnectTest, ReportsRefusals) {
  int closed_port;
  {
    // Binds a port just to learn its number. The listener closes at the end of the scope, so the
    // connection below meets a port where nothing listens.
    Listener gone;
    closed_port = gone.port;
  }
  Recorder refused;
  start("127.0.0.1", closed_port, &refused);
  ASSERT_TRUE(refused.wait());
  ASSERT_FALSE(refused.connected_ok);
  EXPECT_EQ(refused.error.code, SSH_CODE_SESSION_UNAVAILABLE);
  EXPECT_EQ(refused.error.sys_errno, ECONNREFUSED);
  std::string p = std::to_string(closed_port);
  EXPECT_EQ(refused.message,
            "Failed to connect to 127.0.0.1:" + p + " via 127.0.0.1:" + p + ": Connection refused (errno 111).");
}

// A cancel during the lookup reports at once from inside the call, but the lookup itself goes on.
// Its result arrives later and has to be thrown away without a second report and without a
// connect.
TEST_F(TcpConnectTest, CancelDuringResolutionAnswersAtOnceAndDropsTheLateResult) {
  Listener listener;
  Recorder recorder;
  bool answered_inside = false;
  bool cancelled = false;
  run_on(queue_, [&] {
    TcpConnectHandle handle{};
    ASSERT_TRUE(tcp_connect_start(engine_, "127.0.0.1", 9, listener.port, &recorder, &handle));
    // The resolution cannot come back while this block runs.
    cancelled = tcp_connect_cancel(engine_, handle);
    // Read while still in the block, so a count of 1 proves that the cancel itself delivered the
    // answer.
    answered_inside = recorder.count() == 1;
    EXPECT_FALSE(tcp_connect_cancel(engine_, handle));  // stale now
    // The lookup cannot be withdrawn and stays counted until its result has come back to the
    // queue.
    EXPECT_EQ(engine_->outstanding_resolutions, 1u);
  });
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(answered_inside);
  EXPECT_EQ(recorder.error.code, SSH_CODE_CANCELLED);
  EXPECT_EQ(recorder.message, "The SSH operation was cancelled.");
  EXPECT_TRUE(
      wait_for([&] { return get_on<uint64_t>(queue_, [&] { return engine_->outstanding_resolutions; }) == 0; }));
  // The counter has dropped to 0, so the late result has been handled; a second report would show
  // up here.
  EXPECT_EQ(recorder.count(), 1);
  // The listener never saw a connection.
  int flags = fcntl(listener.fd, F_GETFL);
  // Without O_NONBLOCK the accept would hang for ever in the good case, where no connection is
  // pending.
  fcntl(listener.fd, F_SETFL, flags | O_NONBLOCK);
  EXPECT_LT(accept(listener.fd, nullptr, nullptr), 0);
}

// Once a write source watches the socket, a cancel only starts the ending. The report comes after
// the source's cancel handler has run, because the descriptor must not be closed while the source
// still uses it.
TEST_F(TcpConnectTest, CancelDuringConnectAnswersAfterTheWriteSourceIsGone) {
  ivrel::test::ByteServer hang({.mode = ivrel::test::ByteServer::Mode::kHangConnect});
  Recorder recorder;
  TcpConnectHandle handle = start("127.0.0.1", hang.port(), &recorder);
  ASSERT_NE(handle.generation, 0u);
  // A non-null write source means that the lookup is over and the connect is pending, which is the
  // stage this test needs.
  ASSERT_TRUE(wait_for([&] {
    return get_on<bool>(queue_, [&] {
      TcpConnectSlot* slot = tcp_connect_slot_at(engine_, handle);
      return slot && slot->write_source != nullptr;
    });
  }));
  int fd = -1;
  // Starts as true so that the later check fails unless the block really stored false.
  bool answered_inside = true;
  run_on(queue_, [&] {
    fd = tcp_connect_slot_at(engine_, handle)->socket;
    EXPECT_TRUE(tcp_connect_cancel(engine_, handle));
    // Counted on the queue itself. The queue is serial, so the cancel handler cannot run before
    // this block ends.
    answered_inside = recorder.count() != 0;
    // Already ending: a second cancel does nothing.
    EXPECT_FALSE(tcp_connect_cancel(engine_, handle));
    // Until the cancel handler has run, the socket stays open.
    EXPECT_EQ(fcntl(fd, F_GETFD) >= 0, true);
  });
  EXPECT_FALSE(answered_inside);
  ASSERT_TRUE(recorder.wait());
  EXPECT_EQ(recorder.error.code, SSH_CODE_CANCELLED);
  EXPECT_EQ(recorder.message, "The SSH operation was cancelled.");
  // The socket was closed with the slot (no other thread of this test opens
  // descriptors meanwhile).
  run_on(queue_, [&] { EXPECT_EQ(fcntl(fd, F_GETFD), -1); });
  EXPECT_TRUE(wait_for([&] { return dispatch_testing_live_sources() == sources0_; }));
  EXPECT_EQ(recorder.count(), 1);
}

// The failure path of a connection that fails inside tcp_connect_start may
// start the next connection at once; its handle must survive the return.
TEST_F(TcpConnectTest, SynchronousFailureNeverOverwritesANewerHandle) {
  Listener listener;
  Recorder second;
  Recorder first;
  // Both connections write their handle here, which is what makes an overwrite visible.
  TcpConnectHandle stored{0, 0};
  first.on_failure = [&](Recorder*) {
    // Already on the queue, since the failure is reported inside the outer start, so this calls
    // the connector directly. Going through run_on would wait for the queue from within it.
    ASSERT_TRUE(tcp_connect_start(engine_, "127.0.0.1", 9, listener.port, &second, &stored));
  };
  // Port 0 makes the start fail inside the call. The hook then starts the second connection, which
  // stores its handle, and the outer call must return false without touching it.
  bool ok = get_on<bool>(queue_, [&] { return tcp_connect_start(engine_, "127.0.0.1", 9, 0, &first, &stored); });
  EXPECT_FALSE(ok);
  EXPECT_NE(stored.generation, 0u);
  ASSERT_TRUE(second.wait());
  EXPECT_TRUE(second.connected_ok) << second.message;
}

// A finished connection gives its slot back, so the next one gets the same index with the
// generation raised by one. The generation is what makes an old handle fail instead of cancelling
// the new connection.
TEST_F(TcpConnectTest, SlotsAreReusedWithANewGeneration) {
  Listener listener;
  Recorder a, b;
  TcpConnectHandle first = start("127.0.0.1", listener.port, &a);
  ASSERT_TRUE(a.wait());
  TcpConnectHandle second = start("127.0.0.1", listener.port, &b);
  ASSERT_TRUE(b.wait());
  EXPECT_EQ(second.index, first.index);
  EXPECT_EQ(second.generation, first.generation + 1);
  EXPECT_FALSE(get_on<bool>(queue_, [&] { return tcp_connect_cancel(engine_, first); }));
}

// Releases the engine with one connection waiting in connect and one still resolving. Both must be
// answered as cancelled, once each, before the completion runs.
TEST_F(TcpConnectTest, ReleaseCancelsConnectsAndWaitsForTheirSources) {
  ivrel::test::ByteServer hang({.mode = ivrel::test::ByteServer::Mode::kHangConnect});
  Listener listener;
  Recorder connecting, resolving;
  TcpConnectHandle handle = start("127.0.0.1", hang.port(), &connecting);
  ASSERT_TRUE(wait_for([&] {
    return get_on<bool>(queue_, [&] {
      TcpConnectSlot* slot = tcp_connect_slot_at(engine_, handle);
      return slot && slot->write_source != nullptr;
    });
  }));
  std::promise<void> freed;
  run_on(queue_, [&] {
    TcpConnectHandle h{};
    // Started in the same block as the release, so its lookup result cannot reach the queue in
    // between.
    ASSERT_TRUE(tcp_connect_start(engine_, "127.0.0.1", 9, listener.port, &resolving, &h));
    socket_engine_release(
        engine_, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &freed);
  });
  ASSERT_EQ(freed.get_future().wait_for(20s), std::future_status::ready);
  // The engine is gone, and the null keeps TearDown from releasing it again.
  engine_ = nullptr;
  EXPECT_EQ(connecting.count(), 1);
  EXPECT_EQ(connecting.error.code, SSH_CODE_CANCELLED);
  EXPECT_EQ(resolving.count(), 1);
  EXPECT_EQ(resolving.error.code, SSH_CODE_CANCELLED);
  EXPECT_TRUE(wait_for([&] { return dispatch_testing_live_sources() == sources0_; }));
}

TEST_F(TcpConnectTest, AShutDownEngineRefusesNewConnections) {
  // Sets the flag directly, so the refusal can be tested while the engine still exists.
  run_on(queue_, [&] { engine_->shut_down = 1; });
  Recorder recorder;
  // Starts as true so that false has to come from the call.
  bool started = true;
  start("127.0.0.1", 22, &recorder, &started);
  EXPECT_FALSE(started);
  // No wait is needed: the refusal is reported inside the start, which has already returned.
  EXPECT_EQ(recorder.error.code, SSH_CODE_CANCELLED);
  // Put back so that TearDown releases the engine from its ordinary state.
  run_on(queue_, [&] { engine_->shut_down = 0; });
}

TEST_F(TcpConnectTest, AttemptWhoseWriteSourceCannotBeMadeFailsWithEnomem) {
  Recorder recorder;
  // The write source of the attempt cannot be made: the attempt fails with
  // ENOMEM and, this being the only address, so does the connection.
  // (connect() to a listening loopback port completes at once, so the
  // attempt needs a listener that does not answer.)
  ivrel::test::ByteServer hang({.mode = ivrel::test::ByteServer::Mode::kHangConnect});
  dispatch_testing_fail_source_create(1);
  start("127.0.0.1", hang.port(), &recorder);
  ASSERT_TRUE(recorder.wait());
  dispatch_testing_fail_source_create(0);
  EXPECT_FALSE(recorder.connected_ok);
  EXPECT_EQ(recorder.error.sys_errno, ENOMEM);
  EXPECT_TRUE(wait_for([&] { return dispatch_testing_live_sources() == sources0_; }));
}

// Name lookups from a hosts file of the test's own, with the system resolver
// switched off: the test runs itself again under unshare, in a private mount
// namespace where /etc/hosts and /etc/nsswitch.conf are replaced. Nothing is
// asked of a name server, so a name that does not resolve sends no traffic.
// Needs root. Returns false in the parent (which has checked the child's
// result) and true in the child, which then runs the current test's body.
bool in_private_names() {
  // The variable is set only for the child process. It tells the two roles apart and stops the
  // child from starting a child of its own.
  if (std::getenv("IVREL_TCP_NAMES_CHILD")) return true;
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  // The full name in the form Suite.Name makes the filter select just this test in the child.
  const std::string test_name = std::string(test->test_suite_name()) + "." + test->name();
  // Must live until run_command returns, because the child's bind mounts refer to the files in it.
  ivrel::test::TempDir dir;
  std::string hosts = dir.file("hosts");
  std::string nsswitch = dir.file("nsswitch.conf");
  // One name has two addresses, with ::1 first, so the dual-stack test has a first address that
  // can refuse and a second that can accept.
  ivrel::test::write_file(hosts, "::1 ivrel-dual-stack\n127.0.0.1 ivrel-dual-stack\n", 0644);
  ivrel::test::write_file(nsswitch, "hosts: files\n", 0644);
  const std::string self = ivrel::test::self_exe();
  if (self.empty()) {
    ADD_FAILURE() << "the test binary's own path is unknown";
    return false;
  }
  std::string output;
  // The arguments after the script become $0 to $3, here hosts, nsswitch, self and test_name, so
  // paths are passed without being pasted into the script. Private propagation keeps the mounts
  // out of the parent's namespace, and exec makes the test's exit status that of the whole
  // command.
  int status = ivrel::test::run_command({"unshare", "-m", "--propagation", "private", "sh", "-c",
                                         "mount --bind \"$0\" /etc/hosts && mount --bind \"$1\" /etc/nsswitch.conf && "
                                         "exec \"$2\" --gtest_filter=\"$3\"",
                                         hosts, nsswitch, self, test_name},
                                        &output, {{"IVREL_TCP_NAMES_CHILD", "1"}});
  EXPECT_EQ(status, 0) << output;
  // A status of 0 is not enough, since a filter that matches nothing also succeeds. The output has
  // to report one passed test.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
  return false;
}

// A name that resolves to ::1 and then 127.0.0.1.
TEST(TcpConnectDualStack, TriesTheSecondAddressAfterTheFirstRefuses) {
  if (!ivrel::test::running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!in_private_names()) return;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  ASSERT_EQ(getaddrinfo("ivrel-dual-stack", "22", &hints, &list), 0);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->ai_family, AF_INET6) << "the resolver does not put ::1 first";
  freeaddrinfo(list);

  dispatch_queue_t queue = dispatch_queue_create("org.ivrelssh.control", DISPATCH_QUEUE_SERIAL);
  SocketEngine* engine = socket_engine_create(queue);
  // Starts one connection and waits for its result, either kind. The 16 is the length of
  // "ivrel-dual-stack", and the handle is dropped because nothing here cancels.
  auto connect_to = [&](int port, Recorder* recorder) {
    run_on(queue, [&] {
      TcpConnectHandle handle{};
      tcp_connect_start(engine, "ivrel-dual-stack", 16, port, recorder, &handle);
    });
    return recorder->wait();
  };
  int port;
  {
    Listener v4;  // nothing listens on [::1]:port
    port = v4.port;
    Recorder recorder;
    ASSERT_TRUE(connect_to(port, &recorder));
    ASSERT_TRUE(recorder.connected_ok) << recorder.message;
    EXPECT_EQ(peer_address(recorder.fd), "127.0.0.1");
  }
  Recorder refused;
  ASSERT_TRUE(connect_to(port, &refused));
  EXPECT_FALSE(refused.connected_ok);
  std::string p = std::to_string(port);
  EXPECT_EQ(refused.message,
            "Failed to connect to ivrel-dual-stack:" + p + " via 127.0.0.1:" + p + ": Connection refused (errno 111).");
  std::promise<void> freed;
  socket_engine_release(
      engine, [](void* f) { static_cast<std::promise<void>*>(f)->set_value(); }, &freed);
  // The engine works on the queue, so its completion has to arrive before the queue is released
  // below.
  freed.get_future().wait();
  dispatch_release(queue);
}

// A name nothing resolves fails as a resolution error and leaves no
// resolution outstanding.
TEST_F(TcpConnectTest, UnknownNameFailsToResolve) {
  if (!ivrel::test::running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!in_private_names()) return;
  Recorder unknown;
  // The .invalid domain is reserved, so the name cannot turn into a real host.
  start("no-such-host.invalid", 22, &unknown);
  ASSERT_TRUE(unknown.wait(60s));
  ASSERT_FALSE(unknown.connected_ok);
  EXPECT_EQ(unknown.error.kind, SSH_ERROR_SSH);
  EXPECT_EQ(unknown.error.code, SSH_CODE_SESSION_UNAVAILABLE);
  // Only the start and the final full stop are checked, because the reason in between is worded by
  // the system's resolver.
  EXPECT_EQ(unknown.message.rfind("Failed to resolve no-such-host.invalid:22: ", 0), 0u) << unknown.message;
  EXPECT_EQ(unknown.message.back(), '.');
  EXPECT_EQ(get_on<uint64_t>(queue_, [&] { return engine_->outstanding_resolutions; }), 0u);
}

}  // namespace
