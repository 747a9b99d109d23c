// The session controller against the rig's sshd: every way of signing in,
// host-key questions, the proxy with nginx behind the server, forwarding
// refusals, homepage answers and the socket watch, sudo prompts and idle
// bridge retirement (through the socket service, the bridge manager and the
// packaged helper), and the end of the SSH side after disconnect.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/address.h"
#include "foundation/pseudo_domains.h"
#include "session/tests/controller_harness.h"
#include "ssh/bridge/bridge_session.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/key_files.h"
#include "tests/support/private_etc.h"
#include "tests/support/sshd_fixture.h"
#include "session/tests/peers.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

namespace {

using namespace ivrel::test;
using namespace ivrel::session_test;

constexpr char kNotTrusted[] = "The server's SSH host key was not trusted.";

struct ProfilePtr {
  ServerProfile* profile;
  ~ProfilePtr() { server_profile_free(profile); }
};

// ------------------------------------------------------------- signing in

struct SignInCase {
  std::string name;
  bool password;         // else a key file
  bool kbd_interactive;  // password through keyboard-interactive only
  bool encrypted;        // a passphrase-protected key file
  std::string secret;    // what was typed
  bool agent;            // the authorized key is only in the agent
  int expect_type;       // 0 proxy ready, 1 failed
  uint32_t expect_kind;  // of the failure
  int32_t expect_code;
};

TEST(SessionController, SignInTable) {
  std::optional<TestUser> user = test_user();
  if (!running_as_root() || !user) GTEST_SKIP() << "needs root and the rig's test users";
  KeyFile key = key_file({KeyType::kEd25519});
  KeyFile encrypted = key_file({KeyType::kEd25519, KeyContainer::kOpenSsh, true});
  KeyFile stranger = key_file({KeyType::kEd25519}, "stranger");
  NginxFixture web;
  web.write("index.html", "session web app");

  const SignInCase cases[] = {
      {"key", false, false, false, "", false, 0, 0, 0},
      {"password", true, false, false, user->password, false, 0, 0, 0},
      {"keyboard-interactive", true, true, false, user->password, false, 0, 0, 0},
      {"wrong password", true, false, false, "wrong", false, 1, SSH_ERROR_SSH, SSH_CODE_AUTHENTICATION},
      {"encrypted key", false, false, true, kKeyPassphrase, false, 0, 0, 0},
      {"encrypted key without passphrase", false, false, true, "", false, 1, SSH_ERROR_SSH, SSH_CODE_KEY_LOCKED},
      {"agent", false, false, false, "", true, 0, 0, 0},
  };
  for (const SignInCase& c : cases) {
    SCOPED_TRACE(c.name);
    SshdOptions options = ed25519_server();
    if (c.kbd_interactive) {
      options.use_pam = true;
      options.kbd_interactive_authentication = true;
    } else {
      options.password_authentication = c.password;
    }
    SshdFixture sshd(options);
    sshd.authorize("root", key.public_line);
    std::optional<AgentFixture> agent;
    std::string key_path = c.encrypted ? encrypted.path : key.path;
    if (c.agent) {
      agent.emplace();
      agent->add(key);
      setenv("SSH_AUTH_SOCK", agent->socket_path().c_str(), 1);
      key_path = stranger.path;
    }
    ProfilePtr profile{test_profile(sshd.port(), c.password ? user->name : "root", c.password ? "" : key_path,
                                    trusted_fingerprint(sshd))};
    {
      ControllerRun run(profile.profile, c.secret);
      const SeenEvent* event = run.wait_event(c.expect_type);
      ASSERT_NE(event, nullptr);
      EXPECT_EQ(run.events().size(), 1u);
      if (c.expect_type == 1) {
        EXPECT_EQ(event->error_kind, c.expect_kind) << event->message;
        EXPECT_EQ(event->error_code, c.expect_code) << event->message;
      } else {
        ASSERT_EQ(event->proxy_url.rfind("http://", 0), 0u) << event->proxy_url;
        std::string body;
        EXPECT_EQ(fetch(event->proxy_url, loopback_url(web.port(), "/index.html"), &body), "200");
        EXPECT_EQ(body, "session web app");
        // The account's privilege decides which bridges may be kept.
        EXPECT_EQ(run.controller()->unprivileged, c.password);
      }
      EXPECT_TRUE(run.disconnect_and_wait()) << "the SSH side did not end after disconnect";
    }
    unsetenv("SSH_AUTH_SOCK");
  }
}

TEST(SessionController, ProxyAnswersWrongCredentialsWith407) {
  KeyFile key = key_file({KeyType::kEd25519});
  SshdFixture sshd(ed25519_server());
  sshd.authorize(current_user_name(), key.public_line);
  NginxFixture web;
  ProfilePtr profile{test_profile(sshd.port(), current_user_name(), key.path, trusted_fingerprint(sshd))};
  ControllerRun run(profile.profile, "");
  const SeenEvent* ready = run.wait_event(EVENT_PROXY_READY);
  ASSERT_NE(ready, nullptr);
  GUri* uri = g_uri_parse(ready->proxy_url.c_str(), G_URI_FLAGS_HAS_PASSWORD, nullptr);
  ASSERT_NE(uri, nullptr);
  std::string wrong =
      "http://" + std::string(g_uri_get_user(uri)) + ":not-it@127.0.0.1:" + std::to_string(g_uri_get_port(uri));
  g_uri_unref(uri);
  EXPECT_EQ(fetch(wrong, loopback_url(web.port(), "/")), "407");
}

TEST(SessionController, KeyFileRules) {
  // Key authentication reads the key file; password authentication never
  // touches it.
  KeyFile key = key_file({KeyType::kEd25519});
  SshdOptions options = ed25519_server();
  options.password_authentication = true;
  SshdFixture sshd(options);
  sshd.authorize(current_user_name(), key.public_line);
  {
    ProfilePtr profile{
        test_profile(sshd.port(), current_user_name(), "/nonexistent/id_ed25519", trusted_fingerprint(sshd))};
    ControllerRun run(profile.profile, "");
    const SeenEvent* failed = run.wait_event(EVENT_FAILED);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->error_kind, SSH_ERROR_SSH);
    EXPECT_NE(failed->message.find("/nonexistent/id_ed25519"), std::string::npos) << failed->message;
  }
  {
    ProfilePtr profile{test_profile(sshd.port(), "nobody-such-user", "", trusted_fingerprint(sshd))};
    server_profile_set_text(&profile.profile->key_file, "/nonexistent/id_ed25519");
    ControllerRun run(profile.profile, "pw");
    const SeenEvent* failed = run.wait_event(EVENT_FAILED);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->message.find("/nonexistent"), std::string::npos) << failed->message;
  }
}

// ---------------------------------------------------------------- host key

TEST(SessionController, HostKeyQuestions) {
  KeyFile key = key_file({KeyType::kEd25519});
  SshdFixture sshd(ed25519_server());
  sshd.authorize(current_user_name(), key.public_line);
  std::string fingerprint = trusted_fingerprint(sshd);

  // No saved fingerprint: asked once, with the fingerprint ssh-keygen shows.
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accepted" : "refused");
    ProfilePtr profile{test_profile(sshd.port(), current_user_name(), key.path)};
    ControllerRun run(profile.profile, "", [accept](ControllerRun& self, const SessionEvent* event) {
      if (event->type == EVENT_HOST_KEY) session_ctl_answer_host_key(self.controller(), event->prompt_id, accept);
    });
    const SeenEvent* outcome = run.wait_event(accept ? EVENT_PROXY_READY : EVENT_FAILED);
    ASSERT_NE(outcome, nullptr);
    ASSERT_EQ(run.events().front().type, EVENT_HOST_KEY);
    EXPECT_EQ(run.events().front().fingerprint, fingerprint);
    EXPECT_NE(run.events().front().prompt_id, 0u);
    if (!accept) {
      EXPECT_EQ(outcome->message, kNotTrusted);
      EXPECT_EQ(outcome->error_kind, SSH_ERROR_HOST_KEY);
    } else {
      EXPECT_EQ(std::string(run.controller()->trusted_fingerprint), fingerprint);
    }
  }
  // A saved fingerprint that differs is asked about too; a matching one is not.
  {
    ProfilePtr profile{test_profile(sshd.port(), current_user_name(), key.path,
                                    key_file({KeyType::kEd25519}, "stranger").fingerprint)};
    ControllerRun run(profile.profile, "");
    const SeenEvent* asked = run.wait_event(EVENT_HOST_KEY);
    ASSERT_NE(asked, nullptr);
    EXPECT_EQ(asked->fingerprint, fingerprint);
    // Disconnecting with the question open refuses the key; nothing waits.
    EXPECT_TRUE(run.disconnect_and_wait());
    EXPECT_TRUE(sshd.wait_for_log("Connection closed")) << sshd.log();
  }
}

// ------------------------------------------------------ forwarding refusals

TEST(SessionController, ForwardingRefusalsBecomeEventNine) {
  KeyFile key = key_file({KeyType::kEd25519});
  NginxFixture web;
  ByteServer other({.mode = ByteServer::Mode::kEcho});
  SshdOptions options = ed25519_server();
  int closed_port = free_tcp_port();
  options.overrides = {
      {"PermitOpen", "127.0.0.1:" + std::to_string(web.port()) + " 127.0.0.1:" + std::to_string(closed_port)}};
  SshdFixture sshd(options);
  sshd.authorize(current_user_name(), key.public_line);
  ProfilePtr profile{test_profile(sshd.port(), current_user_name(), key.path, trusted_fingerprint(sshd))};
  ControllerRun run(profile.profile, "");
  const SeenEvent* ready = run.wait_event(EVENT_PROXY_READY);
  ASSERT_NE(ready, nullptr);
  std::string proxy = ready->proxy_url;

  web.write("index.html", "allowed");
  EXPECT_EQ(fetch(proxy, loopback_url(web.port(), "/")), "200");
  EXPECT_NE(fetch(proxy, loopback_url(other.port(), "/")), "200");
  const SeenEvent* denied = run.wait_event(EVENT_FORWARDING_DENIED);
  ASSERT_NE(denied, nullptr);
  EXPECT_EQ(denied->user_url, "https://localhost:" + std::to_string(other.port()) + "/");
  EXPECT_EQ(denied->message, "Your SSH connection succeeded, but the server refused forwarding to port " +
                                 std::to_string(other.port()) +
                                 ". The server's SSH policy does not allow this connection.");
  // Refusals of socket targets, or for any other reason, make no event.
  size_t seen = run.events().size();
  fetch(proxy, loopback_url(closed_port, "/"));  // allowed, but nothing listens there
  fetch(proxy, "http+unix://%2Frun%2Fnone.sock/");
  ControllerRun::pump_for(std::chrono::milliseconds(500));
  for (size_t i = seen; i < run.events().size(); ++i) EXPECT_NE(run.events()[i].type, EVENT_FORWARDING_DENIED);
}

// ------------------------------------------------------------- homepage

class SessionHomepage : public ::testing::Test {
 protected:
  void SetUp() override {
    options_ = ed25519_server();
    // The homepage lookup reads $XDG_CONFIG_HOME/ivrelssh/homepage.
    options_.config_lines = {"SetEnv XDG_CONFIG_HOME=" + config_.path()};
    mkdir(config_.file("ivrelssh").c_str(), 0755);
    sshd_.emplace(options_);
    sshd_->authorize(current_user_name(), key_.public_line);
    profile_ = test_profile(sshd_->port(), current_user_name(), key_.path, trusted_fingerprint(*sshd_));
  }
  void TearDown() override { server_profile_free(profile_); }
  void write_homepage(const std::string& text) { write_file(config_.file("ivrelssh/homepage"), text, 0644); }

  TempDir config_;
  KeyFile key_ = key_file({KeyType::kEd25519});
  SshdOptions options_;
  std::optional<SshdFixture> sshd_;
  ServerProfile* profile_ = nullptr;
};

TEST_F(SessionHomepage, AnswersCarryTheRequestNumber) {
  ControllerRun run(profile_, "");
  ASSERT_NE(run.wait_event(EVENT_PROXY_READY), nullptr);
  struct Case {
    std::string file;  // empty: no file
    int type;
    std::string user_url;
    std::string message_start;
  } cases[] = {
      {"http://localhost:8080/app\n", EVENT_HOMEPAGE, "http://localhost:8080/app", ""},
      {"8080\n", EVENT_HOMEPAGE, "http://localhost:8080/", ""},
      {"http+unix://%2Frun%2Fapp.sock/x\n", EVENT_HOMEPAGE, "http+unix://%2Frun%2Fapp.sock/x", ""},
      {"ftp://example.org/\n", EVENT_HOMEPAGE, "", "Invalid server homepage: "},
      {"", EVENT_NO_HOMEPAGE, "", ""},
  };
  uint32_t number = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.file.empty()) {
      unlink(config_.file("ivrelssh/homepage").c_str());
      struct stat st;
      if (stat("/etc/ivrelssh/homepage", &st) == 0) continue;  // a system homepage answers instead
    } else {
      write_homepage(c.file);
    }
    size_t from = run.events().size();
    session_ctl_request_homepage(run.controller(), ++number);
    const SeenEvent* answer = nullptr;
    ASSERT_TRUE(ControllerRun::pump_until([&] { return run.events().size() > from; }));
    answer = &run.events()[from];
    EXPECT_EQ(answer->type, c.type);
    EXPECT_EQ(answer->request_number, number);
    EXPECT_EQ(answer->user_url, c.user_url);
    EXPECT_EQ(answer->message.rfind(c.message_start, 0), 0u) << answer->message;
  }
}

// A listening Unix socket at the path, handed to the user.
int bind_socket(const std::string& path, const TestUser& user) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(listen(fd, 4), 0);
  EXPECT_EQ(chown(path.c_str(), user.uid, user.gid), 0);
  return fd;
}

size_t gone_events(const ControllerRun& run, const std::string& user_url) {
  size_t count = 0;
  for (const SeenEvent& event : run.events())
    count += event.type == EVENT_HOMEPAGE_SOCKET_GONE && event.user_url == user_url;
  return count;
}

// The homepage's socket is watched through the socket service (the packaged
// helper, as the rig's test user), one path at a time: the socket going away
// is told once the helper's grace has passed; a socket that is no longer the
// homepage's is not.
TEST(SessionHomepageWatch, OnlyTheHomepagesSocketIsWatched) {
  std::optional<TestUser> user = test_user();
  if (!running_as_root() || !user) GTEST_SKIP() << "needs root and the rig's test users";
  TempDir config("ivrel-config-");
  TempDir runtime("ivrel-runtime-");
  TempDir sockets("ivrel-watch-");
  const std::string a = sockets.file("a.sock");
  const std::string b = sockets.file("b.sock");
  auto user_url = [](const std::string& path) {
    std::string encoded;
    for (char c : path) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    return "http+unix://" + encoded + "/";
  };
  mkdir(config.file("ivrelssh").c_str(), 0755);
  mkdir(config.file("vaduruzor").c_str(), 0755);
  write_file(config.file("vaduruzor/http-unix.allow"), a + "\n" + b + "\n", 0644);
  for (const TempDir* dir : {&config, &runtime, &sockets}) {
    chmod(dir->path().c_str(), dir == &runtime ? 0700 : 0755);
    dir->chown_to(user->uid, user->gid);
  }
  int a_fd = bind_socket(a, *user);
  int b_fd = bind_socket(b, *user);
  SshdOptions options = ed25519_server();
  options.config_lines = {"SetEnv XDG_CONFIG_HOME=" + config.path() + " XDG_RUNTIME_DIR=" + runtime.path()};
  SshdFixture sshd(options);
  KeyFile key = key_file({KeyType::kEd25519});
  sshd.authorize(user->name, key.public_line);
  ProfilePtr profile{test_profile(sshd.port(), user->name, key.path, trusted_fingerprint(sshd))};
  ControllerRun run(profile.profile, "", {}, bin_dir() + "/helpers");
  ASSERT_NE(run.wait_event(EVENT_PROXY_READY), nullptr);
  auto ask = [&](const std::string& homepage) {
    write_file(config.file("ivrelssh/homepage"), homepage + "\n", 0644);
    size_t from = run.events().size();
    session_ctl_request_homepage(run.controller(), 1);
    return ControllerRun::pump_until([&] { return run.events().size() > from; });
  };
  ASSERT_TRUE(ask(user_url(a)));
  ASSERT_TRUE(ask(user_url(a)));
  ASSERT_TRUE(ask(user_url(b)));
  // The helper has the watch once it reported the socket present.
  ControllerRun::pump_for(std::chrono::milliseconds(2500));

  // Both go: only the homepage's is told.
  close(a_fd);
  close(b_fd);
  unlink(a.c_str());
  unlink(b.c_str());
  ASSERT_TRUE(ControllerRun::pump_until([&] { return gone_events(run, user_url(b)) == 1; }, std::chrono::seconds(10)));
  ControllerRun::pump_for(std::chrono::milliseconds(1000));
  EXPECT_EQ(gone_events(run, user_url(a)), 0u);

  // Once the homepage is no socket, nothing is watched.
  b_fd = bind_socket(b, *user);
  ASSERT_TRUE(ask("http://localhost:81/"));
  ControllerRun::pump_for(std::chrono::milliseconds(1500));
  close(b_fd);
  unlink(b.c_str());
  ControllerRun::pump_for(std::chrono::milliseconds(5000));
  EXPECT_EQ(gone_events(run, user_url(b)), 1u);

  // A path no pseudo host can name (over 141 bytes) has no tab to tell.
  size_t before = run.events().size();
  const std::string unnamed = "/" + std::string(141, 'l');
  session_ctl_on_socket_watch(run.controller(), unnamed.data(), unnamed.size(), false);
  ControllerRun::pump_for(std::chrono::milliseconds(300));
  EXPECT_EQ(run.events().size(), before);
}

// ------------------------------------------------ sudo and retirement

// sshd, a private /etc whose system allowlist lists the socket web apps,
// and the packaged helpers: the session's sudo preparation and its idle
// retirement run real bridges.
class SessionBridges : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root";
    if (access((helpers_dir() + "/ivrel-socket-bridge-linux-x86_64-glibc").c_str(), R_OK) != 0)
      GTEST_SKIP() << "no packaged helper";
    std::string why;
    etc_ = PrivateEtc::enter({}, &why);
    if (!etc_) GTEST_SKIP() << why;
    sshd_.emplace(ed25519_server());
  }
  void TearDown() override { server_profile_free(profile_); }

  static std::string helpers_dir() { return bin_dir() + "/helpers"; }
  static void allow(const std::vector<std::string>& paths) {
    mkdir("/etc/vaduruzor", 0755);
    std::string text;
    for (const std::string& path : paths) text += path + "\n";
    write_file("/etc/vaduruzor/http-unix.allow", text, 0644);
  }
  // A profile that logs `user` in with the key.
  const ServerProfile* login(const std::string& user) {
    sshd_->authorize(user, key_.public_line);
    server_profile_free(profile_);
    profile_ = test_profile(sshd_->port(), user, key_.path, trusted_fingerprint(*sshd_));
    return profile_;
  }

  std::unique_ptr<PrivateEtc> etc_;
  KeyFile key_ = key_file({KeyType::kEd25519});
  std::optional<SshdFixture> sshd_;
  ServerProfile* profile_ = nullptr;
};

struct Resumed {
  int calls = 0;
  int answer = -1;
};

void record_resume(void* data, uint8_t answer) {
  auto* resumed = static_cast<Resumed*>(data);
  ++resumed->calls;
  resumed->answer = answer;
}

std::string sudo_password() {
  const char* set = std::getenv("IVREL_TEST_PASSWORD");
  return set && *set ? set : "ivrel-test-password";
}

// Wrong sudo passwords of a user in sudo's log since the object was made.
class SudoAttempts {
 public:
  explicit SudoAttempts(const std::string& user)
      : user_(user), lock_(kSudoLogLock), start_(read_file(kTestSudoLog).size()) {}
  size_t wrong() const {
    std::string all = read_file(kTestSudoLog);
    return count_of(all.substr(std::min(start_, all.size())), " : " + user_ + " : 1 incorrect password attempt");
  }

 private:
  std::string user_;
  MachineLock lock_;
  size_t start_;
};

// The proxy's address of a socket's root page.
std::string socket_url(const std::string& path) {
  std::string user_url = "http+unix://";
  for (char c : path) user_url += c == '/' ? std::string("%2F") : std::string(1, c);
  WebAddress* address = address_parse_url((user_url + "/").c_str());
  std::string url = address ? address->url : "";
  address_free(address);
  return url;
}

// A root-only socket web app: the first preparation finds that sudo wants
// the password and asks; the prompt waits however long the user takes; a
// wrong password asks again (one wrong attempt for sudo); the right one
// starts the sudo bridge, resumes the connection and loads the page.
TEST_F(SessionBridges, SudoPromptsLiveUntilAnswered) {
  std::optional<TestUser> user = test_user("ivreltest");
  if (!user) GTEST_SKIP() << "needs the rig's test user";
  HomeLock home(user->name);
  MachineLock root_copies(kSudoBridgeRootLock);
  SudoAttempts attempts(user->name);
  NginxFixture web({.root_only_socket = true});
  web.write("index.html", "root web app");
  const std::string path = web.root_socket_path();
  allow({path});
  ControllerRun run(login(user->name), "", {}, helpers_dir());
  const SeenEvent* ready = run.wait_event(EVENT_PROXY_READY);
  ASSERT_NE(ready, nullptr);
  SessionController* controller = run.controller();
  Resumed resumed;
  session_ctl_on_bridge_event(controller, controller->pool, 0, path.data(), path.size(), record_resume, &resumed);
  const SeenEvent* first = run.wait_event(EVENT_SUDO_NEEDED);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->socket_path, path);
  EXPECT_EQ(first->error_kind, 0u);
  uint32_t first_id = first->prompt_id;
  // The prompt stays pending after its delivery while the loop runs on.
  ControllerRun::pump_for(std::chrono::milliseconds(2000));
  EXPECT_EQ(resumed.calls, 0);

  size_t from = run.events().size();
  session_ctl_answer_sudo(controller, first_id, "not the password");
  const SeenEvent* again = run.wait_event(EVENT_SUDO_NEEDED, from);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->prompt_id, first_id);
  EXPECT_EQ(attempts.wrong(), 1u);
  session_ctl_answer_sudo(controller, first_id, sudo_password().c_str());  // answered already: nothing
  ControllerRun::pump_for(std::chrono::milliseconds(100));
  EXPECT_EQ(resumed.calls, 0);

  from = run.events().size();
  session_ctl_answer_sudo(controller, again->prompt_id, sudo_password().c_str());
  const SeenEvent* prepared = run.wait_event(EVENT_BRIDGE, from);
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(prepared->error_kind, 0u) << prepared->message;
  EXPECT_EQ(resumed.calls, 1);
  EXPECT_EQ(resumed.answer, 1);
  EXPECT_EQ(attempts.wrong(), 1u);
  // The running sudo bridge carries the page.
  std::string body;
  EXPECT_EQ(fetch(ready->proxy_url, socket_url(path), &body), "200");
  EXPECT_EQ(body, "root web app");
  EXPECT_TRUE(run.disconnect_and_wait(std::chrono::seconds(30)));
}

TEST_F(SessionBridges, CancelledOrAbandonedPromptsFailTheConnection) {
  std::optional<TestUser> user = test_user("ivreltest");
  if (!user) GTEST_SKIP() << "needs the rig's test user";
  HomeLock home(user->name);
  MachineLock root_copies(kSudoBridgeRootLock);
  ControllerRun run(login(user->name), "", {}, helpers_dir());
  ASSERT_NE(run.wait_event(EVENT_PROXY_READY), nullptr);
  SessionController* controller = run.controller();
  static constexpr char kPath[] = "/run/root-app.sock";

  Resumed cancelled;
  session_ctl_on_bridge_event(controller, controller->pool, 0, kPath, sizeof kPath - 1, record_resume, &cancelled);
  const SeenEvent* asked = run.wait_event(EVENT_SUDO_NEEDED);
  ASSERT_NE(asked, nullptr);
  size_t from = run.events().size();
  session_ctl_answer_sudo(controller, asked->prompt_id, nullptr);
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_EQ(cancelled.answer, 0);
  ControllerRun::pump_for(std::chrono::milliseconds(200));
  EXPECT_EQ(run.events().size(), from) << "the browser is told nothing";

  Resumed abandoned;
  session_ctl_on_bridge_event(controller, controller->pool, 0, kPath, sizeof kPath - 1, record_resume, &abandoned);
  ASSERT_NE(run.wait_event(EVENT_SUDO_NEEDED, from), nullptr);
  EXPECT_TRUE(run.disconnect_and_wait(std::chrono::seconds(30)));
  EXPECT_EQ(abandoned.calls, 1);
  EXPECT_EQ(abandoned.answer, 0);
}

// A preparation the helper refuses (a socket on no allowlist) is event 6
// with the helper's reason, and the connection is resumed with a refusal.
TEST_F(SessionBridges, PreparationFailureIsEventSix) {
  MachineLock root_copies(kSudoBridgeRootLock);
  TempDir sockets("ivrel-unlisted-");
  ByteServer unlisted({ByteServer::Mode::kEcho, sockets.file("app.sock")});
  allow({});
  ControllerRun run(login(current_user_name()), "", {}, helpers_dir());
  ASSERT_NE(run.wait_event(EVENT_PROXY_READY), nullptr);
  const std::string path = unlisted.unix_path();
  Resumed resumed;
  session_ctl_on_bridge_event(run.controller(), run.controller()->pool, 0, path.data(), path.size(), record_resume,
                              &resumed);
  const SeenEvent* event = run.wait_event(EVENT_BRIDGE);
  ASSERT_NE(event, nullptr);
  EXPECT_NE(event->error_kind, 0u);
  EXPECT_NE(event->message.find("allowlist"), std::string::npos) << event->message;
  EXPECT_EQ(resumed.calls, 1);
  EXPECT_EQ(resumed.answer, 0);
}

struct ListedBridge {
  uint64_t id;
  std::string path;
  uint64_t live_streams;
};

std::vector<ListedBridge> list_bridges(SessionPool* pool) {
  std::promise<std::vector<ListedBridge>> done;
  bridge_list(
      pool,
      [](void* data, const BridgeListEntry* entries, size_t count, SshError) {
        std::vector<ListedBridge> out;
        for (size_t i = 0; i < count; ++i)
          out.push_back(ListedBridge{entries[i].id, std::string(entries[i].socket_path, entries[i].socket_path_length),
                                     entries[i].live_streams});
        static_cast<std::promise<std::vector<ListedBridge>>*>(data)->set_value(out);
      },
      &done);
  return done.get_future().get();
}

bool listed(const std::vector<ListedBridge>& bridges, const std::string& path) {
  for (const ListedBridge& bridge : bridges)
    if (bridge.path == path) return true;
  return false;
}

// Three bridges idle for long: the one no tab uses and nothing streams
// through is closed; the tab's and the one with a live stream stay.
TEST_F(SessionBridges, IdleBridgesAreRetiredButNotBusyOnes) {
  MachineLock root_copies(kSudoBridgeRootLock);
  TempDir sockets("ivrel-retire-");
  chmod(sockets.path().c_str(), 0755);
  ByteServer idle({ByteServer::Mode::kEcho, sockets.file("idle.sock")});
  ByteServer streams({ByteServer::Mode::kSink, sockets.file("streams.sock")});
  ByteServer tab({ByteServer::Mode::kEcho, sockets.file("tab.sock")});
  const std::vector<std::string> paths = {idle.unix_path(), streams.unix_path(), tab.unix_path()};
  allow(paths);
  ControllerRun run(login(current_user_name()), "", {}, helpers_dir());
  const SeenEvent* ready = run.wait_event(EVENT_PROXY_READY);
  ASSERT_NE(ready, nullptr);
  SessionController* controller = run.controller();
  for (const std::string& path : paths) {
    std::promise<SshError> prepared;
    bridge_prepare_sudo_socket(
        controller->pool, path.data(), path.size(), nullptr, 0,
        [](void* data, SshError error) { static_cast<std::promise<SshError>*>(data)->set_value(error); }, &prepared);
    EXPECT_EQ(prepared.get_future().get().kind, 0u) << path;
  }
  ASSERT_EQ(list_bridges(controller->pool).size(), 3u);
  // A request that the sink never answers keeps a stream open.
  Subprocess curl(Subprocess::Options{.argv = {"curl", "-s", "-o", "/dev/null", "--max-time", "30", "-x",
                                               ready->proxy_url, socket_url(streams.unix_path())}});
  ASSERT_TRUE(streams.wait_connections(1));
  ASSERT_TRUE(session_ctl_update_socket_tab(controller, 9, tab.unix_path().c_str(), ""));
  // Every path looks idle for long, as if 30 s had passed.
  for (const std::string& path : paths) controller->registry->idle_since[path] = -1000;
  std::vector<ListedBridge> bridges;
  ASSERT_TRUE(ControllerRun::pump_until([&] {
    bridges = list_bridges(controller->pool);
    return !listed(bridges, idle.unix_path());
  }));
  ControllerRun::pump_for(std::chrono::milliseconds(2500));
  bridges = list_bridges(controller->pool);
  EXPECT_TRUE(listed(bridges, streams.unix_path()));
  EXPECT_TRUE(listed(bridges, tab.unix_path()));
  EXPECT_EQ(bridges.size(), 2u);

  // Once the stream ends (the browser gave up the request), its bridge
  // gets the whole quiet time again, counted from the last tick that saw
  // the stream.
  curl.stop();
  ASSERT_TRUE(streams.wait_closed(0));
  ControllerRun::pump_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(listed(list_bridges(controller->pool), streams.unix_path()));
  const double quiet_since = controller->registry->idle_since.at(streams.unix_path());
  const double now = static_cast<double>(g_get_monotonic_time()) / G_USEC_PER_SEC;
  EXPECT_GT(quiet_since, now - 5);
  // As if the rest of the quiet time had passed.
  controller->registry->idle_since[streams.unix_path()] = quiet_since - SOCKET_TABS_IDLE_SECONDS;
  ASSERT_TRUE(ControllerRun::pump_until([&] {
    bridges = list_bridges(controller->pool);
    return !listed(bridges, streams.unix_path());
  }));
  EXPECT_TRUE(listed(bridges, tab.unix_path()));
}

// ---------------------------------------------------------------- ending

TEST(SessionController, DisconnectEndsTheSshSideWhileTheServerIsFrozen) {
  // The server stops answering mid-session; the pool's shutdown must not
  // wait for it.
  KeyFile key = key_file({KeyType::kEd25519});
  SshdOptions options = ed25519_server();
  options.mode = SshdOptions::Mode::kAcceptor;
  SshdFixture sshd(options);
  sshd.authorize(current_user_name(), key.public_line);
  ProfilePtr profile{test_profile(sshd.port(), current_user_name(), key.path, trusted_fingerprint(sshd))};
  ControllerRun run(profile.profile, "");
  ASSERT_NE(run.wait_event(EVENT_PROXY_READY), nullptr);
  sshd.signal_connection(0, SIGSTOP);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run.disconnect_and_wait(std::chrono::seconds(8)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  sshd.signal_connection(0, SIGCONT);
}

}  // namespace
