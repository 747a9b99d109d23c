// RelayTransform: an optional filter on the bytes of a relay or bridge
// stream. Every block read from the local socket passes through `outgoing`
// before it goes to the SSH side, every block from the SSH side through
// `incoming` before it goes to the local socket, and each direction gets a
// final call at its end of stream. An operation hands its output to the emit
// operation it is given, any number of times (also never).
//
// A relay or stream without a transform (null) passes bytes unchanged and
// makes none of these calls. The record is shared by reference count; only
// the count is touched from more than one queue.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Appends bytes to the destination behind `emit_context`.
using RelayTransformEmit = void (*)(void* emit_context, const unsigned char* bytes, size_t length);
using RelayTransformBlock = void (*)(void* user_data, const unsigned char* bytes, size_t length,
                                     RelayTransformEmit emit, void* emit_context);
using RelayTransformFinish = void (*)(void* user_data, RelayTransformEmit emit, void* emit_context);
using RelayTransformDestroy = void (*)(void* user_data);

struct RelayTransform {
  std::atomic<uint64_t> refcount;
  void* user_data;
  RelayTransformBlock outgoing;          // required
  RelayTransformFinish finish_outgoing;  // optional
  RelayTransformBlock incoming;          // required
  RelayTransformFinish finish_incoming;  // optional
  RelayTransformDestroy destroy;         // optional; with user_data at the last release
};

// A transform with one reference; null without `outgoing` or `incoming`, or
// when it cannot be allocated.
RelayTransform* relay_transform_new(void* user_data, RelayTransformBlock outgoing, RelayTransformFinish finish_outgoing,
                                    RelayTransformBlock incoming, RelayTransformFinish finish_incoming,
                                    RelayTransformDestroy destroy);
// One more reference (null passes through); returns the transform.
RelayTransform* relay_transform_retain(RelayTransform* transform);
// One reference less; the last one calls destroy and frees. Null: nothing.
void relay_transform_release(RelayTransform* transform);

// Run one operation. Nothing happens for a null transform or emit, a null
// block with a length, or (finish) an operation that is not set.
void relay_transform_outgoing(RelayTransform* transform, const unsigned char* bytes, size_t length,
                              RelayTransformEmit emit, void* emit_context);
void relay_transform_incoming(RelayTransform* transform, const unsigned char* bytes, size_t length,
                              RelayTransformEmit emit, void* emit_context);
void relay_transform_finish_outgoing(RelayTransform* transform, RelayTransformEmit emit, void* emit_context);
void relay_transform_finish_incoming(RelayTransform* transform, RelayTransformEmit emit, void* emit_context);

// The emit context the data paths hand to transforms: each emit appends
// through `append`; the first failing append's code sticks in `status` and
// every later emit of the same run does nothing. A run that ends with a
// non-zero status fails its relay or stream like a failed plain write.
struct RelayEmitContext {
  int status;                                                              // 0 until an append fails
  int (*append)(void* target, const unsigned char* bytes, size_t length);  // 0 or a code
  void* target;
};
// The RelayTransformEmit for a RelayEmitContext.
void relay_transform_emit(void* emit_context, const unsigned char* bytes, size_t length);
