// Interop with the python peer (pairing_peer.py), a second implementation of
// the formats written from their tables: it opens what we seal and reads
// what we write, and the other way round.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>

#include "pairing/pairing_identity.h"
#include "pairing/pairing_link.h"
#include "pairing/pairing_message.h"
#include "pairing/pairing_seal.h"
#include "pairing/tests/message_fixtures.h"
#include "pairing/tests/pairing_test_util.h"
#include "tests/support/test_env.h"

using namespace pairing_test;

namespace {

// The peer's answer to one request: fields on success, else its sentence.
struct PeerAnswer {
  // The words after the status, decoded from hex. Stays empty when the peer reports an error.
  std::vector<PairingBytes> fields;
  std::string error;
  // Returns a text field, or "<missing>" when the answer is too short, so a comparison fails with
  // a readable value instead of reading past the end. Tests that need raw bytes use fields.at(),
  // which throws instead.
  std::string field(size_t i) const {
    return i < fields.size() ? std::string(fields[i].begin(), fields[i].end()) : "<missing>";
  }
};

// Runs the python peer as a child process and talks to it in lock step over two pipes. A request
// is one line, the command and its arguments as hex words; the answer is one line, "ok" or "err"
// followed by hex words. A single "-" stands for an empty value in both directions.
class PythonPeer {
 public:
  PythonPeer() {
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. If the child held a copy of
    // to_child[1], closing to_ would never give it end of input, and the destructor would run into
    // its time-out.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) std::abort();
    ivrel::test::Subprocess::Options options;
    options.argv = {"/usr/bin/python3", ivrel::test::source_dir() + "/pairing/tests/pairing_peer.py"};
    options.stdin_fd = to_child[0];
    options.stdout_fd = from_child[1];
    process_ = ivrel::test::Subprocess(options);
    // The parent drops the child's ends once the child has them. With from_child[1] still open
    // here, a peer that dies would leave fgetc() in call() blocked instead of returning EOF.
    close(to_child[0]);
    close(from_child[1]);
    to_ = fdopen(to_child[1], "w");
    from_ = fdopen(from_child[0], "r");
  }
  ~PythonPeer() {
    // The order matters: closing to_ ends the peer's input, the wait gives it up to ten seconds to
    // finish, and only then does the read side close, so a last write by the peer still has a
    // reader.
    fclose(to_);  // end of input ends the peer
    process_.wait(std::chrono::seconds(10));
    fclose(from_);
  }

  // Sends one request and blocks until its answer line is complete. There are no request ids, so
  // calls must not overlap: an answer belongs to the request written just before it.
  PeerAnswer call(const std::string& command, const std::vector<PairingBytes>& args) {
    std::string line = command;
    // An empty argument would vanish between two spaces and shift the ones after it, hence the
    // "-". For example, seal with an empty plaintext ends in " -".
    for (const auto& a : args) line += " " + (a.empty() ? std::string("-") : to_hex(a));
    line += "\n";
    fputs(line.c_str(), to_);
    // A stream on a pipe is fully buffered, so without the flush the request could stay in this
    // process while both sides wait for each other.
    fflush(to_);
    std::string answer;
    // Stops at the newline, or at EOF if the peer has gone. In the latter case the line is empty
    // or cut short; an empty one has no status and ends in the "broke down" branch below.
    for (int c; (c = fgetc(from_)) != EOF && c != '\n';) answer.push_back(char(c));
    std::istringstream words(answer);
    std::string status;
    words >> status;
    PeerAnswer out;
    std::vector<PairingBytes> fields;
    for (std::string word; words >> word;) fields.push_back(word == "-" ? PairingBytes{} : hex(word));
    // "ok" without words is a success with no fields. "err" must bring its sentence as the first
    // word; without one it counts as a breakdown, so it cannot be mistaken for a refusal the tests
    // expect.
    if (status == "ok") {
      out.fields = fields;
    } else if (status == "err" && !fields.empty()) {
      out.error.assign(fields[0].begin(), fields[0].end());
    } else {
      out.error = "peer broke down on: " + command;
    }
    return out;
  }

 private:
  ivrel::test::Subprocess process_;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// One peer process serves the whole suite, since starting an interpreter for each test would be
// slow. The key and id are ordinary members, and googletest builds a new fixture object per test,
// so each test gets a fresh random key.
class PairingInterop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new PythonPeer(); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  PythonPeer& peer() { return *peer_; }

  static PythonPeer* peer_;
  const PairingBytes key = pairing_random_bytes(32);
  const std::string id = "Interop_Pairing-0123456z";
};
PythonPeer* PairingInterop::peer_ = nullptr;

std::string decimal(uint64_t v) { return std::to_string(v); }

// Runs each size in both directions: we seal and the peer opens, then the reverse. The sizes
// include an empty message and the largest one allowed.
TEST_F(PairingInterop, SealedMessagesOpenOnBothSides) {
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, PAIRING_MESSAGE_MAX}) {
    SCOPED_TRACE(size);
    PairingBytes plaintext = pairing_random_bytes(size);
    PeerAnswer opened = peer().call("open", {key, text(id), pairing_seal_message(plaintext, key, id)});
    ASSERT_EQ(opened.error, "");
    EXPECT_EQ(opened.fields.at(0), plaintext);

    PeerAnswer sealed = peer().call("seal", {key, text(id), plaintext});
    ASSERT_EQ(sealed.error, "");
    // Sealing adds 28 bytes whatever the size, so an empty plaintext gives 28 bytes and 4096 bytes
    // give 4124.
    EXPECT_EQ(sealed.fields.at(0).size(), size + 28);
    EXPECT_EQ(pairing_open_message(sealed.fields.at(0), key, id), plaintext);
  }
  // Both refuse a message sealed for another pairing, with the same sentence.
  PairingBytes sealed = pairing_seal_message(text("x"), key, id);
  // Differs from id in the last character only. The key is the right one, so the refusal comes
  // from the pairing id being part of what is authenticated.
  std::string other_id = "Interop_Pairing-0123456y";
  EXPECT_EQ(peer().call("open", {key, text(other_id), sealed}).error, kNotAuthentic);
  EXPECT_PAIRING_ERROR(
      pairing_open_message(peer().call("seal", {key, text(id), text("x")}).fields.at(0), key, other_id), kNotAuthentic);
  // 27 bytes is one less than a sealed empty message, so the length alone rules it out and the
  // error is kInvalid rather than kNotAuthentic.
  EXPECT_EQ(peer().call("open", {key, text(id), PairingBytes(27)}).error, kInvalid);
}

TEST_F(PairingInterop, TheFixturesAreWhatThePeerWrites) {
  // Uses EXPECT because ASSERT cannot be used in a lambda that returns a value. On failure it
  // returns empty bytes, and the comparison with the fixture then fails as well instead of
  // crashing. Comparing as hex keeps the differences readable.
  auto written = [&](const std::string& command, const std::vector<PairingBytes>& args) {
    PeerAnswer a = peer().call(command, args);
    EXPECT_EQ(a.error, "") << command;
    return a.fields.empty() ? PairingBytes{} : a.fields[0];
  };
  EXPECT_EQ(to_hex(written("write-created", {text("pAiRiNg-0123456789_abcde"), text("creator-token-0123456789ABCDEFGH"),
                                             text("joiner-token-0123456789abcdefghi"), text("1700000000000")})),
            to_hex(created_fixture()));
  EXPECT_EQ(to_hex(written("write-grant", {text(kRequesterFingerprint), text("web"), text("example.org"), text("alice"),
                                           text(kHostKeyFingerprint), text("22")})),
            to_hex(grant_fixture()));
  EXPECT_EQ(to_hex(written("write-offer", {text("web"), text("example.org"), text("alice"), text("22")})),
            to_hex(offer_fixture()));
  EXPECT_EQ(to_hex(written("write-declined", {text("busy")})), to_hex(declined_fixture()));

  // The access request is checked by reading: the peer has to find the expected name, key and
  // fingerprint in our fixture.
  PeerAnswer request = peer().call("read-access-request", {access_request_fixture()});
  ASSERT_EQ(request.error, "");
  EXPECT_EQ(request.field(0), "laptop");
  EXPECT_EQ(request.field(2), kRequesterKey);
  EXPECT_EQ(request.field(3), kRequesterFingerprint);
}

TEST_F(PairingInterop, AccessRequestsTravelBothWays) {
  PairingIdentity identity = pairing_identity_generate(PAIRING_IDENTITY_COMMENT);
  // Holds a two-byte UTF-8 letter, so a length counted in characters instead of bytes would show
  // up as a wrong name.
  std::string device = "J\xc3\xb6rg's laptop";
  PeerAnswer read = peer().call("read-access-request", {pairing_write_access_request(identity, device, "Linux")});
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.field(0), device);
  EXPECT_EQ(read.field(1), "Linux");
  // The peer returns the key without its comment, so the comment is put back before comparing with
  // our full line.
  EXPECT_EQ(read.field(2) + " " + PAIRING_IDENTITY_COMMENT, identity.public_key_line);
  EXPECT_EQ(read.field(3), identity.fingerprint);

  // The empty platform checks that an absent value survives the trip as an empty string.
  PeerAnswer written = peer().call("write-access-request", {text(identity.public_key_line), text("desk"), text("")});
  ASSERT_EQ(written.error, "");
  AccessRequest request = pairing_read_access_request(written.fields.at(0));
  EXPECT_EQ(request.device_name, "desk");
  EXPECT_EQ(request.platform, "");
  EXPECT_EQ(request.key_fingerprint, identity.fingerprint);
  EXPECT_EQ(peer().call("public-key-fingerprint", {text(identity.public_key_line)}).field(0), identity.fingerprint);
}

TEST_F(PairingInterop, OffersAndGrantsTravelBothWays) {
  // The rows cover a plain account, an empty name with a non-ASCII host, and a non-ASCII name with
  // the highest port. The host literal is split because the "c" of "cher" is a hex digit and would
  // otherwise be taken into the \xbc escape.
  const std::vector<SharedServerProfile> profiles = {
      {"web", "example.org", "alice", kHostKeyFingerprint, 22},
      {"",
       "b\xc3\xbc"
       "cher.example",
       "bob", kRequesterFingerprint, 2222},
      {"\xe6\x97\xa5\xe6\x9c\xac", "10.0.0.7", "root", kHostKeyFingerprint, 65535},
  };
  PeerAnswer read =
      peer().call("read-grant", {pairing_write_grant(profiles, kRequesterFingerprint), text(kRequesterFingerprint)});
  ASSERT_EQ(read.error, "");
  // Three profiles of five fields each. Profile i starts at field 5 * i, so the port of the second
  // one, 2222, is field 9.
  ASSERT_EQ(read.fields.size(), 15u);
  // The peer's write-grant takes the requester's fingerprint first and then five values per
  // account, in the same order read-grant returns them, 16 arguments here.
  std::vector<PairingBytes> args = {text(kRequesterFingerprint)};
  for (size_t i = 0; i < profiles.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read.field(5 * i), profiles[i].name);
    EXPECT_EQ(read.field(5 * i + 1), profiles[i].host);
    EXPECT_EQ(read.field(5 * i + 2), profiles[i].username);
    EXPECT_EQ(read.field(5 * i + 3), profiles[i].host_key_fingerprint);
    EXPECT_EQ(read.field(5 * i + 4), decimal(profiles[i].port));
    for (const std::string& f : {profiles[i].name, profiles[i].host, profiles[i].username,
                                 profiles[i].host_key_fingerprint, decimal(profiles[i].port)})
      args.push_back(text(f));
  }
  PeerAnswer grant = peer().call("write-grant", args);
  ASSERT_EQ(grant.error, "");
  std::vector<SharedServerProfile> back = pairing_read_grant(grant.fields.at(0), kRequesterFingerprint);
  ASSERT_EQ(back.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(back[i].name, profiles[i].name);
    EXPECT_TRUE(pairing_profile_matches(back[i], profiles[i]));
    EXPECT_EQ(back[i].host_key_fingerprint, profiles[i].host_key_fingerprint);
  }
  // The grant names the key it is for; reading it with another fingerprint must fail even though
  // the message itself is well formed.
  EXPECT_EQ(peer().call("read-grant", {grant.fields.at(0), text(kHostKeyFingerprint)}).error,
            "The grant authorizes a different SSH key.");

  for (const auto& profile : profiles) {
    SCOPED_TRACE(profile.host);
    PeerAnswer offer = peer().call("read-offer", {pairing_write_offer(profile)});
    ASSERT_EQ(offer.error, "");
    EXPECT_EQ(offer.field(0), profile.name);
    EXPECT_EQ(offer.field(1), profile.host);
    // An offer carries no host key: this position is empty although the profile written has one.
    EXPECT_EQ(offer.field(3), "");
    PeerAnswer written = peer().call(
        "write-offer", {text(profile.name), text(profile.host), text(profile.username), text(decimal(profile.port))});
    ASSERT_EQ(written.error, "");
    SharedServerProfile back_offer = pairing_read_offer(written.fields.at(0));
    EXPECT_EQ(back_offer.name, profile.name);
    // The profile has a host key and the offer was written without one, so the match holds without
    // comparing host keys.
    EXPECT_TRUE(pairing_profile_matches(back_offer, profile));
  }
}

TEST_F(PairingInterop, BothReadersRefuseTheSameBrokenMessages) {
  struct Broken {
    const char* what;
    const char* reader;
    PairingBytes message;
  };
  // Builds an access request whose device name is the given raw bytes. They are appended at the
  // end and the name's offset and length are patched to point there, so the other fields keep
  // their places. The old name stays in the message, unreferenced.
  auto with_device_name = [](const char* digits) {
    PairingBytes m = access_request_fixture();
    PairingBytes extra = hex(digits);
    uint32_t at = uint32_t(m.size());
    m.insert(m.end(), extra.begin(), extra.end());
    // The offset is little-endian and only its two low bytes are written. Were the fixture 300
    // bytes long (0x012C), m[21] would become 0x2C and m[22] 0x01.
    m[21] = uint8_t(at);
    m[22] = uint8_t(at >> 8);
    m[25] = uint8_t(extra.size());
    return m;
  };
  PairingBytes rlo_host = grant_fixture();
  // Overwrites three bytes of the host with the UTF-8 form of U+202E. Replacing in place keeps all
  // lengths and offsets valid, so only the character can be the reason for refusal.
  rlo_host[113] = 0xE2, rlo_host[114] = 0x80, rlo_host[115] = 0xAE;
  PairingBytes flags1 = grant_fixture();
  flags1[74] = 1;
  PairingBytes created35 = created_fixture();
  created35.resize(35);
  // The first four names are not valid UTF-8: an overlong NUL, a surrogate, a code point above
  // U+10FFFF and a continuation byte without a lead. The next four are valid UTF-8 but hold
  // control or direction characters. The last two break the structure instead.
  const Broken cases[] = {
      {"C0 80", "read-access-request", with_device_name("c080")},
      {"ED A0 80", "read-access-request", with_device_name("eda080")},
      {"F4 90 80 80", "read-access-request", with_device_name("f4908080")},
      {"lone continuation", "read-access-request", with_device_name("80")},
      {"NUL", "read-access-request", with_device_name("00")},
      {"C1 control", "read-access-request", with_device_name("c29b")},
      {"U+202E", "read-access-request", with_device_name("e280ae")},
      {"U+2068", "read-access-request", with_device_name("e281a8")},
      {"host with U+202E", "read-grant", rlo_host},
      {"grant block flags 1", "read-grant", flags1},
      {"created of 35", "read-created", created35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ours = error_of([&] {
      std::string reader = c.reader;
      if (reader == "read-access-request") pairing_read_access_request(c.message);
      if (reader == "read-grant") pairing_read_grant(c.message, kRequesterFingerprint);
      if (reader == "read-created") pairing_read_created(c.message);
    });
    // Needed beside the equality below: if both sides accepted the message, both errors would be
    // empty and would compare equal. It also catches a reader name that matches none of the
    // branches above.
    EXPECT_NE(ours, "");
    PeerAnswer theirs = std::string(c.reader) == "read-grant"
                            ? peer().call(c.reader, {c.message, text(kRequesterFingerprint)})
                            : peer().call(c.reader, {c.message});
    EXPECT_EQ(theirs.error, ours);
  }
}

TEST_F(PairingInterop, LinksAndVerificationFingerprintsAgree) {
  const uint64_t now = 1700000000000;
  const std::string token = "joiner_token-ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Measured from now, these are exactly 900000 ms (15 minutes) ahead, one millisecond more, and
  // far in the future.
  for (uint64_t expires : {1700000900000ull, 1700000900001ull, 1999999999999ull}) {
    SCOPED_TRACE(expires);
    std::string ours = pairing_make_link(true, id, "https://relay.example.net:8443", token, expires, key);
    PeerAnswer parsed = peer().call("parse-link", {text(ours), text(decimal(now))});
    ASSERT_EQ(parsed.error, "");
    EXPECT_EQ(parsed.field(0), "1");
    EXPECT_EQ(parsed.field(1), id);
    EXPECT_EQ(parsed.field(2), "https://relay.example.net:8443");
    EXPECT_EQ(parsed.field(3), token);
    // Compared with what our own parser returns, not with expires, so the test asks that both
    // parsers treat a distant expiry alike, whatever value they arrive at.
    EXPECT_EQ(parsed.field(4), decimal(pairing_parse_link(ours, now).expires_at_ms));
    EXPECT_EQ(parsed.fields.at(5), key);

    PeerAnswer theirs = peer().call(
        "make-link", {text("pair"), text(id), text("https://r.example/"), text(token), text(decimal(expires)), key});
    ASSERT_EQ(theirs.error, "");
    // The two links must be equal as text, which also fixes the order and escaping of their parts.
    // The trailing slash of the relay URL is kept.
    EXPECT_EQ(theirs.field(0), pairing_make_link(false, id, "https://r.example/", token, expires, key));
    PairingSession session = pairing_parse_link(theirs.field(0), now);
    EXPECT_FALSE(session.is_share);
    EXPECT_EQ(session.relay_url, "https://r.example/");
    EXPECT_EQ(session.link_key, key);
    EXPECT_EQ(peer().call("verification-fingerprint", {text(id), key}).field(0),
              pairing_verification_fingerprint(session));
  }
  // A link whose expiry equals the current time already counts as expired.
  EXPECT_EQ(peer()
                .call("parse-link",
                      {text(pairing_make_link(true, id, "https://r.example", token, now, key)), text(decimal(now))})
                .error,
            "This request has expired. Create a new request to try again.");
}

TEST_F(PairingInterop, ASealedExchangeEndToEnd) {
  // The peer asks for access; we open its request, grant, and it opens the grant.
  PairingIdentity requester = pairing_identity_generate(PAIRING_IDENTITY_COMMENT);
  // The pairing code plays the granting side here. Both directions use the same key and pairing
  // id.
  PairingBytes request_message =
      peer().call("write-access-request", {text(requester.public_key_line), text("phone"), text("Linux")}).fields.at(0);
  PairingBytes sealed_request = peer().call("seal", {key, text(id), request_message}).fields.at(0);
  AccessRequest request = pairing_read_access_request(pairing_open_message(sealed_request, key, id));
  EXPECT_EQ(request.device_name, "phone");

  SharedServerProfile account{"nas", "nas.example.org", "carol", kHostKeyFingerprint, 22};
  // The grant is addressed to the fingerprint read from the opened request, while the peer checks
  // it below against the requester's own. It is accepted only if the key came through the exchange
  // unchanged.
  PairingBytes sealed_grant = pairing_seal_message(pairing_write_grant({account}, request.key_fingerprint), key, id);
  PeerAnswer opened = peer().call("open", {key, text(id), sealed_grant});
  ASSERT_EQ(opened.error, "");
  PeerAnswer granted = peer().call("read-grant", {opened.fields.at(0), text(requester.fingerprint)});
  ASSERT_EQ(granted.error, "");
  EXPECT_EQ(granted.field(1), "nas.example.org");
}

}  // namespace
