// The handshake and key-exchange driving through a reactor on its own queue,
// against OpenSSH's sshd, dropbear and scripted paramiko servers.
#include "ssh/core/handshake.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ssh/core/tests/queue_helpers.h"
#include "ssh/core/tests/reactor_harness.h"
#include "ssh/core/channel.h"
#include "ssh/core/tests/scripted_server.h"
#include "ssh/dispatch/dispatch_testing.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/handlers.h"
#include "ssh/transport/hostkey.h"
#include "tests/support/dropbear_fixture.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::core_test::connect_loopback;
using ivrel::core_test::DispatchBaseline;
using ivrel::core_test::ReactorHarness;
using ivrel::core_test::ScriptedServer;
using ivrel::core_test::wait_for;
using ivrel::test::count_of;
using ivrel::test::SshdFixture;
using ivrel::test::SshdOptions;
using namespace std::chrono_literals;

// The client side of a table row: the methods we expect to be agreed.
struct MethodRow {
  std::string kex;
  std::string cipher;
  std::string mac;  // "" for AEAD ciphers (no separate MAC is agreed)
  std::string host_key;
};

// Runs the handshake to its end; a failure names the result.
::testing::AssertionResult completes_handshake(ReactorHarness& harness) {
  harness.start_handshake();
  auto result = harness.wait_handshake();
  if (!result) return ::testing::AssertionFailure() << "the handshake did not end";
  if (*result != 0) return ::testing::AssertionFailure() << harness.result_message(*result);
  return ::testing::AssertionSuccess();
}

TEST(Handshake, ReachesServiceAcceptWithSshdForEveryMethodRow) {
  const MethodRow rows[] = {
      {"curve25519-sha256", "chacha20-poly1305@openssh.com", "", "ssh-ed25519"},
      {"curve25519-sha256@libssh.org", "aes256-gcm@openssh.com", "", "ecdsa-sha2-nistp256"},
      {"ecdh-sha2-nistp256", "aes128-gcm@openssh.com", "", "ecdsa-sha2-nistp384"},
      {"ecdh-sha2-nistp384", "aes256-ctr", "hmac-sha2-512-etm@openssh.com", "ecdsa-sha2-nistp521"},
      {"ecdh-sha2-nistp521", "aes192-ctr", "hmac-sha2-256", "rsa-sha2-512"},
      {"diffie-hellman-group-exchange-sha256", "aes128-ctr", "hmac-sha2-256-etm@openssh.com", "rsa-sha2-256"},
      {"diffie-hellman-group16-sha512", "aes256-ctr", "hmac-sha1", "ssh-ed25519"},
      {"diffie-hellman-group14-sha256", "aes128-ctr", "hmac-sha2-512", "ecdsa-sha2-nistp256"},
  };
  for (const MethodRow& row : rows) {
    SCOPED_TRACE(row.kex + " " + row.cipher + " " + row.host_key);
    DispatchBaseline baseline;
    SshdOptions options;
    options.overrides = {{"KexAlgorithms", row.kex}, {"Ciphers", row.cipher}, {"HostKeyAlgorithms", row.host_key}};
    if (!row.mac.empty()) options.overrides.push_back({"MACs", row.mac});
    SshdFixture sshd(options);
    {
      ReactorHarness harness(connect_loopback(sshd.port()));
      ASSERT_TRUE(harness.created());
      harness.start_handshake();
      auto result = harness.wait_handshake();
      ASSERT_TRUE(result.has_value());
      EXPECT_EQ(*result, 0) << harness.result_message(*result) << "\n" << sshd.log();
      EXPECT_EQ(harness.completion_queue(), "org.ivrelssh.SSHReactor");
      EXPECT_EQ(harness.method(SSH_METHOD_KEX), row.kex);
      EXPECT_EQ(harness.method(SSH_METHOD_CRYPT_CS), row.cipher);
      EXPECT_EQ(harness.method(SSH_METHOD_CRYPT_SC), row.cipher);
      if (!row.mac.empty()) {
        EXPECT_EQ(harness.method(SSH_METHOD_MAC_CS), row.mac);
      }
      EXPECT_EQ(harness.method(SSH_METHOD_HOSTKEY), row.host_key);
      harness.on_queue([&] {
        EXPECT_FALSE(harness.reactor()->banner_is_windows);
        EXPECT_EQ(harness.reactor()->phase, REACTOR_PHASE_NONE);
        EXPECT_FALSE(harness.reactor()->started);
        EXPECT_TRUE(ssh_reactor_is_active(harness.reactor()));
        // The handshake timer is gone; only the two socket sources remain.
        EXPECT_EQ(harness.reactor()->pending_callbacks, 2u);
      });
      EXPECT_EQ(harness.handshake_calls(), 1);
      EXPECT_TRUE(harness.teardown());
    }
    EXPECT_TRUE(baseline.restored());
    // sshd answered our SERVICE_REQUEST with SERVICE_ACCEPT.
    EXPECT_TRUE(sshd.wait_for_log("receive packet: type 5")) << sshd.log();
    EXPECT_TRUE(sshd.wait_for_log("send packet: type 6")) << sshd.log();
  }
}

TEST(Handshake, ReachesServiceAcceptWithDropbear) {
  DispatchBaseline baseline;
  ivrel::test::DropbearFixture dropbear;
  {
    ReactorHarness harness(connect_loopback(dropbear.port()));
    ASSERT_TRUE(harness.created());
    harness.start_handshake();
    auto result = harness.wait_handshake();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 0) << harness.result_message(*result) << "\n" << dropbear.log();
    EXPECT_FALSE(harness.method(SSH_METHOD_KEX).empty());
    EXPECT_TRUE(harness.teardown());
  }
  EXPECT_TRUE(baseline.restored());
}

TEST(Handshake, WindowsBannerIsRecognisedByItsFullPrefix) {
  struct Case {
    std::string version;
    bool windows;
  } cases[] = {
      {"SSH-2.0-OpenSSH_for_Windows_9.5", true},
      {"SSH-2.0-OpenSSH_for_Windows_", true},
      {"SSH-2.0-OpenSSH_for_Windows", false},  // 27 bytes, a prefix of the marker
      {"SSH-2.0-OpenSSH_9.6p1 Debian", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(ssh_handshake_banner_is_windows(c.version.data(), c.version.size()), c.windows);
  }
  for (const Case& c : {cases[0], cases[2]}) {
    SCOPED_TRACE(c.version);
    ScriptedServer server("plain", c.version);
    ASSERT_NE(server.port(), 0) << server.errors();
    ReactorHarness harness(connect_loopback(server.port()));
    harness.start_handshake();
    auto result = harness.wait_handshake();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 0) << harness.result_message(*result) << "\n" << server.errors();
    harness.on_queue([&] { EXPECT_EQ(harness.reactor()->banner_is_windows, c.windows); });
  }
}

// The server starts a key exchange on receiving the SERVICE_REQUEST and
// answers it only under the new keys.
TEST(Handshake, ServerReexchangeBeforeServiceAcceptIsDrivenToTheEnd) {
  DispatchBaseline baseline;
  ScriptedServer server("rekey-at-service");
  ASSERT_NE(server.port(), 0) << server.errors();
  {
    ReactorHarness harness(connect_loopback(server.port()));
    harness.start_handshake();
    auto result = harness.wait_handshake();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 0) << harness.result_message(*result) << "\n" << server.log() << server.errors();
    EXPECT_NE(server.log().find("rekeyed\naccepted"), std::string::npos) << server.log();
    harness.on_queue([&] {
      EXPECT_FALSE(harness.reactor()->kex_in_progress);
      EXPECT_EQ(harness.reactor()->kex_timer, nullptr);  // the handshake's timer covered it
    });
    EXPECT_TRUE(harness.teardown());
  }
  EXPECT_TRUE(baseline.restored());
}

// On a connected reactor: the server re-keys, then sends DISCONNECT under the
// new keys. Reading its text proves the new keys were taken into use.
TEST(Handshake, ServerReexchangeOnAConnectedReactor) {
  DispatchBaseline baseline;
  ScriptedServer server("rekey-after-accept");
  ASSERT_NE(server.port(), 0) << server.errors();
  {
    ReactorHarness harness(connect_loopback(server.port()));
    ASSERT_TRUE(completes_handshake(harness));
    ssh_reactor_start(harness.reactor());
    ASSERT_TRUE(server.wait_log("disconnect-sent")) << server.log() << server.errors();
    ASSERT_TRUE(wait_for([&] { return ssh_reactor_is_failed(harness.reactor()); }));
    harness.on_queue([&] {
      uint32_t reason = 0;
      EXPECT_STREQ(ssh_transport_disconnect_reason(harness.reactor()->transport, &reason), "rekey complete");
      EXPECT_EQ(reason, 11u);
      EXPECT_EQ(harness.reactor()->phase, REACTOR_PHASE_CONNECTED);
      EXPECT_FALSE(harness.reactor()->kex_in_progress);
      EXPECT_EQ(harness.reactor()->kex_timer, nullptr);
    });
    EXPECT_TRUE(harness.teardown());
  }
  EXPECT_TRUE(baseline.restored());
}

// A connected reactor re-keys by itself once its keys are due (here: after
// every packet). The keepalive and the requests queued behind it wait for
// the new keys; paramiko drops a connection on which anything but the
// awaited key-exchange message arrives during an exchange. A server that
// presents another host key in the re-exchange is refused before our
// NEWKEYS goes out.
TEST(Rekey, ClientStartedReexchangeKeepsTheServersHostKey) {
  struct Case {
    const char* mode;
    bool same_key;
  } cases[] = {{"rekey-count", true}, {"new-key-on-rekey", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    DispatchBaseline baseline;
    ScriptedServer server(c.mode);
    ASSERT_NE(server.port(), 0) << server.errors();
    {
      ReactorHarness harness(connect_loopback(server.port()));
      ASSERT_TRUE(completes_handshake(harness));
      auto identity = [&] {
        std::string key, session;
        harness.on_queue([&] {
          size_t length = 0;
          const unsigned char* blob = ssh_transport_server_hostkey(harness.reactor()->transport, &length, nullptr);
          key.assign(reinterpret_cast<const char*>(blob), length);
          const unsigned char* id = ssh_transport_session_id(harness.reactor()->transport, &length);
          session.assign(reinterpret_cast<const char*>(id), length);
        });
        return key + session;
      };
      const std::string first = identity();
      harness.on_queue([&] { harness.reactor()->rekey_packets = 1; });
      ssh_reactor_start(harness.reactor());
      // A global request that wants no reply.
      static const unsigned char kRequest[] = {80, 0, 0, 0, 6, 'i', 'v', 'r', 'e', 'l', '@', 0};
      constexpr int kRequests = 4;
      harness.on_queue([&] {
        SSHReactor* reactor = harness.reactor();
        EXPECT_EQ(ssh_reactor_validate(reactor, nullptr, 0, 10000), 0);
        for (int i = 0; i < kRequests; ++i)
          EXPECT_EQ(ssh_reactor_queue_raw_packet(reactor, kRequest, sizeof kRequest), 0);
        ssh_reactor_update_write_source(reactor);
      });
      if (c.same_key) {
        auto all_out = [&] {
          bool done = false;
          harness.on_queue([&] {
            SSHReactor* reactor = harness.reactor();
            done = !reactor->validation_pending && reactor->ops_count == 0 && !reactor->kex_in_progress;
          });
          return done || ssh_reactor_is_failed(harness.reactor());
        };
        ASSERT_TRUE(wait_for(all_out)) << server.log() << server.errors();
        EXPECT_FALSE(ssh_reactor_is_failed(harness.reactor())) << server.log();
        EXPECT_GE(count_of(server.log(), "keys-in-use"), 1u + kRequests) << server.log();
        EXPECT_EQ(identity(), first);
      } else {
        ASSERT_TRUE(wait_for([&] { return ssh_reactor_is_failed(harness.reactor()); })) << server.log();
        harness.on_queue([&] {
          char* message = nullptr;
          EXPECT_EQ(ssh_transport_last_error(harness.reactor()->transport, &message, nullptr, false),
                    SSH_ERROR_HOSTKEY_INIT);
          EXPECT_STREQ(message, "The server's host key changed in a key re-exchange");
        });
        EXPECT_EQ(count_of(server.log(), "keys-in-use"), 1u) << server.log();
      }
      EXPECT_TRUE(harness.teardown());
    }
    EXPECT_TRUE(baseline.restored());
  }
}

TEST(Handshake, ServiceAcceptForAnotherServiceFailsWithProtocolError) {
  ScriptedServer server("wrong-accept");
  ASSERT_NE(server.port(), 0) << server.errors();
  ReactorHarness harness(connect_loopback(server.port()));
  harness.start_handshake();
  auto result = harness.wait_handshake();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, SSH_ERROR_PROTO);
  EXPECT_TRUE(ssh_reactor_is_failed(harness.reactor()));
  EXPECT_EQ(harness.result_message(SSH_ERROR_PROTO),
            "SSH handshake failed with code -14 (Could not complete the SSH handshake).");
}

// The server refuses the service with a DISCONNECT: its description (control
// characters shown as '?') reaches the owner's error as the detail, while
// other failures carry no detail.
TEST(Handshake, ServerDisconnectReasonBecomesTheErrorDetail) {
  ScriptedServer server("refuse-service");
  ASSERT_NE(server.port(), 0) << server.errors();
  ReactorHarness harness(connect_loopback(server.port()));
  harness.start_handshake();
  auto result = harness.wait_handshake();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(*result, SSH_ERROR_SOCKET_DISCONNECT) << harness.result_message(*result) << server.log();
  auto [message, detail] = harness.result_texts(*result);
  EXPECT_EQ(message, "SSH handshake failed with code -13 (socket disconnect).");
  EXPECT_EQ(detail, "no logins ?[31mtoday");
  EXPECT_EQ(harness.result_texts(SSH_ERROR_PROTO).second, "");
}

// sshd -i per connection, so the server side of this one connection can be
// frozen and killed while our handshake waits for it.
TEST(Handshake, ServerKilledMidHandshakeLeavesNothingBehind) {
  DispatchBaseline baseline;
  SshdOptions options;
  options.mode = SshdOptions::Mode::kAcceptor;
  SshdFixture sshd(options);
  int fd = connect_loopback(sshd.port());
  ASSERT_GE(fd, 0);
  {
    ReactorHarness harness(fd);
    ASSERT_TRUE(sshd.wait_for_connections(1));
    sshd.signal_connection(0, SIGSTOP);
    harness.start_handshake();
    // Our identification line is out; the server is frozen.
    ASSERT_TRUE(wait_for([&] {
      bool sent = false;
      harness.on_queue(
          [&] { sent = harness.reactor()->phase_state.handshake.identification_sent == SSH_CLIENT_IDENT_LEN; });
      return sent;
    }));
    sshd.signal_connection(0, SIGKILL);
    auto result = harness.wait_handshake();
    ASSERT_TRUE(result.has_value());
    EXPECT_LT(*result, 0);
    EXPECT_NE(*result, SSH_ERROR_TIMEOUT);
    EXPECT_EQ(harness.handshake_calls(), 1);

    // Look at the reactor from a block queued right behind the teardown:
    // the sources are cancelled but their cancel handlers have not run, so
    // the socket must still be open.
    bool open_between = false;
    uint64_t sources_left = 0;
    ASSERT_TRUE(harness.teardown(20s, [&](SSHReactor* r) {
      open_between = fcntl(fd, F_GETFD) >= 0 && r->socket == fd;
      sources_left = r->socket_sources_left;
    }));
    EXPECT_TRUE(open_between);
    EXPECT_EQ(sources_left, 2u);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed by the last cancel handler
  }
  EXPECT_TRUE(baseline.restored());
}

TEST(Handshake, AbortShutsTheSocketAndEndsTheHandshakeOnce) {
  DispatchBaseline baseline;
  SshdOptions options;
  options.mode = SshdOptions::Mode::kAcceptor;
  SshdFixture sshd(options);
  {
    ReactorHarness harness(connect_loopback(sshd.port()));
    ASSERT_TRUE(sshd.wait_for_connections(1));
    sshd.signal_connection(0, SIGSTOP);
    harness.start_handshake();
    ssh_handshake_abort(harness.reactor());
    auto result = harness.wait_handshake();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SSH_ERROR_SOCKET_DISCONNECT);
    // A later failure changes nothing.
    harness.on_queue([&] {
      ssh_reactor_fail(harness.reactor(), REACTOR_OP_READ, SSH_ERROR_TIMEOUT);
      EXPECT_EQ(harness.reactor()->state, REACTOR_FAILED);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(harness.handshake_calls(), 1);
    sshd.signal_connection(0, SIGCONT);
    EXPECT_TRUE(harness.teardown());
  }
  EXPECT_TRUE(baseline.restored());
}

}  // namespace
