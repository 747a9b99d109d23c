// The companion product's release download host for tests: nginx serving a
// directory over HTTPS on 127.0.0.1 with a certificate for the host's name
// from a test CA. Made inside a PrivateEtc view with its own network: the
// fixture maps the name to 127.0.0.1 in /etc/hosts and makes the test CA the
// only trusted one (/etc/ssl/certs/ca-certificates.crt), so curl and libsoup
// trust the server there and nowhere else, and the fixed port 443 is free.
//
//   auto etc = PrivateEtc::enter({.network = true}, &why);
//   ReleaseFixture release(companion_release_host());   // "name" or "name:port"
//   release.write("ivrel-dazi/latest/install.sh", script);
//   ... https://<host>/ivrel-dazi/latest/install.sh ...
//   EXPECT_NE(release.access_log().find("GET /ivrel-dazi/latest/install.sh"), std::string::npos);
//   ReleaseFixture moved(host, "location = /old { return 302 /new; }\n");
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

namespace ivrel::test {

class ReleaseFixture {
 public:
  // extra_server_config goes into the HTTPS server block (return 30x
  // locations, proxy_pass to a stalling peer).
  explicit ReleaseFixture(const std::string& host_and_port, const std::string& extra_server_config = "");
  ReleaseFixture(const ReleaseFixture&) = delete;
  ReleaseFixture& operator=(const ReleaseFixture&) = delete;

  // A file served at "/" + relative_path.
  void write(const std::string& relative_path, const std::string& data);
  void remove(const std::string& relative_path);
  std::string access_log() const { return nginx_->access_log(); }
  // The test CA's certificate (PEM).
  std::string ca_path() const;

 private:
  std::string host_;
  int port_;
  TempDir root_{"ivrel-release-"};
  std::unique_ptr<NginxFixture> nginx_;
};

}  // namespace ivrel::test
