#include "pairing/pairing_link.h"

#include <locale.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "pairing/pairing_error.h"
#include "pairing/pairing_seal.h"

namespace {

constexpr char kTextNotALink[] = "This is not an Ivrel Vesk pairing link.";
constexpr char kTextBadRelay[] = "Invalid pairing relay URL.";
constexpr char kTextExpired[] = "This request has expired. Create a new request to try again.";
constexpr double kMaxExpirySeconds = 1e12;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The links carry a full stop as decimal separator on every device, so the
// expiry is read in the C locale, not in the process locale.
locale_t c_numeric_locale() {
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// The C library's strtod grammar (leading white space, sign, exponent,
// hexadecimal form), using the whole value, without range error, finite,
// above 0 and below 10^12.
double parse_expiry_seconds(const std::string& value) {
  pairing_require(!value.empty() && c_numeric_locale() != static_cast<locale_t>(nullptr), PAIRING_TEXT_INVALID);
  char* end = nullptr;
  errno = 0;
  double seconds = strtod_l(value.c_str(), &end, c_numeric_locale());
  pairing_require(end == value.c_str() + value.size() && errno != ERANGE && std::isfinite(seconds) && seconds > 0 &&
                      seconds < kMaxExpirySeconds,
                  PAIRING_TEXT_INVALID);
  return seconds;
}

void check_relay(const std::string& relay) {
  static constexpr std::string_view kScheme = "https://";
  pairing_require(relay.compare(0, kScheme.size(), kScheme) == 0, kTextBadRelay);
  pairing_require(relay.find_first_of("?#@\\ \t\r\n") == std::string::npos, kTextBadRelay);
  // Only plain ASCII: the relay is shown to the user before it is trusted,
  // and look-alike letters must not pass for another host.
  for (unsigned char c : relay) pairing_require(c < 0x80, kTextBadRelay);
  size_t slash = relay.find('/', kScheme.size());
  pairing_require(slash == std::string::npos || slash == relay.size() - 1, PAIRING_TEXT_INVALID);
}

}  // namespace

PairingSession::~PairingSession() { wipe_link_key(); }

void PairingSession::wipe_link_key() { OPENSSL_cleanse(link_key.data(), link_key.size()); }

std::string pairing_percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      pairing_require(text.size() - i > 2, PAIRING_TEXT_INVALID);
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      pairing_require(hi >= 0 && lo >= 0, PAIRING_TEXT_INVALID);
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    unsigned char byte = static_cast<unsigned char>(c);
    pairing_require(byte >= 0x20 && byte != 0x7F, PAIRING_TEXT_INVALID);
    out.push_back(c);
  }
  return out;
}

std::string pairing_percent_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

PairingSession pairing_parse_link(std::string_view link, uint64_t now_ms) {
  pairing_require(link.size() <= PAIRING_LINK_MAX, kTextNotALink);
  bool is_share = link.substr(0, PAIRING_SHARE_PREFIX.size()) == PAIRING_SHARE_PREFIX;
  bool is_pair = link.substr(0, PAIRING_PAIR_PREFIX.size()) == PAIRING_PAIR_PREFIX;
  pairing_require(is_share || is_pair, kTextNotALink);

  size_t question = link.find('?');
  size_t hash = link.find('#');
  pairing_require(question != std::string_view::npos && hash != std::string_view::npos && hash > question,
                  PAIRING_TEXT_INVALID);

  PairingSession session;
  session.is_share = is_share;
  size_t id_start = is_share ? PAIRING_SHARE_PREFIX.size() : PAIRING_PAIR_PREFIX.size();
  pairing_require(question >= id_start, PAIRING_TEXT_INVALID);
  session.pairing_id = std::string(link.substr(id_start, question - id_start));
  pairing_require(session.pairing_id.size() == 24 && pairing_is_url_safe(session.pairing_id), PAIRING_TEXT_INVALID);

  std::map<std::string, std::string> params;
  for (size_t at = question + 1; at < hash;) {
    size_t end = link.find('&', at);
    if (end == std::string_view::npos || end > hash) end = hash;
    std::string_view param = link.substr(at, end - at);
    size_t equals = param.find('=');
    pairing_require(equals != std::string_view::npos, PAIRING_TEXT_INVALID);
    bool added =
        params
            .emplace(pairing_percent_decode(param.substr(0, equals)), pairing_percent_decode(param.substr(equals + 1)))
            .second;
    pairing_require(added, PAIRING_TEXT_INVALID);
    at = end + 1;  // a "&" right before the "#" ends the query here
  }
  pairing_require(params.size() == 4, PAIRING_TEXT_INVALID);
  auto value = [&params](const char* name) {
    auto found = params.find(name);
    return found == params.end() ? std::string() : found->second;
  };

  std::string token = value("token");
  pairing_require(value("v") == "2" && token.size() >= 32 && token.size() <= 128 && pairing_is_url_safe(token),
                  PAIRING_TEXT_INVALID);
  session.token = token;
  session.relay_url = value("relay");
  check_relay(session.relay_url);

  double seconds = parse_expiry_seconds(value("expires"));
  session.expires_at_ms = static_cast<uint64_t>(seconds * 1000.0);
  pairing_require(now_ms < session.expires_at_ms, kTextExpired);

  session.link_key = pairing_base64_decode(link.substr(hash + 1), true);
  pairing_require(session.link_key.size() == PAIRING_LINK_KEY_SIZE, PAIRING_TEXT_INVALID);
  return session;
}

std::string pairing_make_link(bool is_share, std::string_view pairing_id, std::string_view relay_base_url,
                              std::string_view joiner_token, uint64_t expires_at_ms, const PairingBytes& link_key) {
  char expiry[64];
  auto written = std::to_chars(expiry, expiry + sizeof expiry, static_cast<double>(expires_at_ms) / 1000.0,
                               std::chars_format::fixed, 6);
  std::string link(is_share ? PAIRING_SHARE_PREFIX : PAIRING_PAIR_PREFIX);
  link.append(pairing_id);
  link += "?v=2&relay=";
  link += pairing_percent_encode(relay_base_url);
  link += "&token=";
  link.append(joiner_token);
  link += "&expires=";
  link.append(expiry, written.ptr);
  link += '#';
  link += pairing_base64_encode(link_key, true);
  return link;
}

std::string pairing_verification_fingerprint(const PairingSession& session) {
  pairing_require(session.pairing_id.size() == 24 && pairing_is_url_safe(session.pairing_id) &&
                      session.link_key.size() == PAIRING_LINK_KEY_SIZE,
                  PAIRING_TEXT_INVALID);
  // label, pairing id, ":" and the raw key: 16 + 24 + 1 + 32 bytes
  PairingWiped<PairingBytes> input{PairingBytes(PAIRING_FINGERPRINT_LABEL.size() + 24 + 1 + PAIRING_LINK_KEY_SIZE)};
  auto at = std::copy(PAIRING_FINGERPRINT_LABEL.begin(), PAIRING_FINGERPRINT_LABEL.end(), input.value.begin());
  at = std::copy(session.pairing_id.begin(), session.pairing_id.end(), at);
  *at++ = ':';
  std::copy(session.link_key.begin(), session.link_key.end(), at);
  return pairing_sha256_fingerprint(input.value);
}
