// Header, URL and HTML body rewriting between the browser's pseudo hosts and
// the application's own view of its address.
#include "ssh/proxy/http_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "foundation/pseudo_domains.h"
#include "foundation/socket_host.h"

namespace {

// Drives an HTTP rewrite context through request headers, response headers, URLs and body pieces,
// and compares what comes out with the expected text. A small wrapper turns a host and port into a
// classified target and then a context, which is freed with the wrapper. That context carries
// state between calls, so order matters: the request's Origin decides how a later Allow-Origin is
// answered, and the response headers decide whether the body that follows is rewritten. Header
// lists become wire-format text through one helper, so a test compares names, values and order in
// a single string.
const std::string kLoopback = IVREL_LOOPBACK_PSEUDO_HOST;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Owns one context for its lifetime. r stays null when the target is refused, and some tests check
// for that, so a test that goes on to use the context asserts r first where refusal is
// conceivable.
struct Rewrite {
  HttpRewrite* r = nullptr;
  // The request and the target are locals that end with the constructor, while r lives on. A
  // failed request is recorded with EXPECT, since gtest's ASSERT macros return from the function
  // and cannot be used in a constructor.
  Rewrite(const std::string& host, uint16_t port, bool hosts = true, bool html = true) {
    ForwardRequest request;
    EXPECT_TRUE(forward_request_make(host.data(), host.size(), port, &request));
    ForwardTarget target = forward_target_classify(request);
    r = http_rewrite_create(&target, hosts, html);
  }
  ~Rewrite() { http_rewrite_free(r); }

  // The result arrives as a malloc'd buffer with an explicit length, so it is copied into a string
  // by length before being freed.
  std::string url(const std::string& text) const {
    size_t len = 0;
    char* out = http_rewrite_url_hosts(r, text.data(), text.size(), &len);
    std::string s(out, len);
    free(out);
    return s;
  }
  std::string request(const Headers& headers) { return write(headers, false, false); }
  std::string response(const Headers& headers, bool chunked = true) { return write(headers, true, chunked); }

  // Response body through the rewrite: what reaches the browser, in pieces.
  std::vector<std::string> body(const std::vector<std::string>& chunks) {
    // Each callback adds one element, so a test can check how many pieces were emitted as well as
    // their bytes.
    std::vector<std::string> emitted;
    // The lambda captures nothing so that it converts to a plain function pointer; the vector
    // reaches it through the sink argument instead.
    auto emit = [](void* sink, const char* bytes, size_t len) {
      static_cast<std::vector<std::string>*>(sink)->emplace_back(bytes, len);
    };
    for (const std::string& c : chunks) http_rewrite_body_chunk(r, c.data(), c.size(), emit, &emitted);
    http_rewrite_body_end(r, emit, &emitted);
    http_rewrite_body_chunk(r, "late", 4, emit, &emitted);  // after the end: ignored
    return emitted;
  }

 private:
  // Shared path for both directions. chunked matters for responses alone; the request branch
  // ignores it.
  std::string write(const Headers& headers, bool response, bool chunked) {
    std::vector<HttpHeaderPair> pairs;
    // The pairs point into the caller's strings. Binding by const reference is what keeps those
    // pointers valid: a by-value copy would die at the end of each iteration and leave them
    // dangling.
    for (const auto& [name, value] : headers) pairs.push_back({name.data(), name.size(), value.data(), value.size()});
    ProxyBuffer out{};
    bool ok = response
                  ? http_rewrite_response_headers(r, pairs.data(), pairs.size(), chunked, http_header_line_append, &out)
                  : http_rewrite_request_headers(r, pairs.data(), pairs.size(), http_header_line_append, &out);
    EXPECT_TRUE(ok);
    // An empty header list may append nothing, so a null data pointer is replaced by an empty
    // string.
    std::string s(out.data ? out.data : "", out.length);
    proxy_buffer_free(&out);
    return s;
  }
};

// Gives the expected text in the form the header writer emits: "Name: value" and CRLF per header,
// without the blank line that ends a header block. Name case and order are kept, so a changed
// spelling fails too.
std::string lines(const Headers& headers) {
  std::string s;
  for (const auto& [name, value] : headers) s += name + ": " + value + "\r\n";
  return s;
}

// Drops the piece boundaries, for tests that care about the bytes and not about how they were
// split.
std::string joined(const std::vector<std::string>& pieces) {
  std::string s;
  for (const std::string& p : pieces) s += p;
  return s;
}

// Turns a socket path into the host name that stands for it, taking the length from the encoder
// and not from a terminator.
std::string socket_host(const std::string& path) {
  char out[ADDRESS_SOCKET_HOST_MAX + 1];
  gsize len = 0;
  EXPECT_TRUE(address_encode_socket_host(path.data(), path.size(), out, &len));
  return std::string(out, len);
}

TEST(HttpRewrite, RequestHeadersOnTheLoopbackPseudoHost) {
  struct Case {
    uint16_t port;
    Headers in, out;
  } cases[] = {
      {80,
       {{"Host", kLoopback + ":80"},
        {"Origin", "http://" + kLoopback},
        {"Referer", "http://" + kLoopback + ":80/page?q#f"},
        {"Accept", "text/html"}},
       {{"Host", "127.0.0.1:80"},
        {"Origin", "http://127.0.0.1:80"},
        {"Referer", "http://127.0.0.1:80/page?q#f"},
        {"Accept", "text/html"}}},
      // Upper-case scheme: not a URL match, but the loopback-origin rule.
      {80, {{"referer", "HTTP://" + kLoopback + "/page"}}, {{"referer", "HTTP://127.0.0.1/page"}}},
      // Another port of the same server, any case, one final dot.
      {3000,
       {{"ORIGIN", "http://" + kLoopback + ":4000"},
        {"Sec-WebSocket-Origin", "wss://LOCALHOST." IVREL_TUNNEL_DOMAIN ".:443"}},
       {{"ORIGIN", "http://127.0.0.1:4000"}, {"Sec-WebSocket-Origin", "wss://127.0.0.1:443"}}},
      {3000,
       {{"Origin", "http://" + kLoopback + ":3000"}, {"Origin", "ws://" + kLoopback + ":3000"}},
       {{"Origin", "http://127.0.0.1:3000"}, {"Origin", "ws://127.0.0.1:3000"}}},
  };
  // A fresh context per case keeps an Origin remembered from one case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(lines(c.in));
    Rewrite rewrite(kLoopback, c.port);
    ASSERT_NE(rewrite.r, nullptr);
    EXPECT_EQ(rewrite.request(c.in), lines(c.out));
  }
  // Left alone: unrelated sites, bad ports, other names, other headers.
  const Headers unchanged = {{"Origin", "https://example.com"},
                             {"Origin", "http://" + kLoopback + ":0"},
                             {"Origin", "http://" + kLoopback + ":65536"},
                             {"Origin", "http://" + kLoopback + ":80x"},
                             {"Origin", "http://" + kLoopback + "..:4000"},
                             {"Origin", "ftp://" + kLoopback + ":4000"},
                             {"Location", "http://" + kLoopback + ":3000/"}};
  // Port 3000 shows that the refusals come from the values themselves: 0 and 65536 lie just
  // outside the valid 1 to 65535, "80x" is not a number, and two final dots are one too many.
  Rewrite rewrite(kLoopback, 3000);
  EXPECT_EQ(rewrite.request(unchanged), lines(unchanged));
}

TEST(HttpRewrite, AllowOriginGoesBackToTheBrowsersOrigin) {
  Rewrite rewrite(kLoopback, 3000);
  const std::string browser_origin = "http://" + kLoopback + ":3000";
  // Called for its effect on the context; the returned text is not needed. Without it there would
  // be no browser origin to restore below.
  rewrite.request({{"Origin", browser_origin}});
  // Only the value equal to the rewritten origin is mapped back. The wildcard and port 3001 stay,
  // and so does Location, although it names the same address.
  EXPECT_EQ(rewrite.response({{"Access-Control-Allow-Origin", "http://127.0.0.1:3000"},
                              {"access-control-allow-origin", "*"},
                              {"Access-Control-Allow-Origin", "http://127.0.0.1:3001"},
                              {"Location", "http://127.0.0.1:3000/"}}),
            lines({{"Access-Control-Allow-Origin", browser_origin},
                   {"access-control-allow-origin", "*"},
                   {"Access-Control-Allow-Origin", "http://127.0.0.1:3001"},
                   {"Location", "http://127.0.0.1:3000/"}}));
  // The next request without an Origin forgets the pair.
  rewrite.request({{"Accept", "*/*"}});
  EXPECT_EQ(rewrite.response({{"Access-Control-Allow-Origin", "http://127.0.0.1:3000"}}),
            lines({{"Access-Control-Allow-Origin", "http://127.0.0.1:3000"}}));
}

TEST(HttpRewrite, UrlHostsInPathsAndValues) {
  // Two contexts because port 80 is special: on it the URL may omit the port, while on 3000 a URL
  // without one means a different server and stays.
  Rewrite on_80(kLoopback, 80);
  Rewrite on_3000(kLoopback, 3000);
  const std::string L = kLoopback;
  struct Case {
    // A reference, since the wrapper owns its context and a copy would free it a second time.
    const Rewrite& rewrite;
    std::string in, out;
  } cases[] = {
      {on_80, "/go?to=http://" + L + "/x", "/go?to=http://127.0.0.1:80/x"},
      {on_80, "/go?to=http://" + L + ":80/x", "/go?to=http://127.0.0.1:80/x"},
      {on_80, "https://" + L + "?a wss://" + L + "#b ws://" + L,
       "https://127.0.0.1:80?a wss://127.0.0.1:80#b ws://127.0.0.1:80"},
      // Whole forms only: port 80 is not the start of 8080, the bare host not
      // the start of a longer name or a port.
      {on_80, "http://" + L + ":8080/", "http://" + L + ":8080/"},
      {on_80, "http://" + L + ".evil/", "http://" + L + ".evil/"},
      {on_3000, "http://" + L + "/", "http://" + L + "/"},
      {on_3000, "http://" + L + ":3000\t", "http://127.0.0.1:3000\t"},
      // Schemes are compared byte for byte, hosts in any case.
      {on_3000, "HTTP://" + L + ":3000/", "HTTP://" + L + ":3000/"},
      {on_3000, "http://LOCALHOST." IVREL_TUNNEL_DOMAIN ":3000/", "http://127.0.0.1:3000/"},
      {on_3000, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rewrite.url(c.in), c.out) << c.in;
}

TEST(HttpRewrite, SocketTargetsAreAddressedAsLocalhost) {
  const std::string host = socket_host("/run/app.sock");
  Rewrite rewrite(host, 80);
  ASSERT_NE(rewrite.r, nullptr);
  EXPECT_EQ(rewrite.request({{"Host", host + ":80"}, {"Origin", "http://" + host}}),
            lines({{"Host", "localhost"}, {"Origin", "http://localhost"}}));
  EXPECT_EQ(rewrite.url("/a?r=http://" + host + ":80/x&s=http://" + host + "/y"),
            "/a?r=http://localhost/x&s=http://localhost/y");
  // Socket pages are on the tunnel domain: their HTML is rewritten.
  rewrite.response({{"Content-Type", "text/html"}});
  EXPECT_EQ(joined(rewrite.body({"<a href=\"http://localhost:9000/\">"})),
            "<a href=\"http://" + kLoopback + ":9000/\">");
}

TEST(HttpRewrite, TargetsThatNeedNoRewriting) {
  // An ordinary host is passed on as requested: nothing changes anywhere.
  Rewrite plain("example.com", 80);
  ASSERT_NE(plain.r, nullptr);
  // A zero length here means there is no replacement text, which is why the headers and URLs below
  // come back as they went in.
  EXPECT_EQ(plain.r->upstream_form_len, 0u);
  EXPECT_EQ(plain.request({{"Host", "example.com:80"}, {"Origin", "http://example.com"}}),
            lines({{"Host", "example.com:80"}, {"Origin", "http://example.com"}}));
  EXPECT_EQ(plain.url("http://example.com/"), "http://example.com/");
  plain.response({{"Content-Type", "text/html"}});
  // The type is text/html, yet the loopback URL survives because the page was not served from the
  // tunnel domain.
  EXPECT_EQ(joined(plain.body({"http://127.0.0.1:3000/"})), "http://127.0.0.1:3000/");

  Rewrite bracketed("[::1]", 8080);
  ASSERT_NE(bracketed.r, nullptr);
  EXPECT_EQ(bracketed.r->upstream_form_len, 0u);

  // A This PC alias gets its host rewritten but no HTML rewriting.
  Rewrite this_pc("loopback-8080." IVREL_THIS_PC_TLD, 80);
  ASSERT_NE(this_pc.r, nullptr);
  // The old Host value plays no part: "x" is replaced outright. The port 8080 comes from the alias
  // name, not from the request's port 80.
  EXPECT_EQ(this_pc.request({{"Host", "x"}}), lines({{"Host", "127.0.0.1:8080"}}));
  EXPECT_FALSE(this_pc.r->html);

  // Hosts off: a plain copy even on the pseudo host.
  Rewrite off(kLoopback, 3000, false, true);
  ASSERT_NE(off.r, nullptr);
  EXPECT_EQ(off.request({{"Host", kLoopback}}), lines({{"Host", kLoopback}}));
  EXPECT_EQ(off.url("http://" + kLoopback + ":3000/"), "http://" + kLoopback + ":3000/");

  // Refused targets and control bytes get no context.
  EXPECT_EQ(Rewrite("other." IVREL_TUNNEL_DOMAIN, 80).r, nullptr);
  // The same socket host is accepted on port 80 in the test above, so it is the port that gets it
  // refused.
  EXPECT_EQ(Rewrite(socket_host("/run/app.sock"), 443).r, nullptr);
  // The constructor still expects the request itself to be made, so the refusal has to come from a
  // later step. The hex escape stops at "m", which is not a hex digit, leaving the single byte 1.
  EXPECT_EQ(Rewrite("exa\x01mple.com", 80).r, nullptr);
  EXPECT_EQ(Rewrite("exa\x7fmple.com", 80).r, nullptr);
}

TEST(HttpRewrite, HtmlPagesGetLoopbackUrlsRewritten) {
  const std::string L = kLoopback;
  // The match works on text, not on tags, so the URL inside the script counts as well. Plain http
  // and ws with an explicit port qualify, in any case and for each loopback spelling; https, wss
  // and a missing or too large port do not.
  const std::string page =
      "<a href=\"http://127.0.0.1:3000/x\">a</a><script>new WebSocket('ws://localhost:3000/s')</script>"
      "<a href='HTTP://LocalHost:8080'>b</a><img src=\"http://[::1]:81/i\"><img src=\"http://[0:0:0:0:0:0:0:1]:82/\">"
      "<a href=\"https://127.0.0.1:3000/\">https</a><a href=\"wss://localhost:3000/\">wss</a>"
      "<a href=\"http://localhost/\">no port</a><a href=\"http://127.0.0.1/\">no port</a>"
      "<a href=\"http://127.0.0.1:99999/\">too big</a><a href=\"http://127.0.0.1234:5/\">bad</a>"
      "<a href=\"http://localhost:300000/\">six digits</a>";
  const std::string expected =
      "<a href=\"http://" + L + ":3000/x\">a</a><script>new WebSocket('ws://" + L +
      ":3000/s')</script>"
      "<a href='HTTP://" +
      L + ":8080'>b</a><img src=\"http://" + L + ":81/i\"><img src=\"http://" + L +
      ":82/\">"
      "<a href=\"https://127.0.0.1:3000/\">https</a><a href=\"wss://localhost:3000/\">wss</a>"
      "<a href=\"http://localhost/\">no port</a><a href=\"http://127.0.0.1/\">no port</a>"
      "<a href=\"http://127.0.0.1:99999/\">too big</a><a href=\"http://127.0.0.1234:5/\">bad</a>"
      "<a href=\"http://" +
      L + ":300000/\">six digits</a>";
  Rewrite rewrite(L, 3000);
  // The stated length of 9 is far below the page's real size, and the whole page must still come
  // out.
  rewrite.response({{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", "9"}});
  // Pieces arrive split inside a URL; the page leaves as one piece.
  std::vector<std::string> out = rewrite.body({page.substr(0, 20), page.substr(20, 1), page.substr(21)});
  // The first cut falls after "127." and the second one byte later, so no single piece holds the
  // URL. One output piece shows the page was held until the end. ASSERT guards the index below.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], expected);
}

TEST(HttpRewrite, WhichResponsesAreRewritten) {
  const std::string page = "<a href=\"http://127.0.0.1:3000/\">";
  const std::string rewritten = "<a href=\"http://" + kLoopback + ":3000/\">";
  // The cases fix these rules: the last Content-Type wins, a blank or identity encoding counts as
  // none, any other encoding blocks rewriting even after an identity one, and a response that is
  // not chunked is left alone.
  struct Case {
    Headers headers;
    bool chunked;
    bool rewrite;
  } cases[] = {
      {{{"Content-Type", "text/html"}}, true, true},
      {{{"content-type", "Text/HTML"}, {"Content-Encoding", "identity"}}, true, true},
      {{{"Content-Type", "text/html"}, {"Content-Encoding", " \t"}}, true, true},
      {{{"Content-Type", "text/html"}, {"Content-Encoding", "gzip"}}, true, false},
      {{{"Content-Type", "text/html"}, {"CONTENT-ENCODING", "br"}}, true, false},
      {{{"Content-Type", "text/html"}, {"Content-Encoding", "identity"}, {"Content-Encoding", "gzip"}}, true, false},
      {{{"Content-Type", "text/html"}, {"Content-Type", "application/json"}}, true, false},
      {{{"Content-Type", "text/plain"}, {"Content-Type", "text/html"}}, true, true},
      {{{"Content-Type", "text/html"}}, false, false},
      {{}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(lines(c.headers) + (c.chunked ? "chunked" : "not chunked"));
    Rewrite rewrite(kLoopback, 3000);
    // The header text is the same whether or not the body will be rewritten. This call must
    // precede body(), which acts on the decision made here.
    EXPECT_EQ(rewrite.response(c.headers, c.chunked), lines(c.headers));
    EXPECT_EQ(joined(rewrite.body({page})), c.rewrite ? rewritten : page);
  }
}

TEST(HttpRewrite, LargePagesStreamUnchanged) {
  // 3 MiB of HTML full of loopback URLs passes byte-identical and in order:
  // what was buffered first, then everything as it comes.
  std::string page;
  // The running size goes into each URL, so every line is unique and a lost, repeated or swapped
  // piece shows up in the comparison.
  while (page.size() < 3 * 1024 * 1024)
    page += "<a href=\"http://127.0.0.1:3000/" + std::to_string(page.size()) + "\">x</a>\n";
  Rewrite rewrite(kLoopback, 3000);
  rewrite.response({{"Content-Type", "text/html"}});
  std::vector<std::string> chunks;
  // 3 MiB in steps of 16384 bytes gives at least 192 chunks; substr shortens the last one if the
  // page does not divide evenly.
  for (size_t i = 0; i < page.size(); i += 16384) chunks.push_back(page.substr(i, 16384));
  std::vector<std::string> out = rewrite.body(chunks);
  EXPECT_EQ(joined(out), page);
  // More than one piece proves the page was not held back whole, and the bound on the first shows
  // that buffering stopped at the limit.
  EXPECT_GT(out.size(), 1u);
  EXPECT_LE(out[0].size(), HTTP_REWRITE_BODY_MAX);

  // A page of exactly the buffer size is still rewritten.
  std::string exact = "http://localhost:1/";
  // Padding with spaces brings the input to exactly the limit, so the boundary itself counts as
  // fitting. The limit applies to what comes in, not to the rewritten result.
  exact.resize(HTTP_REWRITE_BODY_MAX, ' ');
  Rewrite fits(kLoopback, 3000);
  fits.response({{"Content-Type", "text/html"}});
  std::vector<std::string> one = fits.body({exact.substr(0, 1000), exact.substr(1000)});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].substr(0, 7 + kLoopback.size()), "http://" + kLoopback);
}

}  // namespace
