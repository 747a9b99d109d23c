// The companion download's I/O time-out, in real time: a release host that
// stops sending in the middle of a body ends the download after 120 s with
// the transport's own time-out error.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "foundation/companion_release.h"
#include "session/companion_download.h"
#include "session/tests/companion_rig.h"
#include "tests/support/release_fixture.h"

namespace {

using namespace ivrel::test;
using namespace ivrel::session_test;

// Answers every request with the head and the first 1000 bytes of a
// 1,000,000-byte body, then sends nothing more.
constexpr char kStallingPeer[] =
    "import os, socket, sys, time\n"
    "server = socket.socket()\n"
    "server.bind(('127.0.0.1', 0))\n"
    "server.listen(4)\n"
    "with open(sys.argv[1] + '.new', 'w') as f:\n"
    "    f.write(str(server.getsockname()[1]))\n"
    "os.rename(sys.argv[1] + '.new', sys.argv[1])\n"
    "held = []\n"
    "while True:\n"
    "    peer, _ = server.accept()\n"
    "    peer.recv(65536)\n"
    "    peer.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 1000000\\r\\n\\r\\n' + b'x' * 1000)\n"
    "    held.append(peer)\n";

TEST(CompanionDownloadSlow, AStalledBodyTimesOut) {
  std::string why;
  if (!CompanionView::enter(&why)) GTEST_SKIP() << why;
  TempDir dir;
  Subprocess peer({.argv = {"/usr/bin/python3", "-c", kStallingPeer, dir.file("port")}});
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_file(dir.file("port")).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::string port = read_file(dir.file("port"));
  ASSERT_FALSE(port.empty());
  ReleaseFixture release(companion_release_host(),
                         "location = /ivrel-dazi/latest/stall { proxy_pass http://127.0.0.1:" + port +
                             "; proxy_buffering off; proxy_read_timeout 600s; send_timeout 600s; }\n");

  SoupSession* session = companion_download_session();
  GByteArray* into = g_byte_array_new();
  GError* error = nullptr;
  EXPECT_FALSE(companion_download(session, "stall", COMPANION_ARCHIVE_LIMIT, into, nullptr, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) << error->message;
  EXPECT_EQ(into->len, 1000u) << "the stall came after part of the body";
  g_error_free(error);
  g_byte_array_unref(into);
  g_object_unref(session);
}

}  // namespace
