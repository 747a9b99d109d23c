// Classification of proxy targets: the pseudo hosts under the tunnel domain,
// This PC loopback aliases, and hosts passed on to the server.
#include "ssh/proxy/forward_target.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

#include "foundation/pseudo_domains.h"
#include "foundation/socket_host.h"

namespace {

// Hosts travel by length, so an embedded NUL reaches the classifier. The host may have at most 255
// bytes, as forward_request_make() refuses more.
ForwardTarget classify(const std::string& host, uint16_t port) {
  ForwardRequest request;
  EXPECT_TRUE(forward_request_make(host.data(), host.size(), port, &request)) << host;
  return forward_target_classify(request);
}

std::string encode(const std::string& target) {
  char out[ADDRESS_SOCKET_HOST_MAX + 1];
  gsize len = 0;
  EXPECT_TRUE(address_encode_socket_host(target.data(), target.size(), out, &len)) << target;
  return std::string(out, len);
}

// Raises every second character, so host becomes HoSt. The cast matters because toupper is
// undefined for negative char values other than EOF.
std::string mixed_case(std::string s) {
  for (size_t i = 0; i < s.size(); i += 2) s[i] = (char)toupper((unsigned char)s[i]);
  return s;
}

std::string upper(std::string s) {
  for (char& c : s) c = (char)toupper((unsigned char)c);
  return s;
}

const std::string kLoopback = IVREL_LOOPBACK_PSEUDO_HOST;
const std::string kThisPc = IVREL_THIS_PC_TLD;
const std::string kTunnel = IVREL_TUNNEL_DOMAIN;

struct TcpCase {
  std::string host;
  uint16_t port;
  std::string upstream_host;  // empty: refused
  uint16_t upstream_port;
};

TEST(ForwardTarget, LoopbackAndThisPcNames) {
  // The plain loopback name keeps the requested port, while the number in loopback-8080 replaces
  // it: a request for port 443 goes to 8080. That number must be 1 to 65535 in plain digits
  // without a leading zero, so 080, +80 and 65536 are refused. The tunnel and This PC names match
  // whole labels, which is why a host that merely ends in the same letters is passed on.
  const TcpCase cases[] = {
      {mixed_case(kLoopback) + ".", 3000, "127.0.0.1", 3000},
      {kLoopback, 80, "127.0.0.1", 80},
      {mixed_case(kLoopback) + ".", 0, "", 0},
      {"[" + kLoopback + "]", 3000, "", 0},
      {kLoopback + "..", 3000, "", 0},
      {" " + kLoopback, 3000, "", 0},
      {"loopback-8080." + kThisPc, 443, "127.0.0.1", 8080},
      {"LOOPBACK-8080." + upper(kThisPc) + ".", 1, "127.0.0.1", 8080},
      {"loopback-8080.app." + kThisPc, 1, "", 0},
      {"loopback-0." + kThisPc, 1, "", 0},
      {"loopback-080." + kThisPc, 1, "", 0},
      {"loopback-65535." + kThisPc, 1, "127.0.0.1", 65535},
      {"loopback-65536." + kThisPc, 1, "", 0},
      {"loopback-70000." + kThisPc, 1, "", 0},
      {"loopback-99999999999999999999999." + kThisPc, 1, "", 0},
      {"loopback-." + kThisPc, 1, "", 0},
      {"loopback-80x." + kThisPc, 1, "", 0},
      {"loopback-+80." + kThisPc, 1, "", 0},
      {"printer." + kThisPc, 1, "", 0},
      {kThisPc, 1, "", 0},
      {"foo." + kTunnel, 80, "", 0},
      {kTunnel, 80, "", 0},
      {"a.b." + upper(kTunnel) + ".", 80, "", 0},
      // Names that normalise to nothing reach no host.
      {"", 80, "", 0},
      {"[]", 80, "", 0},
      {" . ", 80, "", 0},
      {"%eth0", 80, "", 0},
      // Hosts as the server sees them: passed on as received, port unchecked.
      {"Example.COM.", 0, "Example.COM.", 0},
      {"10.1.2.3", 22, "10.1.2.3", 22},
      {"not" + kTunnel, 80, "not" + kTunnel, 80},
      {"x" + kThisPc, 80, "x" + kThisPc, 80},
      // IPv6 literals reach sshd without URL brackets; the zone names an
      // interface of the server and stays.
      {"[::1]", 8080, "::1", 8080},
      {"[fe80::1%eth0]", 80, "fe80::1%eth0", 80},
      {"[example.com]", 80, "[example.com]", 80},
  };
  for (const TcpCase& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    ForwardTarget target = classify(c.host, c.port);
    // The request is kept byte for byte, even for a refused target or a host that loses its
    // brackets upstream.
    EXPECT_EQ(target.requested.host_len, c.host.size());
    EXPECT_EQ(std::string(target.requested.host, target.requested.host_len), c.host);
    EXPECT_EQ(target.requested.port, c.port);
    EXPECT_EQ(target.socket_path_len, 0u);
    if (c.upstream_host.empty()) {
      EXPECT_EQ(target.kind, FORWARD_TARGET_REFUSED);
      EXPECT_EQ(target.upstream_host_len, 0u);
      EXPECT_EQ(target.upstream_port, 0);
      continue;
    }
    EXPECT_EQ(target.kind, FORWARD_TARGET_TCP);
    // Read up to its NUL here and compared with the stored length next, so a missing terminator or
    // a wrong length shows.
    EXPECT_EQ(std::string(target.upstream_host), c.upstream_host);
    EXPECT_EQ(target.upstream_host_len, c.upstream_host.size());
    EXPECT_EQ(target.upstream_port, c.upstream_port);
  }
}

TEST(ForwardTarget, SocketPseudoHosts) {
  const std::string path = "/run/app.sock";
  const std::string host = encode(path);
  const std::string pipe = "\\\\.\\pipe\\ivrel-dazi_1.0";
  const std::string long_path = "/" + std::string(60, 'a');
  std::string moved_dot = encode(long_path);
  ASSERT_EQ(moved_dot[50], '.');
  // The characters stay the same and only the label boundary moves, from index 50 to 49; such a
  // second spelling of one path must be refused. The assertion above makes sure that a dot is what
  // moves.
  std::swap(moved_dot[49], moved_dot[50]);
  std::string unix_for_pipe = encode(pipe);
  // Puts the pipe name's encoded text under the Unix label: the six characters replaced are the
  // kind label with its two dots, just before the tunnel domain.
  unix_for_pipe.replace(unix_for_pipe.size() - kTunnel.size() - 6, 6, ".unix.");

  // Socket hosts are accepted on port 80 but not on 443 or 8080, in either letter case and within
  // brackets. The last three hosts have one character too many in front or no encoded path at all.
  struct Case {
    std::string host;
    uint16_t port;
    std::string path;  // empty: refused
  } cases[] = {
      {host, 80, path},
      {host, 443, ""},
      {host, 8080, ""},
      {upper(host), 80, path},
      {"[" + host + ".]", 80, path},
      {encode(pipe), 80, pipe},
      {moved_dot, 80, ""},
      {unix_for_pipe, 80, ""},
      {"a" + host, 80, ""},
      {"8" + host, 80, ""},
      {std::string(IVREL_UNIX_SOCKET_SUFFIX).substr(1), 80, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + ":" + std::to_string(c.port));
    ForwardTarget target = classify(c.host, c.port);
    if (c.path.empty()) {
      EXPECT_EQ(target.kind, FORWARD_TARGET_REFUSED);
      EXPECT_EQ(target.socket_path_len, 0u);
      continue;
    }
    EXPECT_EQ(target.kind, FORWARD_TARGET_SOCKET);
    EXPECT_EQ(std::string(target.socket_path, target.socket_path_len), c.path);
    EXPECT_EQ(target.socket_path[target.socket_path_len], '\0');
    EXPECT_EQ(target.upstream_host_len, 0u);
  }
}

// Success and an empty result are different things: %zone gives true with length 0, and it is the
// classifier that refuses such a name. The longest input is 255 bytes, which with the NUL fills
// the 256-byte output.
TEST(ForwardTarget, NormalizeHost) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"[fe80::1%eth0]", true, "fe80::1"},
      {"[[]Example.COM.]]", true, "example.com"},
      {"[ ..Host.. ]", true, "host"},
      {"\t host. ", true, "host"},
      {"%zone", true, ""},
      {"", true, ""},
      {"...", true, ""},
      {std::string(255, 'A'), true, std::string(255, 'a')},
      {std::string(256, 'a'), false, ""},
      {std::string("a\0b", 3), false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out[256];
    // No expected result is 99 bytes long, so a length that was never written is noticed.
    size_t len = 99;
    ASSERT_EQ(forward_target_normalize_host(c.in.data(), c.in.size(), out, &len), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(std::string(out, len), c.out);
    EXPECT_EQ(out[len], '\0');
  }
  char out[256];
  EXPECT_FALSE(forward_target_normalize_host(nullptr, 0, out, nullptr));
}

TEST(ForwardTarget, OverlongAndControlHostsAreRefused) {
  ForwardRequest request;
  EXPECT_FALSE(forward_request_make(std::string(256, 'a').data(), 256, 80, &request));
  // A caller that fills the record itself with 256 bytes is refused too.
  request = ForwardRequest{};
  memset(request.host, 'a', sizeof request.host);
  request.host_len = 256;
  request.port = 80;
  EXPECT_EQ(forward_target_classify(request).kind, FORWARD_TARGET_REFUSED);
  // The explicit length 12 is needed because a C string would end after exa.
  EXPECT_EQ(classify(std::string("exa\0mple.com", 12), 80).kind, FORWARD_TARGET_REFUSED);
  EXPECT_EQ(classify(std::string(255, 'a'), 80).kind, FORWARD_TARGET_TCP);
}

// Whatever the foundation's encoder names, the classifier decodes back to the
// same target: Unix paths of every length that encodes, and pipe names.
TEST(ForwardTarget, RoundTripWithTheEncoder) {
  // The fixed seed makes a failing path come back on the next run.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> byte(32, 254);
  for (int round = 0; round < 3000; round++) {
    std::string path = "/";
    // Lengths run from 1 to 141 and repeat: round 0 gives a bare slash, round 140 gives 141 bytes
    // and round 141 starts again at 1.
    size_t length = 1 + (size_t)round % 141;
    while (path.size() < length) {
      int b = byte(rng);
      // Moving 127 to 255 leaves out the ASCII control characters and covers 32 to 126 and 128 to
      // 255 evenly.
      path.push_back((char)(b == 127 ? 255 : b));
    }
    std::string host = encode(path);
    ASSERT_LE(host.size(), (size_t)ADDRESS_SOCKET_HOST_MAX);
    // Upper case in the host must not change the decoded path, though the path itself may hold
    // letters of both cases.
    for (const std::string& spelling : {host, upper(host), host + "."}) {
      ForwardTarget target = classify(spelling, 80);
      ASSERT_EQ(target.kind, FORWARD_TARGET_SOCKET) << spelling;
      ASSERT_EQ(std::string(target.socket_path, target.socket_path_len), path);
    }
  }
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789._-";
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  // The prefix takes 9 characters, so the names after it run from 1 to 101 characters.
  for (size_t length = 10; length <= 110; length++) {
    std::string pipe = "\\\\.\\pipe\\";
    while (pipe.size() < length) pipe.push_back(alphabet[pick(rng)]);
    ForwardTarget target = classify(encode(pipe), 80);
    ASSERT_EQ(target.kind, FORWARD_TARGET_SOCKET) << pipe;
    ASSERT_EQ(std::string(target.socket_path, target.socket_path_len), pipe);
  }
}

}  // namespace
