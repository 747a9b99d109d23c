// Allowlists, socket scope and the one-shot commands, run as the non-root
// test users and under real sudo, against every built variant.
#include <sys/stat.h>
#include <unistd.h>

#include "bridge-helper/tests/helper_process.h"

namespace ivrel::bridge_test {
namespace {

// Runs the helper as a separate process and compares its exit status, output and error text with
// fixed strings. Each test fills a private directory with sockets and allowlists of chosen owners
// and modes, then starts the helper with a RunAs that names the user, the environment and, where
// needed, sudo. SetUp skips everything unless the tests run as root, because files must be handed
// to other users. One-shot commands go through run_helper; the service mode is spoken to in frames
// through HelperSession.
const std::string kUsage =
    "usage: ivrel-socket-bridge [--user-allowlist PATH] [--system-allowlist PATH] "
    "list|service|authorize --socket PATH|bridge --socket PATH\n"
    "compatibility: ivrel-socket-bridge --socket PATH\n";

// Members are destroyed in reverse order, so the listeners in sockets_ go before dir_ does. They
// stay open until a test ends, which is why a path made by make_socket cannot be bound a second
// time in the same test.
class HelperAccess : public ::testing::TestWithParam<HelperVariant> {
 protected:
  // A skip in SetUp keeps the test body from running, so the tests may dereference user_ without
  // checking it.
  void SetUp() override {
    if (!test::running_as_root()) GTEST_SKIP() << "runs the helper as the test users";
    user_ = test::test_user("ivreltest-nosudo");
    if (!user_) GTEST_SKIP() << "test users missing (tests/support/setup-test-host)";
    helper_ = shared_copy(GetParam());
    dir_ = open_temp_dir("ivrel-helper-access-");
  }

  // A socket file at path, handed to the given owner.
  std::string make_socket(const std::string& path, uid_t uid, gid_t gid) {
    // The socket is created as root first; lchown then sets the owner from which the helper
    // derives the scope. ADD_FAILURE is used because a function that returns a value cannot use
    // ASSERT.
    sockets_.push_back(std::make_unique<ListeningSocket>(path));
    if (lchown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "lchown " << path;
    return path;
  }

  RunAs as_user(std::map<std::string, std::string> env = {}) {
    RunAs as;
    as.user = user_;
    as.env = std::move(env);
    // emplace leaves a HOME given in env alone, so a test can still choose its own.
    as.env.emplace("HOME", dir_->path());  // no default user list unless a test writes one
    return as;
  }

  std::optional<test::TestUser> user_;
  HelperVariant helper_;
  std::unique_ptr<test::TempDir> dir_;
  std::vector<std::unique_ptr<ListeningSocket>> sockets_;
};

TEST_P(HelperAccess, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  // A list path that is absent, relative or holds %h or %c gets this text in place of the usage,
  // with the same status 2.
  const std::string bad_path = "invalid additional allowlist path\n";
  // Status 2 means the command line was refused, 3 that the socket was. List options must come
  // before the command and take their value as a separate argument, so both "list --user-allowlist
  // /x" and "--user-allowlist=/x list" end in the usage text.
  const Case cases[] = {
      {{}, 2, "", kUsage},
      {{"bogus"}, 2, "", kUsage},
      {{"list", "extra"}, 2, "", kUsage},
      {{"list", "--user-allowlist", "/x"}, 2, "", kUsage},
      {{"--user-allowlist", "/x"}, 2, "", kUsage},
      {{"--user-allowlist=/x", "list"}, 2, "", kUsage},
      {{"authorize", "--socket"}, 2, "", kUsage},
      {{"authorize", "--sock", "/x"}, 2, "", kUsage},
      {{"service", "now"}, 2, "", kUsage},
      {{"--user-allowlist"}, 2, "", bad_path},
      {{"--system-allowlist", "%h/x.allow", "list"}, 2, "", bad_path},
      {{"--system-allowlist", "%c/x.allow", "list"}, 2, "", bad_path},
      {{"--user-allowlist", "x.allow", "list"}, 2, "", bad_path},
      {{"--version"}, 0, "ivrel-socket-bridge 1\n", ""},
      {{"--user-allowlist", "/x", "--system-allowlist", "/y", "--version"}, 0, "ivrel-socket-bridge 1\n", ""},
      {{"authorize", "--socket", "relative.sock"}, 3, "", "socket path must be absolute\n"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    RunResult r = run_helper(helper_, c.args, as_user());
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
}

TEST_P(HelperAccess, ListShowsExpandedEntriesOfSafeLists) {
  // Entries of the machine's own list would appear in the output and break the exact comparison.
  if (access("/etc/ivrelssh/http-unix.allow", F_OK) == 0) GTEST_SKIP() << "this machine has a system list";
  const std::string uid = std::to_string(user_->uid);
  std::string sock = make_socket(dir_->file("live.sock"), user_->uid, user_->gid);
  // The link leads to a live socket, yet its row below is expected as missing: list looks at the
  // name itself and does not follow it.
  symlink(sock.c_str(), dir_->file("link.sock").c_str());

  // One parsing case per line. Entries that must vanish are /srv/%x.sock with its unknown
  // specifier and the 4205-byte path; %% becomes a plain percent sign, and a lone % at the end is
  // kept. In the long comment, "# " and 4093 letters make 4095 bytes, so /srv/tail.sock starts
  // just past them.
  std::string text =
      "# comment line\n"
      "   /srv/a.sock   # trailing comment\n"
      "/srv/crlf.sock\r\n"
      "%t/app.sock\n"
      "/srv/lone%\n"
      "/srv/%x.sock\n"
      "%%/pct.sock\n"
      "%T/t.sock\n"
      "/srv/%u.sock\n"
      " \t \r\n"
      "#/srv/commented.sock\n"
      "    # indented comment\n"
      "/srv/long-comment.sock # " +
      std::string(5000, 'z') +
      "\n"
      "/srv/after-long.sock\n"
      // A comment whose tail passes the 4095th byte must not become an entry.
      "# " +
      std::string(4093, 'a') +
      "/srv/tail.sock\n"
      "/srv/after-tail.sock\n"
      "/srv/" +
      std::string(4200, 'e') + "\n" + sock + "\n" + dir_->file("link.sock") +
      "\n"
      "/srv/last.sock";  // no final line feed
  write_list(dir_->file("user.allow"), text, user_->uid, user_->gid);
  write_list(dir_->file("system.allow"), "/srv/system.sock # root's\n", 0, 0);

  // Only the %t row depends on the runtime directory, so that is the one parameter. Rows are
  // expected in file order, the user list before the system list.
  auto expected = [&](const std::string& runtime) {
    return "user\t/srv/a.sock\tmissing\n"
           "user\t/srv/crlf.sock\tmissing\n"
           "user\t" +
           runtime +
           "/app.sock\tmissing\n"
           "user\t/srv/lone%\tmissing\n"
           "user\t%/pct.sock\tmissing\n"
           "user\t/run/t.sock\tmissing\n"
           "user\t/srv/" +
           uid +
           ".sock\tmissing\n"
           "user\t/srv/long-comment.sock\tmissing\n"
           "user\t/srv/after-long.sock\tmissing\n"
           "user\t/srv/after-tail.sock\tmissing\n"
           "user\t" +
           sock +
           "\tavailable\n"
           "user\t" +
           dir_->file("link.sock") +
           "\tmissing\n"
           "user\t/srv/last.sock\tmissing\n"
           "system\t/srv/system.sock\tmissing\n";
  };
  const std::vector<std::string> args = {"--user-allowlist", dir_->file("user.allow"), "--system-allowlist",
                                         dir_->file("system.allow"), "list"};
  RunResult r = run_helper(helper_, args, as_user());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected("/run/user/" + uid));
  // With XDG_RUNTIME_DIR set, %t/app.sock becomes /xdg/run/app.sock; without it the run above got
  // /run/user/ and the uid.
  r = run_helper(helper_, args, as_user({{"XDG_RUNTIME_DIR", "/xdg/run"}}));
  EXPECT_EQ(r.out, expected("/xdg/run"));

  // Under sudo the real uid is 0: the user's own list is no longer safe,
  // and root's list expands with uid 0 and no XDG_RUNTIME_DIR.
  auto nopw = test::test_user("ivreltest-nopw");
  // SetUp vouches only for ivreltest-nosudo, so this second user is checked here, and its absence
  // fails the test.
  ASSERT_TRUE(nopw);
  // The file is replaced under the same name, so args stays as it is and still names the user
  // list, which must now add no row.
  write_list(dir_->file("system.allow"), "%t/app.sock\n/srv/%u.sock\n", 0, 0);
  RunAs sudo;
  sudo.user = nopw;
  sudo.sudo = RunAs::Sudo::no_password;
  sudo.env["XDG_RUNTIME_DIR"] = "/xdg/run";
  r = run_helper(helper_, args, sudo);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "system\t/run/user/0/app.sock\tmissing\nsystem\t/srv/0.sock\tmissing\n");
}

// Each unsafe list is tried twice: alone it must lead to a refusal, and followed by a good list
// the socket must be allowed. The second run shows that a bad list is passed over and does not end
// the search.
TEST_P(HelperAccess, UnsafeListsAreSkippedAndTheNextIsTried) {
  std::string sock = make_socket(dir_->file("app.sock"), user_->uid, user_->gid);
  const std::string good = dir_->file("good.allow");
  write_list(good, sock + "\n", user_->uid, user_->gid);

  struct Case {
    const char* name;
    std::string path;
  };
  // The content is the same as in good.allow, so only owner or mode can cause the refusal: 0664
  // lets the group write, 0646 lets others write, and root.allow has a harmless mode but belongs
  // to someone other than the user running the helper.
  auto listed = [&](const char* name, uid_t uid, mode_t mode) {
    std::string p = dir_->file(name);
    write_list(p, sock + "\n", uid, user_->gid, mode);
    return p;
  };
  std::string fifo = dir_->file("fifo.allow");
  // Owner and mode are acceptable here, so the file type alone must rule it out. A plain blocking
  // open for reading would wait for a writer, and the helper would hang.
  mkfifo(fifo.c_str(), 0644);
  lchown(fifo.c_str(), user_->uid, user_->gid);
  std::string link = dir_->file("link.allow");
  // The target is the good list, so what gets refused is the link and not what it leads to.
  symlink(good.c_str(), link.c_str());
  std::string directory = dir_->file("dir.allow");
  mkdir(directory.c_str(), 0755);
  lchown(directory.c_str(), user_->uid, user_->gid);
  const Case cases[] = {
      {"group-writable", listed("g.allow", user_->uid, 0664)},
      {"others-writable", listed("o.allow", user_->uid, 0646)},
      {"another owner", listed("root.allow", 0, 0644)},
      {"symlink to a safe list", link},
      {"fifo", fifo},
      {"directory", directory},
      {"missing", dir_->file("missing.allow")},
  };
  for (const auto& c : cases) {
    RunResult r = run_helper(helper_, {"--user-allowlist", c.path, "authorize", "--socket", sock}, as_user());
    EXPECT_EQ(r.status, 3) << c.name;
    EXPECT_EQ(r.err, "socket is not on a safe allowlist\n") << c.name;
    r = run_helper(helper_, {"--user-allowlist", c.path, "--user-allowlist", good, "authorize", "--socket", sock},
                   as_user());
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, "allowed " + sock + "\n") << c.name;
  }

  // Seven unsafe lists and then the good one in a single command. Several of them hold the same
  // entry, so exactly one row proves that none of them contributed.
  std::vector<std::string> all;
  for (const auto& c : cases) all.insert(all.end(), {"--user-allowlist", c.path});
  all.insert(all.end(), {"--user-allowlist", good, "list"});
  RunResult r = run_helper(helper_, all, as_user());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "user\t" + sock + "\tavailable\n");
}

// Which lists decide, and what a non-root helper may reach, by the socket's
// owner and place, as a plain user and under sudo.
TEST_P(HelperAccess, AuthorizeByScope) {
  auto nopw = test::test_user("ivreltest-nopw");
  auto withpw = test::test_user("ivreltest");
  ASSERT_TRUE(nopw && withpw);
  char run_template[] = "/run/ivrel-helper-test-XXXXXX";
  // A path under /run counts as system scope even when the user owns the socket, unless it lies in
  // that user's own /run/user directory.
  if (!mkdtemp(run_template)) GTEST_SKIP() << "cannot make a directory under /run";
  std::string run_dir = run_template;
  // mkdtemp makes the directory with mode 0700; without this the non-root runner could not look at
  // the sockets inside and would fail for another reason.
  chmod(run_dir.c_str(), 0755);
  // This directory lies outside dir_, so it needs its own removal. A destructor also runs when an
  // ASSERT leaves the test early.
  struct RunDirCleanup {
    std::string path;
    ~RunDirCleanup() { test::remove_tree(path); }
  } cleanup{run_dir};

  // Sockets owned by whichever test user runs the helper, and by root.
  auto sockets_for = [&](const test::TestUser& u) {
    // The uid in the name keeps the rows apart, since the sockets of earlier rows are still bound.
    std::string tag = std::to_string(u.uid);
    return std::vector<std::string>{make_socket(dir_->file("user-" + tag + ".sock"), u.uid, u.gid),
                                    make_socket(dir_->file("root-" + tag + ".sock"), 0, 0),
                                    make_socket(run_dir + "/user-" + tag + ".sock", u.uid, u.gid)};
  };
  const std::string not_safe = "socket is not on a safe allowlist\n";
  const std::string needs_root = "root/system socket requires socket bridge\n";
  struct Row {
    const char* runner;
    const test::TestUser* user;
    RunAs::Sudo sudo;
    // Result for the user-owned, root-owned and /run sockets when only the
    // user list names them, then when only the system list does.
    std::string user_list[3];
    std::string system_list[3];
  };
  // An empty string means allowed. For the plain user the first socket has user scope, so only the
  // user list counts. The second has another owner and the third lies under /run, so both have
  // system scope: the user list is ignored, and the system list lets them through to the check
  // that demands root. Under sudo the effective uid is 0, so all three have system scope and the
  // system list is enough.
  const Row rows[] = {
      {"plain user", &*user_, RunAs::Sudo::none, {"", not_safe, not_safe}, {not_safe, needs_root, needs_root}},
      {"sudo -n", &*nopw, RunAs::Sudo::no_password, {not_safe, not_safe, not_safe}, {"", "", ""}},
      {"sudo -S", &*withpw, RunAs::Sudo::with_password, {not_safe, not_safe, not_safe}, {"", "", ""}},
  };
  for (const auto& row : rows) {
    auto socks = sockets_for(*row.user);
    std::string lists = "";
    for (const auto& s : socks) lists += s + "\n";
    std::string tag = std::to_string(row.user->uid);
    std::string user_list = dir_->file("user-" + tag + ".allow");
    std::string system_list = dir_->file("system-" + tag + ".allow");
    // Both lists name the same three sockets, so the only thing that varies is which list the
    // command line names.
    write_list(user_list, lists, row.user->uid, row.user->gid);
    write_list(system_list, lists, 0, 0);
    RunAs as;
    as.user = *row.user;
    as.sudo = row.sudo;
    as.env["HOME"] = dir_->path();
    // Two lists times three sockets: six runs of the helper for each row.
    for (int which = 0; which < 2; ++which) {
      for (size_t i = 0; i < socks.size(); ++i) {
        std::string option = which == 0 ? "--user-allowlist" : "--system-allowlist";
        std::string list = which == 0 ? user_list : system_list;
        const std::string& want = which == 0 ? row.user_list[i] : row.system_list[i];
        RunResult r = run_helper(helper_, {option, list, "authorize", "--socket", socks[i]}, as);
        SCOPED_TRACE(std::string(row.runner) + " " + option + " " + socks[i]);
        if (want.empty()) {
          EXPECT_EQ(r.status, 0) << r.err;
          EXPECT_EQ(r.out, "allowed " + socks[i] + "\n");
        } else {
          EXPECT_EQ(r.status, 3);
          EXPECT_EQ(r.err, want);
        }
      }
    }

    // The service answers how the socket may be reached: 2 asks for an
    // elevated bridge.
    if (row.sudo == RunAs::Sudo::with_password) continue;  // stdin carries frames
    HelperSession h(helper_, {"--user-allowlist", user_list, "--system-allowlist", system_list, "service"}, as);
    h.expect(BRIDGE_FRAME_READY, 0);
    // The answer is 2 only for system scope without root. The plain user therefore gets 0, 2, 2,
    // and the helper under sudo gets 0 for all three.
    const uint8_t elevated = row.sudo == RunAs::Sudo::none ? 2 : 0;
    const uint8_t answers[3] = {0, elevated, elevated};
    for (size_t i = 0; i < socks.size(); ++i) {
      // Ids start at 1 because the service treats a request with id 0 as a protocol violation.
      h.send(BRIDGE_FRAME_AUTHORIZE, static_cast<uint32_t>(i + 1), socks[i]);
      Frame f = h.expect(BRIDGE_FRAME_AUTHORIZE_ANSWER, static_cast<uint32_t>(i + 1));
      EXPECT_EQ(f.payload, std::string(1, static_cast<char>(answers[i]))) << row.runner << " " << socks[i];
    }
  }
}

TEST_P(HelperAccess, SocketChecksAndTheirMessages) {
  std::string sock = make_socket(dir_->file("app.sock"), user_->uid, user_->gid);
  std::string link = dir_->file("link.sock");
  symlink(sock.c_str(), link.c_str());
  std::string file = dir_->file("plain.sock");
  write_list(file, "", user_->uid, user_->gid);
  auto closed = open_temp_dir("ivrel-helper-closed-");
  // The user owns the socket inside but cannot search a root-owned directory of mode 0700, so
  // looking at the path fails with a permission error.
  chmod(closed->path().c_str(), 0700);
  std::string hidden = make_socket(closed->file("hidden.sock"), user_->uid, user_->gid);
  std::string unlisted = make_socket(dir_->file("unlisted.sock"), user_->uid, user_->gid);
  const std::string list = dir_->file("user.allow");
  // The link, the plain file, the hidden socket and the missing name are all listed, so their
  // refusals come from looking at the object and not from the allowlist.
  write_list(list, sock + "\n" + link + "\n" + file + "\n" + hidden + "\n" + dir_->file("gone.sock") + "\n", user_->uid,
             user_->gid);

  struct Case {
    std::string path;
    int status;
    std::string err;
  };
  // The link is opened itself and not followed, so it reports the same text as a regular file. A
  // listed name that does not exist is an error here, whereas the service mode accepts it.
  const Case cases[] = {
      {sock, 0, ""},
      {link, 3, "target is not a Unix socket\n"},
      {file, 3, "target is not a Unix socket\n"},
      {dir_->file("gone.sock"), 3, "lstat failed: No such file or directory\n"},
      {hidden, 3, "lstat failed: Permission denied\n"},
      {"relative.sock", 3, "socket path must be absolute\n"},
      {unlisted, 3, "socket is not on a safe allowlist\n"},
  };
  for (const auto& c : cases) {
    RunResult r = run_helper(helper_, {"--user-allowlist", list, "authorize", "--socket", c.path}, as_user());
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Variants, HelperAccess, ::testing::ValuesIn(helper_variants()));

}  // namespace
}  // namespace ivrel::bridge_test
