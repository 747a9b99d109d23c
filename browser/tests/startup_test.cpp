// Start-up of the real browser in the sandbox, as the test user: the first
// messages on fd 3 decide between the selector and a server window, and
// anything else ends the program with status 1 before a window is shown.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "browser/tests/browser_fixture.h"
#include "foundation/ipc.h"

using namespace ivrel::test;

namespace {

class StartupTest : public BrowserTest {};

struct FirstMessages {
  const char* what;
  std::vector<BrowserMessage> messages;
  bool close_after = true;  // the peer hangs up after sending them
  std::string raw;          // a datagram that is not a message, sent first
};

TEST_F(StartupTest, BadFirstMessagesEndTheProgramSilently) {
  std::string proxy = "http://u:p@127.0.0.1:1";
  FirstMessages cases[] = {
      {"list request", {{IPC_LIST_SERVERS, 0, "", ""}}},
      {"proxy URI first", {{IPC_PROXY_URI, 0, proxy, ""}}},
      {"100 then hang-up", {{IPC_SESSION_INFO, 0, "Box", "ann"}}},
      {"100 then 102", {{IPC_SESSION_INFO, 0, "Box", "ann"}, {102, 0, proxy, ""}}},
      {"100 then an unparsable URL", {{IPC_SESSION_INFO, 0, "Box", "ann"}, {IPC_PROXY_URI, 0, "::nope", ""}}},
      {"server list that does not parse", {{IPC_SERVER_LIST, 0, "[('x',)]", ""}}},
      {"hang-up first", {}},
      {"a datagram that is not a message", {}, true, "hello"},
  };
  for (const FirstMessages& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    if (!c.raw.empty()) {
      ASSERT_EQ(send(run().fd(), c.raw.data(), c.raw.size(), 0), (ssize_t)c.raw.size());
    }
    for (const BrowserMessage& m : c.messages) ASSERT_TRUE(run().send(m.type, m.number, m.text1, m.text2));
    if (c.close_after) run().close_socket();
    EXPECT_EQ(run().exit_status(), 1) << run().output();
    EXPECT_EQ(run().browser_output(), "");
    EXPECT_TRUE(weston().toplevels().empty());
  }
}

// With the sandbox's only ephemeral port taken, the relay cannot listen: its
// error is printed and the program ends with status 1.
TEST_F(StartupTest, RelayThatCannotListenEndsTheProgram) {
  start();
  pid_t pid = 0;
  for (int i = 0; i < 200 && (pid = run().browser_pid()) == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(pid, 0) << run().output();
  TempDir d;
  Subprocess::Options o;
  o.argv = {"nsenter",
            "--target",
            std::to_string(pid),
            "--net",
            "/usr/bin/python3",
            "-c",
            "import socket, sys, time\n"
            "open('/proc/sys/net/ipv4/ip_local_port_range', 'w').write('40000 40000')\n"
            "s = socket.socket()\n"
            "s.bind(('127.0.0.1', 40000))\n"
            "s.listen()\n"
            "open(sys.argv[1], 'w').close()\n"
            "time.sleep(120)\n",
            d.file("taken")};
  o.stderr_path = d.file("err");
  Subprocess taker(o);
  for (int i = 0; i < 200 && access(d.file("taken").c_str(), F_OK) != 0 && taker.running(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_EQ(access(d.file("taken").c_str(), F_OK), 0) << read_file(d.file("err"));
  run().send(IPC_SESSION_INFO, 0, "Box", "ann");
  run().send(IPC_PROXY_URI, 0, run().proxy_url());
  EXPECT_EQ(run().exit_status(), 1) << run().output();
  EXPECT_NE(run().browser_output().find("Address already in use"), std::string::npos) << run().output();
  EXPECT_TRUE(weston().toplevels().empty());
}

// Without a transport directory in the sandbox the relay goes to the proxy
// socket bound alone; a This PC session keeps its storage under its own id.
TEST_F(StartupTest, ProxySocketWithoutTransportDirectory) {
  start({.proxy_is_directory = false});
  run().proxy().set_routes({{.url = "http://127.0.0.1:8080/", .body = html_page("Alone", "<h1>Alone</h1>")}});
  unsigned home = run().start_session("This PC", "ann", 1);
  ASSERT_NE(home, 0u) << run().output();
  ASSERT_TRUE(run().send(IPC_HOMEPAGE, home, "http://127.0.0.1:8080/"));
  EXPECT_TRUE(run().proxy().wait_for_target("http://127.0.0.1:8080/")) << run().output();
  EXPECT_TRUE(wait_title("Alone — This PC — Ivrel Vesk")) << window_title();
  struct stat st {};
  EXPECT_EQ(stat((run().data_dir() + "/00000000-0000-0000-0000-000000000001").c_str(), &st), 0);
  EXPECT_NE(stat((run().data_dir() + "/session").c_str(), &st), 0);
}

}  // namespace
