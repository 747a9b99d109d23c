// The proxy's byte buffers against a plain string: appends and partial
// consumes in every order keep the bytes, the NUL after them and a bounded
// block; take hands over exactly the bytes held.
#include "ssh/proxy/proxy_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

void expect_same(const ProxyBuffer& buffer, const std::string& model) {
  if (buffer.data == nullptr) {  // nothing stored yet
    ASSERT_TRUE(model.empty());
    return;
  }
  ASSERT_EQ(buffer.length, model.size());
  ASSERT_EQ(std::string(buffer.data, buffer.length), model);
  ASSERT_EQ(buffer.data[buffer.length], '\0');
  ASSERT_GE(buffer.data, buffer.block);
  ASSERT_LE(buffer.data + buffer.length, buffer.block + buffer.capacity - 1);
}

TEST(ProxyBuffer, AppendsAndPartialConsumesMatchAString) {
  std::mt19937 random(7);
  ProxyBuffer buffer{};
  std::string model;
  size_t most = 0;
  for (int step = 0; step < 20000; ++step) {
    if (random() % 2 == 0) {
      std::string bytes(random() % 70000, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      if (random() % 2 == 0) {
        ASSERT_TRUE(proxy_buffer_append(&buffer, bytes.data(), bytes.size()));
      } else {
        // A read straight into the buffer that fills its room with bytes
        // and keeps only some of them, as a short read would.
        size_t room = 0;
        char* tail = proxy_buffer_tail(&buffer, bytes.size() + 100, &room);
        ASSERT_NE(tail, nullptr);
        ASSERT_EQ(room, bytes.size() + 100);
        memset(tail, 'z', room + 1);
        memcpy(tail, bytes.data(), bytes.size());
        proxy_buffer_commit(&buffer, bytes.size());
      }
      model += bytes;
    } else if (!model.empty()) {
      size_t count = random() % 3 == 0 ? model.size() : random() % (model.size() + 1);
      proxy_buffer_consume(&buffer, count);
      model.erase(0, count);
    }
    if (model.size() > (1u << 20)) {  // a reader that catches up now and then
      proxy_buffer_consume(&buffer, model.size() - 1000);
      model.erase(0, model.size() - 1000);
    }
    expect_same(buffer, model);
    most = std::max(most, model.size());
  }
  // The block grows with what is held at once, not with what went through.
  EXPECT_LE(buffer.capacity, 2 * most + 2);
  proxy_buffer_consume(&buffer, 3);
  model.erase(0, 3);
  size_t length = buffer.length;
  char* taken = proxy_buffer_take(&buffer);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(std::string(taken, length), model);
  EXPECT_EQ(taken[length], '\0');
  EXPECT_EQ(buffer.data, nullptr);
  EXPECT_EQ(buffer.length, 0u);
  std::free(taken);
}

TEST(ProxyBuffer, AppendPastTheCapFailsAndKeepsTheBytes) {
  ProxyBuffer buffer{};
  std::string big(PROXY_BUFFER_CAP - 10, 'x');
  ASSERT_TRUE(proxy_buffer_append(&buffer, big.data(), big.size()));
  proxy_buffer_consume(&buffer, 100);
  EXPECT_FALSE(proxy_buffer_append(&buffer,
                                   "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrstuvwxyz0123"
                                   "456789abcdefghijklmnopqrstuvwxyz",
                                   112));
  EXPECT_EQ(buffer.length, big.size() - 100);
  // A read near the cap is offered only the room under it, none at it.
  size_t room = 1;
  ASSERT_NE(proxy_buffer_tail(&buffer, 65536, &room), nullptr);
  EXPECT_EQ(room, PROXY_BUFFER_CAP - buffer.length);
  proxy_buffer_commit(&buffer, 0);
  EXPECT_EQ(buffer.data[buffer.length], '\0');
  EXPECT_TRUE(proxy_buffer_append_chunk(&buffer, "abc", 3));
  EXPECT_EQ(std::string(buffer.data + buffer.length - 8, 8), "3\r\nabc\r\n");
  EXPECT_TRUE(proxy_buffer_append_chunk(&buffer, "", 0));  // nothing for zero bytes
  EXPECT_EQ(std::string(buffer.data + buffer.length - 8, 8), "3\r\nabc\r\n");
  std::string rest(PROXY_BUFFER_CAP - buffer.length, 'y');
  ASSERT_TRUE(proxy_buffer_append(&buffer, rest.data(), rest.size()));
  ASSERT_NE(proxy_buffer_tail(&buffer, 65536, &room), nullptr);
  EXPECT_EQ(room, 0u);
  proxy_buffer_free(&buffer);
  EXPECT_EQ(proxy_buffer_take(&buffer), nullptr);
}

// Moving into an empty buffer hands the block over; moving behind held bytes
// copies; either way the source is left empty but usable, and a move past
// the cap changes neither buffer.
TEST(ProxyBuffer, MoveAndTruncateKeepTheBytes) {
  ProxyBuffer from{}, to{};
  ASSERT_TRUE(proxy_buffer_append(&from, "0123456789", 10));
  proxy_buffer_consume(&from, 4);
  const char* moved_block = from.block;
  ASSERT_TRUE(proxy_buffer_move(&to, &from));
  expect_same(to, "456789");
  expect_same(from, "");
  EXPECT_EQ(to.block, moved_block);
  ASSERT_TRUE(proxy_buffer_append(&from, "abc", 3));
  ASSERT_TRUE(proxy_buffer_move(&to, &from));
  expect_same(to, "456789abc");
  expect_same(from, "");
  ASSERT_TRUE(proxy_buffer_move(&to, &from));  // nothing to move
  expect_same(to, "456789abc");
  proxy_buffer_truncate(&to, 20);
  expect_same(to, "456789abc");
  proxy_buffer_truncate(&to, 4);
  expect_same(to, "4567");

  std::string big(PROXY_BUFFER_CAP - 2, 'x');
  ASSERT_TRUE(proxy_buffer_append(&from, big.data(), big.size()));
  EXPECT_FALSE(proxy_buffer_move(&to, &from));
  expect_same(to, "4567");
  EXPECT_EQ(from.length, big.size());
  proxy_buffer_free(&from);
  proxy_buffer_free(&to);
}

}  // namespace
