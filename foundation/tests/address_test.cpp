/*
 * Tests the socket host codec and the address functions for typed text, app links, loopback
 * aliases, external links and display forms. Small helpers turn the C results, with their buffers,
 * owned strings and GErrors, into std::string values, using marker texts for refusals, so that
 * most tests are tables of inputs and expected outputs. Expected socket hosts come from encode,
 * which the first test compares with Python's base32.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/address.h"
#include "foundation/pseudo_domains.h"
#include "tests/support/test_env.h"

namespace {

// Base32 of a target by Python's base64 module: lower case, unpadded, a dot
// after every 50 characters.
std::string python_labels(const std::string& target) {
  // The target travels as hex digits, so quotes, backslashes and high bytes need no shell quoting.
  // Each byte takes two digits, and b has room for them and the terminator.
  std::string hex;
  for (unsigned char c : target) {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  int status = 0;
  std::string out = ivrel::test::run_capture(
      "/usr/bin/python3 -c 'import base64,sys; s=base64.b32encode(bytes.fromhex(sys.argv[1]))"
      ".decode().lower().rstrip(\"=\"); print(\".\".join(s[i:i+50] for i in range(0,len(s),50)), end=\"\")' " +
          hex,
      &status);
  EXPECT_EQ(status, 0);
  return out;
}

// The marker contains "<", which the encoder does not write into its labels, so a refusal cannot
// pass for a host name.
std::string encode(const std::string& target) {
  char out[ADDRESS_SOCKET_HOST_MAX + 1];
  gsize n = 0;
  if (!address_encode_socket_host(target.data(), target.size(), out, &n)) return "<refused>";
  // The reported length leaves out the terminator, and the name must hold no earlier NUL.
  EXPECT_EQ(n, strlen(out));
  return std::string(out, n);
}

std::string decode(const std::string& host) {
  char out[ADDRESS_SOCKET_TARGET_MAX + 1];
  gsize n = 0;
  if (!address_decode_socket_host(host.data(), host.size(), out, sizeof out, &n)) return "<none>";
  return std::string(out, n);
}

// Gives "/bcd..." of n characters. The letters vary so that swapped or lost bytes show up in a
// comparison.
std::string path_of_length(size_t n) {
  std::string s = "/";
  for (size_t i = 1; i < n; i++) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST(SocketHostTest, EncodingMatchesPythonBase32) {
  const std::string unix_suffix = IVREL_UNIX_SOCKET_SUFFIX;
  // The lengths sit on the codec's edges: 1 byte leaves bits to pad, 5 bytes fill 8 characters
  // exactly, 31 fill one label of 50, 32 need the first dot, and 141 is the longest that fits.
  for (size_t len : {1, 2, 5, 31, 32, 141}) {
    std::string target = path_of_length(len);
    // The changed byte is in the middle, so the leading slash stays. A lone 0xc3 is not valid
    // UTF-8, which shows that the codec works on plain bytes.
    if (len > 2) target[len / 2] = static_cast<char>(0xc3);  // high bytes are allowed
    std::string host = encode(target);
    EXPECT_EQ(host, python_labels(target) + unix_suffix) << len;
    EXPECT_EQ(decode(host), target) << len;
  }
  // Two characters for the one byte, plus a suffix of 22.
  EXPECT_EQ(encode("/").size(), 24u);
  std::string longest = encode(path_of_length(141));
  // 226 characters, 4 dots and the suffix of 22 make 252. One more byte needs 228 characters,
  // which is over the limit for the labels.
  EXPECT_EQ(longest.size(), 252u);
  // The suffix has dots of its own, so it is left out of the count.
  EXPECT_EQ(std::count(longest.begin(), longest.end() - unix_suffix.size(), '.'), 4);
  EXPECT_EQ(encode(path_of_length(142)), "<refused>");
}

TEST(SocketHostTest, TargetsAndPipeNames) {
  struct Row {
    std::string target;
    const char* suffix;  // nullptr: refused
  };
  // The literal with \x7f is split in two because a hex escape would otherwise take in the "de"
  // that follows it.
  const Row rows[] = {
      {"\\\\.\\pipe\\app", IVREL_PIPE_SOCKET_SUFFIX},
      {"\\\\.\\pipe\\App", nullptr},  // upper case is not a pipe name
      {"\\\\.\\pipe\\", nullptr},
      {"relative/path", nullptr},
      {"", nullptr},
      {"/with\nnewline", nullptr},
      {"/with\x7f"
       "del",
       nullptr},
      {"/run/app.sock", IVREL_UNIX_SOCKET_SUFFIX},
  };
  for (const Row& row : rows) {
    std::string host = encode(row.target);
    if (row.suffix == nullptr) {
      EXPECT_EQ(host, "<refused>") << row.target;
    } else {
      EXPECT_TRUE(g_str_has_suffix(host.c_str(), row.suffix)) << row.target << " -> " << host;
    }
  }
  // The shortest pipe name: the 9-byte prefix and one character.
  EXPECT_TRUE(address_is_pipe_name("\\\\.\\pipe\\a", 10));
  // 9 + 102 = 111 bytes, one too many. The same buffer passes with length 110, which shows that
  // the length argument counts and not the terminator.
  std::string long_pipe = "\\\\.\\pipe\\" + std::string(102, 'x');
  EXPECT_FALSE(address_is_pipe_name(long_pipe.data(), long_pipe.size()));
  EXPECT_TRUE(address_is_pipe_name(long_pipe.data(), 110));
}

// Each bad name is a small departure from the form the encoder writes. Letter case is the one
// difference that is accepted.
TEST(SocketHostTest, OnlyCanonicalNamesDecode) {
  // 60 bytes become 96 characters, so the name has exactly one dot within its labels, at index 50,
  // for the cases below to move or drop.
  std::string target = path_of_length(60);
  std::string host = encode(target);
  std::string upper = host;
  for (char& c : upper) c = g_ascii_toupper(c);
  EXPECT_EQ(decode(upper), target);

  std::string moved_dot = host;
  size_t dot = moved_dot.find('.');
  // The base32 characters and the total length stay the same, so only the comparison with the
  // encoded name can refuse this one.
  std::swap(moved_dot[dot], moved_dot[dot - 1]);  // label of 49 characters
  std::string no_dot = host;
  no_dot.erase(dot, 1);
  // Replaces the 22-character suffix. The target still begins with a slash, so encoding it again
  // gives the Unix suffix and the names differ.
  std::string wrong_kind = host.substr(0, host.size() - 22) + IVREL_PIPE_SOCKET_SUFFIX;
  // "/" (0x2f) is "f4": the two bits left over are zero; "f5" sets one.
  std::string leftover_bits = std::string("f5") + IVREL_UNIX_SOCKET_SUFFIX;
  EXPECT_EQ(decode(std::string("f4") + IVREL_UNIX_SOCKET_SUFFIX), "/");
  // The remaining names fail earlier in the decoder: the bare suffix has no label, "1" is not in
  // the base32 alphabet, an extra final dot spoils the suffix match, and the last name is too
  // short.
  for (const std::string& bad : {moved_dot, no_dot, wrong_kind, leftover_bits, std::string(IVREL_UNIX_SOCKET_SUFFIX),
                                 std::string("f1") + IVREL_UNIX_SOCKET_SUFFIX,
                                 std::string("aa") + IVREL_UNIX_SOCKET_SUFFIX,  // decodes to a NUL byte
                                 host + ".", std::string("fq.example.org")})
    EXPECT_EQ(decode(bad), "<none>") << bad;
}

// Holds copies, so the results outlive the WebAddress. An empty error means the text was accepted.
struct Parsed {
  std::string url, socket_path, display, error;
};

Parsed parse_input(const char* text, const char* base = nullptr) {
  GError* error = nullptr;
  WebAddress* a = address_parse_input(text, base, &error);
  Parsed p;
  if (a == nullptr) {
    p.error = error ? error->message : "<no error>";
    // Applies to each refusal made through this helper: the error must be set, and with this
    // domain and code.
    EXPECT_TRUE(g_error_matches(error, G_URI_ERROR, G_URI_ERROR_FAILED));
    g_clear_error(&error);
    return p;
  }
  p.url = a->url;
  // A missing socket path or display text becomes "", so the tables need no NULL handling.
  p.socket_path = a->socket_path ? a->socket_path : "";
  p.display = a->display ? a->display : "";
  address_free(a);
  return p;
}

TEST(AddressInputTest, TypedTextBecomesAnAddress) {
  // Socket rows expect an http address whose host is the encoded target, along with the plain path
  // in socket_path.
  const std::string run_a = encode("/run/a.sock");
  struct Row {
    std::string text;
    const char* base;
    std::string url;  // empty: refused
    std::string socket_path;
  };
  // Without a scheme, a name such as example.com gets https, while ports, localhost and the IP
  // addresses get http. "/next" and "#top" are resolved against a base, and "/next" without one is
  // refused. For sockets the target decides the kind: a pipe name under http+unix still gets the
  // pipe suffix. Encoded newlines and NUL bytes are refused, as is a pipe name in upper case.
  const Row rows[] = {
      {"8080", nullptr, "http://localhost:8080/", ""},
      {":3000/x", nullptr, "http://localhost:3000/x", ""},
      {"  example.com  ", nullptr, "https://example.com/", ""},
      {"127.0.0.1:5000", nullptr, "http://127.0.0.1:5000/", ""},
      {"localhost/x", nullptr, "http://localhost/x", ""},
      {"LOCALHOST:81", nullptr, "http://LOCALHOST:81/", ""},
      {"[::1]:8080/a", nullptr, "http://[::1]:8080/a", ""},
      {"//host.example/p", nullptr, "http://host.example/p", ""},
      {"HTTPS://Example.com", nullptr, "https://Example.com/", ""},
      {"http+unix://%2Frun%2Fa.sock/x?y", nullptr, "http://" + run_a + "/x?y", "/run/a.sock"},
      {"HTTP+UNIX://%2Frun%2Fa.sock", nullptr, "http://" + run_a + "/", "/run/a.sock"},
      {"http+unix://%2Frun%2Fa.sock?q#f", nullptr, "http://" + run_a + "/?q#f", "/run/a.sock"},
      {"http+pipe://%5C%5C.%5Cpipe%5Capp/", nullptr, "http://" + encode("\\\\.\\pipe\\app") + "/", "\\\\.\\pipe\\app"},
      {"http+unix://%5C%5C.%5Cpipe%5Capp/", nullptr, "http://" + encode("\\\\.\\pipe\\app") + "/", "\\\\.\\pipe\\app"},
      {"http://" + run_a + "/z", nullptr, "http://" + run_a + "/z", "/run/a.sock"},
      {"/next?q", "http://example.com/a/b", "http://example.com/next?q", ""},
      {"#top", "http://example.com/a", "http://example.com/a#top", ""},
      {"/next", nullptr, "", ""},
      {"", nullptr, "", ""},
      {"   ", nullptr, "", ""},
      {"a\nb", nullptr, "", ""},
      {"ftp://example.com/", nullptr, "", ""},
      {"http://user@example.com/", nullptr, "", ""},
      {"http://example.com:0/", nullptr, "", ""},
      {"99999", nullptr, "", ""},
      {"http+unix://relative/x", nullptr, "", ""},
      {"http+pipe://%5C%5C.%5Cpipe%5CApp/", nullptr, "", ""},
      {"http+unix://%2Fa%0Ab/", nullptr, "", ""},
      {"http+unix://%2Fa%00b/", nullptr, "", ""},
  };
  for (const Row& row : rows) {
    Parsed p = parse_input(row.text.c_str(), row.base);
    if (row.url.empty()) {
      // All refused rows must produce this same message, whatever was wrong with the text.
      EXPECT_EQ(p.error, "Enter a port, an HTTP or HTTPS address, or an http+unix / http+pipe socket address.")
          << row.text;
    } else {
      EXPECT_EQ(p.url, row.url) << row.text << " " << p.error;
      EXPECT_EQ(p.socket_path, row.socket_path) << row.text;
    }
  }
}

// The url parameter is escaped twice. Decoding the query turns %252F into %2F, which is still an
// escape inside the http+unix address and becomes a slash only when that address is parsed. In
// display, "+" stands for a space.
TEST(AddressInputTest, AppLinks) {
  Parsed p =
      parse_input("vaduruzor://navigate?url=http%2Bunix%3A%2F%2F%252Frun%252Fa.sock%2Fx&display=Box+%2F+App+%2F+x/y");
  EXPECT_EQ(p.socket_path, "/run/a.sock");
  EXPECT_EQ(p.url, "http://" + encode("/run/a.sock") + "/x");
  EXPECT_EQ(p.display, "Box / App / x/y");
  Parsed plain = parse_input("VADURUZOR://navigate?display=a/b/c&url=8080");
  EXPECT_FALSE(plain.error.empty()) << "url must be a full address";
  // One required part is wrong in each link: no display, no url, a display of two parts instead of
  // three, and a display whose middle part is blank.
  for (const char* bad : {"vaduruzor://navigate?url=http://h.example/", "vaduruzor://navigate?display=a/b/c",
                          "vaduruzor://navigate?url=http://h.example/&display=a/b",
                          "vaduruzor://navigate?url=http://h.example/&display=a/%20/c"})
    EXPECT_FALSE(parse_input(bad).error.empty()) << bad;
  // The same kind of link with url and display both complete is accepted, so the refusals above
  // come from what those links lack.
  EXPECT_EQ(parse_input("vaduruzor://navigate?url=http://h.example/&display=a/b/c").url, "http://h.example/");
}

TEST(AddressThisPcTest, LoopbackAliasesNameOnePort) {
  const std::string tld = IVREL_THIS_PC_TLD;
  std::string upper_tld = tld;
  for (char& c : upper_tld) c = g_ascii_toupper(c);
  struct Row {
    std::string host;
    int port;  // -1: not an alias
  };
  // The port must be plain decimal from 1 to 65535, so a leading zero, a sign or trailing letters
  // make the name something else. The very long number checks that overflow does not wrap into a
  // valid port. Letter case is ignored and one final dot is allowed, but not two, and no extra
  // label may stand before the domain.
  const Row rows[] = {
      {"loopback-8080." + tld, 8080},
      {"LOOPBACK-8080." + upper_tld + ".", 8080},
      {"loopback-1." + tld, 1},
      {"loopback-65535." + tld, 65535},
      {"loopback-0." + tld, -1},
      {"loopback-65536." + tld, -1},
      {"loopback-99999999999999999999." + tld, -1},
      {"loopback-080." + tld, -1},
      {"loopback-+80." + tld, -1},
      {"loopback-80x." + tld, -1},
      {"loopback-." + tld, -1},
      {"loopback-80." + tld + "..", -1},
      {"loopback-80.app." + tld, -1},
      {"loopback-80.x" + tld, -1},
      {"loopback-80", -1},
      {"printer." + tld, -1},
      {tld, -1},
  };
  for (const Row& row : rows) {
    guint16 port = 0;
    bool alias = address_this_pc_loopback_host(row.host.c_str(), row.host.size(), &port);
    EXPECT_EQ(alias, row.port >= 0) << row.host;
    // The port is compared only for real aliases; for the others the test asks nothing about its
    // value.
    if (alias) EXPECT_EQ(port, row.port) << row.host;
  }
  guint16 port = 0;
  // The explicit length of 13 keeps the embedded NUL and the dot after it. A parser that stopped
  // at the NUL would see "loopback-80" and could take the name for an alias.
  std::string with_nul = std::string("loopback-80\0.", 13) + tld;
  EXPECT_FALSE(address_this_pc_loopback_host(with_nul.data(), with_nul.size(), &port));
}

TEST(AddressExternalTest, OnlyPublicWebAddressesLeave) {
  struct Row {
    const char* url;
    const char* current;
    bool external;
  };
  const Row rows[] = {
      {"https://example.com/x", nullptr, true},
      {"http://[::ffff:8.8.8.8]/", nullptr, true},
      {"http://8.8.8.8/", nullptr, true},
      {"http://[2001:db8::1]/", nullptr, true},
      {"https://example.com/other", "https://EXAMPLE.com:443/page", false},  // own origin
      {"https://example.com:8443/", "https://example.com/page", true},
      {"http://127.1/", nullptr, false},
      {"http://2130706433/", nullptr, false},
      {"http://0x7f.0.0.1/", nullptr, false},
      {"http://%31%32%37.0.0.1/", nullptr, false},
      {"http://10.1.2.3/", nullptr, false},
      {"http://100.64.0.1/", nullptr, false},
      {"http://172.31.0.1/", nullptr, false},
      {"http://172.32.0.1/", nullptr, true},
      {"http://224.0.0.1/", nullptr, false},
      {"http://[fe80::1]/", nullptr, false},
      {"http://[fe80::1%25eth0]/", nullptr, false},
      {"http://[::1]/", nullptr, false},
      {"http://[fd00::1]/", nullptr, false},
      {"http://[ff02::1]/", nullptr, false},
      {"http://[::ffff:10.0.0.1]/", nullptr, false},
      {"http://printer/", nullptr, false},
      {"http://x.local/", nullptr, false},
      {"http://app.localhost/", nullptr, false},
      {"http://nas.home.arpa/", nullptr, false},
      {"http://" IVREL_LOOPBACK_PSEUDO_HOST "/", nullptr, false},
      {"http://loopback-80." IVREL_THIS_PC_TLD "/", nullptr, false},
      {"http://abc.pipe." IVREL_LEGACY_PIPE_DOMAIN "/", nullptr, false},
      // Trailing dots do not hide a local host from any rule.
      {"http://127.0.0.1./", nullptr, false},
      {"http://10.0.0.1./", nullptr, false},
      {"http://printer./", nullptr, false},
      {"http://x.local./", nullptr, false},
      {"https://example.com./", nullptr, true},
      {"http://user@example.com/", nullptr, false},
      {"http://user:pw@example.com/", nullptr, false},
      {"http://example.com:0/", nullptr, false},
      {"ftp://example.com/", nullptr, false},
      {"http://exa mple.com/", nullptr, false},
      {"http://example.com/\\x", nullptr, false},
      {"not a url", nullptr, false},
      {nullptr, nullptr, false},
  };
  for (const Row& row : rows)
    EXPECT_EQ(address_is_external_web(row.url, row.current), row.external) << (row.url ? row.url : "(null)");
  // 20 + 32768 = 32788 characters. The host alone would count as external, so the refusal is due
  // to the length.
  std::string huge = "https://example.com/" + std::string(32768, 'a');
  EXPECT_FALSE(address_is_external_web(huge.c_str(), nullptr));
}

TEST(AddressTextTest, OriginDisplayAndUserForms) {
  // Copies a returned string and frees the original, so each result can be compared inline without
  // leaking.
  auto take = [](char* s) {
    std::string r = s;
    g_free(s);
    return r;
  };
  // The origin spells out the default port, 443 for https and 80 for http, and writes the scheme
  // in lower case. Text that is no address comes back unchanged.
  EXPECT_EQ(take(address_origin("HTTPS://example.com/a?b")), "https://example.com:443");
  EXPECT_EQ(take(address_origin("http://h:8080/a")), "http://h:8080");
  EXPECT_EQ(take(address_origin("http://[::1]/")), "http://[::1]:80");
  EXPECT_EQ(take(address_origin("::nonsense")), "::nonsense");

  // For one page, text is the short form for display and user_url is the full address with the
  // socket target escaped.
  struct Row {
    const char* url;
    const char* socket_path;
    const char* display;
    std::string text;
    std::string user_url;
  };
  // A root path alone is dropped from the display text, while a longer path or query is appended.
  // /run/docker.sock is shown as "root / docker", a file named just .sock falls back to "Socket",
  // and a socket below /run/user keeps its full path. A given display text takes precedence over
  // the one made from the socket. The loopback pseudo host is shown as localhost in any letter
  // case, even with a final dot.
  const Row rows[] = {
      {"http://example.com/", nullptr, nullptr, "example.com", "http://example.com/"},
      {"http://example.com:8080/a?b#c", nullptr, nullptr, "example.com:8080/a?b#c", "http://example.com:8080/a?b#c"},
      {"http://" IVREL_LOOPBACK_PSEUDO_HOST ":3000/x", nullptr, nullptr, "localhost:3000/x", "http://localhost:3000/x"},
      {"http://LOCALHOST.IVREL-VK.INVALID.:3000/", nullptr, nullptr, "localhost:3000", "http://localhost:3000/"},
      {"http://[::1]:8080/", nullptr, nullptr, "[::1]:8080", "http://[::1]:8080/"},
      {"http://s.example/", "/run/docker.sock", nullptr, "root / docker", "http+unix://%2Frun%2Fdocker.sock/"},
      {"http://s.example/p?q", "/var/run/.sock", nullptr, "root / Socket/p?q", "http+unix://%2Fvar%2Frun%2F.sock/p?q"},
      {"http://s.example/", "/run/user/1000/app.sock", nullptr, "/run/user/1000/app.sock",
       "http+unix://%2Frun%2Fuser%2F1000%2Fapp.sock/"},
      {"http://s.example/", "\\\\.\\pipe\\app", nullptr, "\\\\.\\pipe\\app", "http+pipe://%5C%5C.%5Cpipe%5Capp/"},
      {"http://s.example/", "/home/a b~.sock", nullptr, "/home/a b~.sock", "http+unix://%2Fhome%2Fa%20b~.sock/"},
      {"http://s.example/docs", "/run/a.sock", "Box / App / Docs", "Box / App / Docs/docs",
       "http+unix://%2Frun%2Fa.sock/docs"},
      {"no url", nullptr, nullptr, "no url", "no url"},
  };
  for (const Row& row : rows) {
    // The fields point at the table's literals, so this address must not be passed to
    // address_free.
    WebAddress a{const_cast<char*>(row.url), const_cast<char*>(row.socket_path), const_cast<char*>(row.display)};
    EXPECT_EQ(take(address_display_text(&a, row.url)), row.text) << row.url;
    EXPECT_EQ(take(address_user_url(&a, row.url)), row.user_url) << row.url;
  }
  // The address may be NULL; the text is then made from the URL alone.
  EXPECT_EQ(take(address_display_text(nullptr, "https://example.com/")), "example.com");

  // The user form goes back to the same address.
  Parsed back = parse_input("http+unix://%2Fhome%2Fa%20b~.sock/");
  // %20 has become a space again, so the path equals the one in the table row that produced this
  // address.
  EXPECT_EQ(back.socket_path, "/home/a b~.sock");
}

}  // namespace
