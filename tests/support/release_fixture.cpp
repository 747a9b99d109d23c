#include "tests/support/release_fixture.h"

#include <sys/stat.h>

#include <cstdio>

#include "tests/support/test_ca.h"

namespace ivrel::test {

ReleaseFixture::ReleaseFixture(const std::string& host_and_port, const std::string& extra_server_config) {
  // "name:8443" gives port 8443, and "name" alone gives 443.
  size_t colon = host_and_port.find(':');
  host_ = host_and_port.substr(0, colon);
  port_ = colon == std::string::npos ? 443 : std::stoi(host_and_port.substr(colon + 1));
  std::string tls = test_tls_certificates(host_);
  write_file("/etc/hosts", "127.0.0.1 localhost " + host_ + "\n::1 localhost ip6-localhost\n", 0644);
  write_file("/etc/ssl/certs/ca-certificates.crt", read_file(tls + "/ca.pem"), 0644);
  // Lets nginx workers under another account enter the directory.
  chmod(root_.path().c_str(), 0755);
  NginxOptions options;
  options.tls = false;
  options.unix_socket = false;
  options.extra_http_config = "server {\n  listen 127.0.0.1:" + std::to_string(port_) + " ssl;\n  server_name " +
                              host_ + ";\n  ssl_certificate " + tls + "/host.pem;\n  ssl_certificate_key " + tls +
                              "/host.key;\n  root " + root_.path() + ";\n" + extra_server_config + "}\n";
  nginx_ = std::make_unique<NginxFixture>(options);
}

void ReleaseFixture::write(const std::string& relative_path, const std::string& data) {
  std::string path = root_.path();
  size_t start = 0;
  // "a/b/c.sh" makes a, then a/b. mkdir() failing on an existing directory does no harm.
  for (size_t slash; (slash = relative_path.find('/', start)) != std::string::npos; start = slash + 1) {
    path += "/" + relative_path.substr(start, slash - start);
    mkdir(path.c_str(), 0755);
  }
  write_file(root_.file(relative_path), data, 0644);
}

// The "::" picks the C library's function over this member.
void ReleaseFixture::remove(const std::string& relative_path) { ::remove(root_.file(relative_path).c_str()); }

std::string ReleaseFixture::ca_path() const { return test_tls_certificates(host_) + "/ca.pem"; }

}  // namespace ivrel::test
