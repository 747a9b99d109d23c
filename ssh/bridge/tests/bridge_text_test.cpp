// Helper text as it goes into error messages: the tail kept, UTF-8 made
// valid, and the sentence the client reacts to kept in front.
#include "ssh/bridge/bridge_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

std::string server_text(const std::string& in) {
  size_t length = 0;
  char* out = bridge_server_text(in.data(), in.size(), &length);
  std::string text(out, length);
  EXPECT_EQ(out[length], '\0');
  std::free(out);
  return text;
}

TEST(BridgeServerText, KeepsTheValidTailAndTheSentenceTheClientLooksFor) {
  const std::string replacement = "\xef\xbf\xbd";
  const std::string sentence = BRIDGE_TEXT_SUDO_PASSWORD;
  const std::string tail(4096, 't');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"plain text stays", "connect failed: No such file\n", "connect failed: No such file\n"},
      {"valid multibyte stays", "caf\xc3\xa9 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xf0\x9f\x94\x91"},
      {"a stray byte",
       "a\xff"
       "b",
       "a" + replacement + "b"},
      {"NUL", std::string("a\0b", 3), "a" + replacement + "b"},
      {"overlong form", "\xc0\xaf", replacement + replacement},
      {"surrogate", "\xed\xa0\x80", replacement + replacement + replacement},
      {"cut sequence at the end", "ok\xe2\x82", "ok" + replacement + replacement},
      {"above U+10FFFF", "\xf4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"only the last 4096 bytes", std::string(100, 'h') + tail, tail},
      // A character cut by the limit is dropped whole.
      {"cut at a boundary", "\xc3\xa9" + std::string(4095, 'x'), std::string(4095, 'x')},
      {"sentence outside the tail comes first", sentence + "\n" + std::string(5000, 'e') + tail,
       sentence + "\n" + tail},
      {"sentence inside the tail is not repeated", std::string(5000, 'e') + sentence,
       std::string(4096 - sentence.size(), 'e') + sentence},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server_text(c.in), c.out);
  }
  size_t length = 9;
  char* none = bridge_server_text(nullptr, 5, &length);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(length, 0u);
  std::free(none);
}

}  // namespace
