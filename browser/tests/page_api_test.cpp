// The page API's script text without a display: the username literal byte
// by byte, and, in JavaScriptCore, that the literal reads back as the same
// username and the script gives it only to the hosts it is meant for.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "browser/page_api.h"
#include "foundation/pseudo_domains.h"

namespace {

std::string literal(const std::string& username) {
  char* text = page_api_username_literal(username.c_str());
  std::string s = text;
  g_free(text);
  return s;
}

TEST(PageApiScriptTest, UsernameLiteralEscapesWhatCouldEndIt) {
  struct Case {
    std::string username, literal;
  };
  const Case cases[] = {
      {"tester", R"("tester")"},
      {"", R"("")"},
      {"a\"b", R"("a\u0022b")"},
      {"</script><script>x()</script>", R"("\u003c/script>\u003cscript>x()\u003c/script>")"},
      {"back\\slash", R"("back\u005cslash")"},
      {"\n\r\t\x01\x1f", R"("\u000a\u000d\u0009\u0001\u001f")"},
      {"' ~\x7f", "\"' ~\x7f\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      // Other characters of the same UTF-8 lead bytes stay as they are.
      {"\xe2\x80\xa7\xe2\x82\xac\xc3\xa9", "\"\xe2\x80\xa7\xe2\x82\xac\xc3\xa9\""},
      // A cut-off sequence at the end is copied, and nothing past it is read.
      {"x\xe2\x80", "\"x\xe2\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(literal(c.username), c.literal) << c.username;

  // Every single byte: only printable ASCII other than the three, and the
  // bytes of longer characters, pass unescaped.
  for (int b = 1; b < 256; b++) {
    std::string got = literal(std::string(1, char(b)));
    bool escaped = b < 0x20 || b == '"' || b == '<' || b == '\\';
    char want[16];
    snprintf(want, sizeof want, escaped ? "\"\\u%04x\"" : "\"%c\"", b);
    EXPECT_EQ(got, want) << b;
  }

  std::string longest(4096, '"');
  EXPECT_EQ(literal(longest).size(), 6u * 4096 + 2);
}

// Runs the script in a bare JavaScriptCore context whose window is a plain
// object with the given location.
class ScriptRun {
 public:
  ScriptRun(const std::string& username, const std::string& protocol, const std::string& host) {
    context_ = jsc_context_new();
    std::string setup = "var window = {location: {protocol: '" + protocol + "', hostname: '" + host + "'}};";
    g_object_unref(jsc_context_evaluate(context_, setup.c_str(), -1));
    char* script = page_api_script_new(username.c_str());
    JSCValue* result = jsc_context_evaluate(context_, script, -1);
    g_free(script);
    g_object_unref(result);
    JSCException* exception = jsc_context_get_exception(context_);
    if (exception != nullptr) error_ = jsc_exception_get_message(exception);
  }
  ~ScriptRun() { g_object_unref(context_); }
  // The value of a script expression as a string.
  std::string eval(const std::string& expression) {
    JSCValue* value = jsc_context_evaluate(context_, expression.c_str(), -1);
    char* text = jsc_value_to_string(value);
    std::string s = text != nullptr ? text : "";
    g_free(text);
    g_object_unref(value);
    return s;
  }
  std::string error_;

 private:
  JSCContext* context_;
};

TEST(PageApiScriptTest, LiteralReadsBackAsTheSameUsername) {
  const std::string usernames[] = {
      "alice",
      "quote\"d",
      "</script><img src=x onerror=alert(1)>",
      "\\\"); window.broken = true; (\"",
      "line\nbreak\r\x01\x1f",
      "sep\xe2\x80\xa8"
      "arators\xe2\x80\xa9",
      "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
      std::string(4096, '\\'),
  };
  for (const std::string& username : usernames) {
    ScriptRun run(username, "http:", "127.0.0.1");
    ASSERT_EQ(run.error_, "") << username;
    EXPECT_EQ(run.eval("window.vadurUzor.sessionContext.username"), username);
    EXPECT_EQ(run.eval("String(window.broken)"), "undefined");
  }
}

TEST(PageApiScriptTest, OnlyLoopbackAndSocketHostsGetTheContext) {
  struct Case {
    const char* protocol;
    std::string host;
    bool sees;
  };
  const Case cases[] = {
      {"http:", "localhost", true},
      {"https:", "LOCALHOST.", true},
      {"http:", "127.0.0.1", true},
      {"http:", "[::1]", true},
      {"http:", IVREL_LOOPBACK_PSEUDO_HOST, true},
      {"http:", std::string("app") + IVREL_UNIX_SOCKET_SUFFIX + ".", true},
      {"http:", std::string(IVREL_UNIX_SOCKET_SUFFIX).substr(1), false},
      {"http:", std::string("app") + IVREL_PIPE_SOCKET_SUFFIX, false},
      {"http:", std::string("loopback-3000.") + IVREL_THIS_PC_TLD, false},
      {"http:", "127.0.0.2", false},
      {"http:", "localhost.example.com", false},
      {"http:", "example.com", false},
      {"file:", "localhost", false},
      {"ftp:", "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    ScriptRun run("tester", c.protocol, c.host);
    ASSERT_EQ(run.error_, "") << c.host;
    EXPECT_EQ(run.eval("typeof window.vadurUzor"), c.sees ? "object" : "undefined") << c.protocol << c.host;
  }
}

}  // namespace
