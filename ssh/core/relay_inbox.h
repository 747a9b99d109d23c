// RelayInbox: where a relay or a bridge stream leaves the server's bytes for
// an owner in this process (the HTTP proxy) instead of writing them into the
// owner's end of a socket pair: no kernel copy either way, no system calls,
// and no event thread woken by a readable socket. The pair stays for the rest: the
// owner's bytes towards the server, and the end of stream, which the owner
// acts on only once the inbox is empty.
//
// The relay or stream (producer) puts bytes in on its reactor's queue, the owner
// (consumer) takes them out on its own queue; the inbox itself is locked
// and reference-counted. Bytes put into an empty inbox change places with
// it as a whole block; past `limit` bytes held it takes no more, and the
// producer's waiter runs once the consumer has taken it down to half of
// that, or has closed it.
#pragma once

#include <cstddef>

#include "ssh/core/channel.h"
#include "ssh/dispatch/dispatch.h"

struct RelayInbox;

// Makes an inbox whose consumer is told on `consumer_queue`: ready(inbox)
// runs there, with a reference of its own that it releases, after bytes
// arrive in an inbox the consumer has found empty (or not looked at yet).
// None without memory. The caller holds the first reference.
RelayInbox* relay_inbox_new(dispatch_queue_t consumer_queue, dispatch_function_t ready, size_t limit);
void relay_inbox_retain(RelayInbox* inbox);
void relay_inbox_release(RelayInbox* inbox);

// The consumer's own word, read and written on the consumer's queue only.
void relay_inbox_set_consumer(RelayInbox* inbox, void* consumer);
void* relay_inbox_consumer(const RelayInbox* inbox);

// ---------------------------------------------------------------- producer

enum RelayInboxPut : int {
  RELAY_INBOX_MOVED = 0,   // every byte of `from` is in the inbox
  RELAY_INBOX_FULL = 1,    // some or none moved; the waiter runs later
  RELAY_INBOX_CLOSED = 2,  // the consumer is gone; nothing moved
};
// Moves what fits of `from` into the inbox (*moved: how much). On FULL,
// waiter(context) is posted to `queue` once room appears or the inbox
// closes, unless relay_inbox_cancel_waiter takes it back first; a producer
// has at most one waiter. With `consumer_here`, a consumer to be told whose
// queue is idle runs on the calling thread (dispatch_async_or_run_f).
RelayInboxPut relay_inbox_put(RelayInbox* inbox, ByteBuffer* from, size_t* moved, dispatch_queue_t queue,
                              dispatch_function_t waiter, void* context, bool consumer_here = false);
// The waiter's context when it was still waiting (it will not run now), or
// none when it was posted already or there was none.
void* relay_inbox_cancel_waiter(RelayInbox* inbox);

// ---------------------------------------------------------------- consumer

// Copies up to `room` held bytes to `into` and drops them from the inbox;
// the count, 0 when the inbox holds none.
size_t relay_inbox_read(RelayInbox* inbox, void* into, size_t room);
bool relay_inbox_has_bytes(RelayInbox* inbox);
// The consumer will take nothing more: held bytes are dropped, later puts
// say CLOSED, and a waiting producer is posted.
void relay_inbox_close(RelayInbox* inbox);
