// The peers of the companion tests, in a private view of this machine. The
// test process first enters a mount and network namespace of its own, where
// the test user's login shell is dash, /run/user is a private tmpfs holding
// that user's runtime directory, and the release host is the rig's nginx
// with a test CA (nothing outside the view sees any of it). An sshd for the
// test user puts stubs of uname, launchctl, ldd and id first on PATH; a fake
// companion archive and install script start a python3 HTTP server on the
// companion's Unix socket.
//
//   CompanionView* view = CompanionView::enter(&why);   // first, before threads
//   if (!view) GTEST_SKIP() << why;
//   CompanionServer server(*view);
//   server.stubs().set("uname-s", "Darwin");
//   ReleaseFixture release(companion_release_host());
//   FakeCompanion companion(*view);
//   release.write("ivrel-dazi/latest/install.sh", companion.install_script());
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/server_profile.h"
#include "tests/support/key_files.h"
#include "tests/support/private_etc.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace ivrel::session_test {

class CompanionView {
 public:
  // The process's view, made on the first call (root and the rig's test
  // user needed); null with the reason otherwise.
  static CompanionView* enter(std::string* why);

  const ivrel::test::TestUser& user() const { return user_; }
  // /run/user/<uid>, mode 0700, the user's.
  std::string runtime_dir() const { return "/run/user/" + std::to_string(user_.uid); }
  // Where the companion's socket is when XDG_RUNTIME_DIR is not set.
  std::string default_socket() const;

 private:
  CompanionView() = default;
  std::unique_ptr<ivrel::test::PrivateEtc> etc_;
  ivrel::test::TestUser user_;
};

// Stand-ins for commands the scripts run on the server. Each logs its
// arguments and answers from a file of the same name when one is set:
//   uname-s, uname-m   what uname -s / -m print
//   id-u               what id -u prints
//   ldd-version        what ldd --version prints (on standard error, status 1)
//   launchctl-<target> the status of "launchctl print <target>", "/" in the
//                      target written "_" (unset: 113)
// Otherwise they run the real command.
class Stubs {
 public:
  Stubs();
  const std::string& dir() const { return dir_.path(); }
  // Files are world-writable, so a fake install script may change them.
  void set(const std::string& name, const std::string& answer);
  void clear(const std::string& name);
  void clear_all();
  std::string log() const;  // "uname -s\nid -u\n..."
  void clear_log();

 private:
  ivrel::test::TempDir dir_{"ivrel-stubs-"};
};

// sshd serving the view's test user by key, with the stubs first on PATH,
// an empty XDG_CONFIG_HOME (no homepage file) and a TMPDIR of its own.
class CompanionServer {
 public:
  // env: more "NAME=value" for the sessions (XDG_RUNTIME_DIR=...).
  explicit CompanionServer(const CompanionView& view, const std::vector<std::string>& env = {});
  ~CompanionServer();

  ivrel::test::SshdFixture& sshd() { return *sshd_; }
  Stubs& stubs() { return stubs_; }
  const ServerProfile* profile() const { return profile_; }
  const ivrel::test::KeyFile& key() const { return key_; }
  // The sessions' TMPDIR (the upload's temporary directories go there).
  const std::string& tmp_dir() const { return tmp_.path(); }
  // "Starting session: command" lines in sshd's log so far.
  size_t commands() const;
  // The sessions' XDG_CONFIG_HOME (root's, mode 0755).
  const std::string& config_dir() const { return config_.path(); }

 private:
  Stubs stubs_;
  ivrel::test::TempDir config_{"ivrel-companion-config-"};
  ivrel::test::TempDir tmp_{"ivrel-companion-tmp-"};
  ivrel::test::KeyFile key_;
  std::optional<ivrel::test::SshdFixture> sshd_;
  ServerProfile* profile_ = nullptr;
};

// The companion product as a test builds it: a tar.gz holding server.py (an
// HTTP server on a Unix socket answering "Ivrel Dazi home"), and install
// scripts that unpack it into a directory of the test user's and start it.
class FakeCompanion {
 public:
  static constexpr char kHomeBody[] = "Ivrel Dazi home";
  enum class Install {
    kStartServer,    // unpack, start the server on the socket, say so
    kNoServer,       // unpack and say so, start nothing
    kFailSilently,   // exit 3 without a word
    kLoadLaunchdJob  // macOS: mark the launchd job loaded in the stubs
  };

  explicit FakeCompanion(const CompanionView& view);
  ~FakeCompanion();  // stops the server

  const std::string& archive() const { return archive_; }
  std::string install_script(Install mode, const Stubs* stubs = nullptr) const;
  // The server install.sh started, by PID; true when it is gone.
  bool stop_server();
  // The archive as install.sh unpacked it.
  bool unpacked() const;

 private:
  const CompanionView& view_;
  ivrel::test::TempDir dest_{"ivrel-companion-home-"};
  std::string archive_;
};

// Binds a Unix socket at dir + "/" + name (any length: bound from inside
// dir) and leaves the socket file behind.
void make_socket_file(const std::string& dir, const std::string& name);

}  // namespace ivrel::session_test
