// ivrelssh-drive http-proxy with a bridge whose helper stops answering
// stream opens (as a POSIX helper stuck in a blocking connect or write
// does): the request waits out the 30 s open limit, the bridge is started
// again once, and the page loads from the new helper.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"
#include "tests/tools/ivrelssh_drive/tests/proxy_drive.h"

namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;

std::string fetch(const ProxyDrive& proxy, const std::string& socket, const std::string& body_file) {
  return run_capture("curl -s --max-time 120 -o " + body_file + " -w '%{http_code}' -x " + proxy.url() + " http://" +
                     drive_line({"encode-host", socket}) + "/hello.txt");
}

TEST(DriveBridgeRouteSlow, AStreamOpenThatTimesOutRestartsTheBridgeOnce) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  NginxFixture web({.tls = false});
  web.write("hello.txt", "answered by the new helper\n");
  const std::string socket = web.unix_socket_path();
  SshdFixture sshd({.overrides = {{"AllowStreamLocalForwarding", "no"}}});
  ProxyDrive proxy(sshd, {.allowed_sockets = {socket}});
  ASSERT_GT(proxy.port(), 0) << proxy.err();
  TempDir out;
  ASSERT_EQ(fetch(proxy, socket, out.file("body")), "200") << proxy.err();

  // The installed helper's next start runs a stand-in that takes READY's
  // place and never answers an OPEN; the start after that, the helper.
  std::vector<BridgeHelper> running = bridge_helpers(socket);
  ASSERT_EQ(running.size(), 1u);
  const std::string helper = running[0].cmdline.substr(0, running[0].cmdline.find('\0'));
  ASSERT_EQ(rename(helper.c_str(), (helper + ".real").c_str()), 0);
  write_file(helper,
             "#!/bin/sh\nif [ ! -e " + out.file("stuck") + " ]; then\n  : > " + out.file("stuck") +
                 "\n  exec /usr/bin/python3 " + source_dir() + "/ssh/bridge/tests/standin_helper.py ignore-open " +
                 out.file("frames.log") + "\nfi\nexec " + helper + ".real \"$@\"\n",
             0755);
  ASSERT_EQ(kill(running[0].pid, SIGKILL), 0);
  for (int i = 0; i < 250 && !bridge_helpers(socket).empty(); ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(fetch(proxy, socket, out.file("body")), "200") << proxy.err();
  EXPECT_EQ(read_file(out.file("body")), "answered by the new helper\n");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 29s);
  EXPECT_EQ(access(out.file("stuck").c_str(), F_OK), 0) << "the stand-in ran";
  EXPECT_NE(read_file(out.file("frames.log")).find("2 "), std::string::npos) << "the stand-in got the OPEN";
  EXPECT_EQ(bridge_helpers(socket).size(), 1u);
  EXPECT_EQ(proxy.stop(), 0) << proxy.err();
}

}  // namespace
