// The bridge client as the connection core and the proxies see it before
// bridges and the socket service run a helper.
#include "ssh/bridge/bridge_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

std::string text(const SshError& e) { return std::string(e.message, e.message_length); }

TEST(BridgeClient, StartsAnswerNotAvailable) {
  struct Seen {
    int calls = 0;
    BridgeStartResult result{};
  } seen;
  BridgeStartRequest request{};
  BridgeWaiter waiter{};
  BridgeStartOptions options{"/run/app.sock", 13, 0, nullptr, 0, BridgeHandle{3, 1}};
  bridge_start(
      nullptr, &request, &waiter,
      [](void* data, BridgeStartResult r) {
        auto* s = static_cast<Seen*>(data);
        ++s->calls;
        s->result = r;
      },
      &seen, options);
  ASSERT_EQ(seen.calls, 1);  // at once, inside the call
  EXPECT_EQ(seen.result.error.kind, SSH_ERROR_PACKAGED_HELPER);
  EXPECT_EQ(seen.result.record.generation, 0u);
  EXPECT_EQ(seen.result.concerned.index, 3u);
  EXPECT_EQ(seen.result.concerned.generation, 1u);
  EXPECT_EQ(text(seen.result.error), "No packaged socket-bridge binary loader was configured.");

  BridgeHandle found{5, 5};
  EXPECT_EQ(bridge_find_by_path(nullptr, "/run/app.sock", 13, &found), nullptr);
  EXPECT_EQ(found.index, 0u);
  EXPECT_EQ(found.generation, 0u);
  EXPECT_EQ(socket_service_find_authorization(nullptr, "/run/app.sock", 13), nullptr);
}

TEST(BridgeClient, SocketServiceChecksPathsBeforeAnswering) {
  const std::string long_path = "/" + std::string(4096, 'a');
  struct Case {
    std::string path;
    bool valid;
  } cases[] = {
      {"/run/app.sock", true},
      {"/" + std::string(4095, 'a'), true},
      {long_path, false},
      {"", false},
      {"run/app.sock", false},
      {std::string("/run/a\nb"), false},
      {std::string("/run/a\0b", 8), false},
      {"\\\\.\\pipe\\a", true},                         // 10 bytes in all
      {"\\\\.\\pipe\\" + std::string(101, 'x'), true},  // 110
      {"\\\\.\\pipe\\" + std::string(102, 'x'), false},
      {"\\\\.\\pipe\\Upper", false},
      {"\\\\.\\pipe\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40));
    SshError seen{};
    int calls = 0;
    struct Out {
      SshError* e;
      int* calls;
    } out{&seen, &calls};
    SocketServiceRequest request{};
    SocketAuthorizationWaiter waiter{};
    socket_service_authorize(
        nullptr, c.path.data(), c.path.size(), &request, &waiter,
        [](void* data, SshError e) {
          auto* o = static_cast<Out*>(data);
          *o->e = e;
          ++*o->calls;
        },
        &out);
    ASSERT_EQ(calls, 1);
    if (c.valid) {
      EXPECT_EQ(seen.kind, SSH_ERROR_PACKAGED_HELPER);
    } else {
      EXPECT_EQ(seen.kind, SSH_ERROR_LOCAL);
      EXPECT_EQ(seen.code, SSH_LOCAL_SOCKET_SERVICE);
      EXPECT_EQ(text(seen), "Invalid socket path.");
    }
  }
}

}  // namespace
