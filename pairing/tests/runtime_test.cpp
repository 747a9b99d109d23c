// The hand-offs between the pairing program's threads.
#include "pairing/pairing_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include "pairing/tests/pairing_test_util.h"

namespace {

gboolean set_flag(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// The main thread can always take the default context before its loop runs;
// work posted then must wait for the loop instead of running inline.
TEST(PairingFrame, PostedWorkRunsOnTheMainLoopNeverInline) {
  bool ran = false;
  pairing_post_to_main(set_flag, &ran);
  EXPECT_FALSE(ran);
  bool from_worker = false;
  std::thread worker([&] { pairing_post_to_main(set_flag, &from_worker); });
  worker.join();
  EXPECT_FALSE(from_worker);
  for (int i = 0; i < 10 && !(ran && from_worker); i++) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(from_worker);
}

TEST(PairingFrame, QuestionsAfterACancellationAreNeverAsked) {
  PairingRuntime runtime;
  int asked = 0;
  runtime.ask = [&](const PairingQuestion&) {
    asked++;
    // Accepted just as the cancellation arrives.
    runtime.cancelled = true;
    return std::string("secret");
  };
  PairingQuestion question{"Title", "Message", "Go", true};
  EXPECT_PAIRING_ERROR(pairing_prompt_ask(runtime, question), "Sharing cancelled.");
  EXPECT_EQ(asked, 1);
  EXPECT_PAIRING_ERROR(pairing_prompt_ask(runtime, question), "Sharing cancelled.");
  EXPECT_EQ(asked, 1);
}

}  // namespace
