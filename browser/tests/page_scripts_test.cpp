// The scripts every page gets, with the real browser in the sandbox: the
// page API (who the session's user is, on loopback and socket pages only,
// beyond a page's reach) and the loopback compatibility script (script calls
// to localhost reach the server, pseudo names read as localhost). Pages and
// their frames report what they see with requests the logging proxy records.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "browser/tests/browser_fixture.h"
#include "foundation/ipc.h"
#include "foundation/pseudo_domains.h"

using namespace ivrel::test;

namespace {

const char kHome[] = "http://127.0.0.1:8080/";
const std::string kServer = IVREL_LOOPBACK_PSEUDO_HOST;
const std::string kThisPc = IVREL_THIS_PC_TLD;
const std::string kUnixSuffix = IVREL_UNIX_SOCKET_SUFFIX;
const std::string kPipeSuffix = IVREL_PIPE_SOCKET_SUFFIX;

std::string unescape(const std::string& text) {
  char* plain = g_uri_unescape_string(text.c_str(), nullptr);
  std::string s = plain != nullptr ? plain : "<bad escape>";
  g_free(plain);
  return s;
}

std::string hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char c : bytes) {
    snprintf(two, sizeof two, "%02x", c);
    out += two;
  }
  return out;
}

class PageScriptsTest : public BrowserTest {
 protected:
  // Starts a session for username whose home page is page.
  void open_home(const std::string& page, std::vector<ProxyRoute> more = {}, const std::string& username = "tester") {
    start();
    more.push_back({.url = kHome, .body = page});
    run().proxy().set_routes(more);
    unsigned home = run().start_session("Test Server", username);
    ASSERT_NE(home, 0u) << run().output();
    ASSERT_TRUE(run().send(IPC_HOMEPAGE, home, kHome));
  }
  // The rest of the first request target that begins with prefix; nullopt
  // when none comes in time.
  std::optional<std::string> wait_target(const std::string& prefix,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::optional<std::string> rest;
    run().proxy().wait_for(
        [&](const ProxyRequest& r) {
          if (r.target.rfind(prefix, 0) != 0) return false;
          rest = r.target.substr(prefix.size());
          return true;
        },
        timeout);
    return rest;
  }
  // What is left of a time limit shared by many waits, so that a page that
  // sends nothing fails in one limit rather than one per row.
  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(ms, std::chrono::milliseconds(0));
  }
  std::string all_targets() {
    std::string out;
    for (const ProxyRequest& r : run().proxy().requests()) out += r.method + " " + r.target + "\n";
    return out;
  }
};

// A frame page that reports, to its own host, what the page API shows it.
const char kFrameReport[] =
    "<script>var api = window.vadurUzor;"
    "fetch('/seen?' + (api && api.sessionContext ? 'user-' + api.sessionContext.username : 'none'));"
    "</script>";

TEST_F(PageScriptsTest, OnlyLoopbackAndSocketPagesSeeTheUsername) {
  struct Case {
    std::string host;  // with its port, as the proxy sees it
    bool sees;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", true},  // the home page itself
      {"localhost:8080", true},
      {"localhost.:8080", true},
      {"[::1]:8080", true},
      {kServer + ":3000", true},
      {"app" + kUnixSuffix, true},
      {"app" + kPipeSuffix, false},
      {"loopback-3000." + kThisPc, false},
      {"127.0.0.2:8080", false},
      {"x" + kUnixSuffix.substr(1), false},  // no dot before the suffix
      {kServer + ".example.com", false},
      {"example.com", false},
  };
  std::string frames;
  std::vector<ProxyRoute> routes;
  for (const Case& c : cases) {
    if (c.host == "127.0.0.1:8080") continue;
    frames += "<iframe src='http://" + c.host + "/frame'></iframe>";
    routes.push_back({.url = "http://" + c.host + "/frame", .body = html_page("Frame", kFrameReport)});
  }
  open_home(html_page("Home", std::string(kFrameReport) + frames), routes);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const Case& c : cases) {
    std::optional<std::string> seen = wait_target("http://" + c.host + "/seen?", left(deadline));
    ASSERT_TRUE(seen) << c.host << "\n" << all_targets();
    EXPECT_EQ(*seen, c.sees ? "user-tester" : "none") << c.host;
  }
}

// Each attack runs once in strict code and once in sloppy code; frozen and
// read-only properties make strict code throw and sloppy code fail quietly,
// and a redefinition throws in both.
TEST_F(PageScriptsTest, PageCannotChangeOrReplaceTheSessionContext) {
  struct Case {
    std::string name, code, strict, sloppy;
  };
  const Case cases[] = {
      {"assign-context", "window.vadurUzor.sessionContext = {username: 'evil'}", "TypeError", "ok"},
      {"assign-username", "window.vadurUzor.sessionContext.username = 'evil'", "TypeError", "ok"},
      {"add-member", "window.vadurUzor.sessionContext.extra = 'evil'", "TypeError", "ok"},
      {"delete-context", "delete window.vadurUzor.sessionContext", "TypeError", "ok"},
      {"delete-username", "delete window.vadurUzor.sessionContext.username", "TypeError", "ok"},
      {"assign-api", "window.vadurUzor = {sessionContext: {username: 'evil'}}", "TypeError", "ok"},
      {"delete-api", "delete window.vadurUzor", "TypeError", "ok"},
      {"redefine-context", "Object.defineProperty(window.vadurUzor, 'sessionContext', {value: {username: 'evil'}})",
       "TypeError", "TypeError"},
      {"getter-context",
       "Object.defineProperty(window.vadurUzor, 'sessionContext', {get: function () { return {username: 'evil'}; }})",
       "TypeError", "TypeError"},
      {"redefine-username", "Object.defineProperty(window.vadurUzor.sessionContext, 'username', {value: 'evil'})",
       "TypeError", "TypeError"},
      {"redefine-api", "Object.defineProperty(window, 'vadurUzor', {value: {sessionContext: {username: 'evil'}}})",
       "TypeError", "TypeError"},
      {"prototype", "Object.setPrototypeOf(window.vadurUzor.sessionContext, {username: 'evil'})", "TypeError",
       "TypeError"},
  };
  std::string script =
      "<script>function attempt(f) { try { f(); return 'ok'; } catch (e) { return e.name; } }"
      "function state() { var api = window.vadurUzor;"
      "  return api && api.sessionContext ? api.sessionContext.username + '-' + Object.isFrozen(api.sessionContext)"
      "                                   : 'gone'; }"
      "function run(name, code) {"
      "  var strict = attempt(new Function(\"'use strict'; \" + code));"
      "  var sloppy = attempt(new Function(code));"
      "  fetch('/attack?' + name + '=' + strict + ',' + sloppy + ',' + state()); }";
  for (const Case& c : cases) script += "run('" + c.name + "', \"" + c.code + "\");";
  script += "</script>";
  // A global declaration of the same name in a later script.
  script +=
      "<script>var vadurUzor = {sessionContext: {username: 'evil'}};"
      "fetch('/attack?declared=' + state());</script>";
  open_home(html_page("Home", script));

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (const Case& c : cases) {
    std::optional<std::string> result = wait_target(std::string(kHome) + "attack?" + c.name + "=", left(deadline));
    ASSERT_TRUE(result) << c.name << "\n" << all_targets();
    EXPECT_EQ(*result, c.strict + "," + c.sloppy + ",tester-true") << c.name;
  }
  EXPECT_EQ(wait_target(std::string(kHome) + "attack?declared=", left(deadline)), "tester-true");
}

// Usernames that would end the script's string literal (and run the rest as
// code) if they were not escaped; a breakout would call breakout.test.
TEST_F(PageScriptsTest, HostileUsernamesStayInsideTheirLiteral) {
  const std::string usernames[] = {
      "q\"+fetch('http://breakout.test/quote')+\"",
      "b\\\"+fetch('http://breakout.test/backslash')+\"\\",
      "</script><script>fetch('http://breakout.test/tag')</script>",
      "line\n\"+fetch('http://breakout.test/newline')+\"\r\t\x01\x1f",
      "sep\xe2\x80\xa8\xe2\x80\xa9\"+fetch('http://breakout.test/separator')//",
      "\xc3\xbcn\xc3\xaf"
      "c\xc3\xb8"
      "d\xc3\xa9 \xe7\x94\xa8\xe6\x88\xb7 \xf0\x9f\x94\x91",
      std::string(2048, '"') + std::string(2048, '\\'),  // the longest allowed
  };
  const std::string page =
      html_page("Home",
                "<script>var api = window.vadurUzor;"
                "var hex = api ? Array.from(new TextEncoder().encode(api.sessionContext.username),"
                "  function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('') : 'none';"
                "fetch('/user?' + hex);</script>");
  for (const std::string& username : usernames) {
    open_home(page, {}, username);
    std::optional<std::string> seen = wait_target(std::string(kHome) + "user?");
    ASSERT_TRUE(seen) << hex(username) << "\n" << all_targets() << run().browser_output();
    EXPECT_EQ(*seen, hex(username));
    for (const ProxyRequest& r : run().proxy().requests())
      EXPECT_EQ(r.target.find("breakout.test"), std::string::npos) << r.target;
  }

  // One byte more and the window makes no tab, so it never asks for home.
  start();
  ASSERT_TRUE(run().send(IPC_SESSION_INFO, 0, "Test Server", std::string(4097, 'u')));
  ASSERT_TRUE(run().send(IPC_PROXY_URI, 0, run().proxy_url()));
  std::string seen;
  EXPECT_TRUE(wait_screen_text("Could not create session context", &seen)) << seen;
  run().drain(std::chrono::seconds(1));
  for (const BrowserMessage& m : run().received()) EXPECT_NE(m.type, unsigned(IPC_HOME_REQUEST));
}

// A frame page tagged tag whose scripts call its "own" localhost in every
// way the compatibility script knows, each call on its own path
// /<tag>/<call>, and which reports whether the wrapped constructors still
// behave as the originals.
std::string calls_page(const std::string& tag) {
  return html_page(
      "Calls",
      "<iframe name='sink'></iframe>"
      "<a id='link' href='http://localhost:3000/" +
          tag +
          "/link' target='sink'>link</a>"
          "<form id='form' action='http://localhost:3000/" +
          tag +
          "/form' method='post' target='sink'>"
          "<input name='field' value='1'></form>"
          "<script>"
          "function at(host, call) { return 'http://' + host + '/" +
          tag +
          "/' + call; }"
          "fetch(at('localhost:3000', 'fetch'));"
          "fetch(new URL(at('127.0.0.1:3000', 'fetch-url')));"
          "fetch(at('[::1]:3000', 'fetch-v6'));"
          "fetch(at('localhost', 'default-port'));"
          "fetch(new Request(at('localhost:3000', 'request')));"
          "class SubRequest extends Request {}"
          "fetch(new SubRequest(at('localhost:3000', 'subclass')));"
          // A Request made by the unwrapped constructor reaches fetch as it is:
          // a GET one is made again for the server, a POST one keeps its body
          // and its target.
          "var Raw = Object.getPrototypeOf(Request) === Function.prototype ? Request : Object.getPrototypeOf(Request);"
          "fetch(new Raw(at('localhost:3000', 'raw-get')));"
          "fetch(new Raw(at('localhost:3000', 'raw-post'), {method: 'POST', body: 'x'}));"
          "fetch(at('example.com', 'public'));"
          "fetch('https://localhost:3001/" +
          tag +
          "/https').catch(function () {});"
          "var x = new XMLHttpRequest(); x.open('GET', at('localhost:3000', 'xhr')); x.send();"
          "var y = new XMLHttpRequest(); y.open('POST', at('localhost:3000', 'xhr-post'), true); y.send('body');"
          "new WebSocket('ws://localhost:3000/" +
          tag +
          "/websocket');"
          "class SubSocket extends WebSocket {}"
          "new SubSocket('ws://localhost:3000/" +
          tag +
          "/websocket-subclass');"
          "new EventSource(at('localhost:3000', 'events'));"
          "navigator.sendBeacon(at('localhost:3000', 'beacon'), 'data');"
          "function throwsWithoutNew(C) { try { C('ws://localhost:1/'); return false; }"
          "  catch (e) { return e instanceof TypeError; } }"
          "var checks = ["
          "  new Request('/a') instanceof Request, Request.prototype.constructor === Request,"
          "  new SubRequest('/b') instanceof SubRequest, Request.name + WebSocket.name + EventSource.name,"
          "  WebSocket.OPEN === 1 && EventSource.CLOSED === 2,"
          "  throwsWithoutNew(Request) && throwsWithoutNew(WebSocket) && throwsWithoutNew(EventSource)];"
          "fetch('/" +
          tag +
          "/checks?' + checks.join(','));"
          "document.getElementById('link').click();"
          "setTimeout(function () { document.getElementById('form').submit(); }, 300);"
          "</script>");
}

// Pages on the server's loopback host and on socket hosts send their script
// calls for localhost to the server's loopback host, keeping the port; This
// PC pages to the alias of that port; pipe pages (outside the script's
// hosts) and plain loopback pages (which never get it) send them as
// written. Links, forms, https and public hosts always go as written.
TEST_F(PageScriptsTest, ScriptCallsToLocalhostReachTheServer) {
  const std::string alias = "loopback-3000." + kThisPc;
  const std::map<std::string, std::string> identity = {};
  const std::map<std::string, std::string> to_server = {{"localhost:3000", kServer + ":3000"},
                                                        {"127.0.0.1:3000", kServer + ":3000"},
                                                        {"[::1]:3000", kServer + ":3000"},
                                                        {"localhost", kServer}};
  const std::map<std::string, std::string> to_this_pc = {{"localhost:3000", alias},
                                                         {"127.0.0.1:3000", alias},
                                                         {"[::1]:3000", alias},
                                                         {"localhost", "loopback-80." + kThisPc}};
  struct Page {
    std::string tag, url;
    const std::map<std::string, std::string>& hosts;
  };
  const Page pages[] = {
      {"t", "http://" + kServer + ":3000/", to_server},
      {"s", "http://app" + kUnixSuffix + "/", to_server},
      {"l", "http://" + alias + "/", to_this_pc},
      {"p", "http://app" + kPipeSuffix + "/", identity},
      {"h", kHome, identity},
  };
  struct Call {
    std::string name, method, scheme, host;
    bool rewritten = true;
  };
  const Call calls[] = {
      {"fetch", "GET", "http", "localhost:3000"},
      {"fetch-url", "GET", "http", "127.0.0.1:3000"},
      {"fetch-v6", "GET", "http", "[::1]:3000"},
      {"default-port", "GET", "http", "localhost"},
      {"request", "GET", "http", "localhost:3000"},
      {"subclass", "GET", "http", "localhost:3000"},
      {"raw-get", "GET", "http", "localhost:3000"},
      {"raw-post", "POST", "http", "localhost:3000", false},
      {"public", "GET", "http", "example.com"},
      {"xhr", "GET", "http", "localhost:3000"},
      {"xhr-post", "POST", "http", "localhost:3000"},
      {"websocket", "GET", "ws", "localhost:3000"},
      {"websocket-subclass", "GET", "ws", "localhost:3000"},
      {"events", "GET", "http", "localhost:3000"},
      {"beacon", "POST", "http", "localhost:3000"},
      {"link", "GET", "http", "localhost:3000", false},
      {"form", "POST", "http", "localhost:3000", false},
  };

  std::string frames;
  std::vector<ProxyRoute> routes;
  for (const Page& page : pages) {
    if (page.tag == "h") continue;
    frames += "<iframe src='" + page.url + "calls'></iframe>";
    routes.push_back({.url = page.url + "calls", .body = calls_page(page.tag)});
  }
  open_home(calls_page("h") + frames, routes);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (const Page& page : pages) {
    std::optional<std::string> checks = wait_target(page.url + page.tag + "/checks?", left(deadline));
    ASSERT_TRUE(checks) << page.tag << "\n" << all_targets();
    EXPECT_EQ(*checks, "true,true,true,RequestWebSocketEventSource,true,true") << page.tag;
    for (const Call& call : calls) {
      auto mapped = page.hosts.find(call.host);
      std::string host = call.rewritten && mapped != page.hosts.end() ? mapped->second : call.host;
      std::string target = call.scheme + "://" + host + "/" + page.tag + "/" + call.name;
      EXPECT_TRUE(run().proxy().wait_for(
          [&](const ProxyRequest& r) { return r.method == call.method && r.target == target; }, left(deadline)))
          << page.tag << " " << call.name << ": no " << call.method << " " << target << "\n"
          << all_targets();
    }
  }
  // https is never touched: the proxy sees a tunnel to localhost itself.
  for (const ProxyRequest& r : run().proxy().requests()) {
    if (r.method == "CONNECT") {
      EXPECT_EQ(r.target, "localhost:3001");
    }
  }
}

// On the server's pages the pseudo names in the page's text read as the
// localhost addresses the user knows, also in text added later; scripts,
// styles, look-alikes and the targets of links and forms stay as they are.
TEST_F(PageScriptsTest, PseudoNamesReadAsLocalhostButLinksAndFormsKeepTheirTargets) {
  const std::string server_upper = g_ascii_strup(kServer.c_str(), -1);
  struct Case {
    std::string id, text, shown;
  };
  const Case cases[] = {
      {"server", "Open http://" + kServer + ":3000/app now", "Open http://localhost:3000/app now"},
      {"upper", "WS://" + server_upper + "/x", "WS://localhost/x"},
      {"alias", "ws://loopback-4000." + kThisPc + "/y and http://loopback-80." + kThisPc,
       "ws://localhost:4000/y and http://localhost:80"},
      {"quoted", "\"http://" + kServer + "\"", "\"http://localhost\""},
      {"lookalike", "http://" + kServer + ".example.com/", "http://" + kServer + ".example.com/"},
      {"no-boundary", "xhttp://" + kServer + "/", "xhttp://" + kServer + "/"},
      {"six-digits", "http://loopback-123456." + kThisPc + "/", "http://loopback-123456." + kThisPc + "/"},
      {"https", "https://" + kServer + "/", "https://" + kServer + "/"},
      {"link", "http://" + kServer + ":3000/x", "http://localhost:3000/x"},
  };
  std::string body;
  for (const Case& c : cases) {
    if (c.id == "link")
      body += "<a id='link' href='" + c.text + "'>" + c.text + "</a>";
    else
      body += "<p id='" + c.id + "'>" + c.text + "</p>";
  }
  const std::string in_code = "http://" + kServer + "/";
  body += "<form id='form' action='http://loopback-4000." + kThisPc +
          "/submit'></form>"
          "<style id='style'>/* " +
          in_code +
          " */</style>"
          "<script id='script'>var shown = '" +
          in_code +
          "';</script>"
          "<p id='changed'>waiting</p>"
          "<script>"
          "function report(key, value) { fetch('/report?' + key + '=' + encodeURIComponent(value)); }"
          "addEventListener('load', function () {"
          "  var added = document.createElement('p');"
          "  added.id = 'added'; added.textContent = 'see http://loopback-5000." +
          kThisPc +
          "';"
          "  document.body.appendChild(added);"
          "  document.getElementById('changed').firstChild.data = 'now http://" +
          kServer +
          ":1/';"
          "  setTimeout(function () {"
          "    for (var e of document.querySelectorAll('[id]')) report(e.id, e.textContent);"
          "    report('href', document.getElementById('link').getAttribute('href'));"
          "    report('action', document.getElementById('form').getAttribute('action'));"
          "  }, 200);"
          "});"
          "</script>";
  const std::string page = "http://" + kServer + ":3000/";
  open_home(html_page("Home", "<iframe src='" + page + "'></iframe>"),
            {{.url = page, .body = html_page("Names", body)}});

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  auto shown = [&](const std::string& id) {
    std::optional<std::string> value = wait_target(page + "report?" + id + "=", left(deadline));
    return value ? unescape(*value) : "<not reported>";
  };
  for (const Case& c : cases) EXPECT_EQ(shown(c.id), c.shown) << c.id;
  EXPECT_EQ(shown("added"), "see http://localhost:5000");
  EXPECT_EQ(shown("changed"), "now http://localhost:1/");
  EXPECT_EQ(shown("style"), "/* " + in_code + " */");
  EXPECT_EQ(shown("script"), "var shown = '" + in_code + "';");
  EXPECT_EQ(shown("href"), "http://" + kServer + ":3000/x");
  EXPECT_EQ(shown("action"), "http://loopback-4000." + kThisPc + "/submit");
}

}  // namespace
