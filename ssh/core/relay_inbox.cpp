// The relay inbox: a locked byte buffer between a relay and its owner.
#include "ssh/core/relay_inbox.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

struct RelayInbox {
  std::atomic<long> references{1};
  std::mutex lock;  // guards the fields up to the consumer's word
  ByteBuffer held{};
  size_t limit = 0;
  bool closed = false;
  bool consumer_told = false;  // ready is posted, or the consumer has not found the inbox empty since
  dispatch_queue_t waiter_queue = nullptr;
  dispatch_function_t waiter = nullptr;
  void* waiter_context = nullptr;
  dispatch_queue_t consumer_queue = nullptr;  // fixed at creation
  dispatch_function_t ready = nullptr;
  void* consumer = nullptr;  // consumer's queue only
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

}  // namespace

RelayInbox* relay_inbox_new(dispatch_queue_t consumer_queue, dispatch_function_t ready, size_t limit) {
  auto* inbox = new (std::nothrow) RelayInbox;
  if (!inbox) return nullptr;
  inbox->limit = limit;
  inbox->consumer_queue = consumer_queue;
  inbox->ready = ready;
  dispatch_retain(consumer_queue);
  return inbox;
}

void relay_inbox_retain(RelayInbox* inbox) { inbox->references.fetch_add(1, std::memory_order_relaxed); }

void relay_inbox_release(RelayInbox* inbox) {
  if (!inbox || inbox->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  ssh_channel_buffer_free(&inbox->held);
  dispatch_release(inbox->consumer_queue);
  delete inbox;
}

void relay_inbox_set_consumer(RelayInbox* inbox, void* consumer) { inbox->consumer = consumer; }
void* relay_inbox_consumer(const RelayInbox* inbox) { return inbox->consumer; }

RelayInboxPut relay_inbox_put(RelayInbox* inbox, ByteBuffer* from, size_t* moved, dispatch_queue_t queue,
                              dispatch_function_t waiter, void* context, bool consumer_here) {
  *moved = 0;
  size_t length = ssh_channel_buffer_size(from);
  bool tell = false;
  RelayInboxPut outcome = RELAY_INBOX_MOVED;
  {
    std::lock_guard<std::mutex> guard(inbox->lock);
    if (inbox->closed) return RELAY_INBOX_CLOSED;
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
      if (n < length) {
        outcome = RELAY_INBOX_FULL;
        inbox->waiter_queue = queue;
        inbox->waiter = waiter;
        inbox->waiter_context = context;
      }
    }
    if (*moved > 0 && !inbox->consumer_told) {
      inbox->consumer_told = true;
      tell = true;
    }
  }
  if (tell) {
    relay_inbox_retain(inbox);
    if (consumer_here)
      dispatch_async_or_run_f(inbox->consumer_queue, inbox, inbox->ready);
    else
      dispatch_async_f(inbox->consumer_queue, inbox, inbox->ready);
  }
  return outcome;
}

void* relay_inbox_cancel_waiter(RelayInbox* inbox) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  return take_waiter(inbox).context;
}

size_t relay_inbox_read(RelayInbox* inbox, void* into, size_t room) {
  Posting waiter;
  size_t n;
  {
    std::lock_guard<std::mutex> guard(inbox->lock);
    size_t held = ssh_channel_buffer_size(&inbox->held);
    n = held < room ? held : room;
    if (n > 0) std::memcpy(into, inbox->held.data + inbox->held.start, n);
    ssh_channel_buffer_consume(&inbox->held, n);
    held -= n;
    // Found empty: the next bytes to arrive are told again.
    if (held == 0) inbox->consumer_told = false;
    if (held <= inbox->limit / 2) waiter = take_waiter(inbox);
  }
  post(waiter);
  return n;
}

bool relay_inbox_has_bytes(RelayInbox* inbox) {
  std::lock_guard<std::mutex> guard(inbox->lock);
  return ssh_channel_buffer_size(&inbox->held) > 0;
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
