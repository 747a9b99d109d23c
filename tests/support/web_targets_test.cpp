/*
 * Drives the nginx and byte server fixtures from outside, with curl for HTTP and raw sockets for
 * the byte streams. The socket helpers connect, send and read with bounded waits, so a silent
 * server makes a read come back short rather than hang. The tests compare what came back, and what
 * the byte server recorded, with generated data, then stop the servers and check that no process
 * is left. Checks that need root, or a separate test user, are skipped when these are not
 * available.
 */
#include "tests/support/web_targets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace ivrel::test;

namespace {

// A connected (or, with nonblocking, connecting) stream socket; -1 on error.
int connect_to(int port, const std::string& unix_path, bool nonblocking = false) {
  int fd;
  int rc;
  if (unix_path.empty()) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The struct starts zeroed and the copy leaves out its last byte, so the path is always
    // terminated.
    strncpy(a.sun_path, unix_path.c_str(), sizeof a.sun_path - 1);
    rc = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // A nonblocking connect that is still pending, or that meets a full Unix backlog, still returns
  // the descriptor. The caller has to poll it to learn the outcome.
  if (rc != 0 && !(nonblocking && (errno == EINPROGRESS || errno == EAGAIN))) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string read_exactly(int fd, size_t n) {
  std::string out;
  char buf[65536];
  // Returns fewer than n bytes on end of file, on an error or after ten seconds of silence, so
  // callers must compare the result. The ten seconds start again for each read. The size cap
  // leaves bytes beyond n in the socket.
  while (out.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t r = read(fd, buf, std::min(sizeof buf, n - out.size()));
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

bool send_all(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the whole
    // test process. The loop handles sends that take only part of the data.
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string all_byte_values() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  // The total is 300256 bytes, more than the 65536-byte read buffer, so reading it back takes
  // several rounds.
  return s + pattern_bytes(12345, 300000);
}

}  // namespace

// Files come back byte-exact over HTTP, HTTPS (certificate checked) and the
// Unix socket; a test user can use the public socket but not the root one.
TEST(NginxFixture, ServesFilesOnPortsAndSockets) {
  NginxFixture web({.root_only_socket = true});
  web.write("index.html", "hello from the rig\n");
  // The extra 3 bytes make the last chunk a partial one, which covers the end of the chunked
  // write.
  web.write_pattern("dir/big.bin", (8 << 20) + 3);
  TempDir d;
  chmod(d.path().c_str(), 0777);
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"http", {"http://127.0.0.1:" + std::to_string(web.port()) + "/dir/big.bin"}},
      {"https", {"--cacert", tls_cert_path(), "https://127.0.0.1:" + std::to_string(web.tls_port()) + "/dir/big.bin"}},
      {"unix", {"--unix-socket", web.unix_socket_path(), "http://localhost/dir/big.bin"}},
  };
  std::string want = pattern_bytes(0, (8 << 20) + 3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {"curl", "-sS", "--fail", "--max-time", "30", "-o", d.file(c.name)};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string out;
    ASSERT_EQ(run_command(argv, &out), 0) << out << web.error_log();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary data.
    EXPECT_TRUE(read_file(d.file(c.name)) == want);
  }
  std::string out;
  ASSERT_EQ(run_command({"curl", "-sS", "--fail", "http://127.0.0.1:" + std::to_string(web.port()) + "/"}, &out), 0);
  EXPECT_EQ(out, "hello from the rig\n");

  if (running_as_root()) {
    auto user = test_user();
    ASSERT_FALSE(web.root_socket_path().empty());
    EXPECT_EQ(
        run_command({"curl", "-sS", "--fail", "--unix-socket", web.root_socket_path(), "http://localhost/"}, &out), 0)
        << out;
    if (user) {
      // Runs curl under the test user's IDs, so the socket file's mode decides whether it may
      // connect.
      auto as_user = [&](const std::string& sock) {
        Subprocess::Options o;
        o.argv = {"curl", "-sS", "--fail", "--unix-socket", sock, "http://localhost/"};
        o.uid = user->uid;
        o.gid = user->gid;
        return run_command(o, &out);
      };
      EXPECT_EQ(as_user(web.unix_socket_path()), 0) << out;
      EXPECT_EQ(as_user(web.root_socket_path()), 7) << out;  // curl: could not connect
    }
  }
  // The PIDs are collected while the master is alive, because its workers can no longer be found
  // through it once it has gone.
  std::vector<pid_t> tree = process_tree(web.pid());
  EXPECT_GE(tree.size(), 2u);  // master and worker
  EXPECT_TRUE(web.stop().empty());
  EXPECT_TRUE(wait_pids_gone(tree).empty());
}

// Echo returns and records every byte value; the sink records exactly what
// arrived and notices the close; over TCP and Unix sockets.
TEST(ByteServer, EchoAndSinkAreByteExact) {
  TempDir d;
  std::string data = all_byte_values();
  for (auto mode : {ByteServer::Mode::kEcho, ByteServer::Mode::kSink}) {
    for (bool unix_socket : {false, true}) {
      bool echo = mode == ByteServer::Mode::kEcho;
      SCOPED_TRACE(std::string(echo ? "echo" : "sink") + (unix_socket ? " unix" : " tcp"));
      // A new server for each combination means that connection indexes start at 0 every time.
      ByteServer srv({.mode = mode, .unix_path = unix_socket ? d.file(echo ? "e.sock" : "s.sock") : ""});
      EXPECT_EQ(srv.port() == 0, unix_socket);
      int fd = connect_to(srv.port(), srv.unix_path());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(send_all(fd, data));
      if (echo) {
        EXPECT_TRUE(read_exactly(fd, data.size()) == data);
      }
      // Closing only the sending side gives the server its end of file while this side can still
      // read. The wait that follows ensures the record is complete before it is compared.
      shutdown(fd, SHUT_WR);
      ASSERT_TRUE(srv.wait_closed(0));
      EXPECT_TRUE(srv.received(0) == data);
      EXPECT_EQ(read_exactly(fd, 1), "");  // the sink never answers; both close
      close(fd);
      // This connection sends nothing, so it shows that a connection is counted while still open
      // and without data, and that its record is empty.
      int second = connect_to(srv.port(), srv.unix_path());
      EXPECT_TRUE(srv.wait_connections(2));
      close(second);
      EXPECT_TRUE(srv.wait_closed(1));
      EXPECT_EQ(srv.received(1), "");
      pid_t pid = srv.pid();
      EXPECT_TRUE(srv.stop().empty());
      EXPECT_TRUE(pid_gone(pid));
    }
  }
}

// A server that never accepts: the connect completes but nothing is read;
// one with a full backlog: a TCP connect never completes.
TEST(ByteServer, HangingTargets) {
  ByteServer accept_never({.mode = ByteServer::Mode::kHangAccept});
  int fd = connect_to(accept_never.port(), "");
  ASSERT_GE(fd, 0);
  // The kernel completes the handshake and buffers these bytes without any accept, so both connect
  // and send succeed.
  EXPECT_TRUE(send_all(fd, "anyone there?"));
  pollfd p{fd, POLLIN, 0};
  // Poll reports a hangup even when not asked to, so 0 means the server neither answered nor
  // closed the connection.
  EXPECT_EQ(poll(&p, 1, 300), 0);
  EXPECT_EQ(accept_never.connection_count(), 0u);
  close(fd);

  ByteServer full({.mode = ByteServer::Mode::kHangConnect});
  // A blocking connect would sit here while the kernel retries its SYNs, so the socket is
  // nonblocking and the poll below limits the wait.
  int c = connect_to(full.port(), "", true);
  ASSERT_GE(c, 0);
  pollfd w{c, POLLOUT, 0};
  // A refused connect would wake the poll as well, so 0 means the attempt is still pending after
  // one second.
  EXPECT_EQ(poll(&w, 1, 1000), 0) << "connect completed against a full backlog";
  close(c);
  EXPECT_TRUE(accept_never.stop().empty());
  EXPECT_TRUE(full.stop().empty());
}
