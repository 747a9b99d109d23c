// The helper's command line and frame sessions: the helper as its own
// process on CreatePipe handles against pipes served by the rig, and
// sessions in this process where a test clock reaches the time limits.
#include "bridge-windows/pipe_policy.h"
#include "bridge-windows/tests/win_test_rig.h"

namespace ivrel::win_test {
namespace {

const std::string kUsage =
    "Usage: ivrel-socket-bridge service | bridge --socket PIPE | --ivrel-dazi | --platform | --version\n";
// Neither text ends in a newline, because service mode sends them as frame payloads. On standard
// error the helper adds one, and the tests append it there.
const std::string kEnterText = "Enter a local named pipe path beginning with \\\\.\\pipe\\.";
const std::string kNotListed = "This named pipe is not in the HTTP allowlist.";

// The options go in front of the command since the helper accepts --user-allowlist only there.
// They are taken by value, so one list can serve several runs.
std::vector<std::string> with(std::vector<std::string> options, const std::vector<std::string>& command) {
  options.insert(options.end(), command.begin(), command.end());
  return options;
}

std::string byte(uint8_t b) { return std::string(1, static_cast<char>(b)); }

// The base name the identity text shows for a pipe of the rig.
std::string base_of(const std::string& pipe) {
  std::string base = pipe_policy_normalize_path(pipe).substr(9);
  return base.substr(0, base.rfind(".s-"));
}

// A SID in the name makes the helper compare it with the owner of the pipe, so a server on this
// name must be owned by the current user. Lower case is the form in which base_of looks for it.
std::string user_pipe(const std::string& stem) {
  std::string sid = current_user_sid();
  win_util_ascii_lowercase(sid);
  return unique_pipe(stem + "." + sid);
}

// Serves like echo until the client sends "bye", then closes its end.
void echo_until_bye(ServedClient& c) {
  char buffer[4096];
  for (;;) {
    // A read of 0 also ends the loop when the client goes first. "bye" counts only if one read
    // returns exactly those three bytes, so the test sends it alone on an idle stream.
    size_t n = c.read(buffer, sizeof buffer);
    if (n == 0 || std::string(buffer, n) == "bye" || !c.write(std::string(buffer, n))) return;
  }
}

// Sends without stopping until the client goes; never reads.
void stream_forever(ServedClient& c) {
  std::string block(8192, 's');
  // A failed write is how the client's leaving is noticed. Since nothing is read, what the client
  // sends piles up until its own writes block.
  while (!c.stopping() && c.write(block)) {
  }
}

// Collects DATA for one id until `size` bytes have come.
std::string read_data(FrameChannel& io, uint32_t id, size_t size) {
  std::string data;
  // Frames need not follow the sender's boundaries, as the echo answers in pieces of at most 4096
  // bytes. The last frame may carry the result past the size, which the callers' comparison then
  // shows.
  while (data.size() < size) {
    Frame f = io.expect(BRIDGE_FRAME_DATA, id);
    // The mismatch is already reported by expect; without the break a stream that has ended would
    // keep this loop going.
    if (f.type != BRIDGE_FRAME_DATA) break;
    data += f.payload;
  }
  return data;
}

TEST(HelperCommandLine, Table) {
  TempDir dir;
  std::vector<std::string> list = allowlist_args(dir, {"\\\\.\\pipe\\listed"});
  std::string broken = dir.file("broken.allow");
  // This line is no pipe path, so a command that reads the list fails on it, while --version
  // succeeds with the same file.
  write_file(broken, "not a pipe\n");
  const std::string version = "ivrel-socket-bridge 1 windows\n";
  // Failures leave standard output empty and exit with 1. Malformed command lines give the usage
  // text, a name that is no pipe path gives the path text, and a proper path missing from the list
  // gives the allowlist text.
  struct Case {
    std::vector<std::string> args;
    DWORD status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"--version"}, 0, version, ""},
      {{"--platform"}, 0, "amd64 windows\n", ""},
      {{"--user-allowlist", broken, "--version"}, 0, version, ""},  // the list is not read
      {{}, 1, "", kUsage},
      {{"--VERSION"}, 1, "", kUsage},
      {{"--user-allowlist"}, 1, "", kUsage},
      {{"--user-allowlist", "x"}, 1, "", kUsage},
      {{"--user-allowlist", "--version"}, 1, "", kUsage},
      {{"--version", "--user-allowlist", "x"}, 1, "", kUsage},
      {{"--version", "--version"}, 1, "", kUsage},
      {{"bridge", "--socket"}, 1, "", kUsage},
      {{"bridge", "--socket", "\\\\.\\pipe\\listed", "x"}, 1, "", kUsage},
      {{"bridge", "-socket", "\\\\.\\pipe\\listed"}, 1, "", kUsage},
      {{"service", "x"}, 1, "", kUsage},
      {{"bridge", "--socket", "listed"}, 1, "", kEnterText + "\n"},
      {with(list, {"bridge", "--socket", "\\\\.\\pipe\\other"}), 1, "", kNotListed + "\n"},
      {{"--user-allowlist", broken, "bridge", "--socket", "\\\\.\\pipe\\listed"}, 1, "", kEnterText + "\n"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " " + a;
    HelperRun run = run_helper(c.args);
    EXPECT_EQ(run.status, c.status) << shown;
    EXPECT_EQ(run.out, c.out) << shown;
    EXPECT_EQ(run.err, c.err) << shown;
  }
}

TEST(HelperCommandLine, CompanionPipeOnlyWhenListed) {
  TempDir dir;
  std::string sid = current_user_sid();
  win_util_ascii_lowercase(sid);
  std::string companion = "\\\\.\\pipe\\org.zaduzuder.zaduzuder." + sid;

  // A companion that is not listed is no failure: status 0 and no output at all.
  HelperRun unlisted = run_helper(with(allowlist_args(dir, {"\\\\.\\pipe\\other"}), {"--ivrel-dazi"}));
  EXPECT_EQ(unlisted.status, 0u);
  EXPECT_EQ(unlisted.out, "");
  EXPECT_EQ(unlisted.err, "");

  // The SID is lower case by now, so its first letter is replaced by a capital S. The helper still
  // matches the entry and prints the lower-case form.
  std::string upper = "\\\\.\\PIPE\\Org.Zaduzuder.Zaduzuder.S" + sid.substr(1);
  HelperRun listed = run_helper(with(allowlist_args(dir, {upper}), {"--ivrel-dazi"}));
  EXPECT_EQ(listed.status, 0u);
  EXPECT_EQ(listed.out, companion + "\n");

  // The good entry comes after a bad line, and the run fails all the same: one bad line spoils the
  // whole list.
  write_file(dir.file("http-pipe.allow"), "bad line\n" + companion + "\n");
  HelperRun broken = run_helper({"--user-allowlist", dir.file("http-pipe.allow"), "--ivrel-dazi"});
  EXPECT_EQ(broken.status, 1u);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, kEnterText + "\n");
}

class HelperBridge : public ::testing::Test {
 protected:
  // The fixture outlives the locals of a test body, so the allowlist file is still there while the
  // helper process runs.
  TempDir dir_;
};

TEST_F(HelperBridge, RoundTripWithIdentityAndHalfClose) {
  std::string pipe = user_pipe("Echo");
  std::string sid = current_user_sid();
  std::wstring u = win_util_utf8_to_wide(sid);
  // The name carries the current user's SID, so the owner is set to match it explicitly; the
  // access list grants full access to that user alone.
  PipeServer server(pipe, echo_until_bye, {.sddl = L"O:" + u + L"D:(A;;FA;;;" + u + L")"});
  Helper h(with(allowlist_args(dir_, {pipe}), {"bridge", "--socket", pipe}));
  FrameChannel& io = h.io();
  EXPECT_EQ(io.expect(BRIDGE_FRAME_READY, 0).payload, "");

  io.send(BRIDGE_FRAME_OPEN, 1);
  // The payload names the pipe's owner and the base name. For a pipe without a SID in its name it
  // is empty, as the stream limit test shows.
  EXPECT_EQ(io.expect(BRIDGE_FRAME_OPEN_OK, 1).payload, current_user_name() + " / " + base_of(pipe));
  // Bytes a text-mode stream would change: CR LF, the 0x1A end mark, NUL.
  std::string raw = std::string("line\r\n\x1a\0after\r\n", 15) + std::string(40000, '\x1a');
  // The length 15 keeps the NUL inside the literal: 6 for "line" with CR LF, 1 for 0x1A, 1 for
  // NUL, 7 for "after" with CR LF. With the 40000 bytes behind it the data is longer than one 32
  // KiB chunk.
  io.send(BRIDGE_FRAME_DATA, 1, raw);
  EXPECT_EQ(read_data(io, 1, raw.size()), raw);

  io.send(BRIDGE_FRAME_PING, 7, "a\r\n");
  EXPECT_EQ(io.expect(BRIDGE_FRAME_PONG, 7).payload, "a\r\n");
  // Unknown ids and empty DATA are ignored without an answer.
  io.send(BRIDGE_FRAME_DATA, 99, "x");
  io.send(BRIDGE_FRAME_EOF, 99);
  io.send(BRIDGE_FRAME_CLOSE, 99);
  io.send(BRIDGE_FRAME_DATA, 1, "");
  // Frames are handled in order, so a PONG as the next frame proves that none of those before it
  // was answered. The PINGs further down serve the same purpose.
  io.send(BRIDGE_FRAME_PING, 8);
  io.expect(BRIDGE_FRAME_PONG, 8);

  // EOF from the client keeps the pipe open for the server's bytes, and
  // DATA after it closes the stream; the id is unknown afterwards.
  io.send(BRIDGE_FRAME_OPEN, 2);
  io.expect(BRIDGE_FRAME_OPEN_OK, 2);
  io.send(BRIDGE_FRAME_EOF, 1);
  io.send(BRIDGE_FRAME_DATA, 1, "late");
  // The CLOSE comes without an EOF before it, because here the helper ends the stream and not the
  // server.
  io.expect(BRIDGE_FRAME_CLOSE, 1);
  io.send(BRIDGE_FRAME_DATA, 1, "later");
  io.send(BRIDGE_FRAME_PING, 9);
  io.expect(BRIDGE_FRAME_PONG, 9);

  // The server closing its end: EOF, then CLOSE.
  io.send(BRIDGE_FRAME_DATA, 2, "bye");
  // The handler does not echo "bye", so no DATA comes in front of the EOF.
  io.expect(BRIDGE_FRAME_EOF, 2);
  io.expect(BRIDGE_FRAME_CLOSE, 2);

  // The client closing first: nothing more for that stream.
  io.send(BRIDGE_FRAME_OPEN, 3);
  io.expect(BRIDGE_FRAME_OPEN_OK, 3);
  io.send(BRIDGE_FRAME_DATA, 3, "x");
  io.send(BRIDGE_FRAME_CLOSE, 3);
  io.send(BRIDGE_FRAME_PING, 10);
  std::optional<Frame> f = io.next();
  while (f && f->type == BRIDGE_FRAME_DATA && f->id == 3) f = io.next();  // echoed before the CLOSE
  ASSERT_TRUE(f);
  // Once the echo is skipped, an EOF or CLOSE for stream 3 would appear here in place of the PONG.
  EXPECT_EQ(frame_name(f->type), "PONG");

  io.close_input();
  // The end of standard input is the normal end of a session: status 0 and nothing on standard
  // error.
  EXPECT_EQ(h.wait_exit(), 0u);
  EXPECT_EQ(h.error_text(), "");
}

TEST_F(HelperBridge, SixtyFourStreamsAndNoMore) {
  std::string pipe = unique_pipe("limit");
  PipeServer server(pipe, PipeServer::echo);
  Helper h(with(allowlist_args(dir_, {pipe}), {"bridge", "--socket", pipe}));
  FrameChannel& io = h.io();
  io.expect(BRIDGE_FRAME_READY, 0);
  for (uint32_t id = 1; id <= 64; id++) {
    io.send(BRIDGE_FRAME_OPEN, id);
    EXPECT_EQ(io.expect(BRIDGE_FRAME_OPEN_OK, id).payload, "");
  }
  io.send(BRIDGE_FRAME_OPEN, 65);
  EXPECT_EQ(io.expect(BRIDGE_FRAME_OPEN_FAILED, 65).payload, "Stream limit exceeded.");
  // The refused OPEN must leave the open streams alone, so the first and the last of them are
  // tried.
  for (uint32_t id : {1u, 64u}) {
    io.send(BRIDGE_FRAME_DATA, id, "still here");
    EXPECT_EQ(read_data(io, id, 10), "still here");
  }
  io.send(BRIDGE_FRAME_CLOSE, 64);
  // The CLOSE has freed a place, and id 65 can be used although it failed before. The input is
  // then closed with 64 streams still open, which is a normal end as well.
  io.send(BRIDGE_FRAME_OPEN, 65);
  io.expect(BRIDGE_FRAME_OPEN_OK, 65);
  io.close_input();
  EXPECT_EQ(h.wait_exit(), 0u);
}

TEST_F(HelperBridge, FailedOpenIsAnsweredAndTheSessionGoesOn) {
  // The name claims LocalSystem; the pipe belongs to the current user.
  std::string pipe = unique_pipe("claim.s-1-5-18");
  std::wstring u = win_util_utf8_to_wide(current_user_sid());
  // The access list admits everyone (WD), so the connection itself succeeds and the refusal can
  // come only from comparing the owner with the SID in the name.
  PipeServer server(pipe, PipeServer::echo, {.sddl = L"O:" + u + L"D:(A;;FA;;;WD)"});
  Helper h(with(allowlist_args(dir_, {pipe}), {"bridge", "--socket", pipe}));
  FrameChannel& io = h.io();
  io.expect(BRIDGE_FRAME_READY, 0);
  // The second round uses the same id. If a failed open left the id taken, the session would end
  // with "Duplicate stream ID." instead of answering.
  for (int round = 0; round < 2; round++) {
    io.send(BRIDGE_FRAME_OPEN, 4);
    EXPECT_EQ(io.expect(BRIDGE_FRAME_OPEN_FAILED, 4).payload,
              "The named pipe owner does not match the SID in its name.");
  }
  io.send(BRIDGE_FRAME_PING, 1);
  io.expect(BRIDGE_FRAME_PONG, 1);
  io.close_input();
  EXPECT_EQ(h.wait_exit(), 0u);
}

TEST_F(HelperBridge, SessionEndingFramesTable) {
  std::string pipe = unique_pipe("errors");
  PipeServer server(pipe, PipeServer::echo);
  std::vector<std::string> list = allowlist_args(dir_, {pipe});
  const std::string bad = "Invalid bridge frame.";
  const std::string forwarding = "Invalid forwarding request.";
  const std::string service = "Invalid service request.";
  // The oversized row declares 1048577 bytes, one over 1 MiB, and sends only the header, so the
  // refusal may not wait for the payload. The 111-byte names are the 9-character prefix and 102
  // letters.
  struct Case {
    const char* what;
    bool bridge;
    std::string input;
    std::string text;
  } cases[] = {
      {"bad magic", true, raw_header(0x31425250, 1, BRIDGE_FRAME_PING, 0, 0), bad},
      {"version 2", true, raw_header(BRIDGE_FRAME_MAGIC, 2, BRIDGE_FRAME_PING, 0, 0), bad},
      {"type 16", false, raw_header(BRIDGE_FRAME_MAGIC, 1, 16, 1, 0), bad},
      {"type 0", true, raw_header(BRIDGE_FRAME_MAGIC, 1, 0, 1, 0), bad},
      {"oversized", false, raw_header(BRIDGE_FRAME_MAGIC, 1, BRIDGE_FRAME_PING, 0, 1048577), bad},
      {"truncated", true, frame_bytes(BRIDGE_FRAME_PING, 0, "abc").substr(0, 18), "Truncated input frame."},
      {"OPEN id 0", true, frame_bytes(BRIDGE_FRAME_OPEN, 0), "Expected a nonzero stream ID."},
      {"WATCH id 0", false, frame_bytes(BRIDGE_FRAME_WATCH, 0, pipe), "Expected a nonzero stream ID."},
      {"OPEN with payload", true, frame_bytes(BRIDGE_FRAME_OPEN, 1, "x"), forwarding},
      {"EOF with payload", true, frame_bytes(BRIDGE_FRAME_EOF, 1, "x"), forwarding},
      {"CLOSE with payload", true, frame_bytes(BRIDGE_FRAME_CLOSE, 1, "x"), forwarding},
      {"OPEN_OK from the client", true, frame_bytes(BRIDGE_FRAME_OPEN_OK, 1), forwarding},
      {"READY from the client", true, frame_bytes(BRIDGE_FRAME_READY, 1), forwarding},
      {"AUTHORIZE in bridge mode", true, frame_bytes(BRIDGE_FRAME_AUTHORIZE, 1, pipe), forwarding},
      {"duplicate OPEN", true, frame_bytes(BRIDGE_FRAME_OPEN, 3) + frame_bytes(BRIDGE_FRAME_OPEN, 3),
       "Duplicate stream ID."},
      {"OPEN in service mode", false, frame_bytes(BRIDGE_FRAME_OPEN, 1), service},
      {"UNWATCH with payload", false, frame_bytes(BRIDGE_FRAME_UNWATCH, 1, "x"), service},
      {"empty AUTHORIZE", false, frame_bytes(BRIDGE_FRAME_AUTHORIZE, 1), service},
      {"111-byte AUTHORIZE", false, frame_bytes(BRIDGE_FRAME_AUTHORIZE, 1, "\\\\.\\pipe\\" + std::string(102, 'a')),
       service},
      {"111-byte WATCH", false, frame_bytes(BRIDGE_FRAME_WATCH, 1, "\\\\.\\pipe\\" + std::string(102, 'a')), service},
  };
  for (const auto& c : cases) {
    // Each row ends its session, so each gets a helper process of its own.
    Helper h(c.bridge ? with(list, {"bridge", "--socket", pipe}) : with(list, {"service"}));
    h.io().expect(BRIDGE_FRAME_READY, 0);
    h.io().send_raw(c.input);
    // A frame cut short can be told from a slow one only when the input ends. The other rows keep
    // the input open, so the helper has to exit because of the frame itself.
    if (std::string(c.what) == "truncated") h.io().close_input();
    EXPECT_EQ(h.wait_exit(), 1u) << c.what;
    EXPECT_EQ(h.error_text(), c.text + "\n") << c.what;
  }
}

TEST_F(HelperBridge, NoHalfFrameWhenTearDownMeetsAFullOutput) {
  std::string pipe = unique_pipe("flood");
  PipeServer server(pipe, stream_forever);
  // A small output buffer and a server that never stops sending make the helper's output fill up
  // quickly when the test does not read.
  Helper h(with(allowlist_args(dir_, {pipe}), {"bridge", "--socket", pipe}), {.output_buffer = 4096});
  FrameChannel& io = h.io();
  io.expect(BRIDGE_FRAME_READY, 0);
  io.send(BRIDGE_FRAME_OPEN, 1);
  io.expect(BRIDGE_FRAME_OPEN_OK, 1);
  io.expect(BRIDGE_FRAME_DATA, 1);
  Sleep(500);  // output fills; the reader blocks in the middle of writing a frame
  // The wrong magic number ends the session while the stream's reader is still inside a frame.
  io.send_raw(raw_header(0, 1, BRIDGE_FRAME_PING, 0, 0));
  Sleep(500);  // tear-down is under way
  bool whole = false;
  // Draining makes room for the blocked write to finish. Had tear-down cut it off, the output
  // would end with a header or part of a payload.
  std::vector<Frame> rest = io.drain(&whole);
  EXPECT_TRUE(whole) << "output ended inside a frame";
  for (const Frame& f : rest) EXPECT_EQ(f.id, 1u);
  EXPECT_EQ(h.wait_exit(), 1u);
  EXPECT_EQ(h.error_text(), "Invalid bridge frame.\n");
}

TEST_F(HelperBridge, ClosedOutputEndsTheSession) {
  Helper h(with(allowlist_args(dir_, {}), {"service"}));
  h.io().expect(BRIDGE_FRAME_READY, 0);
  h.io().close_output();
  // The reply to this PING is what runs into the closed output, which is why the output is closed
  // first.
  h.io().send(BRIDGE_FRAME_PING, 1);
  EXPECT_EQ(h.wait_exit(), 1u);
  EXPECT_EQ(h.error_text(), "SSH output closed.\n");
}

TEST_F(HelperBridge, FailedStandardInputIsNotTheEndOfInput) {
  // The write end of a pipe cannot be read: every read fails.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE read_end, write_end;
  // Both ends are created inheritable so that the helper process can be given the write end as its
  // standard input.
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  WinHandle keep_read(read_end), keep_write(write_end);
  Helper h(with(allowlist_args(dir_, {}), {"service"}), {.stdin_override = write_end});
  h.io().expect(BRIDGE_FRAME_READY, 0);
  EXPECT_EQ(h.wait_exit(), 1u);
  // Only the beginning is compared, which leaves the Windows error number open.
  EXPECT_EQ(h.error_text().rfind("Standard input read failed (Windows error ", 0), 0u) << h.error_text();
}

// ---- service mode

// The next frame that is not a WATCH_STATE of another watch.
Frame expect_for(FrameChannel& io, uint32_t type, uint32_t id) {
  for (;;) {
    std::optional<Frame> f = io.next();
    if (!f) {
      ADD_FAILURE() << "no frame; expected " << frame_name(type) << " " << id;
      // An empty frame lets the caller's own checks run on after the failure has been recorded.
      return Frame{0, 0, ""};
    }
    // Other watches report in their own time and may come in between. A state of the awaited id is
    // not skipped, so a state sent ahead of its RESULT is an error.
    if (f->type == BRIDGE_FRAME_WATCH_STATE && f->id != id) continue;
    EXPECT_EQ(frame_name(f->type), frame_name(type)) << f->payload;
    EXPECT_EQ(f->id, id);
    return *f;
  }
}

TEST(HelperService, AuthorizeAndWatchThroughServerStartsAndStops) {
  TempDir dir;
  std::string pipe = unique_pipe("Watched");
  std::vector<std::string> list = allowlist_args(dir, {pipe});
  Helper h(with(list, {"service"}));
  FrameChannel& io = h.io();
  io.expect(BRIDGE_FRAME_READY, 0);

  io.send(BRIDGE_FRAME_PING, 7, "abc");
  EXPECT_EQ(io.expect(BRIDGE_FRAME_PONG, 7).payload, "abc");
  io.send(BRIDGE_FRAME_AUTHORIZE, 1, pipe);  // listed, not running
  // Being listed is enough for a yes, even with no server running. Refusals come as a RESULT with
  // the reason, and the session goes on.
  EXPECT_EQ(io.expect(BRIDGE_FRAME_AUTHORIZE_ANSWER, 1).payload, byte(1));
  io.send(BRIDGE_FRAME_AUTHORIZE, 2, unique_pipe("other"));
  EXPECT_EQ(io.expect(BRIDGE_FRAME_RESULT, 2).payload, kNotListed);
  io.send(BRIDGE_FRAME_AUTHORIZE, 3, "not a pipe");
  EXPECT_EQ(io.expect(BRIDGE_FRAME_RESULT, 3).payload, kEnterText);
  io.send(BRIDGE_FRAME_WATCH, 4, unique_pipe("other"));
  EXPECT_EQ(io.expect(BRIDGE_FRAME_RESULT, 4).payload, kNotListed);

  io.send(BRIDGE_FRAME_WATCH, 10, pipe);
  // An empty RESULT accepts the watch and the current state follows it: 0 without a server, 1 with
  // one that may be used, 2 when it is not allowed.
  EXPECT_EQ(io.expect(BRIDGE_FRAME_RESULT, 10).payload, "");
  EXPECT_EQ(io.expect(BRIDGE_FRAME_WATCH_STATE, 10).payload, byte(0));
  io.send(BRIDGE_FRAME_WATCH, 10, pipe);
  // Unlike a second OPEN with the same id, which ends a bridge session, this is only refused and
  // the first watch goes on.
  EXPECT_EQ(io.expect(BRIDGE_FRAME_RESULT, 10).payload, "Watch limit or duplicate watch ID.");
  {
    // The inner block ends the server, which brings the change back to 0 below.
    PipeServer server(pipe, PipeServer::echo);
    EXPECT_EQ(io.expect(BRIDGE_FRAME_WATCH_STATE, 10, 5s).payload, byte(1));
  }
  EXPECT_EQ(io.expect(BRIDGE_FRAME_WATCH_STATE, 10, 5s).payload, byte(0));

  PipeServer server(pipe, PipeServer::echo);
  EXPECT_EQ(io.expect(BRIDGE_FRAME_WATCH_STATE, 10, 5s).payload, byte(1));
  // Taken off the allowlist while it runs: not allowed.
  write_file(dir.file("http-pipe.allow"), "# nothing\n");
  // The state changes with no frame from the client and no change to the server, so the list has
  // to be read again while the watch runs.
  EXPECT_EQ(io.expect(BRIDGE_FRAME_WATCH_STATE, 10, 5s).payload, byte(2));
  io.send(BRIDGE_FRAME_UNWATCH, 10);
  // Id 11 was never watched; the PONG expected below shows that this is passed over without an
  // answer.
  io.send(BRIDGE_FRAME_UNWATCH, 11);
  // Listing the pipe again gives a watch that survived something to report, a change from 2 to 1.
  // Without it the silence would prove nothing.
  write_file(dir.file("http-pipe.allow"), pipe + "\n");
  Sleep(1500);  // a watch that still ran would report 1 by now
  io.send(BRIDGE_FRAME_PING, 8);
  EXPECT_EQ(io.expect(BRIDGE_FRAME_PONG, 8).payload, "");

  io.close_input();
  EXPECT_EQ(h.wait_exit(), 0u);
}

TEST(HelperService, SixtyFourWatches) {
  TempDir dir;
  std::string pipe = unique_pipe("many");
  Helper h(with(allowlist_args(dir, {pipe}), {"service"}));
  FrameChannel& io = h.io();
  io.expect(BRIDGE_FRAME_READY, 0);
  for (uint32_t id = 1; id <= 64; id++) {
    io.send(BRIDGE_FRAME_WATCH, id, pipe);
    // The watches share one pipe and differ only by id. Their first states may arrive between the
    // results, so expect_for is used here instead of expect.
    EXPECT_EQ(expect_for(io, BRIDGE_FRAME_RESULT, id).payload, "");
  }
  io.send(BRIDGE_FRAME_WATCH, 65, pipe);
  EXPECT_EQ(expect_for(io, BRIDGE_FRAME_RESULT, 65).payload, "Watch limit or duplicate watch ID.");
  // UNWATCH has no reply of its own; that the place is free shows in the next WATCH being
  // accepted.
  io.send(BRIDGE_FRAME_UNWATCH, 1);
  io.send(BRIDGE_FRAME_WATCH, 65, pipe);
  EXPECT_EQ(expect_for(io, BRIDGE_FRAME_RESULT, 65).payload, "");
  io.close_input();
  EXPECT_EQ(h.wait_exit(), 0u);
}

// ---- sessions in this process, on a clock the test moves

class ClockedSession : public ::testing::Test {
 protected:
  // The allowlist path is global to the process and these sessions run inside it, so it is put
  // back for the tests that follow.
  void SetUp() override { saved_ = win_bridge_allowlist_path; }
  void TearDown() override { win_bridge_allowlist_path = saved_; }
  // Called before a session starts. allowlist_args is used here for the file it writes, and its
  // returned options are not needed.
  void list(const std::vector<std::string>& pipes) {
    allowlist_args(dir_, pipes);
    win_bridge_allowlist_path = win_util_utf8_to_wide(dir_.file("http-pipe.allow"));
  }
  // Reads frames for a while, as a client keeps doing; returns them.
  static std::vector<Frame> read_for(FrameChannel& io, std::chrono::milliseconds span) {
    std::vector<Frame> frames;
    auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
      std::optional<Frame> f = io.next(20ms);
      if (f) frames.push_back(*f);
      if (io.at_end()) break;
    }
    return frames;
  }
  TempDir dir_;
  FakeClock clock_;
  std::wstring saved_;
};

TEST_F(ClockedSession, IdleEndCountsOnlyStandardInput) {
  std::string pipe = unique_pipe("chatty");
  list({pipe});
  PipeServer server(pipe, [](ServedClient& c) {
    while (!c.stopping() && c.write("tick")) Sleep(50);
  });
  InProcessSession session(WinBridgeMode::bridge, pipe, &clock_);
  FrameChannel& io = session.io();
  io.expect(BRIDGE_FRAME_READY, 0);
  io.send(BRIDGE_FRAME_OPEN, 1);
  io.expect(BRIDGE_FRAME_OPEN_OK, 1);

  // Exactly 120 s without input does not end the session, and the 1 ms below does. The ticks
  // arriving every 50 ms must not restart the count.
  clock_.advance(120000ms);
  read_for(io, 1500ms);
  EXPECT_FALSE(session.wait_end(0ms)) << "ended at the limit, not past it";
  clock_.advance(1ms);
  std::vector<Frame> rest = read_for(io, 3s);
  ASSERT_TRUE(session.wait_end(1s)) << "pipe traffic kept the session alive";
  // Ending for idleness is no error, so the text is empty.
  EXPECT_EQ(*session.wait_end(0ms), "");
  EXPECT_FALSE(rest.empty());
}

TEST_F(ClockedSession, QueuedInputCountsAsActivity) {
  std::string pipe = unique_pipe("deaf");
  list({pipe});
  PipeServer server(pipe, [](ServedClient& c) { c.wait_stop(); }, {.buffer = 4096});
  InProcessSession session(WinBridgeMode::bridge, pipe, &clock_);
  FrameChannel& io = session.io();
  io.expect(BRIDGE_FRAME_READY, 0);
  io.send(BRIDGE_FRAME_OPEN, 1);
  io.expect(BRIDGE_FRAME_OPEN_OK, 1);

  // The server never reads and its buffer is small, so this write blocks the session while its
  // input thread goes on filling the queue.
  io.send(BRIDGE_FRAME_DATA, 1, std::string(256 * 1024, 'd'));
  Sleep(300);  // the session is in the pipe write
  io.send(BRIDGE_FRAME_PING, 7);
  Sleep(300);  // the PING waits in the queue
  // One step passes both the 30 s write limit and the 120 s idle limit. The failed write closes
  // the stream, and then the queued PING has to be answered before idleness is judged.
  clock_.advance(121s);
  io.expect(BRIDGE_FRAME_CLOSE, 1, 5s);
  io.expect(BRIDGE_FRAME_PONG, 7, 5s);
  EXPECT_FALSE(session.wait_end(0ms)) << "ended with input still queued";

  // With the queue empty the same step does end the session.
  clock_.advance(121s);
  ASSERT_TRUE(session.wait_end(3s));
  EXPECT_EQ(*session.wait_end(0ms), "");
}

TEST_F(ClockedSession, TimedOutWriteEndsTheStreamBeforeItsClose) {
  std::string pipe = unique_pipe("talker");
  list({pipe});
  // Set when the server's handler has returned, so it tells that the stream's pipe is closed
  // without needing the output. Declared before the server because the handler uses it.
  WinHandle gone(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  PipeServer server(pipe,
                    [&](ServedClient& c) {
                      stream_forever(c);
                      SetEvent(gone.get());
                    },
                    {.buffer = 4096});
  InProcessSession session(WinBridgeMode::bridge, pipe, &clock_);
  FrameChannel& io = session.io();
  io.expect(BRIDGE_FRAME_READY, 0);
  io.send(BRIDGE_FRAME_OPEN, 1);
  io.expect(BRIDGE_FRAME_OPEN_OK, 1);
  io.send(BRIDGE_FRAME_DATA, 1, std::string(256 * 1024, 'd'));
  // Lets the session get stuck in its pipe write while the output is kept moving.
  read_for(io, 300ms);

  // With the output held here the stream's reader waits for it, and so
  // would a CLOSE written before the stream is gone. The reader may hold it
  // itself while its write waits for room: output is drained until it lets go.
  std::unique_lock<std::timed_mutex> output(win_bridge_output_lock, std::defer_lock);
  while (!output.try_lock_for(10ms)) io.next(10ms);
  clock_.advance(29999ms);
  EXPECT_NE(WaitForSingleObject(gone.get(), 700), WAIT_OBJECT_0) << "gave up before the limit";
  clock_.advance(2ms);
  // The output lock is still held here. A session that wrote the CLOSE before ending the stream
  // would wait for the lock, and this event would not come.
  EXPECT_EQ(WaitForSingleObject(gone.get(), 3000), WAIT_OBJECT_0) << "the stream outlived its failed write";
  output.unlock();

  bool closed = false;
  auto until = std::chrono::steady_clock::now() + 5s;
  // DATA written before the stream ended may still be on its way, so frames are passed over until
  // the CLOSE.
  while (!closed && std::chrono::steady_clock::now() < until) {
    std::optional<Frame> f = io.next(100ms);
    if (f && f->id == 1 && f->type == BRIDGE_FRAME_CLOSE) closed = true;
  }
  ASSERT_TRUE(closed);
  io.send(BRIDGE_FRAME_PING, 2);
  // The PONG has to be the first frame after the CLOSE; anything else would be the reader still
  // writing for a stream the client was told is gone.
  for (;;) {
    std::optional<Frame> f = io.next(5s);
    ASSERT_TRUE(f);
    if (f->type == BRIDGE_FRAME_PONG) break;
    ADD_FAILURE() << frame_name(f->type) << " " << f->id << " after the stream's CLOSE";
  }
  // The clock has moved about 30 s, well below the idle limit, so the failed write alone must not
  // end the session.
  EXPECT_FALSE(session.wait_end(0ms));
}

}  // namespace
}  // namespace ivrel::win_test
