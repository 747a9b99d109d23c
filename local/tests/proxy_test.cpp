// The This PC proxy as the browser's relay reaches it: curl through the
// transport socket to python web servers on loopback and on Unix sockets,
// and a raw SOCKS client for the exact bytes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "foundation/ipc.h"
#include "foundation/pseudo_domains.h"
#include "foundation/socket_host.h"
#include "local/tests/local_rig.h"
#include "tests/support/web_targets.h"

namespace ivrel::local_test {
namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;

// python3 http.server serving dir on a loopback address ("127.0.0.1" or "::1").
int start_http_server(Subprocess& server, const std::string& bind, const std::string& dir, const std::string& log) {
  // Three callbacks go in: one starts the server on a candidate port, one tells whether it
  // answers, and one supplies its log text.
  return start_on_free_port(
      server,
      [&](int port) {
        Subprocess::Options options;
        options.argv = {"/usr/bin/python3", "-m", "http.server",       "--bind", bind,
                        "--directory",      dir,  std::to_string(port)};
        options.stdout_path = log;
        options.stderr_path = log;
        return Subprocess(options);
      },
      [&](int port) {
        std::string output;
        // Without --fail curl exits 0 on any HTTP answer, even a 404, so this tests only that the
        // server responds. An IPv6 address needs brackets in a URL, and -g stops curl from reading
        // them as a pattern.
        return run_command({"curl", "-s", "-o", "/dev/null", "-g",
                            "http://" + (bind == "::1" ? "[::1]" : bind) + ":" + std::to_string(port) + "/"},
                           &output) == 0;
      },
      [&] { return read_file(log); });
}

// The user's web app on a Unix socket in its runtime directory.
struct UnixApp {
  Subprocess server;
  std::string path;
  // The server runs as the test user, so the socket belongs to the same account as the program
  // that will connect to it. The constructor returns only once the socket accepts connections, and
  // throws when it does not.
  UnixApp(const LocalRun& run, const std::string& name, const std::string& dir) : path(run.runtime_dir() + "/" + name) {
    Subprocess::Options options;
    options.argv = {"/usr/bin/python3", source_dir() + "/local/tests/unix_http.py", path, dir};
    options.uid = run.user().uid;
    options.gid = run.user().gid;
    server = Subprocess(options);
    if (!wait_for_unix(path)) throw std::runtime_error("unix app did not start");
  }
};

// The result is the received bytes in hex, a space, and "open" or "closed". A connection closed
// without a byte therefore gives " closed", with the leading space.
std::string raw(const LocalRun& run, const std::string& hex, double wait = 2.0) {
  std::string output;
  run_command(
      {"/usr/bin/python3", source_dir() + "/local/tests/socks_raw.py", run.proxy_path(), hex, std::to_string(wait)},
      &output);
  if (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

// Four digits with the high byte first, as SOCKS sends a port: 8080 becomes "1f90".
std::string port_hex(int port) {
  char text[8];
  snprintf(text, sizeof text, "%04x", port);
  return text;
}

// Builds the SOCKS name field, a length byte followed by the name: "printer" becomes "07" and
// "7072696e746572". The length has to fit in one byte, so a name may have at most 255 characters.
std::string name_hex(const std::string& name) {
  std::string out;
  char byte[3];
  snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(name.size()));
  out += byte;
  // Unsigned, because a plain char above 0x7f could be sign-extended and print as the wrong
  // digits.
  for (unsigned char c : name) {
    snprintf(byte, sizeof byte, "%02x", c);
    out += byte;
  }
  return out;
}

class LocalProxy : public ::testing::Test {
 protected:
  void SetUp() override {
    www_.chown_to(run_.user().uid, run_.user().gid);
    chmod(www_.path().c_str(), 0755);
    // The file stays owned by root, so mode 0644 is what lets the Unix socket apps, which run as
    // the test user, read it.
    write_file(www_.file("page.txt"), "hello from this pc\n", 0644);
    v4_ = start_http_server(v4_server_, "127.0.0.1", www_.path(), logs_.file("v4.log"));
    v6_ = start_http_server(v6_server_, "::1", www_.path(), logs_.file("v6.log"));
    // The stub has to be in place before the program starts, or the real systemctl could be run.
    run_.stub("systemctl");
    run_.start();
    ASSERT_TRUE(run_.expect_start()) << run_.stderr_text();
  }

  // Members are destroyed in reverse order, so the server objects go before the directories they
  // serve from and log to, and the program's run goes last.
  LocalRun run_;
  TempDir www_{"ivrel-local-www-"};
  TempDir logs_{"ivrel-local-logs-"};
  Subprocess v4_server_, v6_server_;
  int v4_ = 0, v6_ = 0;
};

TEST_F(LocalProxy, CurlReachesLoopbackPortsAndListedSockets) {
  UnixApp listed(run_, "app.sock", www_.path());
  UnixApp by_path(run_, "other.sock", www_.path());
  UnixApp companion(run_, "org.zaduzuder.IvrelDazi", www_.path());
  UnixApp unlisted(run_, "unlisted.sock", www_.path());
  // SetUp has already started the program, so it must pick up a list written later. Comment lines
  // and surrounding blanks are ignored, and %t stands for the runtime directory. The %u line opens
  // nothing, which the unlisted.sock row checks. The companion socket is not listed at all and is
  // still reached.
  run_.write_user_file(run_.config_dir() + "/ivrelssh/http-unix.allow",
                       "# apps\n  %t/app.sock  \n" + by_path.path + "\n%u/unlisted.sock\n");
  const std::string v4 = std::to_string(v4_);
  struct Row {
    std::string url;
    bool reached;
  };
  const Row rows[] = {
      {"http://127.0.0.1:" + v4 + "/page.txt", true},
      {"http://[::1]:" + std::to_string(v6_) + "/page.txt", true},
      {"http://localhost:" + v4 + "/page.txt", true},
      {"http://LocalHost:" + v4 + "/page.txt", true},
      {"http://LOCALHOST." IVREL_TUNNEL_DOMAIN ".:" + v4 + "/page.txt", true},
      {"http://loopback-" + v4 + "." IVREL_THIS_PC_TLD "/page.txt", true},
      {"http://LOOPBACK-" + v4 + ".IVREL-THISPC./page.txt", true},
      {"http://" + socket_host(listed.path) + "/page.txt", true},
      {"http://" + socket_host(by_path.path) + "/page.txt", true},
      {"http://" + socket_host(companion.path) + "/page.txt", true},
      {"http://loopback-0" + v4 + "." IVREL_THIS_PC_TLD "/page.txt", false},
      {"http://loopback-" + v4 + ".app." IVREL_THIS_PC_TLD "/page.txt", false},
      {"http://" + socket_host(unlisted.path) + "/page.txt", false},
      {"http://" + socket_host(listed.path) + ":8080/page.txt", false},
      {"http://" + socket_host(run_.runtime_dir() + "/../run/app.sock") + "/page.txt", false},
      {"http://" + socket_host("\\\\.\\pipe\\ivrel-app") + "/page.txt", false},
      {"http://192.168.1.10:" + v4 + "/page.txt", false},
      {"http://printer:" + v4 + "/page.txt", false},
      {"http://[::ffff:127.0.0.1]:" + v4 + "/page.txt", false},
  };
  for (const Row& row : rows) {
    int code = -1;
    std::string body = run_.curl(row.url, &code, {"-g"});
    if (row.reached) {
      EXPECT_EQ(code, 0) << row.url << ": " << body;
      EXPECT_EQ(body, "hello from this pc\n") << row.url;
    } else {
      EXPECT_NE(code, 0) << row.url;
      // Curl's error text is part of body, so only the page's own words can be ruled out, not any
      // output.
      EXPECT_EQ(body.find("hello"), std::string::npos) << row.url;
    }
  }
}

TEST_F(LocalProxy, RawSocksBytes) {
  // The answer to the greeting: version 5, method 0, no authentication.
  const std::string ok = "0500";
  // Version 5, one method offered, method 0.
  const std::string greeting = "050100";
  const std::string v4 = port_hex(v4_);
  // Free when asked and not bound by this test, so connecting to it is expected to be refused.
  int closed_port = free_tcp_port();
  // Four address bytes and two port bytes, all zero, end every reply, even when the request held a
  // name or an IPv6 address.
  const std::string zeros =
      "00000000"
      "0000";
  struct Row {
    std::string send;
    std::string expect;
  };
  const Row rows[] = {
      {"050102", "05ff closed"},  // username/password only
      {"0500", " closed"},        // no method at all
      {"040100", " closed"},      // SOCKS4
      {greeting +
           "05020001"
           "7f000001" +
           v4,
       ok + " closed"},  // BIND
      {greeting +
           "05030001"
           "7f000001" +
           v4,
       ok + " closed"},  // UDP ASSOCIATE
      {greeting +
           "05010005"
           "7f000001" +
           v4,
       ok + " closed"},  // address type 5
      {greeting +
           "05010103"
           "7f000001" +
           v4,
       ok + " closed"},  // reserved byte set
      {greeting +
           "05010003"
           "00" +
           v4,
       ok + " closed"},  // empty name
      {greeting + "05010003" + name_hex(std::string("local\0host", 10)) + v4, ok + " closed"},
      {greeting +
           "05010001"
           "7f000001" +
           port_hex(closed_port),
       ok + "05050001" + zeros + " closed"},
      {greeting + "05010001"
                  "0a000001"
                  "0050",
       ok + "05020001" + zeros + " closed"},
      {greeting + "05010001"
                  "7f000001"
                  "0000",
       ok + "05020001" + zeros + " closed"},
      {greeting + "05010003" + name_hex("printer") + v4, ok + "05020001" + zeros + " closed"},
      {greeting + "05010003" + name_hex("localhost") + v4, ok + "05000001" + zeros + " open"},
      {greeting +
           "05010004"
           "00000000000000000000000000000001" +
           port_hex(v6_),
       ok + "05000001" + zeros + " open"},
  };
  for (const Row& row : rows) EXPECT_EQ(raw(run_, row.send, 1.0), row.expect) << row.send;
}

// One SOCKS connection to the sink, negotiated; -1 when the proxy closed it.
int connect_through(const LocalRun& run, int port) {
  int fd = connect_unix(run.proxy_path());
  if (fd < 0) return -1;
  // Greeting and connect request go out in one write, 3 and 10 bytes, without waiting for the
  // method answer. The port is sent high byte first: 8080 becomes 31 and 144.
  const unsigned char request[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(port >> 8), (unsigned char)port};
  if (write(fd, request, sizeof request) != (ssize_t)sizeof request) {
    close(fd);
    return -1;
  }
  // Two bytes answer the greeting and ten answer the request, so index 3 is the reply code and 0
  // means connected.
  unsigned char answer[12];
  size_t got = 0;
  // A stream may deliver the answer in pieces. An early end or an error leaves got short, which
  // the check below treats as a failure.
  while (got < sizeof answer) {
    ssize_t n = read(fd, answer + got, sizeof answer - got);
    if (n <= 0) break;
    got += (size_t)n;
  }
  if (got != sizeof answer || answer[3] != 0) {
    close(fd);
    return -1;
  }
  // The caller owns the descriptor and must close it.
  return fd;
}

TEST_F(LocalProxy, The129thConnectionIsClosedAtOnce) {
  ByteServer sink({.mode = ByteServer::Mode::kSink});
  // Holding these descriptors keeps the proxy's slots taken; closing one gives a slot back.
  std::vector<int> open;
  for (int i = 0; i < 128; i++) {
    int fd = connect_through(run_, sink.port());
    ASSERT_GE(fd, 0) << "connection " << i + 1;
    open.push_back(fd);
  }
  // With 128 held, the next client is closed before it gets even the two-byte greeting answer.
  EXPECT_EQ(raw(run_, "050100", 3.0), " closed");
  close(open.back());
  open.pop_back();
  ASSERT_TRUE(sink.wait_connections(128));
  // The freed slot serves the next client.
  int again = -1;
  // The proxy learns of the closed connection a little later, so an attempt may still be turned
  // away. Up to 50 tries with 100 ms pauses allow it about 5 s.
  for (int i = 0; i < 50 && again < 0; i++) {
    again = connect_through(run_, sink.port());
    if (again < 0) std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(again, 0);
  if (again >= 0) open.push_back(again);
  for (int fd : open) close(fd);
}

}  // namespace
}  // namespace ivrel::local_test
