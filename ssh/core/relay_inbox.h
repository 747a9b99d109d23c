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

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "ssh/core/channel.h"
#include "ssh/dispatch/dispatch.h"

struct RelayInbox;

// Makes an inbox whose consumer is told on `consumer_queue`: ready(inbox)
// runs there, with a reference of its own that it releases, after bytes
// arrive in an inbox the consumer has found empty (or not looked at yet).
// Without a queue nobody is told until a reader is bound. None without
// memory. The caller holds the first reference.
RelayInbox* relay_inbox_new(dispatch_queue_t consumer_queue, dispatch_function_t ready, size_t limit);
void relay_inbox_retain(RelayInbox* inbox);
void relay_inbox_release(RelayInbox* inbox);

// The consumer's own word, read and written on the consumer's queue.
void relay_inbox_set_consumer(RelayInbox* inbox, void* consumer);
void* relay_inbox_consumer(RelayInbox* inbox);

// Binds the consumer that reads from now on, on `queue` (a carrier that
// moves to another connection binds again there); bytes already held, or
// the producer's end, are told to it at once. Unbinding takes effect only
// for the consumer bound.
void relay_inbox_bind_reader(RelayInbox* inbox, dispatch_queue_t queue, dispatch_function_t ready, void* consumer);
void relay_inbox_unbind_reader(RelayInbox* inbox, void* consumer);
// In a ready step: the bound consumer when the step runs on its queue, none
// for a step of an earlier binding.
void* relay_inbox_reader_here(RelayInbox* inbox);

// The producer's own word, read and written on the producer's queue only.
void relay_inbox_set_producer(RelayInbox* inbox, void* producer);
void* relay_inbox_producer(const RelayInbox* inbox);

// The inbox of the other direction (the owner's bytes towards the server),
// kept with this one so that it travels with it to the carrier (a reference
// taken; set once, before the inbox is shared), and whether a carrier has
// claimed it: the owner then puts its bytes there instead of into the
// socket. Claiming happens on the owner's queue before the owner learns
// that its socket has a carrier.
void relay_inbox_set_outbox(RelayInbox* inbox, RelayInbox* outbox);
RelayInbox* relay_inbox_outbox(const RelayInbox* inbox);
void relay_inbox_claim(RelayInbox* inbox);
bool relay_inbox_claimed(const RelayInbox* inbox);
// A carrier that gives up an inbox it was handed without reading the
// outbox its owner claimed for it: the outbox is closed (the owner's next
// bytes fail, as on a socket whose reader is gone), then the reference to
// the inbox is released. Either may be none.
void relay_inbox_close_outbox(RelayInbox* inbox);
void relay_inbox_give_up(RelayInbox* inbox);

// ---------------------------------------------------------------- producer

enum RelayInboxPut : int {
  RELAY_INBOX_MOVED = 0,   // every byte of `from` is in the inbox
  RELAY_INBOX_FULL = 1,    // some or none moved; the waiter runs later
  RELAY_INBOX_CLOSED = 2,  // the consumer is gone; nothing moved
};
// Moves what fits of `from` into the inbox (*moved: how much). On FULL,
// waiter(context) runs on `queue` once room appears (on the reading thread
// when `queue` is idle) or the inbox closes (posted), unless
// relay_inbox_cancel_waiter takes it back first; a producer has at most one
// waiter. With `consumer_here`, a consumer to be told whose
// queue is idle runs on the calling thread, and so does what it queues
// there meanwhile (dispatch_async_or_drain_f): its reply or the teardown of
// a finished exchange wakes no other thread.
RelayInboxPut relay_inbox_put(RelayInbox* inbox, ByteBuffer* from, size_t* moved, dispatch_queue_t queue,
                              dispatch_function_t waiter, void* context, bool consumer_here = false);
// The same for bytes the producer keeps: what fits of `count` pieces, in
// order, is copied in.
RelayInboxPut relay_inbox_put_pieces(RelayInbox* inbox, const iovec* pieces, size_t count, size_t* moved,
                                     dispatch_queue_t queue, dispatch_function_t waiter, void* context,
                                     bool consumer_here = false);
// The waiter's context when it was still waiting (it will not run now), or
// none when it was posted already or there was none.
void* relay_inbox_cancel_waiter(RelayInbox* inbox);

// ---------------------------------------------------------------- consumer

// Copies up to `room` held bytes to `into` and drops them from the inbox;
// the count, 0 when the inbox holds none.
size_t relay_inbox_read(RelayInbox* inbox, void* into, size_t room);
// A read of a socket whose bytes come through `inbox` (none: the socket
// alone): the inbox first; the end of stream once the producer has ended
// the inbox and it is empty; otherwise the socket, and the inbox again
// after an end read there, which may have overtaken the last bytes, put in
// just before the end. With `inbox_only` the socket is left to its source
// (-1 with EAGAIN: the inbox was empty and not ended). As recv: bytes, 0 at
// the end, -1 with errno.
ssize_t relay_inbox_recv(RelayInbox* inbox, int fd, void* into, size_t want, bool inbox_only = false);
bool relay_inbox_has_bytes(RelayInbox* inbox);
// For a reader whose reading resumes: bytes left in the inbox when it
// paused, or the producer's end, make no socket readable, and a reader is
// told of new bytes only once it found the inbox empty; while bytes are
// held, or the inbox has ended, its ready step is posted again. True when
// it was.
bool relay_inbox_tell_held(RelayInbox* inbox);
// The consumer will take nothing more: held bytes are dropped, later puts
// say CLOSED, and a waiting producer is posted.
void relay_inbox_close(RelayInbox* inbox);
// The producer will put nothing more, as a shut socket says: the reader
// reads the held bytes, then the end (relay_inbox_recv), with no socket
// event to wait for; later puts say CLOSED. A bound reader that found the
// inbox empty is told, on the calling thread when its queue is idle.
void relay_inbox_end(RelayInbox* inbox);
// A producer done writing to a socket whose bytes may go through `inbox`
// (none: the socket alone): the inbox is ended first, so that a reader of
// it hears the end there and stops watching the socket before the socket's
// own end could wake a thread; then the socket is shut for writing.
void relay_inbox_end_and_shut(RelayInbox* inbox, int fd);
