// Relay transforms on their own: creation, reference counting and the
// guarded calls, with an emit context that appends to a string.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ssh/core/relay_transform.h"

namespace {

// What a transform saw and how often destroy ran.
struct Probe {
  // One entry per call, in order: "out:" or "in:" followed by the block, or a bare name for a
  // finish call.
  std::vector<std::string> calls;
  int destroyed = 0;
  // Output each block turns into: pieces emitted in order.
  std::vector<std::string> pieces = {"<", "", ">"};
};

// The output depends only on the probe's pieces, never on the input block. Every piece is emitted
// even after an earlier one failed, because an operation gets no result back from emit.
void record_block(const char* name, void* user_data, const unsigned char* bytes, size_t length, RelayTransformEmit emit,
                  void* emit_context) {
  auto* probe = static_cast<Probe*>(user_data);
  // A string must not be built from a null pointer, and a block of length 0 may come with one.
  std::string block = length ? std::string(reinterpret_cast<const char*>(bytes), length) : std::string();
  probe->calls.push_back(std::string(name) + ":" + block);
  for (const std::string& piece : probe->pieces)
    emit(emit_context, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

void outgoing(void* u, const unsigned char* b, size_t n, RelayTransformEmit e, void* c) {
  record_block("out", u, b, n, e, c);
}
void incoming(void* u, const unsigned char* b, size_t n, RelayTransformEmit e, void* c) {
  record_block("in", u, b, n, e, c);
}
void finish_outgoing(void* u, RelayTransformEmit e, void* c) {
  static_cast<Probe*>(u)->calls.push_back("finish-out");
  e(c, reinterpret_cast<const unsigned char*>("!"), 1);
}
void finish_incoming(void* u, RelayTransformEmit e, void* c) {
  static_cast<Probe*>(u)->calls.push_back("finish-in");
  e(c, reinterpret_cast<const unsigned char*>("?"), 1);
}
void destroy(void* u) { ++static_cast<Probe*>(u)->destroyed; }

// A destination that refuses appends once it holds `fail_after` appends.
struct Sink {
  std::string bytes;
  int appends = 0;
  // A negative value means that the sink never refuses, and 0 means that it refuses the very first
  // append.
  int fail_after = -1;
  // The cases below expect to find this value unchanged in the emit context's status after a
  // refusal.
  int code = -6;
};

// Only accepted appends are counted. With fail_after 1 the first call stores its bytes and raises
// the count to 1, and each later call returns the code without touching the bytes.
int sink_append(void* target, const unsigned char* bytes, size_t length) {
  auto* sink = static_cast<Sink*>(target);
  if (sink->fail_after >= 0 && sink->appends >= sink->fail_after) return sink->code;
  ++sink->appends;
  sink->bytes.append(reinterpret_cast<const char*>(bytes), length);
  return 0;
}

const unsigned char* bytes_of(const char* text) { return reinterpret_cast<const unsigned char*>(text); }

TEST(RelayTransformTest, CreationNeedsBothBlockOperations) {
  Probe probe;
  // This lacks the incoming operation and the next call lacks the outgoing one. The finish
  // operations are optional, as the successful creation further down passes null for both.
  EXPECT_EQ(relay_transform_new(&probe, outgoing, nullptr, nullptr, nullptr, destroy), nullptr);
  EXPECT_EQ(relay_transform_new(&probe, nullptr, nullptr, incoming, nullptr, destroy), nullptr);
  EXPECT_EQ(probe.destroyed, 0);  // a refused creation never owned the user data
  RelayTransform* transform = relay_transform_new(&probe, outgoing, nullptr, incoming, nullptr, nullptr);
  ASSERT_NE(transform, nullptr);
  // The creator holds the first reference, so a single release is enough to free the transform.
  EXPECT_EQ(transform->refcount.load(), 1u);
  relay_transform_release(transform);  // no destroy set: just freed
}

TEST(RelayTransformTest, LastReleaseDestroysOnceAndNullIsIgnored) {
  Probe probe;
  RelayTransform* transform = relay_transform_new(&probe, outgoing, nullptr, incoming, nullptr, destroy);
  ASSERT_NE(transform, nullptr);
  // Retain returns its argument and raises the count to 2. The first release brings it back to 1
  // and must not destroy; the second reaches 0 and does.
  EXPECT_EQ(relay_transform_retain(transform), transform);
  EXPECT_EQ(relay_transform_retain(nullptr), nullptr);
  relay_transform_release(transform);
  EXPECT_EQ(probe.destroyed, 0);
  relay_transform_release(transform);
  EXPECT_EQ(probe.destroyed, 1);
  relay_transform_release(nullptr);
  EXPECT_EQ(probe.destroyed, 1);
}

// Each row runs one call and states what reaches the sink.
TEST(RelayTransformTest, CallsAndEmitStatus) {
  struct Case {
    const char* name;
    bool with_finish;
    std::vector<std::string> pieces;  // what each block emits
    int fail_after;                   // appends the sink takes before refusing
    int which;                        // 0 outgoing, 1 incoming, 2 finish out, 3 finish in, 4 null bytes
    std::string sink;                 // bytes that reached the sink
    int status;
    std::vector<std::string> calls;
  };
  // In the row with pieces a, b and c and a limit of 1, "a" is stored, "b" is refused with -6 and
  // "c" adds nothing, which leaves "a" in the sink and -6 as the status. With a limit of 0 nothing
  // is stored at all.
  const Case cases[] = {
      {"outgoing emits in pieces", true, {"<", "", ">"}, -1, 0, "<>", 0, {"out:abc"}},
      {"incoming emits in pieces", true, {"<", "", ">"}, -1, 1, "<>", 0, {"in:abc"}},
      {"emitting nothing swallows the block", true, {}, -1, 0, "", 0, {"out:abc"}},
      {"a failing emit sticks and later emits do nothing", true, {"a", "b", "c"}, 1, 0, "a", -6, {"out:abc"}},
      {"the first emit failing keeps its code", true, {"a", "b"}, 0, 1, "", -6, {"in:abc"}},
      {"finish outgoing", true, {}, -1, 2, "!", 0, {"finish-out"}},
      {"finish incoming", true, {}, -1, 3, "?", 0, {"finish-in"}},
      {"finish that is not set is not called", false, {}, -1, 2, "", 0, {}},
      {"finish incoming not set", false, {}, -1, 3, "", 0, {}},
      {"a null block with a length is not passed on", true, {"x"}, -1, 4, "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe probe;
    probe.pieces = c.pieces;
    RelayTransform* transform = relay_transform_new(&probe, outgoing, c.with_finish ? finish_outgoing : nullptr,
                                                    incoming, c.with_finish ? finish_incoming : nullptr, destroy);
    ASSERT_NE(transform, nullptr);
    Sink sink;
    sink.fail_after = c.fail_after;
    // relay_transform_emit receives this context, passes the bytes on to sink_append with the sink
    // as target, and keeps a refusal in the status. Since a failure sticks, every row needs a
    // fresh one.
    RelayEmitContext context{0, sink_append, &sink};
    switch (c.which) {
      case 0:
        relay_transform_outgoing(transform, bytes_of("abc"), 3, relay_transform_emit, &context);
        break;
      case 1:
        relay_transform_incoming(transform, bytes_of("abc"), 3, relay_transform_emit, &context);
        break;
      case 2:
        relay_transform_finish_outgoing(transform, relay_transform_emit, &context);
        break;
      case 3:
        relay_transform_finish_incoming(transform, relay_transform_emit, &context);
        break;
      default:
        // A null pointer with length 3 claims bytes that are not there, so the operation must not
        // see it; a null pointer with length 0 is a valid empty block.
        relay_transform_outgoing(transform, nullptr, 3, relay_transform_emit, &context);
        break;
    }
    EXPECT_EQ(sink.bytes, c.sink);
    EXPECT_EQ(context.status, c.status);
    // A swallowed block and a call that was never made both leave an empty sink and status 0. Only
    // the list of calls tells them apart.
    EXPECT_EQ(probe.calls, c.calls);
    relay_transform_release(transform);
    EXPECT_EQ(probe.destroyed, 1);
  }
}

TEST(RelayTransformTest, NullTransformOrEmitMakesNoCall) {
  Probe probe;
  RelayTransform* transform =
      relay_transform_new(&probe, outgoing, finish_outgoing, incoming, finish_incoming, destroy);
  ASSERT_NE(transform, nullptr);
  Sink sink;
  RelayEmitContext context{0, sink_append, &sink};
  // Between them these four calls cover each guarded function once, two with a null transform and
  // two with a null emit.
  relay_transform_outgoing(nullptr, bytes_of("abc"), 3, relay_transform_emit, &context);
  relay_transform_finish_incoming(nullptr, relay_transform_emit, &context);
  relay_transform_incoming(transform, bytes_of("abc"), 3, nullptr, &context);
  relay_transform_finish_outgoing(transform, nullptr, &context);
  EXPECT_TRUE(probe.calls.empty());
  EXPECT_TRUE(sink.bytes.empty());
  // An empty block is still a block: the operation decides what it means.
  relay_transform_outgoing(transform, nullptr, 0, relay_transform_emit, &context);
  // Nothing follows the colon because the block was empty, but the entry shows that the operation
  // did run.
  EXPECT_EQ(probe.calls, std::vector<std::string>{"out:"});
  // The release runs destroy, which writes to the probe, so it has to happen while the probe is
  // still in scope.
  relay_transform_release(transform);
}

}  // namespace
