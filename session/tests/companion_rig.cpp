// The companion tests' view of the machine, server, stubs and fake product.
#include "session/tests/companion_rig.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "foundation/companion_release.h"
#include "session/tests/controller_harness.h"
#include "session/tests/peers.h"

namespace ivrel::session_test {

using namespace ivrel::test;

namespace {

// The test user's login shell becomes dash, in the private /etc only.
std::string passwd_with_dash(const std::string& passwd, const std::string& user) {
  // Rewrites the file line by line and leaves other users' lines as they are. Each line gets a
  // newline, also a last one that had none.
  std::string out;
  size_t start = 0;
  while (start < passwd.size()) {
    size_t end = passwd.find('\n', start);
    // A last line without a newline ends at the end of the text. Start then moves past the size
    // and the loop stops.
    if (end == std::string::npos) end = passwd.size();
    std::string line = passwd.substr(start, end - start);
    // The colon in the prefix keeps user "rig" from matching "rig2:". The shell is the field after
    // the last colon, so "rig:x:1000:1000::/home/rig:/bin/bash" keeps everything up to that colon
    // and gets /bin/dash.
    if (line.rfind(user + ":", 0) == 0) line = line.substr(0, line.rfind(':') + 1) + "/bin/dash";
    out += line + "\n";
    start = end + 1;
  }
  return out;
}

// The variable d is not set here; the Stubs constructor puts its assignment after the first line.
// The real command is run by absolute path, because a bare name would find the stub again through
// PATH.
const char kUnameStub[] =
    "#!/bin/sh\n"
    "echo \"uname $*\" >>\"$d/log\"\n"
    "case \"$1\" in\n"
    "  -s) [ -f \"$d/uname-s\" ] && exec cat \"$d/uname-s\" ;;\n"
    "  -m) [ -f \"$d/uname-m\" ] && exec cat \"$d/uname-m\" ;;\n"
    "esac\n"
    "exec /bin/uname \"$@\"\n";
// Looks at the first argument only, so "id -u" followed by a user name is answered from the file
// as well.
const char kIdStub[] =
    "#!/bin/sh\n"
    "echo \"id $*\" >>\"$d/log\"\n"
    "[ \"$1\" = -u ] && [ -f \"$d/id-u\" ] && exec cat \"$d/id-u\"\n"
    "exec /usr/bin/id \"$@\"\n";
// With an answer file set, the arguments are logged but do not matter.
const char kLddStub[] =
    "#!/bin/sh\n"
    "echo \"ldd $*\" >>\"$d/log\"\n"
    "if [ -f \"$d/ldd-version\" ]; then cat \"$d/ldd-version\" >&2; exit 1; fi\n"
    "exec /usr/bin/ldd \"$@\"\n";
// The file is found by the second argument: "print gui/1000/name" reads launchctl-gui_1000_name
// and exits with the number in it. There is no real command to fall back on outside macOS, hence
// the fixed status at the end.
const char kLaunchctlStub[] =
    "#!/bin/sh\n"
    "echo \"launchctl $*\" >>\"$d/log\"\n"
    "key=$(printf '%s' \"$2\" | tr / _)\n"
    "[ -f \"$d/launchctl-$key\" ] && exit \"$(cat \"$d/launchctl-$key\")\"\n"
    "exit 113\n";

// A leftover socket file is removed first, because bind fails on a path that exists. log_message
// is silenced since the stock one expects a host and port pair, which a Unix peer does not have.
const char kServer[] =
    "import os, socketserver, sys\n"
    "from http.server import BaseHTTPRequestHandler\n"
    "\n"
    "class Home(BaseHTTPRequestHandler):\n"
    "    def do_GET(self):\n"
    "        body = b'Ivrel Dazi home'\n"
    "        self.send_response(200)\n"
    "        self.send_header('Content-Type', 'text/plain')\n"
    "        self.send_header('Content-Length', str(len(body)))\n"
    "        self.end_headers()\n"
    "        self.wfile.write(body)\n"
    "\n"
    "    def log_message(self, *args):\n"
    "        pass\n"
    "\n"
    "path = sys.argv[1]\n"
    "if os.path.lexists(path):\n"
    "    os.unlink(path)\n"
    "socketserver.UnixStreamServer(path, Home).serve_forever()\n";

}  // namespace

// -------------------------------------------------------------------- view

CompanionView* CompanionView::enter(std::string* why) {
  // Kept until the process exits, which ends the namespaces; the overlay's
  // scratch directory goes with it then.
  static std::unique_ptr<CompanionView> view;
  // The outcome of the first call is kept, good or bad. A failure may come after the namespaces
  // were entered, so later calls repeat the reason and do not try again from a half-changed state.
  static std::string failure;
  if (view || !failure.empty()) {
    *why = failure;
    return view.get();
  }
  std::optional<TestUser> user = test_user();
  if (!running_as_root() || !user) {
    *why = failure = "needs root and the rig's test users";
    return nullptr;
  }
  // The constructor is private, which rules out std::make_unique.
  auto made = std::unique_ptr<CompanionView>(new CompanionView());
  made->user_ = *user;
  // Must come before any change below. From here on /etc and new mounts are the process's own;
  // writing passwd or mounting earlier would change the machine.
  made->etc_ = PrivateEtc::enter({.network = true}, why);
  if (!made->etc_) {
    failure = *why;
    return nullptr;
  }
  write_file("/etc/passwd", passwd_with_dash(read_file("/etc/passwd"), user->name), 0644);
  // A homepage file of the machine's would answer before any discovery.
  ::remove("/etc/ivrelssh/homepage");
  // The empty tmpfs hides the machine's real runtime directories. Mode 0755 lets the test user
  // pass through to the one made next.
  if (mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
    *why = failure = std::string("tmpfs on /run/user: ") + strerror(errno);
    return nullptr;
  }
  std::string runtime = made->runtime_dir();
  // Root creates the directory, so it has to be handed to the user, who alone can enter it at mode
  // 0700.
  if (mkdir(runtime.c_str(), 0700) != 0 || chown(runtime.c_str(), user->uid, user->gid) != 0) {
    *why = failure = "cannot make " + runtime;
    return nullptr;
  }
  // Stored only after all steps succeeded; an earlier return destroys the half-made view.
  view = std::move(made);
  return view.get();
}

std::string CompanionView::default_socket() const { return runtime_dir() + "/" COMPANION_SERVICE_NAME; }

// ------------------------------------------------------------------- stubs

Stubs::Stubs() {
  // The stubs run as the test user, who must be able to enter a directory that root made.
  chmod(dir_.path().c_str(), 0755);
  // Replaces the first line of each body and defines d, the directory for answers and log, which
  // the bodies rely on.
  const std::string set_dir = "#!/bin/sh\nd='" + dir_.path() + "'\n";
  for (const auto& [name, body] :
       {std::pair{"uname", kUnameStub}, {"id", kIdStub}, {"ldd", kLddStub}, {"launchctl", kLaunchctlStub}}) {
    // The shebang line is the stub's own; the directory follows it.
    write_file(dir_.file(name), set_dir + (std::strchr(body, '\n') + 1), 0755);
  }
  write_file(dir_.file("log"), "", 0666);
  // The umask does not apply to chmod, while it can take write permission from a mode given at
  // creation. Stubs append to the log as the test user.
  chmod(dir_.file("log").c_str(), 0666);
}

// The newline makes the answer look like a command's output. For launchctl the shell's $(...)
// strips it again, so "0" becomes exit 0.
void Stubs::set(const std::string& name, const std::string& answer) {
  write_file(dir_.file(name), answer + "\n", 0666);
  chmod(dir_.file(name).c_str(), 0666);
}

void Stubs::clear(const std::string& name) { ::remove(dir_.file(name).c_str()); }

void Stubs::clear_all() {
  for (const char* name : {"uname-s", "uname-m", "id-u", "ldd-version"}) clear(name);
  // The launchctl names depend on the target, so a pattern removes them. The quotes end before the
  // slash to let the shell expand the star. The log stays.
  run_capture("rm -f '" + dir_.path() + "'/launchctl-*");
}

std::string Stubs::log() const { return read_file(dir_.file("log")); }

void Stubs::clear_log() { write_file(dir_.file("log"), "", 0666); }

// ------------------------------------------------------------------ server

CompanionServer::CompanionServer(const CompanionView& view, const std::vector<std::string>& env)
    : key_(key_file({KeyType::kEd25519})) {
  chmod(config_.path().c_str(), 0755);
  // Sessions write their uploads here as the test user, whereas the config directory stays root's
  // and is only read.
  tmp_.chown_to(view.user().uid, view.user().gid);
  SshdOptions options = ed25519_server();
  // With the stubs first, a bare "uname" or "id" in a session finds them, and other commands come
  // from the usual directories.
  options.config_lines = {"SetEnv PATH=" + stubs_.dir() + ":/usr/local/bin:/usr/bin:/bin",
                          "SetEnv XDG_CONFIG_HOME=" + config_.path(), "SetEnv TMPDIR=" + tmp_.path()};
  for (const std::string& value : env) options.config_lines.push_back("SetEnv " + value);
  // The options are read at this point, so all config lines must be added before it. The profile
  // below needs the port and host key of the running server.
  sshd_.emplace(options);
  sshd_->authorize(view.user().name, key_.public_line);
  profile_ = test_profile(sshd_->port(), view.user().name, key_.path, trusted_fingerprint(*sshd_));
}

// Runs before the members are destroyed; the profile is a plain pointer that nothing else frees.
CompanionServer::~CompanionServer() { server_profile_free(profile_); }

size_t CompanionServer::commands() const { return count_of(sshd_->log(), "Starting session: command"); }

// --------------------------------------------------------------- companion

FakeCompanion::FakeCompanion(const CompanionView& view) : view_(view) {
  TempDir source;
  write_file(source.file("server.py"), kServer, 0644);
  std::string output;
  // With -C the archive holds a bare server.py, which then unpacks directly into dest_, where
  // unpacked() looks for it.
  if (run_command({"tar", "-czf", source.file("archive.tar.gz"), "-C", source.path(), "server.py"}, &output) != 0)
    throw std::runtime_error("tar: " + output);
  // The bytes are kept in memory, as the source directory goes at the end of this constructor.
  archive_ = read_file(source.file("archive.tar.gz"));
  dest_.chown_to(view.user().uid, view.user().gid);
}

// The body runs before dest_ is removed, while the PID file can still be read. A test that ends
// early thus leaves no server behind.
FakeCompanion::~FakeCompanion() { stop_server(); }

std::string FakeCompanion::install_script(Install mode, const Stubs* stubs) const {
  if (mode == Install::kFailSilently) return "exit 3\n";
  // With set -eu a missing archive variable or a failing tar ends the script before the closing
  // message.
  std::string script =
      "set -eu\n"
      "dest='" +
      dest_.path() +
      "'\n"
      "tar -xzf \"$ZADUZUDER_INSTALL_ARCHIVE\" -C \"$dest\"\n";
  if (mode == Install::kStartServer) {
    // The server gets its own session and no inherited streams, so the SSH command can end while
    // it runs. As a background job of a script, setsid does not fork, and $! is the PID of python
    // itself.
    script +=
        "runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}\n"
        "setsid /usr/bin/python3 \"$dest/server.py\" \"$runtime/" COMPANION_SERVICE_NAME
        "\" </dev/null >/dev/null 2>&1 &\n"
        "echo $! >\"$dest/server.pid\"\n";
  } else if (mode == Install::kLoadLaunchdJob && stubs) {
    // Writes the file that the launchctl stub looks up, with "/" already turned into "_". For uid
    // 1000 its name starts with launchctl-gui_1000_. Without stubs this mode only unpacks.
    script += "echo 0 >'" + stubs->dir() + "/launchctl-gui_" + std::to_string(view_.user().uid) +
              "_" COMPANION_SERVICE_NAME "'\n";
  }
  return script + "echo 'Ivrel Dazi is installed.'\n";
}

bool FakeCompanion::stop_server() {
  // The PID file is removed before the signal, so a second call, such as the destructor's, finds
  // none and returns true. It cannot signal a PID that has since been reused.
  std::string pid_text = read_file(dest_.file("server.pid"));
  ::remove(dest_.file("server.pid").c_str());
  if (pid_text.empty()) return true;
  pid_t pid = static_cast<pid_t>(std::stol(pid_text));
  kill(pid, SIGTERM);
  // The wait returns the processes still there, so an empty list means the server has ended.
  return wait_pids_gone({pid}).empty();
}

bool FakeCompanion::unpacked() const {
  struct stat st;
  return stat(dest_.file("server.py").c_str(), &st) == 0;
}

void make_socket_file(const std::string& dir, const std::string& name) {
  std::string output;
  // A Unix socket address holds only about 100 bytes, so the bind uses the short name from inside
  // dir. A child process does it, which leaves the test's own working directory alone. The socket
  // closes when it exits, but its file stays.
  int status = run_command({"/usr/bin/python3", "-c",
                            "import os, socket, sys\n"
                            "os.chdir(sys.argv[1])\n"
                            "socket.socket(socket.AF_UNIX).bind(sys.argv[2])\n",
                            dir, name},
                           &output);
  if (status != 0) throw std::runtime_error("cannot bind " + dir + "/" + name + ": " + output);
}

}  // namespace ivrel::session_test
