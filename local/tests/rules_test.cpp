// The This PC reachability rules and the local configuration files, in
// process as root: the user's files in a private XDG directory, the
// administrator's in a private view of /etc.
#include <gio/gunixsocketaddress.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "foundation/companion_release.h"
#include "foundation/pseudo_domains.h"
#include "foundation/socket_host.h"
#include "local/reachability.h"
#include "tests/support/private_etc.h"
#include "tests/support/test_env.h"

namespace {

using namespace ivrel::test;

// Checks the rules for what a page may reach on This PC by calling them directly and comparing
// plain strings. resolve() turns an answer into a path, an address with a port or the error text,
// so that a table can state the outcome; the configuration reader and the homepage search are
// checked the same way. The fixture points the user's directories and /etc at private places
// before the first call. Tests then rewrite the files between calls and expect the next answer to
// follow.
std::string socket_host(const std::string& path) {
  char host[ADDRESS_SOCKET_HOST_MAX + 1];
  gsize length = 0;
  if (!address_encode_socket_host(path.data(), path.size(), host, &length)) return "";
  return std::string(host, length);
}

// Where local_resolve_target leads: "unix:<path>", "<ip>:<port>" or the error.
std::string resolve(const std::string& host, guint port) {
  GError* error = nullptr;
  GSocketAddress* address = local_resolve_target(host.c_str(), port, &error);
  std::string out;
  if (address == nullptr) {
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED));
    out = error->message;
    g_error_free(error);
  } else if (G_IS_UNIX_SOCKET_ADDRESS(address)) {
    out = std::string("unix:") + g_unix_socket_address_get_path(G_UNIX_SOCKET_ADDRESS(address));
  } else {
    // g_inet_socket_address_get_address lends its result, while the string is new and must be
    // freed. IPv6 gets no brackets, so ::1 on port 443 reads ::1:443.
    char* ip = g_inet_address_to_string(g_inet_socket_address_get_address(G_INET_SOCKET_ADDRESS(address)));
    out = std::string(ip) + ":" + std::to_string(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address)));
    g_free(ip);
  }
  g_clear_object(&address);
  return out;
}

class LocalRules : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root for a private /etc";
    std::string why;
    etc_ = PrivateEtc::enter({}, &why);
    if (!etc_) GTEST_SKIP() << why;
    // GLib reads these once, before the first rule runs.
    g_setenv("XDG_CONFIG_HOME", home_.file("config").c_str(), TRUE);
    g_setenv("XDG_RUNTIME_DIR", home_.file("run").c_str(), TRUE);
    mkdir(home_.file("config").c_str(), 0700);
    mkdir(home_.file("config/ivrelssh").c_str(), 0700);
    mkdir(home_.file("run").c_str(), 0700);
    mkdir("/etc/ivrelssh", 0755);
    // A list or homepage already in this view of /etc would change the answers, so each test
    // begins without them.
    remove_tree("/etc/ivrelssh/http-unix.allow");
    remove_tree("/etc/ivrelssh/homepage");
  }
  std::string user_list() const { return home_.file("config/ivrelssh/http-unix.allow"); }
  std::string run_dir() const { return home_.file("run"); }

  std::unique_ptr<PrivateEtc> etc_;
  TempDir home_{"ivrel-local-rules-"};
};

const std::string kRefused = LOCAL_REFUSED_TEXT;

TEST_F(LocalRules, WhatAPageMayReach) {
  const std::string run = run_dir();
  write_file(user_list(),
             "%t/user.sock\n# %t/comment.sock\n%u/literal.sock\n" + run + "/dots/../x.sock\n" + run + "/dir/\n" + run +
                 "/" + std::string(107 - run.size() - 1, 'l') + "\n" + run + "/" +
                 std::string(108 - run.size() - 1, 'm') + "\n",
             0600);
  write_file(LOCAL_SYSTEM_ALLOWLIST, "%T/system.sock\n/srv/app.sock  \n", 0644);
  // A Unix socket address has 108 bytes for the path, the ending NUL included. With a run
  // directory of 30 characters the filler is 76, and 30 + 1 + 76 = 107 just fits; the next line
  // makes it 108, which is refused though the user's list names it.
  const std::string long_ok = run + "/" + std::string(107 - run.size() - 1, 'l');
  const std::string too_long = run + "/" + std::string(108 - run.size() - 1, 'm');
  struct Row {
    std::string host;
    guint port;
    std::string expect;
  };
  // Ports run from 1 to 65535, and a loopback- name carries its own port, so loopback-3000 leads
  // to 3000 whether the request says 80 or 443; a leading zero is refused. Socket hosts count only
  // on port 80. The companion's socket in the run directory is reachable with no line naming it,
  // while a path with dots/../ or a slash at the end stays refused even though the list has
  // exactly that line.
  const Row rows[] = {
      {"127.0.0.1", 8080, "127.0.0.1:8080"},
      {"127.0.0.2", 1, "127.0.0.2:1"},
      {"127.0.0.2", 65535, "127.0.0.2:65535"},
      {"::1", 443, "::1:443"},
      {"localhost", 80, "127.0.0.1:80"},
      {"LOCALHOST", 80, "127.0.0.1:80"},
      {"LOCALHOST." IVREL_TUNNEL_DOMAIN ".", 3000, "127.0.0.1:3000"},
      {"loopback-3000." IVREL_THIS_PC_TLD, 80, "127.0.0.1:3000"},
      {"Loopback-3000.IVREL-THISPC.", 443, "127.0.0.1:3000"},
      {"loopback-0." IVREL_THIS_PC_TLD, 80, kRefused},
      {"loopback-03000." IVREL_THIS_PC_TLD, 80, kRefused},
      {"localhost.", 80, kRefused},
      {"127.0.0.1", 0, kRefused},
      {"127.0.0.1", 65536, kRefused},
      {"192.168.1.10", 80, kRefused},
      {"10.0.0.1", 80, kRefused},
      {"8.8.8.8", 53, kRefused},
      {"::ffff:127.0.0.1", 80, kRefused},
      {"printer", 80, kRefused},
      {"", 80, kRefused},
      {socket_host(run + "/user.sock"), 80, "unix:" + run + "/user.sock"},
      {socket_host(run + "/user.sock"), 8080, kRefused},
      {socket_host("/run/system.sock"), 80, "unix:/run/system.sock"},
      {socket_host("/srv/app.sock"), 80, "unix:/srv/app.sock"},
      {socket_host(run + "/" + COMPANION_SERVICE_NAME), 80, "unix:" + run + "/" + COMPANION_SERVICE_NAME},
      {socket_host(run + "/comment.sock"), 80, kRefused},
      {socket_host("%u/literal.sock"), 80, kRefused},
      {socket_host(run + "/dots/../x.sock"), 80, kRefused},
      {socket_host(run + "/dir/"), 80, kRefused},
      {socket_host(long_ok), 80, "unix:" + long_ok},
      {socket_host(too_long), 80, kRefused},
      {socket_host("\\\\.\\pipe\\ivrel-app"), 80, kRefused},
      {socket_host("/srv/other.sock"), 80, kRefused},
  };
  for (const Row& row : rows) EXPECT_EQ(resolve(row.host, row.port), row.expect) << row.host << " " << row.port;

  // A line naming %u matches only a path holding it literally.
  EXPECT_EQ(resolve(socket_host("/x/%u/literal.sock"), 80), kRefused);
  // The check above refused this same path, so the next one also shows that the list is read anew.
  write_file(user_list(), "/x/%u/literal.sock\n", 0600);
  EXPECT_EQ(resolve(socket_host("/x/%u/literal.sock"), 80), "unix:/x/%u/literal.sock");

  // Lists that others could change are ignored.
  chmod(user_list().c_str(), 0620);
  // 0620 lets the group write, and that alone drops the list: its line still names the path.
  EXPECT_EQ(resolve(socket_host("/x/%u/literal.sock"), 80), kRefused);
  std::optional<TestUser> user = test_user();
  if (user) {
    ASSERT_EQ(chown(LOCAL_SYSTEM_ALLOWLIST, user->uid, 0), 0);
    EXPECT_EQ(resolve(socket_host("/srv/app.sock"), 80), kRefused);
  }
}

TEST_F(LocalRules, ConfigFilesAreCheckedBeforeTheyAreRead) {
  const std::string dir = home_.path();
  write_file(dir + "/ok", "a\nb\n", 0600);
  write_file(dir + "/group-writable", "a\n", 0620);
  // A mode given at creation can lose its group write bit to the umask; chmod sets it exactly.
  chmod((dir + "/group-writable").c_str(), 0620);
  write_file(dir + "/other-writable", "a\n", 0602);
  chmod((dir + "/other-writable").c_str(), 0602);
  // Exactly the limit of 65536 bytes passed below; the next file is one byte over.
  write_file(dir + "/full", std::string(65536, 'a'), 0600);
  write_file(dir + "/over", std::string(65537, 'a'), 0600);
  write_file(dir + "/nul", std::string("a\0b", 3), 0600);
  mkdir((dir + "/directory").c_str(), 0700);
  // An ordinary open of a FIFO for reading blocks until a writer comes, so a reader that took no
  // care of this would hang the test instead of failing it.
  mkfifo((dir + "/fifo").c_str(), 0600);
  ASSERT_EQ(symlink((dir + "/ok").c_str(), (dir + "/link").c_str()), 0);
  std::optional<TestUser> user = test_user();
  write_file(dir + "/foreign", "a\n", 0600);
  if (user) {
    ASSERT_EQ(chown((dir + "/foreign").c_str(), user->uid, user->gid), 0);
  }

  const std::string bad = "Invalid permissions, type, or size for ";
  struct Row {
    std::string name;
    gboolean check_owner;
    std::string expect;  // the text, or "error: " and the message
  };
  // With check_owner FALSE the group-writable file is read, but the file's type still counts: a
  // directory and a FIFO remain errors. The link points to a readable file and fails all the same,
  // with the system's error for a symbolic link.
  const Row rows[] = {
      {"ok", TRUE, "a\nb\n"},
      {"missing", TRUE, "(none)"},
      {"group-writable", TRUE, "error: " + bad + dir + "/group-writable"},
      {"group-writable", FALSE, "a\n"},
      {"other-writable", TRUE, "error: " + bad + dir + "/other-writable"},
      {"foreign", TRUE, user ? "error: " + bad + dir + "/foreign" : "a\n"},
      {"full", TRUE, std::string(65536, 'a')},
      {"over", TRUE, "error: " + bad + dir + "/over"},
      {"nul", TRUE, "error: Invalid or oversized configuration: " + dir + "/nul"},
      {"directory", FALSE, "error: " + bad + dir + "/directory"},
      {"fifo", FALSE, "error: " + bad + dir + "/fifo"},
      {"link", FALSE, "error: Could not read " + dir + "/link: " + g_strerror(ELOOP)},
  };
  for (const Row& row : rows) {
    GError* error = nullptr;
    std::string path = dir + "/" + row.name;
    char* text = local_read_config_file(path.c_str(), 65536, row.check_owner, 0, &error);
    // Null without an error means that the file does not exist, which is a valid state and differs
    // from a file that was refused.
    std::string got = text ? text : error ? std::string("error: ") + error->message : "(none)";
    EXPECT_EQ(got, row.expect) << row.name;
    g_free(text);
    g_clear_error(&error);
  }
}

// Binds a Unix socket at path (the test's own, left open).
int bind_socket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 4) != 0) return -1;
  return fd;
}

TEST_F(LocalRules, RootOwnedSocketsNamedAlikeByBothReadings) {
  const std::string dir = home_.path();
  struct Row {
    std::string socket;
    std::string line;
    bool allowed;
  };
  // A row is allowed only if This PC and the helper read its line as the same path; the sockets
  // are alike otherwise, root's and listening.
  const Row rows[] = {
      {dir + "/plain.sock", dir + "/plain.sock", true},
      {dir + "/spaced.sock", "  " + dir + "/spaced.sock\t", true},
      // This PC reads "#" as part of the line; the helper as a comment.
      {dir + "/commented.sock", dir + "/commented.sock # the admin's app", false},
      // The helper turns "%%" into "%" and "%u" into root's 0.
      {dir + "/percent%%.sock", dir + "/percent%%.sock", false},
      {dir + "/user%u.sock", dir + "/user%u.sock", false},
      // "%t" is this user's runtime directory for This PC, root's for the helper.
      {run_dir() + "/runtime.sock", "%t/runtime.sock", false},
  };
  std::string list;
  for (const Row& row : rows) list += row.line + "\n";
  write_file(LOCAL_SYSTEM_ALLOWLIST, list, 0644);
  for (const Row& row : rows) {
    int fd = bind_socket(row.socket);
    ASSERT_GE(fd, 0) << row.socket;
    EXPECT_EQ(local_is_root_allowlisted_socket(row.socket.c_str()), row.allowed) << row.line;
    // Closing leaves the socket's file behind and bind fails on an existing name, so the part
    // below takes a new one.
    close(fd);
  }
  // Only a root-owned socket, and only a socket.
  int fd = bind_socket(dir + "/plain.sock.2");
  write_file(LOCAL_SYSTEM_ALLOWLIST, dir + "/plain.sock.2\n" + dir + "/file\n", 0644);
  EXPECT_TRUE(local_is_root_allowlisted_socket((dir + "/plain.sock.2").c_str()));
  std::optional<TestUser> user = test_user();
  if (user) {
    ASSERT_EQ(chown((dir + "/plain.sock.2").c_str(), user->uid, user->gid), 0);
    EXPECT_FALSE(local_is_root_allowlisted_socket((dir + "/plain.sock.2").c_str()));
  }
  write_file(dir + "/file", "", 0600);
  EXPECT_FALSE(local_is_root_allowlisted_socket((dir + "/file").c_str()));
  close(fd);
}

TEST_F(LocalRules, TheLocalHomepage) {
  const std::string user_file = home_.file("config/ivrelssh/homepage");
  // An address, no address and an error become three distinct strings, so a homepage that is not
  // set cannot pass for a broken one.
  auto find = [] {
    GError* error = nullptr;
    WebAddress* address = local_find_homepage(&error);
    std::string out = address ? address->url : error ? std::string("error: ") + error->message : "(none)";
    address_free(address);
    g_clear_error(&error);
    return out;
  };
  EXPECT_EQ(find(), "(none)");
  // A socket under the companion's name is the homepage of last resort: the system file set below
  // goes before it, and the user's file before both.
  int companion = bind_socket(run_dir() + "/" + COMPANION_SERVICE_NAME);
  ASSERT_GE(companion, 0);
  EXPECT_EQ(find(), "http://" + socket_host(run_dir() + "/" + COMPANION_SERVICE_NAME) + "/");
  write_file(LOCAL_SYSTEM_HOMEPAGE, "http://localhost:9000/\n", 0644);
  EXPECT_EQ(find(), "http://localhost:9000/");
  write_file(user_file, "   \n", 0600);
  EXPECT_EQ(find(), "http://localhost:9000/") << "an empty user file falls through";
  write_file(user_file, "https://127.0.0.1/start\n", 0600);
  EXPECT_EQ(find(), "https://127.0.0.1/start");
  // A user file with content is final: two words are an error, and the valid system file is not
  // used instead.
  write_file(user_file, "http://localhost/ second", 0600);
  EXPECT_EQ(find(), "error: The local homepage must contain one HTTP, HTTPS, or http+unix URL.");
  write_file(user_file, "ftp://localhost/", 0600);
  EXPECT_EQ(find(), "error: The local homepage must contain one HTTP, HTTPS, or http+unix URL.");
  // A well-formed URL still has to pass the reachability rules: here an address outside loopback
  // and then, with %2F read as a slash, the socket /srv/unlisted.sock, which no list names.
  write_file(user_file, "http://192.168.1.10/", 0600);
  EXPECT_EQ(find(), "error: " + kRefused);
  write_file(user_file, "http+unix://%2Fsrv%2Funlisted.sock/", 0600);
  EXPECT_EQ(find(), "error: " + kRefused);
  // Refused for its size: the message is the file check's, not the one about URLs.
  write_file(user_file, std::string(8193, 'h'), 0600);
  EXPECT_EQ(find(), "error: Invalid permissions, type, or size for " + user_file);
  close(companion);
}

}  // namespace
