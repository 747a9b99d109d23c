/*
 * Starts the helper executables for the tests and carries bytes to and from them. One function
 * turns a variant, its arguments and a RunAs into a child process description, and the one-shot
 * runner and both session classes start from it. The one-shot runner collects output in files,
 * while the sessions keep a pipe pair or a socket pair open and talk to a live process. In each
 * case the parent closes its copies of the child's ends right after the start, since end of file
 * on either side depends on that. Standard error goes to a file in a temporary directory, where
 * failure messages can read it.
 */
#include "bridge-helper/tests/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ivrel::bridge_test {

namespace {

std::string variants_built() { return IVREL_HELPER_VARIANTS; }

// Decides by substring, so "linux-aarch64-musl" is foreign on an x86_64 build, while "native"
// contains neither architecture name and is never foreign.
bool is_foreign(const std::string& name) {
#if defined(__aarch64__)
  return name.find("x86_64") != std::string::npos;
#else
  return name.find("aarch64") != std::string::npos;
#endif
}

// Without this, writing to a helper that has already exited would kill the whole test process.
// With the signal ignored the write fails with EPIPE and write_all returns false. The static
// initializer makes the change once, for the whole process, even when sessions start on several
// threads.
void ignore_sigpipe() {
  static bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Loops because a pipe may take only part of the data. On false an unknown part of the data may
// already have been written.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The argument vector is built outermost first: sudo, then the emulator, then the helper, then its
// own arguments.
test::Subprocess::Options command_options(const HelperVariant& variant, const std::vector<std::string>& args,
                                          const RunAs& as) {
  test::Subprocess::Options o;
  if (as.sudo == RunAs::Sudo::no_password) o.argv = {"sudo", "-n"};
  // -S makes sudo read the password from standard input, and the empty -p prompt keeps prompt text
  // out of the captured standard error.
  if (as.sudo == RunAs::Sudo::with_password) o.argv = {"sudo", "-S", "-p", ""};
  if (!variant.emulator.empty()) o.argv.push_back(variant.emulator);
  o.argv.push_back(variant.path);
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.cwd = "/";
  if (as.user) {
    o.uid = as.user->uid;
    o.gid = as.user->gid;
    o.env_set["HOME"] = as.user->home;
    o.env_set["USER"] = as.user->name;
    o.env_set["LOGNAME"] = as.user->name;
  }
  // Applied after the user's defaults, so a HOME given in env replaces the home directory set
  // above.
  for (const auto& [k, v] : as.env) o.env_set[k] = v;
  for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CONFIG_HOME"}) {
    if (!as.env.count(name)) o.env_unset.push_back(name);
  }
  // Runs last, so unset wins over both env and the user's defaults. The erase is needed because
  // HOME may already be in env_set by now.
  for (const auto& name : as.unset) {
    o.env_set.erase(name);
    o.env_unset.push_back(name);
  }
  return o;
}

// Translates a raw wait status: nullopt stays nullopt for a process that has not ended, a normal
// exit gives its code, and death by a signal gives -1.
std::optional<int> exit_code(std::optional<int> status) {
  if (!status) return std::nullopt;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

}  // namespace

std::vector<HelperVariant> helper_variants() {
  std::vector<HelperVariant> out;
  std::stringstream names(variants_built());
  std::string name;
  // The variant list is comma separated: "native,linux-aarch64-musl" yields two names, in that
  // order, and an empty list yields no variants.
  while (std::getline(names, name, ',')) {
    HelperVariant v{name, "", ""};
    v.path = name == "native" ? test::bin_dir() + "/ivrel-socket-bridge"
                              : test::bin_dir() + "/helpers/ivrel-socket-bridge-" + name;
    if (is_foreign(name)) {
      v.emulator = IVREL_QEMU_AARCH64;
      if (v.emulator.empty()) continue;  // no emulator on this machine
    }
    out.push_back(v);
  }
  return out;
}

void PrintTo(const HelperVariant& variant, std::ostream* out) { *out << variant.name; }

HelperVariant shared_copy(const HelperVariant& variant) {
  // One directory serves all calls in this process. It is held through a pointer that is not
  // deleted, so paths handed out earlier stay valid while later tests run.
  static test::TempDir* dir = [] {
    auto* d = new test::TempDir("ivrel-helper-bin-");
    chmod(d->path().c_str(), 0755);
    return d;
  }();
  HelperVariant copy = variant;
  copy.path = dir->file(variant.name);
  // Only the first call for a variant copies the file; later calls find an executable of that name
  // and reuse it.
  if (access(copy.path.c_str(), X_OK) != 0) test::write_file(copy.path, test::read_file(variant.path), 0755);
  return copy;
}

// Output goes to files instead of pipes, so a helper that prints a lot cannot block while this
// function is waiting for it to end.
RunResult run_helper(const HelperVariant& variant, const std::vector<std::string>& args, const RunAs& as) {
  ignore_sigpipe();
  test::TempDir dir("ivrel-helper-run-");
  auto o = command_options(variant, args, as);
  o.stdout_path = dir.file("out");
  o.stderr_path = dir.file("err");
  int in[2];
  // Close-on-exec matters for the write end: a child that inherited it would hold its own standard
  // input open and never see end of file.
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  o.stdin_fd = in[0];
  test::Subprocess p(o);
  close(in[0]);
  if (as.sudo == RunAs::Sudo::with_password && as.user) {
    std::string line = as.user->password + "\n";
    write_all(in[1], line.data(), line.size());
  }
  // Ends the helper's standard input, after the password line if there was one, so a command that
  // reads it gets end of file instead of waiting.
  close(in[1]);
  RunResult r;
  // A helper still running after 60 s is stopped and reported as -1, the same status as one killed
  // by a signal. What it had written until then is still returned.
  auto status = exit_code(p.wait(60s));
  if (!status) p.stop();
  r.status = status.value_or(-1);
  r.out = test::read_file(dir.file("out"));
  r.err = test::read_file(dir.file("err"));
  return r;
}

std::string frame_name(uint32_t type) {
  static const char* names[] = {
      "?",    "READY", "OPEN",        "OPEN_OK",   "OPEN_FAILED", "DATA",  "EOF",     "CLOSE",
      "PING", "PONG",  "WATCH_STATE", "AUTHORIZE", "RESULT",      "WATCH", "UNWATCH", "AUTHORIZE_ANSWER"};
  // Types 0 to 15 index the table; 16 and up are printed as a number, such as "type 16".
  return type < 16 ? names[type] : "type " + std::to_string(type);
}

HelperSession::HelperSession(const HelperVariant& variant, const std::vector<std::string>& args, const RunAs& as) {
  ignore_sigpipe();
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  auto o = command_options(variant, args, as);
  o.stdin_fd = in[0];
  o.stdout_fd = out[1];
  o.stderr_path = dir_.file("stderr");
  process_ = test::Subprocess(o);
  close(in[0]);
  // As long as the parent held this write end, reading out_ would never report end of file after
  // the helper exits.
  close(out[1]);
  in_ = in[1];
  out_ = out[0];
}

// Closing both pipes comes before the stop, so the helper's input has ended by the time the
// process is stopped.
HelperSession::~HelperSession() {
  close_input();
  if (out_ >= 0) close(out_);
  process_.stop();
  bridge_frame_buffer_free(&buffer_);
}

// Returns false as well when the header writer refuses the type or payload size. The write blocks
// while the pipe is full, so a test that sends much to a stalled helper should send from another
// thread.
bool HelperSession::send(uint16_t type, uint32_t id, const std::string& payload) {
  uint8_t header[BRIDGE_FRAME_HEADER_SIZE];
  if (!bridge_frame_header_write(type, id, payload.size(), header)) return false;
  std::string frame(reinterpret_cast<char*>(header), sizeof header);
  frame += payload;
  return send_raw(frame);
}

// Sends the bytes as they are, which lets a test write partial or malformed frames.
bool HelperSession::send_raw(const std::string& bytes) {
  return in_ >= 0 && write_all(in_, bytes.data(), bytes.size());
}

void HelperSession::close_input() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Tries the buffer before the pipe, because one read can bring several frames. The later ones are
// then returned by the following calls without reading, even after the helper has closed its
// output.
std::optional<Frame> HelperSession::next(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    BridgeFrame f;
    auto r = bridge_frame_decode(&buffer_, &f, nullptr);
    if (r == BRIDGE_FRAME_DECODE_OK) {
      // The payload is copied into the Frame first, because f.payload is only a pointer and the
      // next call gives up the frame in the buffer.
      Frame out{f.type, f.id, std::string(reinterpret_cast<const char*>(f.payload), f.payload_length)};
      bridge_frame_consume(&buffer_);
      return out;
    }
    if (r != BRIDGE_FRAME_DECODE_NEED_MORE) {
      ADD_FAILURE() << "helper wrote an undecodable frame (result " << r << ")";
      return std::nullopt;
    }
    if (eof_) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    // The cast truncates toward zero, so a deadline missed by less than a millisecond still polls
    // once with 0. A zero time-out can therefore still pick up output that is waiting.
    if (left.count() < 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // One buffer per thread, since sessions may be read on several threads at once, and 64 KiB
    // stay off the stack.
    static thread_local uint8_t chunk[1 << 16];
    // Reads no more than the frame buffer can still take; the rest waits in the pipe.
    size_t room = static_cast<size_t>(BRIDGE_FRAME_BUFFER_LIMIT - bridge_frame_buffer_size(&buffer_));
    ssize_t got = ::read(out_, chunk, std::min(room, sizeof chunk));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Loops once more instead of returning, so the decoder gets a last look. An incomplete frame
      // at the end then gives nullopt without a test failure.
      eof_ = true;
      continue;
    }
    if (!bridge_frame_buffer_append(&buffer_, chunk, static_cast<size_t>(got))) {
      ADD_FAILURE() << "frame buffer full";
      return std::nullopt;
    }
  }
}

// Mismatches are non-fatal and the received frame is returned anyway. If nothing arrives, the
// result is an empty frame of type 0, so callers can read its fields without a check.
Frame HelperSession::expect(uint32_t type, uint32_t id, std::chrono::milliseconds timeout) {
  auto f = next(timeout);
  if (!f) {
    ADD_FAILURE() << "expected " << frame_name(type) << " " << id << ", got nothing; stderr: " << error_text();
    return Frame{0, 0, ""};
  }
  EXPECT_EQ(frame_name(f->type), frame_name(type)) << "payload: " << f->payload.substr(0, 200);
  EXPECT_EQ(f->id, id) << frame_name(f->type);
  return *f;
}

std::optional<int> HelperSession::wait_exit(std::chrono::milliseconds timeout) {
  return exit_code(process_.wait(timeout));
}

std::string HelperSession::error_text() const { return test::read_file(dir_.file("stderr")); }

FdBridgeSession::FdBridgeSession(const HelperVariant& variant, const std::string& socket_path,
                                 const std::vector<std::string>& options) {
  ignore_sigpipe();
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair failed");
  std::vector<std::string> args = options;
  args.insert(args.end(), {"fd-bridge", "--socket", socket_path});
  auto o = command_options(variant, args, {});
  // Both standard streams share one end of the pair, so commands and replies travel over the
  // single socket kept in sock_.
  o.stdin_fd = sv[1];
  o.stdout_fd = sv[1];
  o.stderr_path = dir_.file("stderr");
  process_ = test::Subprocess(o);
  close(sv[1]);
  sock_ = sv[0];
}

FdBridgeSession::~FdBridgeSession() {
  if (sock_ >= 0) close(sock_);
  process_.stop();
}

// Returns false on time-out, on an error and when the helper has closed its end. A descriptor that
// arrives belongs to the caller, who must close it.
bool FdBridgeSession::read_reply(uint8_t* byte, int* fd, std::chrono::milliseconds timeout) {
  *fd = -1;
  pollfd p{sock_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  iovec iov{byte, 1};
  // The union gives the byte array the alignment of cmsghdr, which the CMSG macros rely on. It is
  // sized for one descriptor.
  union {
    cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(int))];
  } control{};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  // The flag marks the received descriptor close-on-exec at once, so helpers started later do not
  // inherit it.
  ssize_t n = recvmsg(sock_, &msg, MSG_CMSG_CLOEXEC);
  if (n != 1) return false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) memcpy(fd, CMSG_DATA(c), sizeof(int));
  }
  return true;
}

bool FdBridgeSession::send_byte(char byte) { return write_all(sock_, &byte, 1); }

std::optional<int> FdBridgeSession::wait_exit(std::chrono::milliseconds timeout) {
  return exit_code(process_.wait(timeout));
}

std::string FdBridgeSession::error_text() const { return test::read_file(dir_.file("stderr")); }

ListeningSocket::ListeningSocket(const std::string& path) {
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path that fills sun_path completely is accepted although no room is left for a terminating
  // null; on Linux that is 108 bytes, and 109 are refused.
  if (fd_ < 0 || path.size() > sizeof a.sun_path) throw std::runtime_error("bad listening socket " + path);
  memcpy(a.sun_path, path.data(), path.size());
  // The length counts just the path bytes and tells the kernel where an unterminated path ends.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 64) != 0) {
    throw std::runtime_error("bind " + path + ": " + strerror(errno));
  }
}

ListeningSocket::~ListeningSocket() {
  if (fd_ >= 0) close(fd_);
}

// The caller owns the returned descriptor. A failed accept gives -1 too, just like a time-out.
int ListeningSocket::accept_one(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return -1;
  return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
}

void write_list(const std::string& path, const std::string& text, uid_t uid, gid_t gid, mode_t mode) {
  test::write_file(path, text, mode);
  // The chmod sets the exact mode, because the umask may have removed bits when the file was
  // created. Giving the file to another user needs root.
  if (chown(path.c_str(), uid, gid) != 0 || chmod(path.c_str(), mode) != 0) {
    throw std::runtime_error("cannot set owner of " + path);
  }
}

std::unique_ptr<test::TempDir> open_temp_dir(const std::string& prefix) {
  auto d = std::make_unique<test::TempDir>(prefix);
  chmod(d->path().c_str(), 0755);
  return d;
}

}  // namespace ivrel::bridge_test
