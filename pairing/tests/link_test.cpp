// Pairing links: the parser's rules, the writer, the expiry under a
// decimal-comma locale, and verification fingerprints.
#include <gtest/gtest.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>

#include "pairing/pairing_link.h"
#include "pairing/tests/pairing_test_util.h"

using namespace pairing_test;

namespace {

constexpr uint64_t kNow = 1700000000000;  // 2023-11-14
const std::string kId = "pAiRiNg-0123456789_abcde";
const std::string kToken = "joiner-token-0123456789abcdefghij";
const std::string kRelay = "https%3A%2F%2Frelay.example.net";
const PairingBytes kKey = hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const std::string kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

std::string query(const std::string& v = "2", const std::string& relay = kRelay, const std::string& token = kToken,
                  const std::string& expires = "2000000000.000000") {
  return "v=" + v + "&relay=" + relay + "&token=" + token + "&expires=" + expires;
}

std::string share_link(const std::string& q = query(), const std::string& fragment = kKeyText,
                       const std::string& id = kId) {
  return "vaduruzor://share/" + id + "?" + q + "#" + fragment;
}

TEST(PairingLink, ParsesAShareLinkAndAPairLink) {
  PairingSession share = pairing_parse_link(share_link(), kNow);
  EXPECT_TRUE(share.is_share);
  EXPECT_EQ(share.pairing_id, kId);
  EXPECT_EQ(share.relay_url, "https://relay.example.net");
  EXPECT_EQ(share.token, kToken);
  EXPECT_EQ(share.expires_at_ms, 2000000000000u);
  EXPECT_EQ(share.link_key, kKey);

  PairingSession pair = pairing_parse_link("vaduruzor://pair/" + kId + "?" + query() + "#" + kKeyText, kNow);
  EXPECT_FALSE(pair.is_share);
  EXPECT_EQ(pair.link_key, kKey);
}

TEST(PairingLink, AppliesEveryRuleOfTheGrammar) {
  struct Case {
    const char* what;
    std::string link;
    const char* error;  // "" when the link is accepted
  };
  const std::string q = query();
  const Case cases[] = {
      // Form
      {"upper-case scheme", "VADURUZOR://share/" + kId + "?" + q + "#" + kKeyText, kNotALink},
      {"other scheme", "ivrelvesk://share/" + kId + "?" + q + "#" + kKeyText, kNotALink},
      {"8193 bytes", share_link(q + std::string(8193 - share_link().size(), 'x')), kNotALink},
      {"8192 bytes, otherwise broken", share_link(q + std::string(8192 - share_link().size(), 'x')), kInvalid},
      {"? and # swapped", "vaduruzor://share/" + kId + "#" + q + "?" + kKeyText, kInvalid},
      {"no #", "vaduruzor://share/" + kId + "?" + q, kInvalid},
      {"no ?", "vaduruzor://share/" + kId + "#" + kKeyText, kInvalid},
      {"id of 23", share_link(q, kKeyText, kId.substr(1)), kInvalid},
      {"id of 25", share_link(q, kKeyText, kId + "x"), kInvalid},
      {"id with .", share_link(q, kKeyText, "pAiRiNg.0123456789_abcde"), kInvalid},
      {"escaped id", share_link(q, kKeyText, "%70AiRiNg-0123456789_abcd"), kInvalid},
      // Parameters
      {"& right before #", share_link(q + "&"), ""},
      {"other order", share_link("expires=2000000000&token=" + kToken + "&v=2&relay=" + kRelay), ""},
      {"empty parameter", share_link("v=2&&relay=" + kRelay + "&token=" + kToken + "&expires=2000000000"), kInvalid},
      {"leading &", share_link("&" + q), kInvalid},
      {"parameter without =", share_link(q + "&x"), kInvalid},
      {"fifth parameter", share_link(q + "&x=1"), kInvalid},
      {"three parameters", share_link("v=2&relay=" + kRelay + "&token=" + kToken), kInvalid},
      {"unknown name instead of expires", share_link("v=2&relay=" + kRelay + "&token=" + kToken + "&expire=2000000000"),
       kInvalid},
      {"v twice, same value", share_link(q + "&v=2"), kInvalid},
      {"v twice, once escaped", share_link(q + "&%76=2"), kInvalid},
      {"escaped name", share_link("%76=2&relay=" + kRelay + "&token=" + kToken + "&expires=2000000000"), ""},
      {"v=3", share_link(query("3")), kInvalid},
      {"v=2.0", share_link(query("2.0")), kInvalid},
      {"escape %0A", share_link(query("2", kRelay + "%0A")), kInvalid},
      {"escape %7f", share_link(query("2", kRelay + "%7f")), kInvalid},
      {"raw DEL", share_link(query("2", kRelay + "\x7f")), kInvalid},
      {"lone % at the end", share_link(query("2", kRelay + "%")), kInvalid},
      {"% and one digit", share_link(query("2", kRelay + "%4")), kInvalid},
      {"% and non-hex", share_link(query("2", kRelay + "%G0")), kInvalid},
      // Token
      {"token of 31", share_link(query("2", kRelay, kToken.substr(0, 31))), kInvalid},
      {"token of 32", share_link(query("2", kRelay, kToken.substr(0, 32))), ""},
      {"token of 128", share_link(query("2", kRelay, std::string(128, 'T'))), ""},
      {"token of 129", share_link(query("2", kRelay, std::string(129, 'T'))), kInvalid},
      {"token with +", share_link(query("2", kRelay, kToken + "+")), kInvalid},
      // Relay
      {"plain http", share_link(query("2", "http%3A%2F%2Frelay.example.net")), kBadRelay},
      {"upper-case scheme", share_link(query("2", "HTTPS%3A%2F%2Frelay.example.net")), kBadRelay},
      {"relay unescaped", share_link(query("2", "https://relay.example.net")), ""},
      {"relay with port", share_link(query("2", kRelay + "%3A8443")), ""},
      {"trailing slash", share_link(query("2", kRelay + "%2F")), ""},
      {"relay with a path", share_link(query("2", kRelay + "%2Fv1")), kInvalid},
      {"two trailing slashes", share_link(query("2", kRelay + "%2F%2F")), kInvalid},
      {"user info", share_link(query("2", "https%3A%2F%2Fme%40relay.example.net")), kBadRelay},
      {"query in relay", share_link(query("2", kRelay + "%3Fa")), kBadRelay},
      {"fragment in relay", share_link(query("2", kRelay + "%23a")), kBadRelay},
      {"backslash", share_link(query("2", kRelay + "%5Cx")), kBadRelay},
      {"space", share_link(query("2", kRelay + "%20x")), kBadRelay},
      // Percent-decoding keeps bytes of 0x80 and above, but a relay the user
      // is asked to trust is plain ASCII: no invalid or look-alike text.
      {"relay with U+00E9", share_link(query("2", "https%3A%2F%2Frelay%C3%A9.example.net")), kBadRelay},
      {"relay with Cyrillic a", share_link(query("2", "https%3A%2F%2Fr%D0%B0lay.example.net")), kBadRelay},
      {"relay with a stray byte", share_link(query("2", "https%3A%2F%2Frelay%FF.example.net")), kBadRelay},
      // Expiry
      {"expires 0", share_link(query("2", kRelay, kToken, "0")), kInvalid},
      {"negative expiry", share_link(query("2", kRelay, kToken, "-2000000000")), kInvalid},
      {"10^12", share_link(query("2", kRelay, kToken, "1000000000000")), kInvalid},
      {"1e12", share_link(query("2", kRelay, kToken, "1e12")), kInvalid},
      {"just below 10^12", share_link(query("2", kRelay, kToken, "999999999999")), ""},
      {"inf", share_link(query("2", kRelay, kToken, "inf")), kInvalid},
      {"nan", share_link(query("2", kRelay, kToken, "nan")), kInvalid},
      {"trailing letters", share_link(query("2", kRelay, kToken, "2000000000x")), kInvalid},
      {"trailing space", share_link(query("2", kRelay, kToken, "2000000000%20")), kInvalid},
      {"leading space", share_link(query("2", kRelay, kToken, "%202000000000")), ""},
      {"decimal comma", share_link(query("2", kRelay, kToken, "2000000000,000000")), kInvalid},
      {"empty expiry", share_link(query("2", kRelay, kToken, "")), kInvalid},
      {"underflow", share_link(query("2", kRelay, kToken, "1e-400")), kInvalid},
      {"exponent form", share_link(query("2", kRelay, kToken, "4e9")), ""},
      {"hexadecimal form", share_link(query("2", kRelay, kToken, "0x1p32")), ""},
      {"signed", share_link(query("2", kRelay, kToken, "%2B4e9")), ""},
      {"in the past", share_link(query("2", kRelay, kToken, "1600000000")), kExpired},
      {"exactly now", share_link(query("2", kRelay, kToken, "1700000000")), kExpired},
      {"one ms after now", share_link(query("2", kRelay, kToken, "1700000000.001")), ""},
      // Key
      {"key of 42", share_link(q, kKeyText.substr(0, 42)), kInvalid},
      {"key of 44", share_link(q, kKeyText + "A"), kInvalid},
      {"padded key", share_link(q, kKeyText + "="), kInvalid},
      {"key with +", share_link(q, "+" + kKeyText.substr(1)), kInvalid},
      {"key with /", share_link(q, "/" + kKeyText.substr(1)), kInvalid},
      {"escaped key", share_link(q, "%41" + kKeyText.substr(1)), kInvalid},
      {"key with unused bits", share_link(q, kKeyText.substr(0, 42) + "9"), kInvalid},
      {"empty key", share_link(q, ""), kInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of([&] { pairing_parse_link(c.link, kNow); }), c.error);
  }
}

TEST(PairingLink, PercentDecodingKeepsHighBytesAndRefusesControls) {
  EXPECT_EQ(pairing_percent_decode("caf%C3%a9+x"), "caf\xc3\xa9+x");
  EXPECT_EQ(pairing_percent_decode(""), "");
  for (const char* bad : {"%", "%4", "a%zz", "%00", "%1f", "%7F", "\t", "%0d%0a"})
    EXPECT_PAIRING_ERROR(pairing_percent_decode(bad), kInvalid) << bad;
}

TEST(PairingLink, WrittenLinksParseBack) {
  std::string link = pairing_make_link(true, kId, "https://relay.example.net:8443/", kToken, 2000000000123, kKey);
  EXPECT_EQ(link, "vaduruzor://share/" + kId + "?v=2&relay=https%3A%2F%2Frelay.example.net%3A8443%2F&token=" + kToken +
                      "&expires=2000000000.123000#" + kKeyText);
  PairingSession session = pairing_parse_link(link, kNow);
  EXPECT_EQ(session.relay_url, "https://relay.example.net:8443/");
  EXPECT_EQ(session.token, kToken);
  EXPECT_EQ(session.link_key, kKey);

  EXPECT_EQ(pairing_make_link(false, kId, "https://r.example", kToken, 1, kKey).substr(0, 17), "vaduruzor://pair/");
  // The decimal round trip may lose the last millisecond, never more.
  for (uint64_t ms :
       {1700000000001ull, 1700000000999ull, 1999999999999ull, 1726000000123ull, 1700000000007ull, 2500000000001ull}) {
    SCOPED_TRACE(ms);
    PairingSession back = pairing_parse_link(pairing_make_link(true, kId, "https://r.example", kToken, ms, kKey), kNow);
    EXPECT_TRUE(back.expires_at_ms == ms || back.expires_at_ms == ms - 1);
  }
}

// Restores the process locale when the test ends.
class ScopedLocale {
 public:
  explicit ScopedLocale(const char* name) : saved_(setlocale(LC_ALL, nullptr)) {
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  ~ScopedLocale() { setlocale(LC_ALL, saved_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string saved_;
  bool ok_;
};

TEST(PairingLink, ExpiryUsesAFullStopUnderADecimalCommaLocale) {
  ScopedLocale german("de_DE.UTF-8");
  if (!german.ok()) {
    // tests/support/setup-test-host generates the locale and the suite runs
    // as root after it: missing there, the test host is broken. A developer
    // running the tests unprivileged may simply not have set the host up.
    if (geteuid() == 0) FAIL() << "de_DE.UTF-8 is missing: run tests/support/setup-test-host";
    GTEST_SKIP() << "de_DE.UTF-8 is not generated (tests/support/setup-test-host)";
  }
  char probe[32];
  std::snprintf(probe, sizeof probe, "%f", 1.5);
  ASSERT_STREQ(probe, "1,500000") << "the locale does not use a decimal comma";

  std::string link = pairing_make_link(true, kId, "https://relay.example.net", kToken, 1800000000500, kKey);
  EXPECT_NE(link.find("&expires=1800000000.500000#"), std::string::npos) << link;
  EXPECT_EQ(pairing_parse_link(link, kNow).expires_at_ms, 1800000000500u);
  // Links from any device carry a full stop; a comma is not a number here.
  EXPECT_EQ(pairing_parse_link(share_link(query("2", kRelay, kToken, "1800000000.25")), kNow).expires_at_ms,
            1800000000250u);
  EXPECT_PAIRING_ERROR(pairing_parse_link(share_link(query("2", kRelay, kToken, "1800000000,25")), kNow), kInvalid);
}

TEST(PairingLink, VerificationFingerprintDependsOnIdAndKey) {
  PairingSession a = pairing_parse_link(share_link(), kNow);
  PairingSession b = pairing_parse_link(
      "vaduruzor://pair/" + kId + "?" + query("2", "https%3A%2F%2Fother.example") + "#" + kKeyText, kNow);
  std::string fingerprint = pairing_verification_fingerprint(a);
  EXPECT_EQ(fingerprint.size(), 50u);
  EXPECT_TRUE(pairing_is_key_fingerprint(fingerprint));
  EXPECT_EQ(pairing_verification_fingerprint(b), fingerprint);  // relay and form do not count

  PairingSession flipped = a;
  flipped.link_key[17] ^= 0x04;
  EXPECT_NE(pairing_verification_fingerprint(flipped), fingerprint);
  PairingSession other_id = a;
  other_id.pairing_id[0] = 'q';
  EXPECT_NE(pairing_verification_fingerprint(other_id), fingerprint);

  PairingSession bad = a;
  bad.link_key.pop_back();
  EXPECT_PAIRING_ERROR(pairing_verification_fingerprint(bad), kInvalid);
  bad = a;
  bad.pairing_id[3] = '.';
  EXPECT_PAIRING_ERROR(pairing_verification_fingerprint(bad), kInvalid);
}

}  // namespace
