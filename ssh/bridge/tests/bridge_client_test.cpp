// The bridge client as the connection core and the proxies see it before
// bridges run a helper.
#include "ssh/bridge/bridge_client.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(const SshError& e) { return std::string(e.message, e.message_length); }

// The pool is null throughout, so the refusal has to be given before the pool is needed.
TEST(BridgeClient, StartsAnswerNotAvailable) {
  struct Seen {
    int calls = 0;
    BridgeStartResult result{};
  } seen;
  BridgeStartRequest request{};
  BridgeWaiter waiter{};
  // Handle {3, 1} belongs to no started bridge; it must still come back unchanged as `concerned`
  // in the failure.
  BridgeStartOptions options{"/run/app.sock", 13, 0, nullptr, 0, BridgeHandle{3, 1}};
  // The lambda captures nothing so that it converts to a plain function pointer; `seen` reaches it
  // through the user data pointer.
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

  // Starts as {5, 5} so that the zeros below prove that a miss clears the handle.
  BridgeHandle found{5, 5};
  EXPECT_EQ(bridge_find_by_path(nullptr, "/run/app.sock", 13, &found), nullptr);
  EXPECT_EQ(found.index, 0u);
  EXPECT_EQ(found.generation, 0u);
  EXPECT_EQ(socket_service_find_authorization(nullptr, "/run/app.sock", 13), nullptr);
}

}  // namespace
