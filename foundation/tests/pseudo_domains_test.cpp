// The browser's page script must use the same pseudo names as the native
// code. The build writes them from pseudo_domains.h as a JavaScript snippet
// and puts it in front of the page script; this checks the snippet and that
// the script holds no copy of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <regex>

#include <glib.h>
#include <string>

#include "foundation/pseudo_domains.h"
#include "tests/support/test_env.h"

namespace {

const std::map<std::string, std::string> kConstants = {
    {"IVREL_TUNNEL_DOMAIN", IVREL_TUNNEL_DOMAIN},
    {"IVREL_UNIX_SOCKET_SUFFIX", IVREL_UNIX_SOCKET_SUFFIX},
    {"IVREL_PIPE_SOCKET_SUFFIX", IVREL_PIPE_SOCKET_SUFFIX},
    {"IVREL_LOOPBACK_PSEUDO_HOST", IVREL_LOOPBACK_PSEUDO_HOST},
    {"IVREL_THIS_PC_TLD", IVREL_THIS_PC_TLD},
    {"IVREL_THIS_PC_LOOPBACK_PREFIX", IVREL_THIS_PC_LOOPBACK_PREFIX},
    {"IVREL_LEGACY_PIPE_DOMAIN", IVREL_LEGACY_PIPE_DOMAIN},
};

std::map<std::string, std::string> js_constants(const std::string& text) {
  std::map<std::string, std::string> found;
  std::regex decl(R"re((?:const|var|let)\s+(IVREL_[A-Z0-9_]+)\s*=\s*"([^"]*)")re");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), decl); it != std::sregex_iterator(); ++it)
    found[(*it)[1]] = (*it)[2];
  return found;
}

TEST(PseudoDomainsTest, DerivedNamesAgree) {
  EXPECT_EQ(std::string(IVREL_UNIX_SOCKET_SUFFIX), std::string(".unix.") + IVREL_TUNNEL_DOMAIN);
  EXPECT_EQ(std::string(IVREL_PIPE_SOCKET_SUFFIX), std::string(".pipe.") + IVREL_TUNNEL_DOMAIN);
  EXPECT_EQ(std::string(IVREL_LOOPBACK_PSEUDO_HOST), std::string("localhost.") + IVREL_TUNNEL_DOMAIN);
  EXPECT_TRUE(g_str_has_suffix(IVREL_TUNNEL_DOMAIN, ".invalid"));
  EXPECT_TRUE(g_str_has_suffix(IVREL_LEGACY_PIPE_DOMAIN, ".invalid"));
}

TEST(PseudoDomainsTest, GeneratedSnippetHoldsEveryConstant) {
  EXPECT_EQ(js_constants(ivrel::test::read_file(IVREL_PSEUDO_DOMAINS_JS)), kConstants);
}

TEST(PseudoDomainsTest, PageScriptHasNoDivergentCopy) {
  std::string script = ivrel::test::source_dir() + "/browser/resources/LoopbackCompatibility.js";
  ASSERT_EQ(access(script.c_str(), R_OK), 0) << script;
  std::string text = ivrel::test::read_file(script);
  // The build puts the constants in front of it: it needs no copy at all.
  for (const auto& [name, value] : kConstants) EXPECT_EQ(text.find(value), std::string::npos) << name;
  for (const auto& [name, value] : js_constants(text)) {
    auto it = kConstants.find(name);
    ASSERT_NE(it, kConstants.end()) << name;
    EXPECT_EQ(value, it->second) << name;
  }
  // Any .invalid name typed into the script must be one of ours.
  std::regex invalid_name(R"([A-Za-z0-9.-]+\.invalid)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), invalid_name); it != std::sregex_iterator(); ++it) {
    std::string name = it->str();
    bool known = false;
    for (const auto& [_, value] : kConstants)
      known |= g_str_has_suffix(value.c_str(), name.c_str()) || g_str_has_suffix(name.c_str(), value.c_str());
    EXPECT_TRUE(known) << name;
  }
}

}  // namespace
