// ivrel-vesk-pairing as the launcher runs it: as the test user with fd 3,
// against the test relay on the built-in relay host over real TLS, the
// python peer as the other device, and prompts answered on an Xvfb.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "foundation/ipc.h"
#include "foundation/server_store.h"
#include "pairing/pairing_identity.h"
#include "pairing/pairing_link.h"
#include "pairing/pairing_runtime.h"
#include "pairing/tests/pairing_rig.h"
#include "pairing/tests/pairing_test_util.h"

using namespace pairing_test;
using namespace ivrel::test;
using Clock = std::chrono::steady_clock;

namespace {

const char kCustomHost[] = "custom.relay.test";
const int kCustomPort = 8443;
const char kCancelled[] = "Sharing cancelled.";
const char kHostKey[] = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

// Includes the set-id and sticky bits, so a stray one fails the comparison. A path that cannot be
// examined gives 0, which differs from each mode the tests expect.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Takes the next reply and returns its sentence if it reports a failure. No reply, or one of
// another type, comes back as text in angle brackets, so the caller's comparison fails and shows
// what arrived. A failure must leave the number and second text unset, which is checked here for
// all callers.
std::string error_text(ProgramRun& run) {
  std::optional<Reply> reply = run.receive();
  if (!reply) return "<no reply>";
  if (reply->type != IPC_PAIRING_FAILED) return "<reply " + std::to_string(reply->type) + ">";
  EXPECT_EQ(reply->number, 0u);
  EXPECT_EQ(reply->text2, "");
  return reply->text1;
}

// A well-formed share link to the custom relay, for the flows that stop
// before the relay is asked anything.
std::string custom_share_link(const std::string& relay) {
  // Apart from the relay, which the caller chooses, the parts are fixed and well formed, and the
  // expiry is ten minutes ahead. A refusal in these flows is therefore due to the relay or to the
  // answer given at a prompt.
  PairingBytes key(32, 7);
  return pairing_make_link(true, "abcdefghijklmnopqrstuvwx", relay, std::string(43, 'J'), pairing_now_ms() + 600000,
                           key);
}

// Each case sends one request that breaks a single rule: a type that cannot start a flow, or a
// field that must be empty or zero for its type. The program has to exit with status 1 and print
// nothing.
TEST(PairingProgram, MalformedRequestsEndWithStatusOneBeforeAnythingStarts) {
  if (!running_as_root()) GTEST_SKIP() << "runs the program as the test user";
  const struct {
    const char* name;
    uint32_t type, number;
    const char *text1, *text2;
  } cases[] = {
      {"stop request", IPC_STOP_PAIRING, 0, "", ""},
      {"request access with text", IPC_REQUEST_ACCESS, 0, "x", ""},
      {"request access with number 1", IPC_REQUEST_ACCESS, 1, "", ""},
      {"share with text2", IPC_SHARE_SERVER, 0, "id", "x"},
      {"receive with number 1", IPC_RECEIVE_SHARE, 1, "", ""},
      {"unknown type", 24, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started without a display and without a request; the test sends its own below.
    ProgramRun run(nullptr, 0, "", false);
    ASSERT_TRUE(run.send(c.type, c.number, c.text1, c.text2));
    EXPECT_EQ(run.wait_exit(), 1);
    // Silence shows that the request was refused before the display was tried: the last block of
    // this test shows the message a missing display produces.
    EXPECT_EQ(run.stderr_text(), "");
  }
  {
    SCOPED_TRACE("no request");
    ProgramRun run(nullptr, 0, "", false);
    // Closing the channel before a request is sent counts as a malformed request too.
    run.hang_up();
    EXPECT_EQ(run.wait_exit(), 1);
    EXPECT_EQ(run.stderr_text(), "");
  }
  {
    // A good request gets past the checks: only the display is missing.
    ProgramRun run(nullptr, IPC_RECEIVE_SHARE, "");
    EXPECT_EQ(run.wait_exit(), 1);
    EXPECT_EQ(run.stderr_text(), "Could not connect to the desktop display.\n");
  }
}

// Gives each test a relay under the built-in relay's name and an X display. A test is skipped, not
// failed, where the test user is missing or the relay view cannot be set up.
class PairingProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!test_user("ivreltest")) GTEST_SKIP() << "no test user";
    std::string why;
    // Entered before the relay is created, as the relay and the programs started later depend on
    // these host names. Both names are needed because some flows go to a custom relay.
    view_ = RelayView::enter({builtin_relay_host(), kCustomHost}, &why);
    if (!view_) GTEST_SKIP() << why;
    relay_ = std::make_unique<TestRelay>();
    x_ = std::make_unique<XvfbFixture>();
  }

  // Members are destroyed in reverse order, so the display and the relay go away before the view
  // they were created in. Keep view_ first.
  std::unique_ptr<RelayView> view_;
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<XvfbFixture> x_;
};

// Flows that fail at once still report and end: the quit reaches a main
// loop that runs.
TEST_F(PairingProgramTest, FlowThatFailsAtOnceStillEndsTheProgram) {
  const struct {
    uint32_t type;
    std::string text, error;
  } cases[] = {
      {IPC_RECEIVE_SHARE, "", "This is not an Ivrel Vesk pairing link."},
      {IPC_RECEIVE_SHARE, "vaduruzor://share/x", "The pairing message is invalid."},
      {IPC_RECEIVE_SHARE, custom_share_link("http://relay.test"), "Invalid pairing relay URL."},
      {IPC_RECEIVE_SHARE, custom_share_link("https://r\xd0\xb5lay.test"), "Invalid pairing relay URL."},
      {IPC_RECEIVE_SHARE, "vaduruzor://pair/" + custom_share_link(relay_->base_url()).substr(18),
       "This is an access request. Choose Share\u2026 on the other device and paste its sharing link here."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ProgramRun run(x_.get(), c.type, c.text);
    EXPECT_EQ(error_text(run), c.error);
    // A flow that fails still exits with 0, since the failure has been reported in a reply. Status
    // 1 is what the refused requests above end with.
    EXPECT_EQ(run.wait_exit(), 0) << run.stderr_text();
  }
  // The link checks come before any network use.
  EXPECT_TRUE(relay_->requests().empty());
}

// The whole requesting side: the program publishes a link, the peer answers with a grant for two
// accounts, and the test then checks the reply, the stored servers, the key on disk and the
// relay's log.
TEST_F(PairingProgramTest, RequestAccessEndToEnd) {
  ProgramRun run(x_.get(), IPC_REQUEST_ACCESS, "");
  std::optional<Reply> link = run.receive();
  ASSERT_TRUE(link) << run.stderr_text();
  ASSERT_EQ(link->type, IPC_PAIRING_LINK) << link->text1;
  EXPECT_EQ(link->text1.rfind("vaduruzor://pair/", 0), 0u);
  // The "&" straight after the host shows that the relay is written without a port or trailing
  // slash.
  EXPECT_NE(link->text1.find("relay=https%3A%2F%2F" + builtin_relay_host() + "&"), std::string::npos);
  // A SHA256 fingerprint in OpenSSH form: "SHA256:" is 7 characters and the unpadded base64 of 32
  // bytes is 43, together 50.
  EXPECT_EQ(link->text2.size(), 50u);

  // After the link come groups of name, host, user, port and host key. The second group has an
  // empty name to exercise the fallback to the host.
  PeerDevice peer({"grant", link->text1, "Lab", "lab.example.net", "alice", "2222", kHostKey, "", "10.0.0.2", "bob",
                   "22", kHostKey});
  std::string request = peer.wait_line("request");
  ASSERT_NE(request, "") << peer.output();
  EXPECT_EQ(json_field(request, "request", 0), g_get_host_name());
  EXPECT_EQ(json_field(request, "request", 1), "Linux");
  std::string public_key = json_field(request, "request", 2);
  EXPECT_EQ(json_field(request, "request", 3), link->text2) << "the 200 carries the identity's fingerprint";

  std::optional<Reply> done = run.receive();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->type, IPC_PAIRING_DONE) << done->text1;
  EXPECT_EQ(done->number, 2u);
  // One name per line, in the order of the grant. The unnamed account appears under its host, and
  // is stored that way too.
  EXPECT_EQ(done->text1, "Lab\n10.0.0.2");
  EXPECT_EQ(done->text2, "");
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_FALSE(run.receive(std::chrono::milliseconds(100))) << "no 202 after the 201";

  GError* error = nullptr;
  GPtrArray* servers = server_store_load(run.servers_path().c_str(), &error);
  ASSERT_NE(servers, nullptr) << error->message;
  ASSERT_EQ(servers->len, 2u);
  auto* lab = static_cast<ServerProfile*>(g_ptr_array_index(servers, 0));
  auto* other = static_cast<ServerProfile*>(g_ptr_array_index(servers, 1));
  EXPECT_STREQ(lab->name, "Lab");
  EXPECT_STREQ(lab->host, "lab.example.net");
  EXPECT_STREQ(lab->username, "alice");
  EXPECT_EQ(lab->port, 2222);
  EXPECT_STREQ(lab->host_key_fingerprint, kHostKey);
  EXPECT_STREQ(other->name, "10.0.0.2");
  // The accounts come from one request and so share one private key file, but each needs its own
  // id.
  EXPECT_STREQ(other->key_file, lab->key_file);
  EXPECT_STRNE(other->id, lab->id);
  // Copied because lab points into the array, which is released on the next line.
  std::string key_file = lab->key_file;
  g_ptr_array_unref(servers);

  EXPECT_EQ(key_file.rfind(run.config_dir() + "/ivrel-vesk/keys/", 0), 0u);
  // Neither the key nor the server list may be readable by other users, and the key directory may
  // not be entered by them.
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(run.config_dir() + "/ivrel-vesk/keys"), 0700u);
  EXPECT_EQ(mode_of(run.servers_path()), 0600u);
  std::string derived;
  // Derives the public key from the stored private key, which proves that the key kept on disk is
  // the one the peer was asked to authorize.
  ASSERT_EQ(run_command({"ssh-keygen", "-y", "-f", key_file}, &derived), 0) << derived;
  // public_key has no comment, while the derived line goes on with one. Comparing one character
  // more, the space, makes sure the key ends there and is not just a prefix.
  EXPECT_EQ(derived.substr(0, public_key.size() + 1), public_key + " ");

  std::optional<RelayRequest> deleted = relay_->wait_request("DELETE", "/v1/pairings/");
  ASSERT_TRUE(deleted);
  std::vector<RelayRequest> log = relay_->requests();
  ASSERT_FALSE(log.empty());
  // Creating the mailbox needs no token, as the token is only handed out in the answer. The next
  // request in the log is the creator's first with that token, and the delete must carry the same
  // one.
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].authorization, "");
  EXPECT_EQ(deleted->authorization, log[1].authorization) << "the creator's token";
  EXPECT_EQ(deleted->status, 204);
}

TEST_F(PairingProgramTest, DeclinedOrForeignGrantsStoreNothingAndDelete) {
  const struct {
    // The second element is a placeholder: the link exists only once the program has started, and
    // is filled in below.
    std::vector<std::string> answer;
    std::string error;
  } cases[] = {
      {{"decline", "", "not today"}, "Access was declined: not today"},
      {{"grant-other", "", "Lab", "lab.example.net", "alice", "22", kHostKey}, kDifferentKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The relay and its log live through both cases, so only the increase counts. In the second
    // case the count starts at 1 and has to reach 2.
    size_t deletes_before = 0;
    for (const RelayRequest& r : relay_->requests()) deletes_before += r.method == "DELETE";
    ProgramRun run(x_.get(), IPC_REQUEST_ACCESS, "");
    std::optional<Reply> link = run.receive();
    ASSERT_TRUE(link && link->type == IPC_PAIRING_LINK);
    std::vector<std::string> args = c.answer;
    args[1] = link->text1;
    PeerDevice peer(args);
    EXPECT_EQ(error_text(run), c.error);
    EXPECT_EQ(run.wait_exit(), 0);
    EXPECT_FALSE(g_file_test(run.servers_path().c_str(), G_FILE_TEST_EXISTS));
    // The key directory must be missing as well: the new private key is not to be stored there
    // until a grant has been accepted.
    EXPECT_FALSE(g_file_test((run.config_dir() + "/ivrel-vesk/keys").c_str(), G_FILE_TEST_EXISTS));
    size_t deletes = 0;
    // The log is polled for up to five seconds, so the test does not depend on the delete being
    // listed at the moment the program exits. The count starts again from zero in each round
    // because the whole log is read anew.
    for (auto end = Clock::now() + std::chrono::seconds(5); deletes <= deletes_before && Clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      deletes = 0;
      for (const RelayRequest& r : relay_->requests()) deletes += r.method == "DELETE";
    }
    // Equality, not "at least": the mailbox is deleted once and not again.
    EXPECT_EQ(deletes, deletes_before + 1);
  }
}

TEST_F(PairingProgramTest, RelayFailuresAreReportedAndTheMailboxDeleted) {
  // Only the GET requests that poll for messages are answered with 410. Creating the mailbox and
  // deleting it still work, so the test sees the failure and the cleanup apart.
  relay_->add_fault("GET /v1/pairings/.*/messages status 410");
  ProgramRun run(x_.get(), IPC_REQUEST_ACCESS, "");
  std::optional<Reply> link = run.receive();
  ASSERT_TRUE(link && link->type == IPC_PAIRING_LINK);
  EXPECT_EQ(error_text(run), "This request has expired. Go back and create a new request.");
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_TRUE(relay_->wait_request("DELETE", "/v1/pairings/"));
}

// Stop request or hang-up while the flow polls: "Sharing cancelled." (or the
// cancellation of the GET in flight), and the delete still goes out with a
// time-out of about 3 s although the relay holds its answer longer.
TEST_F(PairingProgramTest, StopOrHangUpWhileWaitingDeletesTheMailbox) {
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hang-up" : "stop request");
    ProgramRun run(x_.get(), IPC_REQUEST_ACCESS, "");
    std::optional<Reply> link = run.receive();
    ASSERT_TRUE(link && link->type == IPC_PAIRING_LINK);
    PairingSession session = pairing_parse_link(link->text1, pairing_now_ms());
    // Holds back the answer to this pairing's delete for 8 seconds. Naming the pairing id keeps
    // the rule from touching the other round of the loop.
    relay_->add_fault("DELETE /v1/pairings/" + session.pairing_id + " delay 8");
    // Gives the flow time to get from publishing the link to waiting for messages.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto stopped = Clock::now();
    if (hang_up) {
      run.hang_up();
    } else {
      ASSERT_TRUE(run.send(IPC_STOP_PAIRING));
      std::string error = error_text(run);
      // Which sentence arrives depends on whether a GET was in flight when the stop came, so both
      // are accepted. After a hang-up there is no channel left to read a reply from.
      EXPECT_TRUE(error == kCancelled || error == "Operation was cancelled") << error;
    }
    EXPECT_EQ(run.wait_exit(), 0);
    auto took = Clock::now() - stopped;
    // The lower bound shows that the program really waited for the delete instead of leaving at
    // once; the upper one, well under the 8 seconds the relay holds its answer, shows that it gave
    // up by itself.
    EXPECT_GE(took, std::chrono::milliseconds(2500)) << "the delete waited for the relay";
    EXPECT_LT(took, std::chrono::milliseconds(5500));
    // Twelve seconds outlast the relay's 8 second hold, so the request is found even if it is
    // listed only when answered.
    std::optional<RelayRequest> deleted =
        relay_->wait_request("DELETE", "/v1/pairings/" + session.pairing_id, std::chrono::seconds(12));
    ASSERT_TRUE(deleted);
  }
}

TEST_F(PairingProgramTest, StopOrHangUpWhilePromptIsOpenClosesIt) {
  const std::string title = "Use Custom Pairing Relay?";
  for (bool hang_up : {false, true}) {
    SCOPED_TRACE(hang_up ? "hang-up" : "stop request");
    ProgramRun run(x_.get(), IPC_RECEIVE_SHARE, custom_share_link("https://" + std::string(kCustomHost)));
    // The window has to be up before the stop is sent; otherwise the test would cover a stop that
    // arrives before the prompt.
    ASSERT_NE(x_->wait_window({"--name", prompt_title_pattern(title)}), 0u) << run.stderr_text();
    if (hang_up) {
      run.hang_up();
    } else {
      ASSERT_TRUE(run.send(IPC_STOP_PAIRING));
      EXPECT_EQ(error_text(run), kCancelled);
    }
    EXPECT_EQ(run.wait_exit(), 0);
    // The program has exited by now, so a window still visible would have been left behind.
    EXPECT_FALSE(x_->window_visible({"--name", prompt_title_pattern(title)}));
  }
}

// The keyboard starts on Cancel; closing the window is Cancel too.
TEST_F(PairingProgramTest, PromptAnswersFromTheKeyboardAndTheCloseButton) {
  const std::string title = "Use Custom Pairing Relay?";
  const std::string link = custom_share_link("https://" + std::string(kCustomHost));
  {
    ProgramRun run(x_.get(), IPC_RECEIVE_SHARE, link);
    // Declines through the prompt's own controls; the next block closes the window instead and
    // must end the same way.
    ASSERT_TRUE(answer_prompt(*x_, title, false));
    EXPECT_EQ(error_text(run), kCancelled);
    EXPECT_EQ(run.wait_exit(), 0);
  }
  {
    ProgramRun run(x_.get(), IPC_RECEIVE_SHARE, link);
    unsigned long window = x_->wait_window({"--name", prompt_title_pattern(title)});
    ASSERT_NE(window, 0u);
    x_->close_window(window);
    EXPECT_EQ(error_text(run), kCancelled);
    EXPECT_EQ(run.wait_exit(), 0);
  }
  {
    // Accepted: the flow goes on to the custom relay, where nothing listens.
    ProgramRun run(x_.get(), IPC_RECEIVE_SHARE, link);
    ASSERT_TRUE(answer_prompt(*x_, title, true));
    std::string error = error_text(run);
    // The connection error's wording is left open. What matters is that some reply came and that
    // it is not the cancellation, which shows that the answer was taken as a yes.
    EXPECT_NE(error, kCancelled);
    EXPECT_NE(error, "<no reply>");
    EXPECT_EQ(run.wait_exit(), 0);
  }
}

// Receiving from the python peer sharing through a custom relay given with
// a trailing slash: both prompts, the offered account stored, the mailbox
// deleted with the joiner's token on that relay.
TEST_F(PairingProgramTest, ReceiveFromThePeerThroughACustomRelay) {
  // Listens on its own port under the custom host, next to the built-in relay, so each relay's log
  // shows which one was used.
  TestRelay custom(kCustomHost, kCustomPort);
  // The grant may name the host in other letter case, and carries the host
  // key the sharer accepted.
  PeerDevice peer({"share", custom.base_url() + "/", "", "nas.example.net", "carol", "2200", "", "NAS.example.net",
                   "carol", "2200", kHostKey});
  std::string offer = peer.wait_line("link");
  ASSERT_NE(offer, "") << peer.output();
  ProgramRun run(x_.get(), IPC_RECEIVE_SHARE, json_field(offer, "link"));
  // The question about the relay comes before the one about the server, since the offer can only
  // be fetched from that relay after the user agrees to it.
  ASSERT_TRUE(answer_prompt(*x_, "Use Custom Pairing Relay?", true)) << run.stderr_text();
  ASSERT_TRUE(answer_prompt(*x_, "Receive a Shared Server", true));
  std::optional<Reply> done = run.receive();
  ASSERT_TRUE(done);
  ASSERT_EQ(done->type, IPC_PAIRING_DONE) << done->text1;
  EXPECT_EQ(done->number, 1u);
  // The name is empty in offer and grant, so the host is shown instead, in the letter case of the
  // grant rather than that of the offer.
  EXPECT_EQ(done->text1, "NAS.example.net");
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_EQ(peer.wait_exit(), 0) << peer.output();

  std::optional<RelayRequest> deleted = custom.wait_request("DELETE", "/v1/pairings/");
  ASSERT_TRUE(deleted);
  for (const RelayRequest& r : custom.requests()) EXPECT_EQ(r.path.find("//"), std::string::npos) << r.path;
  EXPECT_TRUE(relay_->requests().empty()) << "nothing went to the built-in relay";
  std::string request = peer.wait_line("request");
  EXPECT_EQ(json_field(request, "request", 1), "Linux");
}

// The receiving side's checks against the python peer sharing through the
// built-in relay: which relay asks a question, a declined fingerprint, and
// grants that do not name the offered account.
TEST_F(PairingProgramTest, ReceiverChecksTheLinkItsRelayAndTheGrant) {
  const std::string builtin = relay_->base_url();
  std::string upper = builtin;
  for (size_t i = 8; i < upper.size(); i++) upper[i] = static_cast<char>(g_ascii_toupper(upper[i]));
  const std::string mismatch = "The granted server does not match the server you accepted.";
  // A case with an empty grant stops at a prompt, so the peer never gets to grant anything. In the
  // "two accounts" case both entries equal the offer, and the grant is still refused: it must hold
  // exactly the one account offered.
  const struct {
    const char* name;
    std::string relay;
    std::vector<std::string> grant;  // NAME HOST USER PORT FP groups
    bool relay_question;
    bool accept_fingerprint;
    std::string error;  // "" for a 201
  } cases[] = {
      {"built-in relay with a slash",
       builtin + "/",
       {"Lab", "lab.example.net", "alice", "22", kHostKey},
       false,
       true,
       ""},
      {"relay in upper case asks", upper, {}, true, false, kCancelled},
      {"fingerprint declined", builtin, {}, false, false, kCancelled},
      {"other port", builtin, {"Lab", "lab.example.net", "alice", "23", kHostKey}, false, true, mismatch},
      {"other user", builtin, {"Lab", "lab.example.net", "bob", "22", kHostKey}, false, true, mismatch},
      {"two accounts",
       builtin,
       {"Lab", "lab.example.net", "alice", "22", kHostKey, "Lab", "lab.example.net", "alice", "22", kHostKey},
       false,
       true,
       mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"share", c.relay, "Lab", "lab.example.net", "alice", "22"};
    args.insert(args.end(), c.grant.begin(), c.grant.end());
    PeerDevice peer(args);
    std::string offer = peer.wait_line("link");
    ASSERT_NE(offer, "") << peer.output();
    // Only the id and token are needed here. Passing 0 as the current time keeps the expiry from
    // mattering.
    PairingSession session = pairing_parse_link(json_field(offer, "link"), 0);
    ProgramRun run(x_.get(), IPC_RECEIVE_SHARE, json_field(offer, "link"));
    if (c.relay_question) {
      // In the one case that asks about the relay, accept_fingerprint is the answer to that
      // question; it is false there, so the second prompt never opens.
      ASSERT_TRUE(answer_prompt(*x_, "Use Custom Pairing Relay?", c.accept_fingerprint));
    } else {
      ASSERT_TRUE(answer_prompt(*x_, "Receive a Shared Server", c.accept_fingerprint)) << run.stderr_text();
    }
    std::optional<Reply> reply = run.receive();
    ASSERT_TRUE(reply);
    if (c.error.empty()) {
      EXPECT_EQ(reply->type, IPC_PAIRING_DONE) << reply->text1;
    } else {
      EXPECT_EQ(reply->type, IPC_PAIRING_FAILED);
      EXPECT_EQ(reply->text1, c.error);
      // A refused grant must leave no server list behind.
      EXPECT_FALSE(g_file_test(run.servers_path().c_str(), G_FILE_TEST_EXISTS));
    }
    EXPECT_EQ(run.wait_exit(), 0);
    if (c.error.empty()) {
      // Waits for the delete to show up in the log before the log is searched below. The cases
      // that expect no delete have nothing to wait for.
      EXPECT_TRUE(relay_->wait_request("DELETE", "/v1/pairings/" + session.pairing_id));
    }
    bool posted = false, deleted = false;
    for (const RelayRequest& r : relay_->requests()) {
      // The log also holds the sharing peer's requests and those of earlier cases. The token from
      // this link belongs to the receiver of this pairing alone, so it picks out the requests that
      // count.
      if (r.authorization != "Bearer " + session.token) continue;
      posted |= r.method == "POST";
      deleted |= r.method == "DELETE";
    }
    // For "other port" the fingerprint is accepted, so a request is posted, and the grant is
    // refused afterwards: posted is true and deleted false. For "fingerprint declined" both are
    // false.
    EXPECT_EQ(posted, c.accept_fingerprint && !c.relay_question) << "an access request only after the fingerprint";
    EXPECT_EQ(deleted, c.error.empty()) << "the receiver deletes only after success";
  }
}

}  // namespace
