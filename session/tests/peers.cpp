// Shared peers of the session tests.
#include "session/tests/peers.h"

#include "foundation/pseudo_domains.h"
#include "tests/support/test_env.h"

namespace ivrel::session_test {

using namespace ivrel::test;

// The peers pair up: ed25519_server() fixes the one host key type that trusted_fingerprint() later
// asks for, and loopback_url() builds the addresses that fetch() requests with curl through the
// proxy.
SshdOptions ed25519_server(SshdOptions options) {
  options.host_key_types = {KeyType::kEd25519};
  options.log_level = "VERBOSE";
  return options;
}

std::string trusted_fingerprint(const SshdFixture& sshd) { return sshd.host_key(KeyType::kEd25519).fingerprint; }

std::string fetch(const std::string& proxy_url, const std::string& url, std::string* body) {
  TempDir dir;
  std::string output;
  // The body goes to a file, so the captured output is the bare status, such as 200.
  run_command({"curl", "-s", "-o", dir.file("body"), "-w", "%{http_code}", "--max-time", "20", "-x", proxy_url, url},
              &output);
  if (body) *body = read_file(dir.file("body"));
  return output;
}

std::string loopback_url(int port, const std::string& path) {
  return "http://" IVREL_LOOPBACK_PSEUDO_HOST ":" + std::to_string(port) + path;
}

}  // namespace ivrel::session_test
