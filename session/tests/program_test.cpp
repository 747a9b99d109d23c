// ivrel-vesk-session as the launcher starts it, with the test as the
// browser on fd 3: the command line, sign-in through the window (typed with
// xdotool), host-key dialogs, the proxy against sshd and nginx, the browser
// message rules, links and the server selector, and teardown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "foundation/ipc.h"
#include "foundation/pseudo_domains.h"
#include "session/tests/program_rig.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "session/tests/peers.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

namespace {

using namespace ivrel::test;
using namespace ivrel::session_test;

// Most tests pair a KeyServer, which supplies an sshd and the matching saved entry, with a
// SessionRun that writes servers.ini and runs the program. Servers are declared before the run, so
// the program is stopped before its peers go away. Attached tests take the two opening messages
// with expect_session() and then read answers strictly in order, since an unread message would be
// taken for the next answer. OwnBrowser tests have no socket: they follow the fake browser through
// its received.log and end it through a quit file, both in the work directory.
constexpr char kId[] = "5f0c3f62-8a4c-4f2e-9c55-1d2b3c4d5e6f";

// GLib allocates the string, so it is copied before g_free(). A random id keeps entries distinct
// without a shared counter.
std::string new_id() {
  char* id = g_uuid_string_random();
  std::string text = id;
  g_free(id);
  return text;
}

// lstat() does not follow links, so a dangling symlink counts as present. It works for sockets
// too, and any error, not just a missing path, reads as absent.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A key-authenticated saved server on the rig's sshd, host key trusted.
struct KeyServer {
  KeyFile key = key_file({KeyType::kEd25519});
  SshdFixture sshd;
  SavedServer saved;
  // Callers that change the options start from ed25519_server(), because the body asks for the
  // ed25519 fingerprint. sshd is built in the initialiser list, so its port is known when saved is
  // filled in.
  explicit KeyServer(SshdOptions options = ed25519_server()) : sshd(options) {
    sshd.authorize(current_user_name(), key.public_line);
    saved = {
        new_id(), "Rig box", sshd.port(), current_user_name(), key.path, sshd.host_key(KeyType::kEd25519).fingerprint};
  }
};

// --------------------------------------------------------- command line

TEST(SessionProgram, CommandLineRefusals) {
  // The entry is saved but no case here gets as far as connecting to it. Since kId is known, a
  // command line that uses it can be refused only for its other words.
  SessionRun run({{kId, "Rig box", 22, "root", "/k", ""}});
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : run.environment()) env[name] = value;
  std::string exe = bin_dir() + "/ivrel-vesk-session";
  const std::vector<std::vector<std::string>> refused = {
      {exe},
      {exe, kId, "--attach"},
      {exe, kId, "--detach", run.transport_dir()},
      {exe, kId, "--attach", run.transport_dir(), "extra"},
      {exe, "not-a-uuid"},
      {exe, "not-a-uuid", "--attach", run.transport_dir()},
      {exe, new_id()},  // not saved
  };
  for (const auto& argv : refused) {
    // The word count tells apart cases that share the same id, such as the three that begin with
    // kId.
    SCOPED_TRACE(argv.size() > 1 ? argv[1] + " (" + std::to_string(argv.size()) + " words)" : "no arguments");
    std::string output;
    EXPECT_EQ(run_command(argv, &output, env), 1);
    // Argument errors are silent: the exit status is the whole answer, unlike the display and
    // servers.ini failures below.
    EXPECT_EQ(output, "");
  }
  // Without a display, before anything else.
  std::string output;
  Subprocess::Options options;
  options.argv = {exe, kId};
  options.env_set = {{"GDK_BACKEND", "x11"}, {"XDG_CONFIG_HOME", run.config_dir()}};
  // Inherited display variables must go as well, or the program could open a window on the desktop
  // running the tests. The id and its configuration are good, so the missing display is the one
  // reason left.
  options.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  EXPECT_EQ(run_command(options, &output), 1);
  EXPECT_EQ(output, "Could not connect to the desktop display.\n");
  // A servers.ini that cannot be read.
  write_file(run.servers_ini(), "[" + std::string(kId) + "]\nname=\xff\xfe\n");
  // The display message is still in output and could satisfy the not-empty check below by itself.
  output.clear();
  EXPECT_EQ(run_command({exe, kId}, &output, env), 1);
  EXPECT_NE(output, "");
}

// -------------------------------------------------- the attached session

TEST(SessionProgram, AttachedSessionServesTheBrowser) {
  NginxFixture web;
  web.write("index.html", "web app behind ssh");
  // A second live listener: its port answers on the machine itself, so a failed request through
  // the proxy comes from the server's policy and not from a closed port.
  ByteServer refused({.mode = ByteServer::Mode::kEcho});
  // The server names a machine no companion archive exists for, so the
  // installation below ends before any download.
  TempDir stubs;
  chmod(stubs.path().c_str(), 0755);
  write_file(stubs.file("uname"), "#!/bin/sh\n[ \"$1\" = -m ] && exec echo riscv64\nexec /bin/uname \"$@\"\n", 0755);
  SshdOptions options = ed25519_server();
  options.overrides = {{"PermitOpen", "127.0.0.1:" + std::to_string(web.port())}};
  // The stub directory comes first, so `uname -m` on the server prints riscv64, while other uname
  // calls pass through to /bin/uname.
  options.config_lines = {"SetEnv PATH=" + stubs.path() + ":/usr/bin:/bin"};
  KeyServer server(options);
  SessionRun run({server.saved});
  run.start(server.saved.id);
  std::string proxy = run.expect_session("Rig box", current_user_name());
  ASSERT_FALSE(proxy.empty()) << run.stderr_text();
  EXPECT_TRUE(exists(run.transport_dir() + "/proxy"));

  EXPECT_EQ(fetch(proxy, loopback_url(web.port(), "/index.html")), "200");
  std::string wrong = proxy;
  wrong.replace(wrong.find(':', 7) + 1, wrong.find('@') - wrong.find(':', 7) - 1, "wrong");
  EXPECT_EQ(fetch(wrong, loopback_url(web.port(), "/")), "407");

  // The server refuses a port: message 9 with the https URL of host and port.
  fetch(proxy, loopback_url(refused.port(), "/"));
  // The result of the fetch is ignored, because the refusal is reported to the browser over the
  // socket.
  std::optional<BrowserMessage> denied = run.receive();
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->type, IPC_FORWARDING_DENIED);
  // The page asked for the loopback pseudo host, but the message names localhost, with the port
  // unchanged.
  EXPECT_EQ(denied->text1, "https://localhost:" + std::to_string(refused.port()) + "/");
  EXPECT_EQ(denied->text2, "Your SSH connection succeeded, but the server refused forwarding to port " +
                               std::to_string(refused.port()) +
                               ". The server's SSH policy does not allow this connection.");

  // Two home requests back to back: one lookup, one answer with the second
  // number. A single request first tells how many commands a lookup runs.
  auto commands = [&] { return count_of(server.sshd.log(), "Starting session: command"); };
  ASSERT_TRUE(run.send(IPC_HOME_REQUEST, 3));
  std::optional<BrowserMessage> answer = run.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 3u);
  // Counted after the answer, when the lookup's commands are in the log. If the log then shows 3,
  // the probe took 1 and a lookup takes 2.
  size_t per_lookup = commands() - 1;  // less the uid probe
  ASSERT_TRUE(run.send(IPC_HOME_REQUEST, 4));
  ASSERT_TRUE(run.send(IPC_HOME_REQUEST, 5));
  answer = run.receive();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->type == IPC_HOMEPAGE || answer->type == IPC_NO_HOMEPAGE) << answer->type;
  // Request 4 gets no answer of its own: the first message to arrive already carries the newer
  // number.
  EXPECT_EQ(answer->number, 5u);
  EXPECT_FALSE(run.receive(std::chrono::milliseconds(1500))) << "a second answer";
  // With 2 commands per lookup the total must be 5: the probe, the first lookup and one shared by
  // requests 4 and 5. A lookup for each of the two would make it 7.
  EXPECT_EQ(commands(), 1 + 2 * per_lookup);

  // An install request while busy is ignored and never answered.
  ASSERT_TRUE(run.send(IPC_HOME_REQUEST, 6));
  ASSERT_TRUE(run.send(IPC_INSTALL_COMPANION, 7));
  answer = run.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->number, 6u);
  // Request 7 is dropped, not put off until 6 is done: after this quiet spell there is neither an
  // answer nor a question on screen.
  EXPECT_FALSE(run.receive(std::chrono::milliseconds(1500)));
  EXPECT_EQ(run.ui_dump().find("Install Ivrel Dazi"), std::string::npos);

  // Asked when idle, the install question comes up; Cancel answers 3.
  ASSERT_TRUE(run.send(IPC_INSTALL_COMPANION, 8));
  // press() acts on what is there at that moment, so the dialog has to be up first.
  ASSERT_TRUE(run.wait_ui("Install Ivrel Dazi on Rig box?"));
  ASSERT_TRUE(run.press("Cancel")) << run.ui_dump();
  answer = run.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, IPC_NO_HOMEPAGE);
  // The answer repeats the number of the install request, which is how the browser can match it
  // after a long wait for the user.
  EXPECT_EQ(answer->number, 8u);
  // Install answers 10, then the installation's own homepage answer.
  ASSERT_TRUE(run.send(IPC_INSTALL_COMPANION, 9));
  ASSERT_TRUE(run.wait_ui("Install Ivrel Dazi on Rig box?"));
  ASSERT_TRUE(run.press("Install"));
  answer = run.receive();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->type, IPC_INSTALL_STARTED);
  EXPECT_EQ(answer->number, 9u);
  answer = run.receive();
  ASSERT_TRUE(answer);
  // A failed installation still ends in a homepage message, with the reason in text2; the
  // architecture in it comes from the uname stub. Both answers to this request carry 9.
  EXPECT_EQ(answer->type, IPC_HOMEPAGE);
  EXPECT_EQ(answer->number, 9u);
  EXPECT_EQ(answer->text2, "Ivrel Dazi is not packaged for riscv64 glibc.");

  // Tab reports that the registry takes keep the session.
  ASSERT_TRUE(run.send(IPC_TAB_SOCKETS, 12, "/run/app.sock", ""));
  ASSERT_TRUE(run.send(IPC_TAB_SOCKETS, 12, "", ""));
  // No exit status within the half second means the program is still running, so a path and then
  // an empty report for the same tab were both accepted.
  EXPECT_FALSE(run.wait_exit(std::chrono::milliseconds(500)));

  // The browser closes: message 2, then hang-up; one teardown.
  ASSERT_TRUE(run.send(IPC_BROWSER_CLOSING));
  run.close_socket();
  std::optional<int> status = run.wait_exit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // The program removes the socket it made but not the directory, which it was only given.
  EXPECT_FALSE(exists(run.transport_dir() + "/proxy"));
  EXPECT_TRUE(exists(run.transport_dir())) << "the launcher's directory stays";
}

// Each case gets a new SessionRun because the bad message ends the program, while one sshd serves
// them all. Every case differs from an accepted message in a detail such as a number, a text or
// the type.
TEST(SessionProgram, BrokenRulesEndTheSession) {
  KeyServer server;
  struct Case {
    std::string name;
    uint32_t type, number;
    std::string text1, text2;
  } cases[] = {
      {"tab id 0", IPC_TAB_SOCKETS, 0, "/run/a.sock", ""},
      {"tab path with a line feed", IPC_TAB_SOCKETS, 4, "/run/a\n.sock", ""},
      {"relative tab path", IPC_TAB_SOCKETS, 4, "run/a.sock", ""},
      {"link with a number", IPC_OPEN_LINK, 1, "https://example.org/", ""},
      {"link with text2", IPC_OPEN_LINK, 0, "https://example.org/", "x"},
      {"link to a private address", IPC_OPEN_LINK, 0, "http://10.1.2.3/", ""},
      {"home request with a text", IPC_HOME_REQUEST, 1, "x", ""},
      {"closing with a text", IPC_BROWSER_CLOSING, 0, "", "x"},
      {"servers with a text", IPC_OPEN_SERVERS, 0, "x", ""},
      {"install with a text", IPC_INSTALL_COMPANION, 1, "", "x"},
      {"unknown type", 99, 0, "", ""},
      {"launcher's type", IPC_LIST_SERVERS, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run({server.saved});
    run.start(server.saved.id);
    // The session must be fully up before the message goes out, so that the message is what ends
    // it and not a failed sign-in.
    ASSERT_FALSE(run.expect_session("Rig box", current_user_name()).empty()) << run.stderr_text();
    ASSERT_TRUE(run.send(c.type, c.number, c.text1, c.text2));
    std::optional<int> status = run.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    // A broken rule ends the program with the same status as a normal close; the status does not
    // tell the two apart.
    EXPECT_EQ(*status, 0);
    // The test's end is still open, and anything queued before the exit could still be read from
    // it, so silence here shows that nothing was sent.
    EXPECT_FALSE(run.receive(std::chrono::milliseconds(100))) << "no message on the way out";
    EXPECT_FALSE(exists(run.transport_dir() + "/proxy"));
  }
  // Before the proxy is up, tab reports and links end the session too.
  for (uint32_t type : {IPC_TAB_SOCKETS, IPC_OPEN_LINK}) {
    // No key file means password authentication, so the program stops at the password entry and no
    // proxy exists yet.
    SavedServer waiting{new_id(), "Rig box", server.sshd.port(), "nobody", "", ""};
    SessionRun run({waiting});
    run.start(waiting.id);
    ASSERT_TRUE(run.wait_ui("SSH password"));
    // A tab id of 1 avoids the rule against id 0. The link has number 0 and a public https
    // address, as in an accepted request, so arriving too early is what ends that session.
    ASSERT_TRUE(run.send(type, type == IPC_TAB_SOCKETS ? 1 : 0, "https://example.org/", ""));
    EXPECT_TRUE(run.wait_exit(std::chrono::seconds(10)));
  }
}

}  // namespace

namespace {

// ----------------------------------------------------------- signing in

TEST(SessionWindow, PasswordTypedIntoTheWindow) {
  std::optional<TestUser> user = test_user();
  if (!running_as_root() || !user) GTEST_SKIP() << "needs root and the rig's test users";
  SshdOptions options = ed25519_server();
  options.password_authentication = true;
  SshdFixture sshd(options);
  // The empty name makes the host stand in for it, both in the window title and in the session
  // info. The fingerprint is already the right one, so no host-key dialog gets in the way.
  SavedServer saved{new_id(), "", sshd.port(), user->name, "", sshd.host_key(KeyType::kEd25519).fingerprint};
  SessionRun run({saved});
  run.start(saved.id);
  ASSERT_TRUE(run.wait_ui("SSH password")) << run.ui_dump();
  // The window is titled with the display name: the host when unnamed.
  ASSERT_TRUE(run.type_into("127.0.0.1", "not the password"));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Waits for the first attempt to fail before typing again; a password typed while it was still
  // running could be lost.
  while (run.stderr_text().find("SSH connection failed: ") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(run.stderr_text().find("SSH connection failed: "), std::string::npos);
  // The entry has to be back before the second try.
  ASSERT_TRUE(run.wait_ui("password text")) << run.ui_dump();
  ASSERT_TRUE(run.type_into("127.0.0.1", user->password));
  // The session info is the first message read, so the failed attempt sent the browser nothing.
  EXPECT_FALSE(run.expect_session("127.0.0.1", user->name).empty()) << run.stderr_text();
}

TEST(SessionWindow, PassphraseAskedForALockedKey) {
  // The last argument asks for a key locked with kKeyPassphrase. Only its public line goes to the
  // server; unlocking is the program's task.
  KeyFile key = key_file({KeyType::kEd25519, KeyContainer::kOpenSsh, true});
  SshdFixture sshd(ed25519_server());
  sshd.authorize(current_user_name(), key.public_line);
  SavedServer saved{
      new_id(), "Locked", sshd.port(), current_user_name(), key.path, sshd.host_key(KeyType::kEd25519).fingerprint};
  SessionRun run({saved});
  run.start(saved.id);
  // Key authentication connects at once; the locked key brings the window up
  // with the passphrase entry.
  ASSERT_TRUE(run.wait_ui("password text")) << run.ui_dump();
  // Dump lines put a tab between role and name, so this finds a label called Connect and not some
  // longer text containing the word.
  EXPECT_NE(run.ui_dump().find("label\tConnect"), std::string::npos);
  ASSERT_TRUE(run.type_into("Locked", kKeyPassphrase));
  EXPECT_FALSE(run.expect_session("Locked", current_user_name()).empty()) << run.stderr_text();
}

// ------------------------------------------------------------- host keys

TEST(SessionWindow, HostKeyDialogs) {
  KeyServer server;
  std::string fingerprint = server.sshd.host_key(KeyType::kEd25519).fingerprint;
  // A genuine fingerprint of the same key type that the server does not have, for the changed-key
  // case.
  std::string other = key_file({KeyType::kEd25519}, "stranger").fingerprint;
  {
    SCOPED_TRACE("first contact, trusted");
    SavedServer saved = server.saved;
    // An empty fingerprint means no key has been trusted yet, which brings up the first-contact
    // dialog.
    saved.fingerprint = "";
    SessionRun run({saved});
    run.start(saved.id);
    ASSERT_TRUE(run.wait_ui("frame\tTrust This SSH Server?")) << run.ui_dump();
    std::string dump = run.ui_dump();
    // The dump writes a line feed as a backslash and an n to keep each object on one line, so the
    // blank line in the dialog text is matched by the escaped form.
    EXPECT_NE(dump.find("No trusted key is saved for 127.0.0.1:" + std::to_string(saved.port) +
                        ". Verify this fingerprint with the server administrator or another trusted source before "
                        "connecting.\\n\\n" +
                        fingerprint),
              std::string::npos)
        << dump;
    ASSERT_TRUE(run.press("Trust and Connect"));
    EXPECT_FALSE(run.expect_session("Rig box", current_user_name()).empty()) << run.stderr_text();
    // Read once the session is up: by then the accepted key must have been saved, so the next
    // start would not ask again.
    EXPECT_NE(read_file(run.servers_ini()).find("host-key-fingerprint=" + fingerprint), std::string::npos)
        << read_file(run.servers_ini());
  }
  {
    SCOPED_TRACE("first contact, cancelled");
    SavedServer saved = server.saved;
    saved.fingerprint = "";
    SessionRun run({saved});
    run.start(saved.id);
    ASSERT_TRUE(run.wait_ui("frame\tTrust This SSH Server?")) << run.ui_dump();
    // Empty text means nothing is typed, and Return alone triggers the default button.
    ASSERT_TRUE(run.type_into("Trust This SSH Server?", "", "Return"));  // Cancel is the default
    ASSERT_TRUE(run.wait_ui("The server's SSH host key was not trusted.")) << run.ui_dump();
    EXPECT_NE(run.stderr_text().find("SSH connection failed: The server's SSH host key was not trusted.\n"),
              std::string::npos);
    // A key the user turned down must not be saved, or the next start would accept it without
    // asking.
    EXPECT_EQ(read_file(run.servers_ini()).find(fingerprint), std::string::npos);
  }
  {
    SCOPED_TRACE("changed key");
    SavedServer saved = server.saved;
    saved.fingerprint = other;
    SessionRun run({saved});
    run.start(saved.id);
    ASSERT_TRUE(run.wait_ui("frame\tWarning: SSH Server Key Changed")) << run.ui_dump();
    std::string dump = run.ui_dump();
    EXPECT_NE(dump.find("Saved: " + other + "\\nReceived: " + fingerprint), std::string::npos) << dump;
    ASSERT_TRUE(run.press("Replace Saved Key and Connect"));
    EXPECT_FALSE(run.expect_session("Rig box", current_user_name()).empty()) << run.stderr_text();
    std::string ini = read_file(run.servers_ini());
    EXPECT_NE(ini.find("host-key-fingerprint=" + fingerprint), std::string::npos) << ini;
    // The new fingerprint replaces the old one; were both kept, the stranger's key would still be
    // on file.
    EXPECT_EQ(ini.find(other), std::string::npos) << ini;
  }
}

// -------------------------------------------------- links and the selector

TEST(SessionProgram, LinksAndTheServerSelector) {
  KeyServer server;
  SessionRun run({server.saved});
  // A copy of the program beside a fake launcher that records its starts,
  // and a fake default browser that records what it was given.
  std::string exe = run.home().file("bin/ivrel-vesk-session");
  run_command({"mkdir", "-p", run.home().file("bin"), run.data_dir() + "/applications"});
  // The program is copied because it looks for the launcher beside itself; started from the build
  // directory it would miss the fake one.
  run_command({"cp", bin_dir() + "/ivrel-vesk-session", exe});
  std::string starts = run.home().file("launcher-starts");
  std::string opened = run.home().file("opened");
  // Appending leaves one line for each start, so the file can show a second start as well as a
  // missing one.
  write_file(run.home().file("bin/ivrel-vesk"), "#!/bin/sh\necho started >> '" + starts + "'\n", 0755);
  write_file(run.home().file("bin/fake-browser"), "#!/bin/sh\necho \"$1\" >> '" + opened + "'\n", 0755);
  write_file(run.data_dir() + "/applications/fake-browser.desktop",
             "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + run.home().file("bin/fake-browser") +
                 " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
             0644);
  // Only https gets a default here, although the desktop entry lists both schemes; the http link
  // below depends on that.
  write_file(run.config_dir() + "/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n", 0644);
  run.start(server.saved.id, true, exe);
  ASSERT_FALSE(run.expect_session("Rig box", current_user_name()).empty()) << run.stderr_text();

  // Four requests go out before any reply is read, so both pairs arrive close enough together to
  // meet the limits on repeats.
  ASSERT_TRUE(run.send(IPC_OPEN_SERVERS));
  ASSERT_TRUE(run.send(IPC_OPEN_SERVERS));
  ASSERT_TRUE(run.send(IPC_OPEN_LINK, 0, "https://example.org/a?b=1"));
  ASSERT_TRUE(run.send(IPC_OPEN_LINK, 0, "https://example.org/second"));
  std::optional<BrowserMessage> reply = run.receive();
  ASSERT_TRUE(reply);
  // The first reply belongs to the second link: opening the selector and the first link succeed
  // without a message.
  EXPECT_EQ(reply->type, IPC_OPEN_FAILED);
  EXPECT_EQ(reply->text1, "Please wait a moment before opening another link.");
  // Lets the limit on links run out; otherwise the next link would be refused for coming too soon
  // and not for lacking a browser.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // No handler for http: only https has a default here.
  ASSERT_TRUE(run.send(IPC_OPEN_LINK, 0, "http://example.org/plain"));
  reply = run.receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text1, "No default browser is configured for this link. Choose one in your desktop settings.");
  // The browser is a separate process and nothing reports when it has run, so its record file is
  // polled.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read_file(opened).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The exact text matters: neither the link sent too soon nor the http link may have reached the
  // browser, and the query must arrive intact.
  EXPECT_EQ(read_file(opened), "https://example.org/a?b=1\n");
  EXPECT_EQ(read_file(starts), "started\n") << "two requests within a second start one selector";
}

// ---------------------------------------------------------------- ending

TEST(SessionProgram, StopSignalEndsWithinTheBoundWhileTheServerIsFrozen) {
  SshdOptions options = ed25519_server();
  options.mode = SshdOptions::Mode::kAcceptor;
  KeyServer server(options);
  SessionRun run({server.saved});
  run.start(server.saved.id);
  ASSERT_FALSE(run.expect_session("Rig box", current_user_name()).empty()) << run.stderr_text();
  ASSERT_TRUE(run.send(IPC_HOME_REQUEST, 1));
  // A stopped process keeps its connection open but answers nothing, so the program gets neither a
  // reply nor a disconnect to end its wait.
  server.sshd.signal_connection(0, SIGSTOP);
  ASSERT_TRUE(run.send(IPC_HOME_REQUEST, 2));  // waits on the frozen server
  auto start = std::chrono::steady_clock::now();
  run.process().signal(SIGTERM);
  // The wait is longer than the 9-second bound below, so an exit after 10 seconds is reported as
  // too slow and not as a hang.
  std::optional<int> status = run.wait_exit(std::chrono::seconds(12));
  EXPECT_TRUE(status);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(9));
  EXPECT_FALSE(exists(run.transport_dir() + "/proxy"));
  // Lets the frozen process run again; while stopped it would not act on an ordinary stop signal
  // when the server is taken down.
  server.sshd.signal_connection(0, SIGCONT);
}

}  // namespace

namespace {

TEST(SessionWindow, RelayFailureLeavesAWayOut) {
  // The launcher's transport directory is missing, so the proxy socket
  // cannot be made: the error shows and Try Again works once it exists.
  KeyServer server;
  SessionRun run({server.saved});
  // rmdir() succeeds because the constructor left the directory empty. It must go before start(),
  // which passes its path to the program.
  rmdir(run.transport_dir().c_str());
  run.start(server.saved.id);
  ASSERT_TRUE(run.wait_ui("Try Again")) << run.ui_dump();
  std::string dump = run.ui_dump();
  size_t button = dump.find("push button\tTry Again");
  ASSERT_NE(button, std::string::npos) << dump;
  // Cuts out the button's own line, from its role to the next line feed, because other objects in
  // the dump may rightly be insensitive.
  std::string line = dump.substr(button, dump.find('\n', button) - button);
  EXPECT_EQ(line.find("insensitive"), std::string::npos) << dump;
  EXPECT_FALSE(run.receive(std::chrono::milliseconds(200))) << "nothing is sent without a proxy socket";
  // The cause is removed while the program is still running, so the retry has to make the socket
  // without a restart.
  mkdir(run.transport_dir().c_str(), 0700);
  ASSERT_TRUE(run.press("Try Again"));
  EXPECT_FALSE(run.expect_session("Rig box", current_user_name()).empty()) << run.stderr_text();
  EXPECT_TRUE(exists(run.transport_dir() + "/proxy"));
}

}  // namespace

namespace {

// ------------------------------------------------------ own-browser mode

// Own-browser mode with a fake browser in the real sandbox: a copy of the
// program beside it, a Wayland socket path to bind, and the work directory
// found under the run's TMPDIR.
class OwnBrowser : public ::testing::Test {
 protected:
  // Builds everything but does not start the program, so each test can prepare the snapshot first.
  // A skip returns before run_ exists, which is why it is optional.
  void SetUp() override {
    char* bwrap = g_find_program_in_path("bwrap");
    g_free(bwrap);
    if (!bwrap) GTEST_SKIP() << "no bubblewrap";
    run_.emplace(std::vector<SavedServer>{server_.saved});
    exe_ = run_->home().file("bin/ivrel-vesk-session");
    run_command({"mkdir", "-p", run_->home().file("bin"), run_->home().file("run")});
    run_command({"cp", bin_dir() + "/ivrel-vesk-session", exe_});
    // The fake takes the browser's file name beside the copied program, so the program runs it in
    // place of the real one.
    run_command({"cp", build_dir() + "/tests/ivrel_session_fake_browser", run_->home().file("bin/ivrel-vesk-browser")});
    // An empty file is enough here, since the sandbox needs a path to bind. The two variables
    // below combine into this same path.
    write_file(run_->home().file("run/wayland-test"), "");
    run_->set_env("XDG_RUNTIME_DIR", run_->home().file("run"));
    run_->set_env("WAYLAND_DISPLAY", "wayland-test");
    // Saved state is kept by server id. The directory is only named here: a test that wants
    // earlier state creates it, and the others begin without one.
    snapshot_ = run_->data_dir() + "/ivrel-vesk/servers/" + server_.saved.id;
  }
  // The run's home is its TMPDIR, so the directory appears straight under it. Returns "" while
  // there is none, so tests must keep the path before the program ends.
  std::string work_dir() {
    std::string found = run_capture("ls -d " + run_->home().path() + "/ivrel-vesk-session-* 2>/dev/null");
    return found.substr(0, found.find('\n'));
  }
  std::string browser_log() {
    std::string dir = work_dir();
    // The log lives inside the work directory and reads as empty before that exists and after it
    // is removed.
    return dir.empty() ? "" : read_file(dir + "/data/received.log");
  }
  bool wait_log(const std::string& what) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Searches the whole log each time, so a line from earlier in the run also matches.
    while (browser_log().find(what) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  // Declared before run_, so that on destruction the program is stopped while its sshd is still
  // there.
  KeyServer server_;
  std::optional<SessionRun> run_;
  std::string exe_;
  std::string snapshot_;
};

TEST_F(OwnBrowser, RestoresServesAndSavesTheBrowserState) {
  run_command({"mkdir", "-p", snapshot_});
  write_file(snapshot_ + "/previous.txt", "from the last window");
  // Started with the id alone, so there is no socket to the test; the log is the only view of the
  // messages.
  run_->start(server_.saved.id, false, exe_);
  // A log line holds type, number and both texts with spaces between them: 100, 0, the server's
  // name, then the user.
  ASSERT_TRUE(wait_log("100 0 Rig box " + current_user_name() + "\n")) << browser_log() << run_->stderr_text();
  ASSERT_TRUE(wait_log("101 0 http://")) << browser_log();
  EXPECT_NE(browser_log().find("restored previous.txt"), std::string::npos) << browser_log();
  std::string dir = work_dir();
  EXPECT_TRUE(exists(dir + "/proxy"));

  // A second start of the same server only brings the browser forward.
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : run_->environment()) env[name] = value;
  // environment() leaves out what set_env() added, so the Wayland settings are repeated for a
  // start that bypasses SessionRun.
  env["XDG_RUNTIME_DIR"] = run_->home().file("run");
  env["WAYLAND_DISPLAY"] = "wayland-test";
  EXPECT_EQ(run_command({exe_, server_.saved.id}, nullptr, env), 0);
  // Two empty texts after the number leave the two spaces before the line feed.
  ASSERT_TRUE(wait_log("110 0  \n")) << browser_log();

  // The browser closes by itself: its state is saved as the snapshot, and
  // the work directory with its proxy socket goes.
  write_file(dir + "/data/quit", "closing");
  // The exit is awaited before the snapshot is read, because saving happens while the program
  // shuts down.
  std::optional<int> status = run_->wait_exit(std::chrono::seconds(15));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_FALSE(exists(dir)) << run_->stderr_text();
  EXPECT_EQ(read_file(snapshot_ + "/state.txt"), "browser state\n");
  // Restored files survive the round trip: this one went from the snapshot into the work directory
  // and back again.
  EXPECT_EQ(read_file(snapshot_ + "/previous.txt"), "from the last window");
  // The log was written in the work directory's data folder, so finding it here shows that the
  // snapshot is taken from there.
  EXPECT_NE(read_file(snapshot_ + "/received.log").find("101 0 http://"), std::string::npos);
}

// There is no earlier snapshot in this test, so the state file found at the end can only come from
// this run.
TEST_F(OwnBrowser, StopSignalEndsTheBrowserAndSavesItsState) {
  run_->start(server_.saved.id, false, exe_);
  ASSERT_TRUE(wait_log("101 0 http://")) << browser_log() << run_->stderr_text();
  // Taken now, since work_dir() could not find the path once it has been removed.
  std::string dir = work_dir();
  run_->process().signal(SIGTERM);
  std::optional<int> status = run_->wait_exit(std::chrono::seconds(12));
  ASSERT_TRUE(status);
  EXPECT_FALSE(exists(dir)) << run_->stderr_text();
  EXPECT_EQ(read_file(snapshot_ + "/state.txt"), "browser state\n");
}

}  // namespace

namespace {

TEST_F(OwnBrowser, ABrowserThatFailsIsReportedInTheWindow) {
  run_->start(server_.saved.id, false, exe_);
  ASSERT_TRUE(wait_log("101 0 http://")) << browser_log() << run_->stderr_text();
  std::string dir = work_dir();
  // The word in the quit file picks the ending: "closing" is a normal goodbye, "crash" a failure.
  write_file(dir + "/data/quit", "crash");
  ASSERT_TRUE(
      run_->wait_ui("The isolated browser could not start or stopped unexpectedly. Check that bubblewrap "
                    "and WebKit are allowed to create user namespaces."))
      << run_->ui_dump();
  // The state is already saved while the error is showing; it does not wait for the user to close
  // the window.
  EXPECT_EQ(read_file(snapshot_ + "/state.txt"), "browser state\n");
  // The program must stay up so the message can be read; nullopt means it has not exited.
  EXPECT_FALSE(run_->wait_exit(std::chrono::milliseconds(300)));
  ASSERT_TRUE(run_->press("Close"));
  EXPECT_TRUE(run_->wait_exit(std::chrono::seconds(12)));
  // Checked only after Close, when the program has exited and the failed browser's work directory
  // must be gone too.
  EXPECT_FALSE(exists(dir));
}

}  // namespace
