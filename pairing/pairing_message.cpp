#include "pairing/pairing_message.h"

#include "pairing/pairing_error.h"
#include "pairing/pairing_identity.h"

namespace {

constexpr size_t kCreatedDataStart = 36;
constexpr size_t kCreatedMax = 4096;
constexpr size_t kAccessRequestDataStart = 53;
constexpr size_t kDeclinedDataStart = 22;
constexpr size_t kOfferDataStart = 24;
constexpr size_t kProfileBlockHead = 36;
constexpr size_t kMaxNameBytes = 256;
constexpr size_t kMaxHostBytes = 1024;
constexpr size_t kMaxUserBytes = 256;

constexpr char kTextFingerprintMismatch[] = "The requesting device's key fingerprint does not match.";
constexpr char kTextDifferentKey[] = "The grant authorizes a different SSH key.";
constexpr char kTextBadGrantProfile[] = "The shared server profile is invalid.";
constexpr char kTextBadOffer[] = "The offered server is invalid.";
constexpr char kTextDeclined[] = "Access was declined: ";

uint16_t get_u16(const PairingBytes& m, size_t at) { return uint16_t(m[at] | (m[at + 1] << 8)); }

uint32_t get_u32(const PairingBytes& m, size_t at) {
  return uint32_t{m[at]} | (uint32_t{m[at + 1]} << 8) | (uint32_t{m[at + 2]} << 16) | (uint32_t{m[at + 3]} << 24);
}

uint64_t get_u64(const PairingBytes& m, size_t at) {
  return uint64_t{get_u32(m, at)} | (uint64_t{get_u32(m, at + 4)} << 32);
}

void put_u16(PairingBytes& m, size_t at, uint16_t v) {
  m[at] = uint8_t(v);
  m[at + 1] = uint8_t(v >> 8);
}

void put_u32(PairingBytes& m, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) m[at + i] = uint8_t(v >> (8 * i));
}

// A message (or block) of `size` zero bytes beginning with the header.
PairingBytes start_message(PairingMessageType type, size_t size) {
  PairingBytes m(size, 0);
  put_u16(m, 0, type);
  put_u16(m, 2, PAIRING_MESSAGE_VERSION);
  return m;
}

bool header_is(const PairingBytes& m, PairingMessageType type) {
  return get_u16(m, 0) == type && get_u16(m, 2) == PAIRING_MESSAGE_VERSION;
}

bool is_account_text(std::string_view text) {
  return pairing_text_is_printable(text) && text.find_first_of(" @") == std::string_view::npos &&
         (text.empty() || text.front() != '-');
}

bool all_zero(const PairingBytes& m, size_t from, size_t count) {
  for (size_t i = from; i < from + count; ++i)
    if (m[i] != 0) return false;
  return true;
}

// One profile block of a grant (grant = true) or an offer.
SharedServerProfile read_profile_block(const PairingBytes& block, bool grant) {
  pairing_require(block.size() >= kProfileBlockHead && block[1] == 0, PAIRING_TEXT_INVALID);
  uint8_t flags = block[0];
  pairing_require(grant ? (flags == 2 || flags == 3) : flags <= 3, PAIRING_TEXT_INVALID);

  SharedServerProfile profile;
  profile.name = pairing_read_text_field(block, 4, kProfileBlockHead, flags & 1);
  profile.host = pairing_read_text_field(block, 12, kProfileBlockHead, true);
  profile.username = pairing_read_text_field(block, 20, kProfileBlockHead, true);
  profile.host_key_fingerprint = pairing_read_text_field(block, 28, kProfileBlockHead, flags & 2);
  profile.port = get_u16(block, 2);

  const char* bad = grant ? kTextBadGrantProfile : kTextBadOffer;
  pairing_require(is_account_text(profile.host) && !profile.host.empty() && profile.host.size() <= kMaxHostBytes, bad);
  pairing_require(
      is_account_text(profile.username) && !profile.username.empty() && profile.username.size() <= kMaxUserBytes, bad);
  pairing_require(profile.port != 0, bad);
  pairing_require(pairing_text_is_printable(profile.name) && profile.name.size() <= kMaxNameBytes, bad);
  if (grant)
    pairing_require(pairing_is_key_fingerprint(profile.host_key_fingerprint), bad);
  else if (flags & 1)
    pairing_require(!profile.name.empty(), bad);
  return profile;
}

// The head of a profile block: flags, port and the texts that are set.
PairingBytes write_profile_block(const SharedServerProfile& profile, bool grant) {
  PairingBytes block(kProfileBlockHead, 0);
  bool named = !profile.name.empty();
  block[0] = grant ? (named ? 3 : 2) : (named ? 1 : 0);
  put_u16(block, 2, profile.port);
  if (named) pairing_write_text_field(block, 4, profile.name);
  pairing_write_text_field(block, 12, profile.host);
  pairing_write_text_field(block, 20, profile.username);
  if (grant) pairing_write_text_field(block, 28, profile.host_key_fingerprint);
  return block;
}

// Stores the block's place in the descriptor and appends it.
void append_block(PairingBytes& message, size_t descriptor_offset, const PairingBytes& block) {
  put_u32(message, descriptor_offset, uint32_t(message.size()));
  put_u32(message, descriptor_offset + 4, uint32_t(block.size()));
  message.insert(message.end(), block.begin(), block.end());
}

}  // namespace

bool pairing_utf8_is_well_formed(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    unsigned char c = p[i];
    size_t extra;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      if (c == 0xE0)
        lo = 0xA0;  // overlong below U+0800
      else if (c == 0xED)
        hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      if (c == 0xF0)
        lo = 0x90;  // overlong below U+10000
      else if (c == 0xF4)
        hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k <= extra; ++k)
      if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
    i += extra + 1;
  }
  return true;
}

bool pairing_text_is_printable(std::string_view text) {
  if (!pairing_utf8_is_well_formed(text)) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = p[i];
    if (c < 0x20 || c == 0x7F) return false;
    // C1 controls U+0080..U+009F.
    if (c == 0xC2 && p[i + 1] <= 0x9F) return false;
    // U+202A..U+202E (embeddings, overrides) and U+2066..U+2069 (isolates).
    if (c == 0xE2 && p[i + 1] == 0x80 && p[i + 2] >= 0xAA && p[i + 2] <= 0xAE) return false;
    if (c == 0xE2 && p[i + 1] == 0x81 && p[i + 2] >= 0xA6 && p[i + 2] <= 0xA9) return false;
  }
  return true;
}

PairingBytes pairing_read_field_bytes(const PairingBytes& message, size_t descriptor_offset, size_t data_start) {
  pairing_require(descriptor_offset <= message.size() && message.size() - descriptor_offset >= 8, PAIRING_TEXT_INVALID);
  size_t offset = get_u32(message, descriptor_offset);
  size_t length = get_u32(message, descriptor_offset + 4);
  pairing_require(offset >= data_start && offset <= message.size() && length <= message.size() - offset,
                  PAIRING_TEXT_INVALID);
  return PairingBytes(message.begin() + offset, message.begin() + offset + length);
}

std::string pairing_read_text_field(const PairingBytes& message, size_t descriptor_offset, size_t data_start,
                                    bool present) {
  if (!present) {
    pairing_require(descriptor_offset <= message.size() && message.size() - descriptor_offset >= 8 &&
                        all_zero(message, descriptor_offset, 8),
                    PAIRING_TEXT_INVALID);
    return {};
  }
  PairingBytes bytes = pairing_read_field_bytes(message, descriptor_offset, data_start);
  std::string text(bytes.begin(), bytes.end());
  pairing_require(pairing_utf8_is_well_formed(text) && text.find('\0') == std::string::npos, PAIRING_TEXT_INVALID);
  return text;
}

void pairing_write_text_field(PairingBytes& message, size_t descriptor_offset, std::string_view text) {
  put_u32(message, descriptor_offset, uint32_t(message.size()));
  put_u32(message, descriptor_offset + 4, uint32_t(text.size()));
  message.insert(message.end(), text.begin(), text.end());
}

PairingCreated pairing_read_created(const PairingBytes& message) {
  pairing_require(
      message.size() >= kCreatedDataStart && message.size() <= kCreatedMax && header_is(message, PAIRING_CREATED),
      PAIRING_TEXT_INVALID);
  PairingCreated created;
  created.pairing_id = pairing_read_text_field(message, 12, kCreatedDataStart, true);
  created.creator_token = pairing_read_text_field(message, 20, kCreatedDataStart, true);
  created.joiner_token = pairing_read_text_field(message, 28, kCreatedDataStart, true);
  created.expires_at_ms = get_u64(message, 4);
  pairing_require(created.pairing_id.size() == 24 && pairing_is_url_safe(created.pairing_id), PAIRING_TEXT_INVALID);
  for (const std::string* token : {&created.creator_token, &created.joiner_token})
    pairing_require(token->size() >= 32 && token->size() <= 128 && pairing_is_url_safe(*token), PAIRING_TEXT_INVALID);
  return created;
}

AccessRequest pairing_read_access_request(const PairingBytes& message) {
  pairing_require(message.size() >= kAccessRequestDataStart && message.size() <= PAIRING_MESSAGE_MAX &&
                      header_is(message, PAIRING_ACCESS_REQUEST) && message[20] < 4,
                  PAIRING_TEXT_INVALID);
  uint8_t flags = message[20];
  AccessRequest request;
  request.device_name = pairing_read_text_field(message, 21, kAccessRequestDataStart, true);
  request.platform = pairing_read_text_field(message, 29, kAccessRequestDataStart, flags & 1);
  request.public_key = pairing_read_text_field(message, 37, kAccessRequestDataStart, true);
  std::string sent_fingerprint = pairing_read_text_field(message, 45, kAccessRequestDataStart, flags & 2);
  for (const std::string* text : {&request.device_name, &request.platform})
    pairing_require(pairing_text_is_printable(*text) && text->size() <= kMaxNameBytes, PAIRING_TEXT_INVALID);

  request.key_fingerprint = pairing_parse_public_key(request.public_key);
  if (flags & 2) pairing_require(sent_fingerprint == request.key_fingerprint, kTextFingerprintMismatch);
  size_t first_space = request.public_key.find(' ');
  size_t second_space = request.public_key.find(' ', first_space + 1);
  if (second_space != std::string::npos) request.public_key.resize(second_space);
  return request;
}

std::vector<SharedServerProfile> pairing_read_grant(const PairingBytes& message,
                                                    std::string_view expected_fingerprint) {
  pairing_require(message.size() >= 16 && message.size() <= PAIRING_MESSAGE_MAX &&
                      (header_is(message, PAIRING_GRANT) || header_is(message, PAIRING_DECLINED)),
                  PAIRING_TEXT_INVALID);
  if (get_u16(message, 0) == PAIRING_DECLINED) {
    pairing_require(message.size() >= kDeclinedDataStart && message[4] <= 1 && message[5] == 0, PAIRING_TEXT_INVALID);
    std::string reason = pairing_read_text_field(message, 14, kDeclinedDataStart, true);
    throw PairingError(kTextDeclined + reason);
  }

  size_t count = get_u16(message, 6);
  pairing_require(message[4] == 1 && message[5] == 0 && count >= 1 && count <= PAIRING_GRANT_MAX_PROFILES &&
                      16 + 8 * count <= message.size(),
                  PAIRING_TEXT_INVALID);
  size_t data_start = 16 + 8 * count;
  // The key comes first: a grant for another key is refused whatever its blocks hold.
  std::string fingerprint = pairing_read_text_field(message, 8, data_start, true);
  pairing_require(fingerprint == expected_fingerprint, kTextDifferentKey);

  std::vector<SharedServerProfile> profiles;
  profiles.reserve(count);
  for (size_t i = 0; i < count; ++i)
    profiles.push_back(read_profile_block(pairing_read_field_bytes(message, 16 + 8 * i, data_start), true));
  return profiles;
}

SharedServerProfile pairing_read_offer(const PairingBytes& message) {
  pairing_require(message.size() >= kOfferDataStart && message.size() <= PAIRING_MESSAGE_MAX &&
                      header_is(message, PAIRING_OFFER) && message[4] == 0 && message[5] == 0 &&
                      get_u16(message, 6) == 1 && all_zero(message, 8, 8),
                  PAIRING_TEXT_INVALID);
  SharedServerProfile profile = read_profile_block(pairing_read_field_bytes(message, 16, kOfferDataStart), false);
  profile.host_key_fingerprint.clear();
  return profile;
}

PairingBytes pairing_write_access_request(const PairingIdentity& identity, std::string_view device_name,
                                          std::string_view platform) {
  PairingBytes message = start_message(PAIRING_ACCESS_REQUEST, kAccessRequestDataStart);
  PairingBytes request_id = pairing_random_bytes(16);
  request_id[6] = uint8_t((request_id[6] & 0x0F) | 0x40);
  request_id[8] = uint8_t((request_id[8] & 0x3F) | 0x80);
  std::copy(request_id.begin(), request_id.end(), message.begin() + 4);
  message[20] = 3;
  pairing_write_text_field(message, 21, device_name);
  pairing_write_text_field(message, 29, platform);
  pairing_write_text_field(message, 37, identity.public_key_line);
  pairing_write_text_field(message, 45, identity.fingerprint);
  return message;
}

PairingBytes pairing_write_offer(const SharedServerProfile& profile) {
  PairingBytes message = start_message(PAIRING_OFFER, kOfferDataStart);
  put_u16(message, 6, 1);
  append_block(message, 16, write_profile_block(profile, false));
  pairing_read_offer(message);
  return message;
}

PairingBytes pairing_write_grant(const std::vector<SharedServerProfile>& profiles,
                                 std::string_view requester_fingerprint) {
  pairing_require(!profiles.empty() && profiles.size() <= PAIRING_GRANT_MAX_PROFILES &&
                      pairing_is_key_fingerprint(requester_fingerprint),
                  PAIRING_TEXT_INVALID);
  PairingBytes message = start_message(PAIRING_GRANT, 16 + 8 * profiles.size());
  message[4] = 1;
  put_u16(message, 6, uint16_t(profiles.size()));
  pairing_write_text_field(message, 8, requester_fingerprint);
  for (size_t i = 0; i < profiles.size(); ++i)
    append_block(message, 16 + 8 * i, write_profile_block(profiles[i], true));
  pairing_read_grant(message, requester_fingerprint);
  return message;
}

bool pairing_profile_matches(const SharedServerProfile& a, const SharedServerProfile& b) {
  if (a.port != b.port || a.username != b.username || a.host.size() != b.host.size()) return false;
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.host.size(); ++i)
    if (fold(a.host[i]) != fold(b.host[i])) return false;
  return true;
}
