// The HTTP proxy's handling of request and response heads and bodies:
// refusals, credentials, the heads sent on, body framing and the proxy's own
// answers, driven through llhttp as the proxy drives it.
#include "ssh/proxy/http_message.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "foundation/pseudo_domains.h"
#include "ssh/proxy/http_auth.h"
#include "ssh/proxy/tests/http_exchange_driver.h"
#include "tests/support/test_env.h"

namespace {

const std::string kLoopback = IVREL_LOOPBACK_PSEUDO_HOST;

std::string credential(const std::string& user, const std::string& password) {
  char out[HTTP_PROXY_BASIC_CREDENTIAL_SIZE];
  EXPECT_TRUE(http_proxy_basic_credential(user.data(), user.size(), password.data(), password.size(), out));
  return out;
}

const std::string kCredential = credential("user", "secret");
const std::string kAuth = "Proxy-Authorization: " + kCredential + "\r\n";

// A request line and headers with the right credentials and a blank line.
std::string request(const std::string& line, const std::string& headers = "") {
  return line + "\r\n" + kAuth + headers + "\r\n";
}

TEST(HttpMessage, RefusedRequestsGet400) {
  const std::string L = kLoopback;
  const std::string refused[] = {
      request("GET http://user@example.com/ HTTP/1.1"),
      request("GET http://user:pw@example.com:80/ HTTP/1.1"),
      request("GET http://[::1/ HTTP/1.1"),
      request("GET http://[::1]x/ HTTP/1.1"),
      request("GET http://example.com:0/ HTTP/1.1"),
      request("GET http://example.com:65536/ HTTP/1.1"),
      request("GET http://example.com:/ HTTP/1.1"),
      request("GET http://example.com:8o/ HTTP/1.1"),
      request("GET http://example.com/a#frag HTTP/1.1"),
      request("GET http://example.com#frag HTTP/1.1"),
      request("GET http:///path HTTP/1.1"),
      request("GET http://ex%41mple.com/ HTTP/1.1"),
      request("GET http://" + std::string(256, 'a') + "/ HTTP/1.1"),
      request("GET https://example.com/ HTTP/1.1"),
      request("GET ws://example.com/ HTTP/1.1"),
      request("GET /relative HTTP/1.1"),
      request("CONNECT example.com HTTP/1.1"),
      request("CONNECT example.com:443/x HTTP/1.1"),
      request("CONNECT example.com:443 HTTP/1.1", "Content-Length: 5\r\n") + "hello",
      request("GET http://example.com/ HTTP/1.0"),
      request("POST http://example.com/ HTTP/1.1", "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n") + "0\r\n\r\n",
      request("POST http://example.com/ HTTP/1.1", "Transfer-Encoding: gzip, chunked\r\n") + "0\r\n\r\n",
      request("POST http://example.com/ HTTP/1.1", "Transfer-Encoding: gzip\r\n"),
      request("POST http://example.com/ HTTP/1.1", "Content-Length: 1\r\nContent-Length: 1\r\n") + "x",
      request("GET http://example.com/ HTTP/1.1", "X-Long: one\r\n two\r\n"),
      request("GET http://example.com/ HTTP/1.1", "X-Empty:\r\n\tfolded\r\n"),
      request("GET http://example.com/ HTTP/1.1", "Connection: close, Content-Length\r\n"),
      request("GET http://example.com/ HTTP/1.1", "Connection: Host\r\n"),
      request("GET http://example.com/ HTTP/1.1", "Content-Length : 5\r\n"),
      request("GET http://example.com/ HTTP/2.0"),
      // With rewriting on, names the classifier refuses get no rewrite context.
      request("GET http://other." IVREL_TUNNEL_DOMAIN "/ HTTP/1.1"),
      request("GET http://" + L + ":0/ HTTP/1.1"),
  };
  for (const std::string& bytes : refused) {
    SCOPED_TRACE(bytes);
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      HttpExchangeDriver driver(kCredential.c_str(), true, true);
      EXPECT_EQ(driver.send_request(bytes, step), 400) << "step " << step;
      EXPECT_EQ(driver.upstream(), "") << "step " << step;
    }
  }
  // A trailer that would change routing: the body never ends upstream.
  HttpExchangeDriver driver(nullptr, false, false);
  EXPECT_EQ(driver.send_request("POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n"), 0);
  EXPECT_EQ(driver.send_request("0\r\nHost: b\r\n\r\n"), 400);
  EXPECT_EQ(driver.upstream(), "POST / HTTP/1.1\r\nHost: a:80\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n");
  // In the same read as the rest of the request, nothing of it goes out.
  HttpExchangeDriver at_once(nullptr, false, false);
  EXPECT_EQ(at_once.send_request(
                "POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nHost: b\r\n\r\n"),
            400);
  EXPECT_EQ(at_once.upstream(), "");
}

TEST(HttpMessage, HeadLimits) {
  std::string headers;
  for (int i = 0; i < 255; i++) headers += "X-" + std::to_string(i) + ": v\r\n";
  {
    HttpExchangeDriver driver(nullptr, false, false);
    EXPECT_EQ(driver.send_request(request("GET http://a/ HTTP/1.1", headers)), 0);  // 256 with the credentials
  }
  {
    HttpExchangeDriver driver(nullptr, false, false);
    EXPECT_EQ(driver.send_request(request("GET http://a/ HTTP/1.1", headers + "X-256: v\r\n")), 400);
  }
  std::string big = "X-Big: " + std::string(65536 - 200, 'v') + "\r\n";
  {
    HttpExchangeDriver driver(nullptr, false, false);
    EXPECT_EQ(driver.send_request(request("GET http://a/ HTTP/1.1", big)), 0);
  }
  {
    HttpExchangeDriver driver(nullptr, false, false);
    EXPECT_EQ(driver.send_request(request("GET http://a/ HTTP/1.1", big + "X-More: " + std::string(200, 'v') + "\r\n")),
              400);
  }
  {
    // The Upgrade line of the head sent on must fit in 1023 bytes.
    HttpExchangeDriver driver(nullptr, false, false);
    EXPECT_EQ(driver.send_request(request("GET ws://a/ HTTP/1.1",
                                          "Connection: upgrade\r\nUpgrade: " + std::string(1000, 'w') + "\r\n")),
              400);
  }
}

TEST(HttpMessage, ProxyCredentials) {
  const std::string token = kCredential.substr(6);
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"", 407},
      {"Proxy-Authorization: Basic " + token + "\r\n", 0},
      {"proxy-authorization: basic " + token + "\r\n", 0},
      {"PROXY-AUTHORIZATION: BASIC " + token + "\r\n", 0},
      {"Proxy-Authorization: Basic " + token + "  \r\n", 0},  // trailing blanks are not part of the value
      {"Proxy-Authorization: Basic  " + token + "\r\n", 407},
      {"Proxy-Authorization: Basic " + token + "\r\nProxy-Authorization: Basic " + token + "\r\n", 407},
      {"Proxy-Authorization: Basic " + credential("user", "wrong").substr(6) + "\r\n", 407},
      {"Proxy-Authorization: Basic " + token.substr(0, token.size() - 1) + "\r\n", 407},
      {"Proxy-Authorization: Basic " + token + "=\r\n", 407},
      {"Proxy-Authorization: Bearer " + token + "\r\n", 407},
      {"Proxy-Authorization: Basic\r\n", 407},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    HttpExchangeDriver driver(kCredential.c_str(), true, true);
    EXPECT_EQ(driver.send_request("GET http://example.com/ HTTP/1.1\r\n" + c.headers + "\r\n"), c.status);
    EXPECT_EQ(driver.upstream().empty(), c.status != 0);
  }
  // Credentials are checked before the target: no hint about what is allowed.
  HttpExchangeDriver driver(kCredential.c_str(), true, true);
  EXPECT_EQ(driver.send_request("GET http://user@example.com/ HTTP/1.1\r\n\r\n"), 407);
  // Without authentication nothing is asked for.
  HttpExchangeDriver open(nullptr, false, false);
  EXPECT_EQ(open.send_request("GET http://example.com/ HTTP/1.1\r\n\r\n"), 0);
}

TEST(HttpMessage, CredentialAndRealmRules) {
  char out[HTTP_PROXY_BASIC_CREDENTIAL_SIZE];
  const std::string max(255, 'x');
  ASSERT_TRUE(http_proxy_basic_credential(max.data(), 255, max.data(), 255, out));
  EXPECT_EQ(strlen(out), HTTP_PROXY_BASIC_CREDENTIAL_SIZE - 1);
  EXPECT_FALSE(http_proxy_basic_credential("a:b", 3, "p", 1, out));
  EXPECT_FALSE(http_proxy_basic_credential(max.data(), 255, (max + "x").data(), 256, out));
  EXPECT_EQ(credential("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  EXPECT_TRUE(http_proxy_realm_valid(nullptr, 0));
  EXPECT_TRUE(http_proxy_realm_valid("", 0));
  EXPECT_TRUE(http_proxy_realm_valid("Ivrel \xc3\xa9", 8));
  EXPECT_TRUE(http_proxy_realm_valid(max.data(), 255));
  EXPECT_FALSE(http_proxy_realm_valid(nullptr, 1));
  EXPECT_FALSE(http_proxy_realm_valid((max + "x").data(), 256));
  for (const char* bad : {"a\"b", "a\\b", "a\x7f", "a\tb", "a\nb"})
    EXPECT_FALSE(http_proxy_realm_valid(bad, strlen(bad))) << bad;

  ProxyCredentials credentials{"u", 1, "p", 1};
  EXPECT_TRUE(proxy_credentials_valid(&credentials));
  credentials.password_len = 0;
  EXPECT_FALSE(proxy_credentials_valid(&credentials));
  credentials = ProxyCredentials{max.data(), 255, "p", 1};
  EXPECT_TRUE(proxy_credentials_valid(&credentials));
  credentials.username_len = 256;
  EXPECT_FALSE(proxy_credentials_valid(&credentials));
  EXPECT_TRUE(proxy_secret_equal("abc", 3, "abc", 3));
  EXPECT_FALSE(proxy_secret_equal("abc", 3, "abd", 3));
  EXPECT_FALSE(proxy_secret_equal("ab", 2, "abc", 3));
}

TEST(HttpMessage, RequestHeadsSentOn) {
  const std::string L = kLoopback;
  struct Case {
    std::string in;
    std::string out;
    bool rewrite;
  } cases[] = {
      // Hop-by-hop headers, names the Connection header lists (any case) and
      // the browser's Host go; Host is written first with the port.
      {request("GET http://Example.COM HTTP/1.1",
               "Host: wrong\r\nProxy-Connection: keep-alive\r\nConnection: keep-alive, X-Private\r\n"
               "X-Private: 1\r\nx-private: 2\r\nKeep-Alive: 5\r\nTE: trailers\r\nTrailer: X\r\nAccept: */*\r\n"),
       "GET / HTTP/1.1\r\nHost: example.com:80\r\nAccept: */*\r\n\r\n", false},
      {request("GET http://example.com?q=1 HTTP/1.1"), "GET /?q=1 HTTP/1.1\r\nHost: example.com:80\r\n\r\n", true},
      {request("HEAD http://[::1]:8080/a/b?c HTTP/1.1", "X-Keep:  value \t \r\n"),
       "HEAD /a/b?c HTTP/1.1\r\nHost: [::1]:8080\r\nX-Keep: value\r\n\r\n", true},
      {request("OPTIONS http://example.com:8443 HTTP/1.1"), "OPTIONS / HTTP/1.1\r\nHost: example.com:8443\r\n\r\n",
       true},
      // The server's loopback: Host, Origin and URLs in the path to its view.
      {request("GET http://" + L + ":3000/r?back=http://" + L + ":3000/x HTTP/1.1",
               "Origin: http://" + L + ":3000\r\nReferer: http://" + L + ":3000/p\r\n"),
       "GET /r?back=http://127.0.0.1:3000/x HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nOrigin: http://127.0.0.1:3000\r\n"
       "Referer: http://127.0.0.1:3000/p\r\n\r\n",
       true},
      {request("GET http://" + L + ":3000/ HTTP/1.1"), "GET / HTTP/1.1\r\nHost: " + L + ":3000\r\n\r\n", false},
      // WebSocket: the upgrade is asked for again, with the browser's value.
      {request("GET ws://" + L + ":3000/socket HTTP/1.1",
               "Connection: keep-alive, Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Key: abc\r\n"
               "Sec-WebSocket-Version: 13\r\n"),
       "GET /socket HTTP/1.1\r\nHost: 127.0.0.1:3000\r\nSec-WebSocket-Key: abc\r\nSec-WebSocket-Version: 13\r\n"
       "Connection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       true},
      // Bodies: Content-Length passes with its bytes, chunked is re-chunked
      // as llhttp delivers it (extensions and trailers dropped).
      {request("POST http://example.com/up HTTP/1.1", "Content-Length: 5\r\n") + "hello",
       "POST /up HTTP/1.1\r\nHost: example.com:80\r\nContent-Length: 5\r\n\r\nhello", true},
      {request("PUT http://example.com/up HTTP/1.1", "Transfer-Encoding: Chunked\r\n") +
           "5;ext=1\r\nhello\r\n3\r\n, w\r\n0\r\nX-Trailer: t\r\n\r\n",
       "PUT /up HTTP/1.1\r\nHost: example.com:80\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\n, "
       "w\r\n0\r\n\r\n",
       true},
  };
  // All at once, and in pieces that split names and values (the same head;
  // a chunked body is re-chunked piece by piece).
  for (const Case& c : cases) {
    for (size_t step : {0, 1, 7}) {
      SCOPED_TRACE(c.in + " in steps of " + std::to_string(step));
      HttpExchangeDriver driver(kCredential.c_str(), c.rewrite, c.rewrite);
      ASSERT_EQ(driver.send_request(c.in, step), 0);
      size_t compared = step == 0 ? c.out.size() : c.out.find("\r\n\r\n") + 4;
      EXPECT_EQ(driver.upstream().substr(0, compared), c.out.substr(0, compared));
      if (step == 0) EXPECT_EQ(driver.upstream(), c.out);
      EXPECT_TRUE(driver.connection()->request.message_complete);
    }
  }
}

TEST(HttpMessage, ConnectTargets) {
  struct Case {
    std::string line;
    std::string host;
    uint16_t port;
  } cases[] = {
      {"CONNECT Example.com:443 HTTP/1.1", "example.com", 443},
      {"CONNECT example.com:443 HTTP/1.0", "example.com", 443},
      {"CONNECT [::1]:8443 HTTP/1.1", "::1", 8443},
      {"CONNECT " + kLoopback + ":3000 HTTP/1.1", kLoopback, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    HttpExchangeDriver driver(kCredential.c_str(), true, true);
    ASSERT_EQ(driver.send_request(request(c.line) + "\x16\x03\x01"), 0);
    HttpProxyConnection* connection = driver.connection();
    EXPECT_TRUE(connection->connect);
    EXPECT_EQ(std::string(connection->target_host), c.host);
    EXPECT_EQ(connection->target_port, c.port);
    EXPECT_TRUE(connection->request.message_complete);
    EXPECT_EQ(driver.client(), "HTTP/1.1 200 Connection Established\r\n\r\n");
    // Bytes that are not HTTP make it a plain tunnel: they go on unchanged.
    EXPECT_EQ(connection->state, HTTP_CONN_TUNNEL);
    EXPECT_EQ(driver.upstream(), "\x16\x03\x01");
    EXPECT_EQ(driver.client_input(), "");
  }
}

TEST(HttpMessage, RequestsInsideATunnel) {
  // Found by sniffing a CONNECT tunnel: no credentials, the tunnel's target.
  HttpExchangeDriver driver(kCredential.c_str(), true, true);
  ASSERT_EQ(driver.send_request(request("CONNECT " + kLoopback + ":3000 HTTP/1.1")), 0);
  ASSERT_EQ(driver.connection()->state, HTTP_CONN_SNIFFING);
  ASSERT_EQ(driver.send_request("GET /x?u=http://" + kLoopback + ":3000/ HTTP/1.1\r\nHost: h\r\n\r\n"), 0);
  EXPECT_TRUE(driver.connection()->inside_tunnel);
  EXPECT_EQ(driver.upstream(), "GET /x?u=http://127.0.0.1:3000/ HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n\r\n");

  for (const std::string& bad :
       {std::string("GET http://a/ HTTP/1.1\r\n\r\n"), std::string("GET /a#b HTTP/1.1\r\n\r\n")}) {
    HttpExchangeDriver tunnel(kCredential.c_str(), true, true);
    ASSERT_EQ(tunnel.send_request(request("CONNECT " + kLoopback + ":3000 HTTP/1.1")), 0);
    EXPECT_EQ(tunnel.send_request(bad), 400) << bad;
  }
  // A method the sniffer does not take for HTTP makes it a plain tunnel.
  HttpExchangeDriver plain(kCredential.c_str(), true, true);
  ASSERT_EQ(plain.send_request(request("CONNECT " + kLoopback + ":3000 HTTP/1.1")), 0);
  EXPECT_EQ(plain.send_request("CONNECT a:1 HTTP/1.1\r\n\r\n"), 0);
  EXPECT_EQ(plain.connection()->state, HTTP_CONN_TUNNEL);
  EXPECT_EQ(plain.upstream(), "CONNECT a:1 HTTP/1.1\r\n\r\n");
}

TEST(HttpMessage, PipelinedRequestsWaitForTheExchange) {
  HttpExchangeDriver driver(nullptr, false, false);
  const std::string first = "GET http://a/1 HTTP/1.1\r\n\r\n", second = "GET http://a/2 HTTP/1.1\r\n\r\n";
  ASSERT_EQ(driver.send_request(first + second), 0);
  EXPECT_EQ(driver.upstream(), "GET /1 HTTP/1.1\r\nHost: a:80\r\n\r\n");
  EXPECT_EQ(driver.client_input(), second);
  ASSERT_EQ(driver.send_response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), 0);
  EXPECT_EQ(driver.upstream(), "GET /1 HTTP/1.1\r\nHost: a:80\r\n\r\nGET /2 HTTP/1.1\r\nHost: a:80\r\n\r\n");
  EXPECT_EQ(driver.client_input(), "");
}

// Neither the client's input block nor the request's header texts keep the
// Proxy-Authorization value once the proxy is done with them; the bytes that
// follow in the same read (a pipelined request) are kept.
TEST(HttpMessage, CredentialsDoNotStayInConnectionBuffers) {
  HttpExchangeDriver driver(kCredential.c_str(), false, false);
  const std::string token = kCredential.substr(kCredential.find(' ') + 1);
  auto holds_token = [&](const ProxyBuffer& buffer) {
    return buffer.block != nullptr && std::string(buffer.block, buffer.capacity).find(token) != std::string::npos;
  };
  const std::string second = "GET http://a/2 HTTP/1.1\r\n";
  ASSERT_EQ(
      driver.send_request(request("GET http://a/1 HTTP/1.1", "X-Pad: " + std::string(100, 'p') + "\r\n") + second), 0);
  const ProxyBuffer& input = driver.connection()->sides[PROXY_SIDE_CLIENT]->input;
  EXPECT_FALSE(holds_token(input));
  EXPECT_EQ(driver.client_input(), second);
  EXPECT_TRUE(holds_token(driver.connection()->request.texts));  // still in use by this exchange
  EXPECT_EQ(driver.upstream().find(token), std::string::npos);
  ASSERT_EQ(driver.send_response("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), 0);
  EXPECT_FALSE(holds_token(driver.connection()->request.texts));
  EXPECT_FALSE(holds_token(input));
}

TEST(ProxyBuffer, ConsumingWipedClearsTheBytesGivenUp) {
  ProxyBuffer buffer{};
  ASSERT_TRUE(proxy_buffer_append_text(&buffer, "secret-one secret-two rest"));
  proxy_buffer_consume_wiped(&buffer, 11);
  EXPECT_EQ(std::string(buffer.data, buffer.length), "secret-two rest");
  EXPECT_EQ(std::string(buffer.block, 11), std::string(11, '\0'));
  proxy_buffer_consume_wiped(&buffer, 100);
  EXPECT_EQ(buffer.length, 0u);
  EXPECT_EQ(std::string(buffer.block, 26), std::string(26, '\0'));
  proxy_buffer_free(&buffer);
}

// A zero-length body piece must never become the last chunk upstream: that
// would end the body early and let the rest pass as a new request.
TEST(HttpMessage, EmptyBodyPiecesWriteNothing) {
  HttpExchangeDriver driver(nullptr, false, false);
  ASSERT_EQ(driver.send_request("POST http://a/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"), 0);
  const std::string head = driver.upstream();
  HttpProxyConnection* connection = driver.connection();
  ASSERT_TRUE(connection->request.chunked);
  EXPECT_TRUE(http_request_body_append(connection, &connection->request, "", 0));
  EXPECT_EQ(driver.upstream(), head);
  EXPECT_TRUE(http_request_body_append(connection, &connection->request, "abc", 3));
  EXPECT_EQ(driver.upstream(), head + "3\r\nabc\r\n");

  ProxyBuffer buffer{};
  EXPECT_TRUE(proxy_buffer_append_chunk(&buffer, "", 0));
  EXPECT_EQ(buffer.length, 0u);
  connection->chunked_output = 1;
  EXPECT_TRUE(http_response_body_append(connection, "", 0));
  EXPECT_EQ(driver.client(), "");
  proxy_buffer_free(&buffer);
}

struct ResponseCase {
  std::string request;
  std::string response;
  int status;          // what the proxy answers, 0 when the response passes, -1 when it hangs up
  std::string client;  // what the browser receives
};

void run_responses(const ResponseCase* cases, size_t count) {
  for (size_t i = 0; i < count; i++) {
    const ResponseCase& c = cases[i];
    SCOPED_TRACE(c.request + c.response);
    for (size_t step : {size_t{0}, size_t{1}}) {
      HttpExchangeDriver driver(nullptr, true, true);
      ASSERT_EQ(driver.send_request(c.request), 0);
      EXPECT_EQ(driver.send_response(c.response, step), c.status) << "step " << step;
      // Split input is re-chunked piece by piece; compare whole deliveries.
      if (c.status == 0 && step == 0) {
        EXPECT_EQ(driver.client(), c.client);
      }
    }
  }
}

TEST(HttpMessage, ResponseFraming) {
  const std::string get = "GET http://example.com/ HTTP/1.1\r\n\r\n";
  const ResponseCase cases[] = {
      {get, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: t\r\n\r\nhello", 0,
       "HTTP/1.1 200 OK\r\nServer: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {get, "HTTP/1.0 200 Fine\r\nContent-Length: 0\r\n\r\n", 0,
       "HTTP/1.1 200 Fine\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {get, "HTTP/1.1 404 \r\nTransfer-Encoding: chunked\r\nTrailer: X\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX: 1\r\n\r\n",
       0, "HTTP/1.1 404 \r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"},
      {"HEAD http://example.com/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n", 0,
       "HTTP/1.1 200 OK\r\nContent-Length: 42\r\n\r\n"},
      {get, "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", 0,
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
      {get, "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: \"x\"\r\n\r\n", 0,
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\nETag: \"x\"\r\n\r\n"},
      {get, "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0,
       "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
      {get, "HTTP/1.1 200 OK\r\nConnection: close, X-Hop\r\nX-Hop: 1\r\nContent-Length: 1\r\n\r\nx", 0,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
      // Refused: 101 nobody asked for, trailers that change framing or
      // routing, codings other than plain chunked, obs-fold, HTTP/2.
      {get, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n", 502, ""},
      // A refused trailer comes after the head went to the browser: the
      // connection ends without an answer.
      {get, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nHost: evil\r\n\r\n", -1, ""},
      {get, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\ncontent-length: 5\r\n\r\n", -1, ""},
      {get, "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 502, ""},
      {get, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nx", 502, ""},
      {get, "HTTP/1.1 200 OK\r\nX: a\r\n b\r\nContent-Length: 0\r\n\r\n", 502, ""},
      {get, "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\n", 502, ""},
      {get, "HTTP/1.1 200 OK\r\nConnection: transfer-encoding\r\nContent-Length: 0\r\n\r\n", 502, ""},
      {get, "garbage\r\n\r\n", 502, ""},
  };
  run_responses(cases, sizeof cases / sizeof *cases);
}

TEST(HttpMessage, UpgradesBecomeTunnels) {
  const std::string upgrade =
      "GET ws://" + kLoopback + ":3000/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
  HttpExchangeDriver driver(nullptr, true, true);
  ASSERT_EQ(driver.send_request(upgrade), 0);
  ASSERT_EQ(driver.send_response("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n"
                                 "Sec-WebSocket-Accept: xyz\r\n\r\n\x81\x02hi"),
            0);
  // The bytes after the head are relayed raw by the tunnel.
  EXPECT_EQ(driver.client(),
            "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: xyz\r\nConnection: Upgrade\r\nUpgrade: "
            "websocket\r\n\r\n\x81\x02hi");
  EXPECT_EQ(driver.connection()->state, HTTP_CONN_TUNNEL);
  EXPECT_EQ(driver.upstream_input(), "");

  for (const std::string& bad : {std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"),
                                 std::string("HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\n\r\n")}) {
    HttpExchangeDriver again(nullptr, true, true);
    ASSERT_EQ(again.send_request(upgrade), 0);
    EXPECT_EQ(again.send_response(bad), 502) << bad;
  }
}

TEST(HttpMessage, ResponsesOnTheLoopbackAreRewritten) {
  const std::string L = kLoopback;
  HttpExchangeDriver driver(nullptr, true, true);
  ASSERT_EQ(driver.send_request("GET http://" + L + ":3000/ HTTP/1.1\r\nOrigin: http://" + L + ":3000\r\n\r\n"), 0);
  const std::string page = "<a href=\"http://127.0.0.1:3000/x\">";
  ASSERT_EQ(driver.send_response("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: "
                                 "http://127.0.0.1:3000\r\nContent-Length: " +
                                     std::to_string(page.size()) + "\r\n\r\n" + page,
                                 3),
            0);
  const std::string rewritten = "<a href=\"http://" + L + ":3000/x\">";
  char size[16];
  snprintf(size, sizeof size, "%zx", rewritten.size());
  EXPECT_EQ(driver.client(), "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: http://" + L +
                                 ":3000\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + rewritten +
                                 "\r\n0\r\n\r\n");
}

TEST(HttpMessage, CloseAfterAnUnfinishedRequest) {
  // The target answers before the upload is complete: the browser is told
  // the connection closes after this response.
  HttpExchangeDriver driver(nullptr, false, false);
  ASSERT_EQ(driver.send_request("POST http://a/ HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"), 0);
  ASSERT_EQ(driver.send_response("HTTP/1.1 413 Too Large\r\nContent-Length: 0\r\n\r\n"), 0);
  EXPECT_EQ(driver.client(),
            "HTTP/1.1 413 Too Large\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\n\r\n");
  EXPECT_TRUE(driver.connection()->close_after_response);
}

TEST(HttpMessage, ErrorAnswers) {
  const std::string denied_page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>SSH Server Denied Port Forwarding</title></head>"
      "<body><h1>SSH Server Denied Port Forwarding</h1><p>Your SSH connection succeeded, but the server refused "
      "forwarding to port 8080. The server's SSH policy does not allow this connection.</p></body></html>";
  const std::string tail = "Content-Type: text/html; charset=utf-8\r\nContent-Length: ";
  struct Case {
    int status;
    const char* reason;
    bool denied;
    bool head;
    std::string out;
  } cases[] = {
      {400, HTTP_REASON_INVALID_MESSAGE, false, false,
       "HTTP/1.1 400 Invalid HTTP Message\r\n" + tail + "0\r\nConnection: close\r\n\r\n"},
      {400, HTTP_REASON_TRUNCATED_REQUEST, false, false,
       "HTTP/1.1 400 Truncated HTTP Request\r\n" + tail + "0\r\nConnection: close\r\n\r\n"},
      {407, HTTP_REASON_AUTH_REQUIRED, false, false,
       "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"IvrelSSH\"\r\n" + tail +
           "0\r\nConnection: close\r\n\r\n"},
      {502, HTTP_REASON_CONNECTION_FAILED, false, false,
       "HTTP/1.1 502 SSH Connection Failed\r\nVadurUzor-Proxy-Error: connection-failed\r\n" + tail +
           "0\r\nConnection: close\r\n\r\n"},
      {502, HTTP_REASON_UPSTREAM_CLOSED, false, true,
       "HTTP/1.1 502 Upstream Connection Closed\r\nVadurUzor-Proxy-Error: connection-failed\r\n" + tail +
           "0\r\nConnection: close\r\n\r\n"},
      {502, HTTP_REASON_TRUNCATED_RESPONSE, false, false,
       "HTTP/1.1 502 Truncated HTTP Response\r\n" + tail + "0\r\nConnection: close\r\n\r\n"},
      {502, HTTP_REASON_FORWARDING_DENIED, true, false,
       "HTTP/1.1 502 SSH Server Denied Port Forwarding\r\n" + tail + std::to_string(denied_page.size()) +
           "\r\nConnection: close\r\n\r\n" + denied_page},
      {502, HTTP_REASON_FORWARDING_DENIED, true, true,
       "HTTP/1.1 502 SSH Server Denied Port Forwarding\r\n" + tail + std::to_string(denied_page.size()) +
           "\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    ProxyBuffer out{};
    ASSERT_TRUE(http_error_answer_append(&out, c.status, c.reason, HTTP_PROXY_DEFAULT_REALM,
                                         strlen(HTTP_PROXY_DEFAULT_REALM), c.denied, 8080, c.head));
    EXPECT_EQ(std::string(out.data, out.length), c.out);
    proxy_buffer_free(&out);
  }
  ProxyBuffer out{};
  ASSERT_TRUE(http_error_answer_append(&out, 407, "Proxy Authentication Required", nullptr, 0, false, 0, false));
  EXPECT_NE(std::string(out.data).find("Proxy-Authenticate: Basic realm=\"\"\r\n"), std::string::npos);
  proxy_buffer_free(&out);
}

// Requests as curl writes them when it uses a proxy: captured from a real
// curl on a loopback socket, then handled like any browser request.
std::string capture_curl_request(const std::vector<std::string>& args, const std::string& body_file = "",
                                 const std::string& proxy_option = "-x") {
  int port = 0;
  int listener = ivrel::test::listen_loopback(1, &port);
  std::vector<std::string> argv = {
      "curl", "-s",        "-m",         "10",
      "-o",   "/dev/null", proxy_option, "http://user:secret@127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  ivrel::test::Subprocess::Options options;
  options.argv = argv;
  ivrel::test::Subprocess curl(options);
  std::string bytes;
  pollfd ready{listener, POLLIN, 0};
  int client = poll(&ready, 1, 10000) == 1 ? accept(listener, nullptr, nullptr) : -1;
  close(listener);
  if (client < 0) return "";
  timeval timeout{5, 0};
  setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  // Read until the head and, for an upload, its last chunk have arrived.
  char buffer[65536];
  for (;;) {
    size_t head_end = bytes.find("\r\n\r\n");
    if (head_end != std::string::npos && (body_file.empty() || bytes.rfind("\r\n0\r\n\r\n") != std::string::npos))
      break;
    ssize_t n = recv(client, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    bytes.append(buffer, (size_t)n);
  }
  static const char answer[] = "HTTP/1.1 204 No Content\r\n\r\n";
  send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
  close(client);
  curl.wait(std::chrono::seconds(10));
  return bytes;
}

TEST(HttpMessage, RequestsFromCurl) {
  const std::string L = kLoopback;
  {
    std::string bytes = capture_curl_request({"http://" + L + ":3000/app?x=1"});
    ASSERT_FALSE(bytes.empty());
    HttpExchangeDriver driver(kCredential.c_str(), true, true);
    ASSERT_EQ(driver.send_request(bytes), 0) << bytes;
    const std::string head = driver.upstream();
    EXPECT_EQ(head.rfind("GET /app?x=1 HTTP/1.1\r\nHost: 127.0.0.1:3000\r\n", 0), 0u) << head;
    EXPECT_EQ(head.find("Proxy-"), std::string::npos) << head;
    HttpExchangeDriver wrong(credential("user", "other").c_str(), true, true);
    EXPECT_EQ(wrong.send_request(bytes), 407);
  }
  {
    // CONNECT as an HTTP/1.0 proxy client sends it.
    std::string bytes = capture_curl_request({"-p", "https://" + L + ":8443/"}, "", "--proxy1.0");
    ASSERT_EQ(bytes.rfind("CONNECT ", 0), 0u) << bytes;
    HttpExchangeDriver driver(kCredential.c_str(), true, true);
    ASSERT_EQ(driver.send_request(bytes), 0) << bytes;
    EXPECT_TRUE(driver.connection()->connect);
    EXPECT_EQ(driver.connection()->target_port, 8443);
  }
  {
    // A chunked upload arrives at the target with the same bytes.
    ivrel::test::TempDir dir;
    std::string data;
    for (int i = 0; data.size() < 200000; i++) data += std::to_string(i * 7919) + (i % 13 == 0 ? "\r\n" : ",");
    ivrel::test::write_file(dir.file("upload"), data);
    std::string bytes = capture_curl_request(
        {"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + dir.file("upload"), "http://example.com/up"},
        dir.file("upload"));
    HttpExchangeDriver driver(kCredential.c_str(), true, true);
    ASSERT_EQ(driver.send_request(bytes, 1000), 0);
    std::string sent = driver.upstream();
    size_t body = sent.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_NE(sent.substr(0, body).find("Transfer-Encoding: chunked"), std::string::npos);
    // Decode what went upstream and compare with the file.
    std::string decoded;
    size_t at = body + 4;
    for (;;) {
      size_t line_end = sent.find("\r\n", at);
      ASSERT_NE(line_end, std::string::npos);
      size_t size = std::stoul(sent.substr(at, line_end - at), nullptr, 16);
      if (size == 0) {
        EXPECT_EQ(sent.substr(line_end), "\r\n\r\n");
        break;
      }
      decoded += sent.substr(line_end + 2, size);
      ASSERT_EQ(sent.substr(line_end + 2 + size, 2), "\r\n");
      at = line_end + 4 + size;
    }
    EXPECT_EQ(decoded, data);
  }
}

}  // namespace
