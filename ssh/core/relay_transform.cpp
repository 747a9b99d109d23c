// Relay transforms: reference counting and the guarded calls.
#include "ssh/core/relay_transform.h"

#include <new>

// On failure nothing is called, not even destroy, so user_data stays with the caller.
RelayTransform* relay_transform_new(void* user_data, RelayTransformBlock outgoing, RelayTransformFinish finish_outgoing,
                                    RelayTransformBlock incoming, RelayTransformFinish finish_incoming,
                                    RelayTransformDestroy destroy) {
  if (!outgoing || !incoming) return nullptr;
  auto* transform = new (std::nothrow) RelayTransform;
  if (!transform) return nullptr;
  // Relaxed is enough, as no other queue can see the record yet.
  transform->refcount.store(1, std::memory_order_relaxed);
  transform->user_data = user_data;
  transform->outgoing = outgoing;
  transform->finish_outgoing = finish_outgoing;
  transform->incoming = incoming;
  transform->finish_incoming = finish_incoming;
  transform->destroy = destroy;
  return transform;
}

RelayTransform* relay_transform_retain(RelayTransform* transform) {
  // The caller already has a reference, so the count cannot reach zero meanwhile and needs no
  // ordering.
  if (transform) transform->refcount.fetch_add(1, std::memory_order_relaxed);
  return transform;
}

void relay_transform_release(RelayTransform* transform) {
  if (!transform) return;
  // fetch_sub returns the old count: 2 means another holder remains, 1 means this was the last.
  // The acquire-release order makes the other holders' earlier writes visible before destroy runs.
  if (transform->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (transform->destroy) transform->destroy(transform->user_data);
  delete transform;
}

namespace {

// The member pointer selects the direction, so both share one set of checks. A null block of
// length zero still reaches the operation.
void run_block(RelayTransform* transform, RelayTransformBlock RelayTransform::*operation, const unsigned char* bytes,
               size_t length, RelayTransformEmit emit, void* emit_context) {
  if (!transform || !emit || (!bytes && length)) return;
  (transform->*operation)(transform->user_data, bytes, length, emit, emit_context);
}

// Checks the operation too, because finish operations may be null while block operations may not.
void run_finish(RelayTransform* transform, RelayTransformFinish RelayTransform::*operation, RelayTransformEmit emit,
                void* emit_context) {
  if (!transform || !emit || !(transform->*operation)) return;
  (transform->*operation)(transform->user_data, emit, emit_context);
}

}  // namespace

void relay_transform_outgoing(RelayTransform* transform, const unsigned char* bytes, size_t length,
                              RelayTransformEmit emit, void* emit_context) {
  run_block(transform, &RelayTransform::outgoing, bytes, length, emit, emit_context);
}

void relay_transform_incoming(RelayTransform* transform, const unsigned char* bytes, size_t length,
                              RelayTransformEmit emit, void* emit_context) {
  run_block(transform, &RelayTransform::incoming, bytes, length, emit, emit_context);
}

void relay_transform_finish_outgoing(RelayTransform* transform, RelayTransformEmit emit, void* emit_context) {
  run_finish(transform, &RelayTransform::finish_outgoing, emit, emit_context);
}

void relay_transform_finish_incoming(RelayTransform* transform, RelayTransformEmit emit, void* emit_context) {
  run_finish(transform, &RelayTransform::finish_incoming, emit, emit_context);
}

void relay_transform_emit(void* emit_context, const unsigned char* bytes, size_t length) {
  auto* context = static_cast<RelayEmitContext*>(emit_context);
  // If the first append returns 0 and the second a code, the third emit stops here, so the code is
  // kept and no bytes are added after a gap.
  if (context->status != 0) return;
  context->status = context->append(context->target, bytes, length);
}
