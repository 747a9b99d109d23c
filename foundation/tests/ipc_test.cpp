/*
 * Checks the message layer over a socket pair: the exact bytes on the wire, the size limit, the
 * rejection of malformed datagrams, and what sender and receiver leave in errno. Most tests send
 * on fds[0] of a Pair and read on fds[1], either raw with recv or through receive(), which turns
 * the GVariant into a plain Message. The last test starts this same binary again as a child. A
 * constructor function then takes over before main, answers one message on fd 3 and exits without
 * running any tests.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/ipc.h"
#include "tests/support/test_env.h"

namespace {

// Owns both ends. A test that closes an end itself must set it to -1, or the destructor would
// close that number a second time, when it may already belong to another descriptor.
struct Pair {
  int fds[2] = {-1, -1};
  Pair() {
    GError* error = nullptr;
    EXPECT_TRUE(ipc_socket_pair(fds, &error));
    // Asks for 1 MiB (1 << 20) in the direction from fds[0] to fds[1], so that the datagrams of
    // about 64 KiB can be queued before the same thread reads them.
    int size = 1 << 20;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  ~Pair() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
};

struct Message {
  guint32 type = 0, number = 0;
  std::string text1, text2;
};

// Copies both texts into std::string, so the Message stays valid after receive() has dropped the
// variant.
Message unpack(GVariant* v) {
  Message m;
  const char *t1, *t2;
  g_variant_get(v, IPC_MESSAGE_READ_FORMAT, &m.type, &m.number, &t1, &t2);
  m.text1 = t1;
  m.text2 = t2;
  return m;
}

// Receives one message; type 0 when none came.
Message receive(int fd) {
  GVariant* v = ipc_receive_message(fd);
  if (v == nullptr) return Message{};
  Message m = unpack(v);
  g_variant_unref(v);
  return m;
}

std::vector<guint8> serialize(guint32 type, guint32 number, const std::string& t1, const std::string& t2) {
  // g_variant_new returns a floating reference; sinking it makes it ours, so the unref below frees
  // the value. The data pointer belongs to the variant, hence the copy before that.
  GVariant* v = g_variant_ref_sink(g_variant_new("(uuss)", type, number, t1.c_str(), t2.c_str()));
  const guint8* d = static_cast<const guint8*>(g_variant_get_data(v));
  std::vector<guint8> bytes(d, d + g_variant_get_size(v));
  g_variant_unref(v);
  return bytes;
}

TEST(IpcTest, WireBytesOfAServerList) {
  Pair p;
  ASSERT_TRUE(ipc_send_message(p.fds[0], IPC_SERVER_LIST, 0, "ab", nullptr));
  guint8 buf[64];
  ssize_t n = recv(p.fds[1], buf, sizeof buf, 0);
  // Type 120 is 0x78 in four little-endian bytes, then number 0 in four more. "ab" and its NUL
  // fill bytes 8 to 10, and the null second text travels as an empty string, one NUL at byte 11.
  // The closing 0x0b is the framing offset: the first string ends at 11.
  const std::vector<guint8> expected = {0x78, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0, 0, 0x0b};
  EXPECT_EQ(std::vector<guint8>(buf, buf + n), expected);
  // GLib itself serialises the value to the same bytes.
  EXPECT_EQ(serialize(120, 0, "ab", ""), expected);
}

TEST(IpcTest, RoundTripAndEndOfStream) {
  Pair p;
  ASSERT_TRUE(ipc_send_message(p.fds[0], IPC_SESSION_INFO, 7, "Box \xc3\xa9", "alice"));
  Message m = receive(p.fds[1]);
  EXPECT_EQ(m.type, 100u);
  EXPECT_EQ(m.number, 7u);
  EXPECT_EQ(m.text1, "Box \xc3\xa9");
  EXPECT_EQ(m.text2, "alice");

  close(p.fds[0]);
  p.fds[0] = -1;
  // A junk value shows that the receiver itself sets errno to 0 at end of stream. That is how a
  // caller tells a closed peer from a bad message, which gives EPROTO.
  errno = 1234;
  EXPECT_EQ(ipc_receive_message(p.fds[1]), nullptr);
  EXPECT_EQ(errno, 0);
}

TEST(IpcTest, SizeLimitAndMalformedDatagrams) {
  Pair p;
  // GLib switches to 4-byte framing offsets above 65535 bytes, so a normal
  // "(uuss)" is never 65536 or 65537 bytes long: the largest message that
  // fits is 65535 bytes, and the next larger one is 65538.
  std::vector<guint8> largest, exact;
  // A message takes 8 bytes for the numbers, len + 1 for the first text, 1 for the empty one, and
  // the offset. With len 65523 and a 2-byte offset that is 65535; with 65524 the offset grows to 4
  // bytes and the total jumps to 65538.
  for (size_t len = 65500; len < 65536; len++) {
    std::vector<guint8> bytes = serialize(1, 2, std::string(len, 'x'), "");
    EXPECT_NE(bytes.size(), 65536u);
    EXPECT_NE(bytes.size(), 65537u);
    if (bytes.size() <= 65535) largest = bytes;
    if (bytes.size() == 65538) exact = bytes;
  }
  ASSERT_EQ(largest.size(), 65535u);
  ASSERT_EQ(send(p.fds[0], largest.data(), largest.size(), 0), 65535);
  GVariant* v = ipc_receive_message(p.fds[1]);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(unpack(v).number, 2u);
  g_variant_unref(v);
  // A 65536-byte datagram is read whole (the buffer takes it) and then judged
  // by its form; here the largest message padded with one byte.
  std::vector<guint8> padded = largest;
  // Above 65535 bytes the last four bytes are read as the offset. Here they are 00 fc ff 00, or
  // 0xfffc00, far past the end of the data.
  padded.push_back(0);
  ASSERT_EQ(exact.size(), 65538u);

  struct Row {
    const char* what;
    std::vector<guint8> bytes;
  };
  // Cutting one byte off the 65538-byte message gives 65537, one more than the receive buffer
  // holds.
  std::vector<guint8> too_long(exact.begin(), exact.end() - 1);
  // Non-normal form: the framing offset points past the string's NUL.
  std::vector<guint8> not_normal = {0x78, 0, 0, 0, 0, 0, 0, 0, 0x61, 0x62, 0, 0, 0x0c};
  // The framing is right here (the first string ends at byte 10, 0x0a), so the 0xff byte is the
  // sole reason to reject it.
  std::vector<guint8> bad_utf8 = {1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0, 0, 0x0a};
  const Row rows[] = {
      {"65536 bytes, not a message", padded}, {"65537 bytes", too_long},      {"valid message of 65538 bytes", exact},
      {"not normal form", not_normal},        {"string not UTF-8", bad_utf8}, {"too short", {1, 2, 3}},
  };
  for (const Row& row : rows) {
    ASSERT_EQ(send(p.fds[0], row.bytes.data(), row.bytes.size(), 0), (ssize_t)row.bytes.size());
    // Cleared for each row, so that EPROTO left by the previous one cannot satisfy the check.
    errno = 0;
    EXPECT_EQ(ipc_receive_message(p.fds[1]), nullptr) << row.what;
    EXPECT_EQ(errno, EPROTO) << row.what;
  }
}

TEST(IpcTest, SenderRefusesWhatTheReceiverWouldReject) {
  Pair p;
  errno = 0;
  // The refused texts are an invalid byte, a two-byte UTF-8 sequence cut after its first byte, and
  // 70000 characters, which exceed the 65535-byte limit.
  EXPECT_FALSE(ipc_send_message(p.fds[0], 5, 0, "bad \xff text", ""));
  EXPECT_FALSE(ipc_send_message(p.fds[0], 5, 0, "", "\xc3"));
  EXPECT_FALSE(ipc_send_message(p.fds[0], 120, 0, std::string(70000, 'a').c_str(), ""));
  // Nothing went out.
  fcntl(p.fds[1], F_SETFL, O_NONBLOCK);
  // The socket is non-blocking by now, so an empty queue shows as EAGAIN; a blocking recv would
  // hang the test.
  char c;
  EXPECT_EQ(recv(p.fds[1], &c, 1, 0), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(IpcTest, SendToClosedPeerFailsWithoutSignal) {
  Pair p;
  close(p.fds[1]);
  p.fds[1] = -1;
  // If SIGPIPE were ignored on entry, the test would pass even when the send raises it. The
  // default action is set for this one call and the old one put back.
  struct sigaction old {};
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);  // a SIGPIPE would end the test binary
  EXPECT_FALSE(ipc_send_message(p.fds[0], IPC_BROWSER_CLOSING, 0, nullptr, nullptr));
  EXPECT_EQ(errno, EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
}

// Child mode: takes fd 3, echoes one message and reports whether a program
// it starts still sees fd 3.
__attribute__((constructor)) void ipc_child_main() {
  // This runs at each start of the binary, so a normal test run must leave here at once. In the
  // child the exit code tells which step failed: 2 no socket, 3 no message, 4 reply not sent.
  if (getenv("IVREL_IPC_CHILD") == nullptr) return;
  int fd = ipc_claim_inherited_socket();
  if (fd < 0) _exit(2);
  Message m = receive(fd);
  if (m.type == 0) _exit(3);
  // A descriptor survives exec unless it is marked close-on-exec, so the shell finds fd 3 exactly
  // when the claim left it inheritable.
  pid_t pid = fork();
  if (pid == 0) {
    execl("/bin/sh", "sh", "-c", "test -e /proc/self/fd/3", (char*)nullptr);
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const char* grandchild = WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "grandchild has fd 3" : "no fd 3";
  _exit(ipc_send_message(fd, m.type + 1, m.number, m.text1.c_str(), grandchild) ? 0 : 4);
}

TEST(IpcTest, ChildEchoesOverFd3AndDoesNotPassItOn) {
  Pair p;
  ivrel::test::Subprocess child(
      {.argv = {ivrel::test::self_exe()}, .env_set = {{"IVREL_IPC_CHILD", "1"}}, .extra_fds = {{p.fds[1], 3}}});
  // With the parent's copy closed, a child that dies early ends the stream, and receive() below
  // returns instead of blocking.
  close(p.fds[1]);
  p.fds[1] = -1;
  ASSERT_TRUE(ipc_send_message(p.fds[0], IPC_LIST_SERVERS, 42, "hello", ""));
  Message m = receive(p.fds[0]);
  // The child answers with the request's type plus one, so 10 comes back as 11.
  EXPECT_EQ(m.type, 11u) << g_strerror(errno);
  EXPECT_EQ(m.number, 42u);
  EXPECT_EQ(m.text1, "hello");
  EXPECT_EQ(m.text2, "no fd 3");
  auto status = child.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
