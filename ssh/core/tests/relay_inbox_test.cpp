// The relay inbox between two real dispatch queues: a producer that is held
// back by a small limit and resumed by its waiter, a consumer that reads in
// pieces of its own sizes, and the consumer's close.
#include "ssh/core/relay_inbox.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>

#include "ssh/core/tests/queue_helpers.h"

namespace {

using ivrel::core_test::run_on;
using ivrel::core_test::wait_for;

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 131 + i / 4099) & 0xFF);
  return bytes;
}

struct Pipe {
  static constexpr size_t kLimit = 4096;
  dispatch_queue_t producer_queue = dispatch_queue_create("inbox.producer", nullptr);
  dispatch_queue_t consumer_queue = dispatch_queue_create("inbox.consumer", nullptr);
  RelayInbox* inbox = relay_inbox_new(consumer_queue, on_ready, kLimit);
  std::string sent;
  size_t produced = 0;  // producer's queue
  ByteBuffer pending{};
  std::mt19937 producer_random{7};
  std::string received;  // consumer's queue
  std::mt19937 consumer_random{11};
  std::atomic<size_t> received_size{0};
  std::atomic<int> waits{0};
  std::atomic<size_t> largest_read{0};

  explicit Pipe(size_t size) : sent(pattern(size)) { relay_inbox_set_consumer(inbox, this); }
  ~Pipe() {
    relay_inbox_release(inbox);
    ssh_channel_buffer_free(&pending);
    dispatch_release(producer_queue);
    dispatch_release(consumer_queue);
  }

  // Puts pieces of random sizes until all is sent or the inbox is full.
  static void produce(void* context) {
    auto* pipe = static_cast<Pipe*>(context);
    for (;;) {
      if (ssh_channel_buffer_size(&pipe->pending) == 0) {
        if (pipe->produced == pipe->sent.size()) return;
        size_t n = std::uniform_int_distribution<size_t>(1, 3 * kLimit)(pipe->producer_random);
        n = std::min(n, pipe->sent.size() - pipe->produced);
        ASSERT_EQ(ssh_channel_buffer_append(&pipe->pending, pipe->sent.data() + pipe->produced, n), 0);
        pipe->produced += n;
      }
      size_t moved = 0;
      RelayInboxPut put = relay_inbox_put(pipe->inbox, &pipe->pending, &moved, pipe->producer_queue, produce, pipe);
      ASSERT_NE(put, RELAY_INBOX_CLOSED);
      if (put == RELAY_INBOX_FULL) {
        pipe->waits++;
        return;
      }
    }
  }

  static void on_ready(void* context) {
    auto* inbox = static_cast<RelayInbox*>(context);
    auto* pipe = static_cast<Pipe*>(relay_inbox_consumer(inbox));
    char piece[3 * kLimit];
    for (;;) {
      size_t room = std::uniform_int_distribution<size_t>(1, sizeof piece)(pipe->consumer_random);
      size_t n = relay_inbox_read(inbox, piece, room);
      if (n == 0) break;
      pipe->received.append(piece, n);
      if (n > pipe->largest_read) pipe->largest_read = n;
      pipe->received_size = pipe->received.size();
    }
    relay_inbox_release(inbox);
  }
};

TEST(RelayInbox, EveryByteArrivesInOrderPastTheLimit) {
  Pipe pipe(size_t{4} << 20);
  dispatch_async_f(pipe.producer_queue, &pipe, Pipe::produce);
  ASSERT_TRUE(wait_for([&] { return pipe.received_size == pipe.sent.size(); }, std::chrono::seconds(60)));
  run_on(pipe.consumer_queue, [&] { EXPECT_TRUE(pipe.received == pipe.sent); });
  // The limit held the producer back, and nothing read ever passed it.
  EXPECT_GT(pipe.waits.load(), 0);
  EXPECT_LE(pipe.largest_read.load(), Pipe::kLimit);
  run_on(pipe.producer_queue, [] {});
  run_on(pipe.consumer_queue, [] {});
}

TEST(RelayInbox, ClosingRunsTheWaiterAndRefusesMore) {
  dispatch_queue_t queue = dispatch_queue_create("inbox.test", nullptr);
  RelayInbox* inbox = relay_inbox_new(
      queue, [](void* context) { relay_inbox_release(static_cast<RelayInbox*>(context)); }, 16);
  std::atomic<bool> woken{false};
  std::string bytes = pattern(40);
  ByteBuffer from{};
  ASSERT_EQ(ssh_channel_buffer_append(&from, bytes.data(), bytes.size()), 0);
  size_t moved = 0;
  auto wake = [](void* context) { static_cast<std::atomic<bool>*>(context)->store(true); };
  EXPECT_EQ(relay_inbox_put(inbox, &from, &moved, queue, wake, &woken), RELAY_INBOX_FULL);
  EXPECT_EQ(moved, 16u);
  EXPECT_EQ(ssh_channel_buffer_size(&from), 24u);
  EXPECT_TRUE(relay_inbox_has_bytes(inbox));
  // A waiter taken back never runs.
  EXPECT_EQ(relay_inbox_cancel_waiter(inbox), &woken);
  EXPECT_EQ(relay_inbox_cancel_waiter(inbox), nullptr);
  EXPECT_EQ(relay_inbox_put(inbox, &from, &moved, queue, wake, &woken), RELAY_INBOX_FULL);
  EXPECT_EQ(moved, 0u);
  relay_inbox_close(inbox);
  EXPECT_TRUE(wait_for([&] { return woken.load(); }));
  EXPECT_FALSE(relay_inbox_has_bytes(inbox));
  char into[8];
  EXPECT_EQ(relay_inbox_read(inbox, into, sizeof into), 0u);
  EXPECT_EQ(relay_inbox_put(inbox, &from, &moved, queue, wake, &woken), RELAY_INBOX_CLOSED);
  EXPECT_EQ(ssh_channel_buffer_size(&from), 24u);
  run_on(queue, [] {});
  relay_inbox_release(inbox);
  ssh_channel_buffer_free(&from);
  dispatch_release(queue);
}

TEST(RelayInbox, TheProducersEndComesAfterItsBytesAndNotFromTheSocket) {
  dispatch_queue_t queue = dispatch_queue_create("inbox.reader", nullptr);
  RelayInbox* inbox = relay_inbox_new(nullptr, nullptr, 64);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, pair), 0);
  // Bytes on the socket are not the owner's: an inbox reader that has been
  // told the end never reaches them.
  ASSERT_EQ(send(pair[1], "socket", 6, 0), 6);
  std::atomic<int> told{0};
  static std::atomic<int>* counter;
  counter = &told;
  auto ready = [](void* context) {
    counter->fetch_add(1);
    relay_inbox_release(static_cast<RelayInbox*>(context));
  };
  relay_inbox_bind_reader(inbox, queue, ready, &told);
  iovec piece{const_cast<char*>("abc"), 3};
  size_t moved = 0;
  EXPECT_EQ(relay_inbox_put_pieces(inbox, &piece, 1, &moved, queue, nullptr, nullptr), RELAY_INBOX_MOVED);
  EXPECT_TRUE(wait_for([&] { return told.load() == 1; }));
  char into[16];
  EXPECT_EQ(relay_inbox_recv(inbox, pair[0], into, 2, true), 2);
  EXPECT_EQ(relay_inbox_recv(inbox, pair[0], into + 2, sizeof into - 2, true), 1);
  EXPECT_EQ(std::string(into, 3), "abc");
  // Empty and not ended: an inbox-only read would block.
  errno = 0;
  EXPECT_EQ(relay_inbox_recv(inbox, pair[0], into, sizeof into, true), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The end is told to the reader that found the inbox empty, and read as
  // recv reads a shut socket, however often.
  relay_inbox_end(inbox);
  EXPECT_TRUE(wait_for([&] { return told.load() == 2; }));
  // A reader that paused before reading it is told again when it resumes.
  EXPECT_TRUE(relay_inbox_tell_held(inbox));
  EXPECT_TRUE(wait_for([&] { return told.load() == 3; }));
  EXPECT_EQ(relay_inbox_recv(inbox, pair[0], into, sizeof into, true), 0);
  EXPECT_EQ(relay_inbox_recv(inbox, pair[0], into, sizeof into), 0);
  EXPECT_EQ(relay_inbox_put_pieces(inbox, &piece, 1, &moved, queue, nullptr, nullptr), RELAY_INBOX_CLOSED);
  // A reader bound after the end hears it at once.
  relay_inbox_unbind_reader(inbox, &told);
  relay_inbox_bind_reader(inbox, queue, ready, &told);
  EXPECT_TRUE(wait_for([&] { return told.load() == 4; }));
  EXPECT_EQ(recv(pair[0], into, sizeof into, 0), 6);
  run_on(queue, [] {});
  relay_inbox_release(inbox);
  close(pair[0]);
  close(pair[1]);
  dispatch_release(queue);
}

}  // namespace
