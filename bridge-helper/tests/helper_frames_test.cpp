// The helper's frame modes and fd-bridge, run over pipes against every
// built variant (the foreign-architecture ones through qemu).
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "bridge-helper/tests/helper_process.h"
#include "tests/support/web_targets.h"

namespace ivrel::bridge_test {
namespace {

// Talks to a running helper as its client would and checks the type, id and payload of what comes
// back. A test usually writes an allowlist with allow(), starts a HelperSession and waits for
// READY before sending anything. In bridge mode the ids name streams, in service mode they tie
// answers to requests. Ending the input makes the helper exit with 0, a malformed frame with 1.
// The fd-bridge mode uses single bytes and passed descriptors instead of frames.
std::string byte(uint8_t b) { return std::string(1, static_cast<char>(b)); }

// A path of exactly `length` bytes below dir, in components short enough
// for the file system.
std::string path_of_length(const std::string& dir, size_t length) {
  std::string p = dir;
  while (p.size() < length) {
    size_t left = length - p.size();
    // A full step adds 201 bytes, a slash and 200 letters; the last one takes what is left. With
    // 300 bytes to go, that is 201 and then a slash with 98 letters. Each name stays below the
    // usual limit of 255 bytes.
    if (left > 201) {
      p += "/" + std::string(200, 'd');
    } else {
      p += "/" + std::string(left - 1, 's');
    }
  }
  return p;
}

class HelperFrames : public ::testing::TestWithParam<HelperVariant> {
 protected:
  void SetUp() override {
    dir_ = open_temp_dir("ivrel-helper-frames-");
    list_ = dir_->file("allow");
    // Only a name so far: each test decides when a listener appears there, and the watch test
    // starts without one.
    sock_ = dir_->file("s.sock");
  }

  // Options that let the helper reach exactly these paths, whoever runs it.
  std::vector<std::string> allow(const std::vector<std::string>& paths) {
    // The same file serves as user list and as system list, so an entry counts whichever scope the
    // socket gets: user for an ordinary runner's own socket, system when the tests run as root.
    // Owning it by the effective uid keeps it acceptable to the helper. A further call overwrites
    // the list.
    std::string text = "# sockets of this test\n";
    for (const auto& p : paths) text += p + "\n";
    write_list(list_, text, geteuid(), getegid());
    return {"--user-allowlist", list_, "--system-allowlist", list_};
  }

  // The list options go in front, since the helper refuses them after the command.
  std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& command) {
    options.insert(options.end(), command.begin(), command.end());
    return options;
  }

  const HelperVariant& variant() { return GetParam(); }

  std::unique_ptr<test::TempDir> dir_;
  std::string list_;
  std::string sock_;
};

TEST_P(HelperFrames, BridgeServesStreamsAndAnswersUnknownIds) {
  test::ByteServer server({.mode = test::ByteServer::Mode::kEcho, .unix_path = sock_});
  HelperSession h(variant(), with(allow({sock_}), {"bridge", "--socket", sock_}));
  Frame ready = h.expect(BRIDGE_FRAME_READY, 0);
  EXPECT_EQ(ready.payload, "");

  // No stream 77 was ever opened; the helper answers with CLOSE for that id and keeps running.
  h.send(BRIDGE_FRAME_DATA, 77, "x");
  h.expect(BRIDGE_FRAME_CLOSE, 77);
  // Id 0 names the connection: no answer, not even to PING in this mode.
  h.send(BRIDGE_FRAME_DATA, 0, "x");
  // An answer to either frame with id 0 would arrive before OPEN_OK and fail the next expectation.
  h.send(BRIDGE_FRAME_PING, 0);
  h.send(BRIDGE_FRAME_OPEN, 1);
  EXPECT_EQ(h.expect(BRIDGE_FRAME_OPEN_OK, 1).payload, "");

  h.send(BRIDGE_FRAME_DATA, 1, "ping through");
  EXPECT_EQ(h.expect(BRIDGE_FRAME_DATA, 1).payload, "ping through");
  h.send(BRIDGE_FRAME_PING, 1, "abc");
  EXPECT_EQ(h.expect(BRIDGE_FRAME_PONG, 1).payload, "abc");

  h.send(BRIDGE_FRAME_CLOSE, 1);
  // The two frames together bring exactly one CLOSE; the check after the exit shows that no second
  // one follows.
  h.send(BRIDGE_FRAME_DATA, 1, "after close");
  h.expect(BRIDGE_FRAME_CLOSE, 1);

  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_FALSE(h.next(1s));
}

TEST_P(HelperFrames, EchoesSixtyFourMebibytesThroughAnotherUsersServer) {
  auto user = test::test_user("ivreltest-nosudo");
  if (!user || !test::running_as_root()) GTEST_SKIP() << "needs root and the test users";
  // The server's user must be able to create the socket in this directory.
  dir_->chown_to(user->uid, user->gid);
  test::ByteServer server({.mode = test::ByteServer::Mode::kEcho, .unix_path = sock_, .user = user});
  HelperSession h(variant(), with(allow({sock_}), {"bridge", "--socket", sock_}));
  h.expect(BRIDGE_FRAME_READY, 0);
  h.send(BRIDGE_FRAME_OPEN, 1);
  h.expect(BRIDGE_FRAME_OPEN_OK, 1);

  // 65536 times 1024 is 67108864 bytes, far more than the pipes and socket buffers between test
  // and server can hold.
  constexpr size_t kChunk = 65536, kChunks = 1024;  // 64 MiB
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sent(EVP_MD_CTX_new(), EVP_MD_CTX_free),
      got(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sent.get(), EVP_sha256(), nullptr);
  EVP_DigestInit_ex(got.get(), EVP_sha256(), nullptr);
  // Sending needs its own thread: if everything were written before the first read, the echo would
  // fill the buffers on the way back and both sides would block. The fixed seed gives the same
  // bytes on every run.
  std::thread writer([&] {
    std::mt19937_64 rng(42);
    std::string chunk(kChunk, '\0');
    for (size_t i = 0; i < kChunks; ++i) {
      for (size_t j = 0; j < kChunk; j += 8) {
        uint64_t v = rng();
        memcpy(&chunk[j], &v, 8);
      }
      EVP_DigestUpdate(sent.get(), chunk.data(), chunk.size());
      if (!h.send(BRIDGE_FRAME_DATA, 1, chunk)) return;
    }
    // Ends only the sending direction; the echo still on its way must arrive in full before the
    // helper's own EOF and CLOSE.
    h.send(BRIDGE_FRAME_EOF, 1);
  });

  size_t total = 0;
  std::optional<Frame> f;
  // The loop stops at the first frame that is not DATA, or when none comes for 60 seconds. Frame
  // sizes are not compared, as the helper may cut the data differently; the total and the digest
  // decide.
  while ((f = h.next(60s)) && f->type == BRIDGE_FRAME_DATA) {
    EXPECT_EQ(f->id, 1u);
    total += f->payload.size();
    EVP_DigestUpdate(got.get(), f->payload.data(), f->payload.size());
  }
  // Joined before any ASSERT, which would return and destroy a running thread, and that ends the
  // whole process. The digest of the sent data is also complete only now.
  writer.join();
  ASSERT_TRUE(f) << h.error_text();
  EXPECT_EQ(frame_name(f->type), "EOF");
  h.expect(BRIDGE_FRAME_CLOSE, 1);
  EXPECT_EQ(total, kChunk * kChunks);
  unsigned char a[32], b[32];
  EVP_DigestFinal_ex(sent.get(), a, nullptr);
  EVP_DigestFinal_ex(got.get(), b, nullptr);
  EXPECT_EQ(std::string(a, a + 32), std::string(b, b + 32)) << "sha256 of the echo differs";
}

TEST_P(HelperFrames, LocalEndOfFileComesAsEofThenClose) {
  ListeningSocket server(sock_);
  // Without a command word, --socket alone selects the same mode as "bridge".
  HelperSession h(variant(), with(allow({sock_}), {"--socket", sock_}));
  h.expect(BRIDGE_FRAME_READY, 0);
  h.send(BRIDGE_FRAME_OPEN, 3);
  h.expect(BRIDGE_FRAME_OPEN_OK, 3);
  int peer = server.accept_one();
  ASSERT_GE(peer, 0);
  // Written and closed at once, so the bytes and the end of file may reach the helper together;
  // the data must still come first.
  ASSERT_EQ(write(peer, "hello", 5), 5);
  close(peer);
  std::string data;
  std::optional<Frame> f;
  while ((f = h.next()) && f->type == BRIDGE_FRAME_DATA) data += f->payload;
  EXPECT_EQ(data, "hello");
  ASSERT_TRUE(f);
  EXPECT_EQ(frame_name(f->type), "EOF");
  h.expect(BRIDGE_FRAME_CLOSE, 3);
  // The stream is gone: its id now gets CLOSE.
  h.send(BRIDGE_FRAME_DATA, 3, "late");
  h.expect(BRIDGE_FRAME_CLOSE, 3);
}

TEST_P(HelperFrames, LocalReadErrorClosesWithoutEof) {
  ListeningSocket server(sock_);
  HelperSession h(variant(), with(allow({sock_}), {"bridge", "--socket", sock_}));
  h.expect(BRIDGE_FRAME_READY, 0);
  h.send(BRIDGE_FRAME_OPEN, 4);
  h.expect(BRIDGE_FRAME_OPEN_OK, 4);
  int peer = server.accept_one();
  ASSERT_GE(peer, 0);
  // The peer closes with these bytes unread, so the helper's read fails
  // with a reset: the stream must not look complete to the client.
  h.send(BRIDGE_FRAME_DATA, 4, "left unread");
  // Waits until the bytes have reached the peer. Closing earlier would leave nothing unread, and
  // the helper would see an ordinary end of file.
  pollfd p{peer, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 10000), 1);
  close(peer);
  // This has to be the very next frame: an EOF before it would tell the client that the data was
  // complete.
  h.expect(BRIDGE_FRAME_CLOSE, 4);
}

TEST_P(HelperFrames, OpensOnlyPathsThatFitTheSocketAddress) {
  // A Linux socket address has 108 bytes for the path including its final NUL, so 107 is the
  // longest that fits.
  std::string fits = path_of_length(dir_->path(), 107);
  std::string too_long = path_of_length(dir_->path() + "/x", 108);
  mkdir((dir_->path() + "/x").c_str(), 0755);
  ListeningSocket a(fits), b(too_long);
  {
    HelperSession h(variant(), with(allow({fits}), {"bridge", "--socket", fits}));
    h.expect(BRIDGE_FRAME_READY, 0);
    h.send(BRIDGE_FRAME_OPEN, 1);
    h.expect(BRIDGE_FRAME_OPEN_OK, 1);
  }
  HelperSession h(variant(), with(allow({too_long}), {"bridge", "--socket", too_long}));
  // Start-up accepts the long path, as its length is only compared when a stream is opened: 108 is
  // not below 108, so that open fails while the helper stays up.
  h.expect(BRIDGE_FRAME_READY, 0);
  h.send(BRIDGE_FRAME_OPEN, 2);
  EXPECT_EQ(h.expect(BRIDGE_FRAME_OPEN_FAILED, 2).payload, "socket path is too long");
  // Each open checks the socket again.
  unlink(too_long.c_str());
  h.send(BRIDGE_FRAME_OPEN, 3);
  // The text differs from the one before because the object is looked at first and the length only
  // afterwards.
  EXPECT_EQ(h.expect(BRIDGE_FRAME_OPEN_FAILED, 3).payload, "lstat failed: No such file or directory");
}

TEST_P(HelperFrames, ProtocolViolationsEndTheHelper) {
  // Starts from a valid header and overwrites magic at offset 0, version at 4, type at 6 and
  // length at 12, so a case can break one field and keep the others right.
  auto header = [](uint32_t magic, uint16_t version, uint16_t type, uint32_t id, uint32_t length) {
    uint8_t h[16];
    bridge_frame_header_write(BRIDGE_FRAME_DATA, id, 0, h);
    bridge_frame_put_u32(h, magic);
    bridge_frame_put_u16(h + 4, version);
    bridge_frame_put_u16(h + 6, type);
    bridge_frame_put_u32(h + 12, length);
    return std::string(reinterpret_cast<char*>(h), 16);
  };
  auto frame = [&](uint16_t type, uint32_t id, const std::string& payload) {
    return header(BRIDGE_FRAME_MAGIC, 1, type, id, static_cast<uint32_t>(payload.size())) + payload;
  };
  struct Case {
    const char* name;
    bool service;
    std::string bytes;
    int status;
  };
  // The oversized case declares one byte more than 1 MiB and sends no payload, so the header alone
  // must be enough to refuse it. The cut frame has 16 header bytes and 3 of its 6 payload bytes;
  // input ending there counts as a normal end. The path with a NUL needs its explicit length of 8,
  // or the string would stop at the NUL.
  const Case cases[] = {
      {"bad magic", false, header(0x31425250, 1, BRIDGE_FRAME_DATA, 1, 0), 1},
      {"version 2", false, header(BRIDGE_FRAME_MAGIC, 2, BRIDGE_FRAME_DATA, 1, 0), 1},
      {"oversized", false, header(BRIDGE_FRAME_MAGIC, 1, BRIDGE_FRAME_DATA, 1, 1048577), 1},
      {"input ends inside a frame", false, frame(BRIDGE_FRAME_DATA, 1, "abcdef").substr(0, 19), 0},
      {"service: bad magic", true, header(0x00000000, 1, BRIDGE_FRAME_PING, 0, 0), 1},
      {"service: bridge frame", true, frame(BRIDGE_FRAME_OPEN, 1, ""), 1},
      {"service: id 0", true, frame(BRIDGE_FRAME_AUTHORIZE, 0, "/tmp/x"), 1},
      {"service: empty path", true, frame(BRIDGE_FRAME_WATCH, 1, ""), 1},
      {"service: NUL in path", true, frame(BRIDGE_FRAME_AUTHORIZE, 1, std::string("/tmp/x\0y", 8)), 1},
      {"service: 4097-byte path", true, frame(BRIDGE_FRAME_AUTHORIZE, 1, "/" + std::string(4096, 'a')), 1},
      {"service: UNWATCH with payload", true, frame(BRIDGE_FRAME_UNWATCH, 1, "x"), 1},
  };
  // The bridge cases need a listed socket here, or the helper would stop at its start-up check
  // without sending READY.
  ListeningSocket s(sock_);
  for (const auto& c : cases) {
    std::vector<std::string> command =
        c.service ? std::vector<std::string>{"service"} : std::vector<std::string>{"bridge", "--socket", sock_};
    HelperSession h(variant(), with(allow({sock_}), command));
    h.expect(BRIDGE_FRAME_READY, 0);
    h.send_raw(c.bytes);
    // Only the cut frame needs the input closed. In the other cases the helper must exit by itself
    // while its input is still open.
    if (c.status == 0) h.close_input();
    EXPECT_EQ(h.wait_exit(), c.status) << c.name;
    EXPECT_FALSE(h.next(1s)) << c.name << ": nothing after the violation";
    EXPECT_TRUE(h.at_end()) << c.name;
  }
}

TEST_P(HelperFrames, ServiceAuthorizesPathsUpToFourKibibytes) {
  ListeningSocket s(sock_);
  // Linux limits a path to 4096 bytes including the NUL. The 4095-byte one can be looked up and is
  // merely absent, which counts as the user's own; the 4096-byte one fails with a different error,
  // and that is reported.
  std::string p4095 = path_of_length(dir_->path(), 4095);
  std::string p4096 = path_of_length(dir_->path(), 4096);
  HelperSession h(variant(), with(allow({sock_, p4095, p4096}), {"service"}));
  h.expect(BRIDGE_FRAME_READY, 0);

  struct Case {
    uint16_t type;
    std::string path;
    uint32_t answer_type;
    std::string answer;
  };
  // The type is checked before the allowlist, so the unlisted regular file is called no socket,
  // while the missing and unlisted name gets as far as the allowlist.
  const Case cases[] = {
      // Whoever runs the helper owns this socket: an ordinary bridge reaches it.
      {BRIDGE_FRAME_AUTHORIZE, sock_, BRIDGE_FRAME_AUTHORIZE_ANSWER, byte(0)},
      // Not there yet but listed: allowed.
      {BRIDGE_FRAME_AUTHORIZE, p4095, BRIDGE_FRAME_AUTHORIZE_ANSWER, byte(0)},
      // The longest path a client sends is answered, not fatal. (The error
      // text is the C library's own, so only its start is compared.)
      {BRIDGE_FRAME_AUTHORIZE, p4096, BRIDGE_FRAME_RESULT, "lstat failed: "},
      {BRIDGE_FRAME_WATCH, p4096, BRIDGE_FRAME_RESULT, "lstat failed: "},
      {BRIDGE_FRAME_AUTHORIZE, dir_->file("other.sock"), BRIDGE_FRAME_RESULT, "socket is not on a safe allowlist"},
      {BRIDGE_FRAME_AUTHORIZE, "relative.sock", BRIDGE_FRAME_RESULT, "socket path must be absolute"},
      {BRIDGE_FRAME_AUTHORIZE, list_, BRIDGE_FRAME_RESULT, "target is not a Unix socket"},
  };
  uint32_t id = 100;
  for (const auto& c : cases) {
    h.send(c.type, ++id, c.path);
    Frame f = h.expect(c.answer_type, id);
    // An expected text ending in a colon and a space is compared as a prefix only.
    std::string got = c.answer.ends_with(": ") ? f.payload.substr(0, c.answer.size()) : f.payload;
    EXPECT_EQ(got, c.answer) << c.path.size() << "-byte path " << c.path.substr(0, 60) << ": " << f.payload;
  }
  // Unlike in bridge mode, a PING with id 0 is answered here, and the reply shows that the
  // refusals above did not end the service.
  h.send(BRIDGE_FRAME_PING, 0, "keep");
  EXPECT_EQ(h.expect(BRIDGE_FRAME_PONG, 0).payload, "keep");
  h.close_input();
  EXPECT_EQ(h.wait_exit(), 0);
}

TEST_P(HelperFrames, WatchReportsPresenceAtOnceAndAbsenceAfterThreeSeconds) {
  using Clock = std::chrono::steady_clock;
  HelperSession h(variant(), with(allow({sock_}), {"service"}));
  h.expect(BRIDGE_FRAME_READY, 0);

  h.send(BRIDGE_FRAME_WATCH, 7, sock_);
  // An empty RESULT means the watch was accepted; a refusal carries its reason as the payload. The
  // first state follows separately.
  EXPECT_EQ(h.expect(BRIDGE_FRAME_RESULT, 7).payload, "");
  EXPECT_EQ(h.expect(BRIDGE_FRAME_WATCH_STATE, 7, 1500ms).payload, byte(0)) << "first state at once";
  h.send(BRIDGE_FRAME_WATCH, 8, dir_->file("unlisted.sock"));
  EXPECT_EQ(h.expect(BRIDGE_FRAME_RESULT, 8).payload, "socket is not on a safe allowlist");

  auto server = std::make_unique<ListeningSocket>(sock_);
  EXPECT_EQ(h.expect(BRIDGE_FRAME_WATCH_STATE, 7, 2500ms).payload, byte(1));

  // Gone for about a second and back: never reported.
  server.reset();
  // Closing a Unix listener leaves its file behind, so the name has to be removed separately.
  unlink(sock_.c_str());
  std::this_thread::sleep_for(1s);
  server = std::make_unique<ListeningSocket>(sock_);
  // Four seconds is longer than the three-second delay, so a report that was only postponed would
  // be caught too. It also shows that the refused watch 8 sends no states.
  EXPECT_FALSE(h.next(4s)) << "a short absence was reported";

  // Gone for good: reported only after three seconds.
  server.reset();
  unlink(sock_.c_str());
  auto gone = Clock::now();
  EXPECT_EQ(h.expect(BRIDGE_FRAME_WATCH_STATE, 7, 8s).payload, byte(0));
  // The clock starts after the removal, and 50 ms of tolerance is left below the three seconds.
  EXPECT_GE(Clock::now() - gone, 2950ms);

  server = std::make_unique<ListeningSocket>(sock_);
  EXPECT_EQ(h.expect(BRIDGE_FRAME_WATCH_STATE, 7, 2500ms).payload, byte(1));

  // After UNWATCH only the new watch reports.
  h.send(BRIDGE_FRAME_UNWATCH, 7);
  h.send(BRIDGE_FRAME_WATCH, 9, sock_);
  EXPECT_EQ(h.expect(BRIDGE_FRAME_RESULT, 9).payload, "");
  EXPECT_EQ(h.expect(BRIDGE_FRAME_WATCH_STATE, 9, 1500ms).payload, byte(1));
  server.reset();
  unlink(sock_.c_str());
  EXPECT_EQ(h.expect(BRIDGE_FRAME_WATCH_STATE, 9, 8s).payload, byte(0));
  // Watch 7 saw the same socket vanish, so a state from it would turn up in this time if UNWATCH
  // had not taken effect.
  EXPECT_FALSE(h.next(1500ms));
}

TEST_P(HelperFrames, FdBridgePassesWorkingDescriptors) {
  auto echo = [&] {
    return std::make_unique<test::ByteServer>(
        test::ByteServer::Options{.mode = test::ByteServer::Mode::kEcho, .unix_path = sock_});
  };
  auto server = echo();
  FdBridgeSession fb(variant(), sock_, allow({sock_}));
  // Neither start value is an expected reply byte or a usable descriptor, so a stale value cannot
  // pass for an answer.
  uint8_t b = 0xff;
  int fd = -1;
  ASSERT_TRUE(fb.read_reply(&b, &fd)) << fb.error_text();
  EXPECT_EQ(b, 'R');
  EXPECT_EQ(fd, -1);

  // Sends one request and checks the reply: 0 comes with a connected descriptor, proven by two
  // bytes echoed through it, and 1 comes with none. An ASSERT in here leaves only the lambda, not
  // the test.
  auto ask = [&](uint8_t expected) {
    ASSERT_TRUE(fb.send_byte('O'));
    ASSERT_TRUE(fb.read_reply(&b, &fd)) << fb.error_text();
    EXPECT_EQ(b, expected);
    if (expected == 1) {
      EXPECT_EQ(fd, -1);
      return;
    }
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "hi", 2), 2);
    char back[2];
    EXPECT_EQ(read(fd, back, 2), 2);
    EXPECT_EQ(std::string(back, 2), "hi");
    close(fd);
  };
  ask(0);
  // A socket file nobody listens on any more: the connect itself fails.
  server.reset();
  { ListeningSocket closed(sock_); }
  // The file is still a listed socket, so the check passes and connect is what fails. The session
  // goes on, as the next successful request shows.
  ask(1);
  EXPECT_NE(fb.error_text().find("connect failed: Connection refused\n"), std::string::npos) << fb.error_text();
  // The leftover file must go first, since binding to an existing name fails.
  unlink(sock_.c_str());
  server = echo();
  ask(0);

  // Any byte used so far was a valid request; an unknown one makes the helper exit with 2.
  ASSERT_TRUE(fb.send_byte('X'));
  EXPECT_EQ(fb.wait_exit(), 2);
}

TEST_P(HelperFrames, StartUpChecksRefuseBeforeAnyOutput) {
  ListeningSocket s(sock_);
  // Both modes must exit with 2 and send neither READY nor a reply byte. The one-shot authorize
  // command reports the same refusal with status 3.
  for (const char* mode : {"bridge", "fd-bridge"}) {
    HelperSession h(variant(), with(allow({dir_->file("other.sock")}), {mode, "--socket", sock_}));
    EXPECT_FALSE(h.next(5s)) << mode;
    EXPECT_TRUE(h.at_end()) << mode;
    EXPECT_EQ(h.wait_exit(), 2) << mode;
    EXPECT_EQ(h.error_text(), "socket is not on a safe allowlist\n") << mode;
  }
}

TEST_P(HelperFrames, ShippedBuildIsStaticAndSmall) {
  if (variant().name == "native") GTEST_SKIP() << "the native build is not shipped to servers";
  struct stat st;
  ASSERT_EQ(stat(variant().path.c_str(), &st), 0);
  // At most 16 MiB, which is 16777216 bytes.
  EXPECT_LE(st.st_size, 16 * 1024 * 1024);
  std::string kind = test::run_capture("file -b '" + variant().path + "'");
  EXPECT_NE(kind.find("statically linked"), std::string::npos) << kind;
  // Running the binary once shows that it starts on its own, which its size and file type alone do
  // not prove.
  RunResult r = run_helper(variant(), {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ivrel-socket-bridge 1\n");
}

INSTANTIATE_TEST_SUITE_P(Variants, HelperFrames, ::testing::ValuesIn(helper_variants()));

}  // namespace
}  // namespace ivrel::bridge_test
