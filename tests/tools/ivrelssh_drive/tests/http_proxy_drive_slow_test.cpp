// ivrelssh-drive http-proxy against sshd: 1 GiB from nginx on the server's
// loopback arrives byte-identical (compared by digest, not kept in memory).
#include <gtest/gtest.h>

#include <string>

#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"
#include "tests/tools/ivrelssh_drive/tests/proxy_drive.h"

namespace {

using namespace ivrel::test;

TEST(DriveHttpProxySlow, GigabyteBodyArrivesByteIdentical) {
  NginxFixture web({.tls = false, .unix_socket = false});
  web.write_pattern("big.bin", size_t{1} << 30);
  SshdFixture sshd({.log_level = "ERROR"});
  ProxyDrive proxy(sshd);
  ASSERT_GT(proxy.port(), 0);
  int status = -1;
  const std::string expected = run_capture("sha256sum < " + web.doc_root() + "/big.bin", &status);
  ASSERT_EQ(status, 0);
  const std::string url = "http://" + drive_line({"loopback-host"}) + ":" + std::to_string(web.port()) + "/big.bin";
  // A failed transfer shows as another digest.
  EXPECT_EQ(run_capture("curl -sS --max-time 240 -x " + proxy.url() + " " + url + " | sha256sum"), expected);
  EXPECT_EQ(proxy.stop(), 0) << proxy.err();
}

}  // namespace
