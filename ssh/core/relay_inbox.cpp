// The relay inbox: a locked byte buffer between a relay and its owner.
#include "ssh/core/relay_inbox.h"

#include <errno.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace {

// Marks a queue some inbox's reader is bound to, with the queue itself as
// the value: a ready step tells its own binding from one made since.
const char kReaderQueue = 0;

struct Reader {
  dispatch_queue_t queue = nullptr;  // retained while bound
  dispatch_function_t ready = nullptr;
  void* consumer = nullptr;
};

}  // namespace

struct RelayInbox {
  std::atomic<long> references{1};
  std::mutex lock;  // guards the fields up to the producer's word
  ByteBuffer held{};
  size_t limit = 0;
  bool closed = false;
  bool ended = false;          // the producer puts nothing more
  bool consumer_told = false;  // ready is posted, or the consumer has not found the inbox empty since
  dispatch_queue_t waiter_queue = nullptr;
  dispatch_function_t waiter = nullptr;
  void* waiter_context = nullptr;
  Reader reader;
  void* producer = nullptr;          // producer's queue only
  RelayInbox* outbox = nullptr;      // owned reference, fixed once set
  std::atomic<bool> claimed{false};  // a carrier reads this inbox
};

namespace {

struct Posting {
  dispatch_queue_t queue = nullptr;
  dispatch_function_t function = nullptr;
  void* context = nullptr;
};

// Takes the waiter out under the lock; it is posted after the lock is let go.
Posting take_waiter(RelayInbox* inbox) {
  Posting posting{inbox->waiter_queue, inbox->waiter, inbox->waiter_context};
  inbox->waiter_queue = nullptr;
  inbox->waiter = nullptr;
  inbox->waiter_context = nullptr;
  return posting;
}

void post(const Posting& posting) {
  if (posting.function) dispatch_async_f(posting.queue, posting.context, posting.function);
}

// Under the lock: the bound reader is to be told, on a retained queue.
Reader take_telling(RelayInbox* inbox) {
  inbox->consumer_told = true;
  dispatch_retain(inbox->reader.queue);
  return inbox->reader;
}

// After the lock: the reader's ready step, with a reference of its own.
void tell(RelayInbox* inbox, const Reader& reader, bool here) {
  relay_inbox_retain(inbox);
  if (here)
    dispatch_async_or_drain_f(reader.queue, inbox, reader.ready);
  else
    dispatch_async_f(reader.queue, inbox, reader.ready);
  dispatch_release(reader.queue);
}

// Under the lock, after `moved` of `length` bytes went in: a producer that
// could not put everything waits, and a bound reader that found the inbox
// empty is to be told (true, *telling set).
bool settle_put(RelayInbox* inbox, size_t moved, size_t length, RelayInboxPut* outcome, dispatch_queue_t queue,
                dispatch_function_t waiter, void* context, Reader* telling) {
  *outcome = RELAY_INBOX_MOVED;
  if (moved < length) {
    *outcome = RELAY_INBOX_FULL;
    inbox->waiter_queue = queue;
    inbox->waiter = waiter;
    inbox->waiter_context = context;
  }
  if (moved == 0 || inbox->consumer_told || !inbox->reader.queue) return false;
  *telling = take_telling(inbox);
  return true;
}

}  // namespace

RelayInbox* relay_inbox_new(dispatch_queue_t consumer_queue, dispatch_function_t ready, size_t limit) {
  auto* inbox = new (std::nothrow) RelayInbox;
  if (!inbox) return nullptr;
  inbox->limit = limit;
  if (consumer_queue) {
    dispatch_retain(consumer_queue);
    inbox->reader = Reader{consumer_queue, ready, nullptr};
  }
  return inbox;
}

void relay_inbox_retain(RelayInbox* inbox) { inbox->references.fetch_add(1, std::memory_order_relaxed); }

void relay_inbox_release(RelayInbox* inbox) {
  if (!inbox || inbox->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ssh_channel_buffer_free(&inbox->held);
  if (inbox->reader.queue) dispatch_release(inbox->reader.queue);
  relay_inbox_release(inbox->outbox);
  delete inbox;
}

void relay_inbox_set_consumer(RelayInbox* inbox, void* consumer) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  inbox->reader.consumer = consumer;
}

void* relay_inbox_consumer(RelayInbox* inbox) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  return inbox->reader.consumer;
}

void relay_inbox_bind_reader(RelayInbox* inbox, dispatch_queue_t queue, dispatch_function_t ready, void* consumer) {
  dispatch_retain(queue);
  dispatch_queue_set_specific(queue, &kReaderQueue, queue, nullptr);
  Reader old, telling;
  bool told = false;
  {
    std::lock_guard<std::mutex> guard(inbox->lock);
    old = inbox->reader;
    inbox->reader = Reader{queue, ready, consumer};
    // Bytes put, or the end, while nobody was bound are told now.
    inbox->consumer_told = false;
    if (ssh_channel_buffer_size(&inbox->held) > 0 || inbox->ended) {
      telling = take_telling(inbox);
      told = true;
    }
  }
  if (old.queue) dispatch_release(old.queue);
  if (told) tell(inbox, telling, false);
}

void relay_inbox_unbind_reader(RelayInbox* inbox, void* consumer) {
  Reader old;
  {
    std::lock_guard<std::mutex> guard(inbox->lock);
    if (inbox->reader.consumer != consumer) return;
    old = inbox->reader;
    inbox->reader = Reader{};
    inbox->consumer_told = false;
  }
  if (old.queue) dispatch_release(old.queue);
}

void* relay_inbox_reader_here(RelayInbox* inbox) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  dispatch_queue_t queue = inbox->reader.queue;
  return queue && dispatch_get_specific(&kReaderQueue) == queue ? inbox->reader.consumer : nullptr;
}

void relay_inbox_set_producer(RelayInbox* inbox, void* producer) { inbox->producer = producer; }
void* relay_inbox_producer(const RelayInbox* inbox) { return inbox->producer; }

void relay_inbox_set_outbox(RelayInbox* inbox, RelayInbox* outbox) {
  relay_inbox_retain(outbox);
  relay_inbox_release(inbox->outbox);
  inbox->outbox = outbox;
}

RelayInbox* relay_inbox_outbox(const RelayInbox* inbox) { return inbox ? inbox->outbox : nullptr; }

void relay_inbox_claim(RelayInbox* inbox) {
  if (inbox) inbox->claimed.store(true, std::memory_order_release);
}

bool relay_inbox_claimed(const RelayInbox* inbox) { return inbox && inbox->claimed.load(std::memory_order_acquire); }

void relay_inbox_close_outbox(RelayInbox* inbox) {
  if (RelayInbox* outbox = relay_inbox_outbox(inbox); relay_inbox_claimed(outbox)) relay_inbox_close(outbox);
}

void relay_inbox_give_up(RelayInbox* inbox) {
  relay_inbox_close_outbox(inbox);
  relay_inbox_release(inbox);
}

RelayInboxPut relay_inbox_put(RelayInbox* inbox, ByteBuffer* from, size_t* moved, dispatch_queue_t queue,
                              dispatch_function_t waiter, void* context, bool consumer_here) {
  *moved = 0;
  size_t length = ssh_channel_buffer_size(from);
  Reader telling;
  bool told = false;
  RelayInboxPut outcome = RELAY_INBOX_MOVED;
  {
    std::lock_guard<std::mutex> guard(inbox->lock);
    if (inbox->closed || inbox->ended) return RELAY_INBOX_CLOSED;
    size_t held = ssh_channel_buffer_size(&inbox->held);
    if (length == 0) return RELAY_INBOX_MOVED;
    if (held == 0 && length <= inbox->limit) {
      // The blocks change places: the producer's bytes are not copied.
      std::swap(inbox->held, *from);
      *moved = length;
    } else {
      size_t room = held < inbox->limit ? inbox->limit - held : 0;
      size_t n = length < room ? length : room;
      if (n > 0) {
        if (ssh_channel_buffer_append(&inbox->held, from->data + from->start, n) != 0) n = 0;
        ssh_channel_buffer_consume(from, n);
        *moved = n;
      }
    }
    told = settle_put(inbox, *moved, length, &outcome, queue, waiter, context, &telling);
  }
  if (told) tell(inbox, telling, consumer_here);
  return outcome;
}

RelayInboxPut relay_inbox_put_pieces(RelayInbox* inbox, const iovec* pieces, size_t count, size_t* moved,
                                     dispatch_queue_t queue, dispatch_function_t waiter, void* context,
                                     bool consumer_here) {
  *moved = 0;
  size_t length = 0;
  for (size_t i = 0; i < count; ++i) length += pieces[i].iov_len;
  Reader telling;
  bool told = false;
  RelayInboxPut outcome = RELAY_INBOX_MOVED;
  {
    std::lock_guard<std::mutex> guard(inbox->lock);
    if (inbox->closed || inbox->ended) return RELAY_INBOX_CLOSED;
    if (length == 0) return RELAY_INBOX_MOVED;
    size_t held = ssh_channel_buffer_size(&inbox->held);
    size_t room = held < inbox->limit ? inbox->limit - held : 0;
    for (size_t i = 0; i < count && room > 0; ++i) {
      size_t n = pieces[i].iov_len < room ? pieces[i].iov_len : room;
      if (n == 0) continue;
      if (ssh_channel_buffer_append(&inbox->held, pieces[i].iov_base, n) != 0) break;
      *moved += n;
      room -= n;
    }
    told = settle_put(inbox, *moved, length, &outcome, queue, waiter, context, &telling);
  }
  if (told) tell(inbox, telling, consumer_here);
  return outcome;
}

void* relay_inbox_cancel_waiter(RelayInbox* inbox) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  return take_waiter(inbox).context;
}

namespace {

// relay_inbox_read, and whether the producer had ended the inbox when it
// was found empty.
size_t read_held(RelayInbox* inbox, void* into, size_t room, bool* ended) {
  Posting waiter;
  size_t n;
  {
    std::lock_guard<std::mutex> guard(inbox->lock);
    size_t held = ssh_channel_buffer_size(&inbox->held);
    *ended = held == 0 && inbox->ended;
    n = held < room ? held : room;
    if (n > 0) std::memcpy(into, inbox->held.data + inbox->held.start, n);
    ssh_channel_buffer_consume(&inbox->held, n);
    held -= n;
    // Found empty: the next bytes to arrive are told again.
    if (held == 0) {
      inbox->consumer_told = false;
      ssh_channel_buffer_recycle_drained(&inbox->held);
    }
    if (held <= inbox->limit / 2) waiter = take_waiter(inbox);
  }
  // A producer waiting for room goes on here when its queue is idle, with
  // what it queues there: a transfer that keeps the inbox full stays on one
  // thread instead of waking the producer's for every half inbox read.
  if (waiter.function) dispatch_async_or_drain_f(waiter.queue, waiter.context, waiter.function);
  return n;
}

}  // namespace

size_t relay_inbox_read(RelayInbox* inbox, void* into, size_t room) {
  bool ended;
  return read_held(inbox, into, room, &ended);
}

ssize_t relay_inbox_recv(RelayInbox* inbox, int fd, void* into, size_t want, bool inbox_only) {
  if (!inbox) return recv(fd, into, want, 0);
  bool ended = false;
  auto n = static_cast<ssize_t>(read_held(inbox, into, want, &ended));
  if (n > 0 || ended) return n;
  if (inbox_only) {
    errno = EAGAIN;
    return -1;
  }
  n = recv(fd, into, want, 0);
  return n == 0 ? static_cast<ssize_t>(relay_inbox_read(inbox, into, want)) : n;
}

bool relay_inbox_has_bytes(RelayInbox* inbox) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  return ssh_channel_buffer_size(&inbox->held) > 0;
}

bool relay_inbox_tell_held(RelayInbox* inbox) {
  Reader telling;
  {
    std::lock_guard<std::mutex> guard(inbox->lock);
    if ((ssh_channel_buffer_size(&inbox->held) == 0 && !inbox->ended) || !inbox->reader.queue) return false;
    telling = take_telling(inbox);
  }
  tell(inbox, telling, false);
  return true;
}

void relay_inbox_close(RelayInbox* inbox) {
  Posting waiter;
  {
    std::lock_guard<std::mutex> guard(inbox->lock);
    inbox->closed = true;
    ssh_channel_buffer_consume(&inbox->held, ssh_channel_buffer_size(&inbox->held));
    waiter = take_waiter(inbox);
  }
  post(waiter);
}

void relay_inbox_end(RelayInbox* inbox) {
  Reader telling;
  {
    std::lock_guard<std::mutex> guard(inbox->lock);
    if (inbox->ended || inbox->closed) return;
    inbox->ended = true;
    if (inbox->consumer_told || !inbox->reader.queue) return;
    telling = take_telling(inbox);
  }
  tell(inbox, telling, true);
}

void relay_inbox_end_and_shut(RelayInbox* inbox, int fd) {
  if (inbox) relay_inbox_end(inbox);
  shutdown(fd, SHUT_WR);
}
