/*
 * Writes an sshd configuration into a temporary directory, then runs one sshd daemon, or listens
 * itself and gives each accepted connection its own sshd, or only records what clients send. The
 * constructor makes the log, host keys and config before it starts anything, because the server
 * side reads those paths. In the two acceptor modes a background thread adds connections and bytes
 * while test threads read them, with Acceptor::mu guarding the shared lists. The waiting methods
 * poll with short sleeps until a deadline. stop() ends the daemon, then the acceptor thread, then
 * the processes of each connection.
 */
#include "tests/support/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ivrel::test {

namespace {

const std::string kHost = "127.0.0.1";
// Absolute because sshd refuses to start by a relative name: it executes itself again for each
// connection.
constexpr const char* kSshd = "/usr/sbin/sshd";

// At these levels sshd leaves out its "Server listening" line, which it logs at INFO, so
// start_daemon() has to probe the port instead of reading the log.
bool quiet_level(const std::string& level) {
  std::string l = level;
  std::transform(l.begin(), l.end(), l.begin(), ::toupper);
  return l == "QUIET" || l == "FATAL" || l == "ERROR";
}

// Reads a big-endian length as SSH sends it: bytes 00 00 01 2c give 300. The uint8_t casts keep a
// byte above 0x7f from being sign-extended where char is signed. There is no bounds check, so the
// caller must know that off + 4 bytes exist.
uint32_t get_u32(const std::string& s, size_t off) {
  return (uint32_t(uint8_t(s[off])) << 24) | (uint32_t(uint8_t(s[off + 1])) << 16) |
         (uint32_t(uint8_t(s[off + 2])) << 8) | uint32_t(uint8_t(s[off + 3]));
}

}  // namespace

// The listener of kAcceptor / kRawAcceptor: one thread accepts and, in raw
// mode, reads what clients send.
struct SshdFixture::Acceptor {
  // Held by unique_ptr in conns, so its address stays the same when the vector grows; run(), at()
  // and stop() use pointers or references to it after they release mu.
  struct Conn {
    Subprocess proc;  // kAcceptor
    pid_t pid = -1;
    int fd = -1;  // kRawAcceptor
    std::string received;
    bool closed = false;
  };

  SshdFixture* owner;
  bool raw;
  int listen_fd = -1;
  // A byte written to wake[1] makes the poll() in run() return, which is how shutdown() ends a
  // thread that otherwise waits without a time-out.
  int wake[2] = {-1, -1};
  std::thread thread;
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Conn>> conns;
  // Filled by signal_connection() and read by stop().
  std::vector<pid_t> seen_pids;  // every process seen in a connection's tree

  Acceptor(SshdFixture* o, bool raw_mode, int* port) : owner(o), raw(raw_mode) {
    listen_fd = listen_loopback(64, port);
    if (pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Started last, because run() uses listen_fd and wake without taking the lock.
    thread = std::thread([this] { run(); });
  }

  ~Acceptor() { shutdown(); }

  // Can run twice, from stop() and again from the destructor: the second time the thread is no
  // longer joinable and the descriptors are -1. The entries in conns stay, so raw_received() still
  // works after stop().
  void shutdown() {
    if (thread.joinable()) {
      char c = 0;
      (void)!write(wake[1], &c, 1);
      thread.join();
    }
    // Only after the join. Closed earlier, a descriptor number could be reused elsewhere in the
    // process while run() still polls it.
    for (int* fd : {&listen_fd, &wake[0], &wake[1]}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    std::lock_guard<std::mutex> lock(mu);
    for (auto& c : conns) {
      if (c->fd >= 0) close(c->fd);
      c->fd = -1;
    }
  }

  // Runs on the acceptor thread and takes over fd. The connection joins the list only when it is
  // fully set up, so one that connection_count() includes already has its pid or fd, and the lock
  // is not held while sshd starts.
  void on_accept(int fd) {
    auto c = std::make_unique<Conn>();
    if (raw) {
      const std::string& g = owner->options_.raw_greeting;
      // MSG_NOSIGNAL, since a client that has already gone would otherwise raise SIGPIPE and end
      // the test program.
      if (!g.empty()) (void)!send(fd, g.data(), g.size(), MSG_NOSIGNAL);
      c->fd = fd;
    } else {
      // O_APPEND because the sshd of every connection writes to this one log; with separate
      // offsets they would overwrite each other.
      int log = open(owner->log_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      Subprocess::Options o;
      o.argv = owner->options_.command_prefix;
      for (std::string& word : owner->sshd_argv(true)) o.argv.push_back(std::move(word));
      // With -i sshd speaks the protocol on its stdin and stdout, so both are the socket. Its log
      // goes to descriptor 2 because of -e.
      o.stdin_fd = fd;
      o.stdout_fd = fd;
      o.extra_fds = {{log, 2}};
      c->proc = Subprocess(o);
      c->pid = c->proc.pid();
      close(log);
      // If the fixture kept its copy, the connection would stay open after its sshd was killed and
      // the client would see no end of file.
      close(fd);
    }
    std::lock_guard<std::mutex> lock(mu);
    conns.push_back(std::move(c));
  }

  void run() {
    for (;;) {
      // Slots 0 and 1 are fixed, so polled[i] belongs to pfds[i + 2]. Both lists are built anew
      // each round; a connection accepted below is first polled in the next one.
      std::vector<pollfd> pfds = {{wake[0], POLLIN, 0}, {listen_fd, POLLIN, 0}};
      std::vector<Conn*> polled;
      {
        std::lock_guard<std::mutex> lock(mu);
        for (auto& c : conns) {
          // A socket at end of file is always readable, so polling a closed connection again would
          // make this loop spin.
          if (c->fd >= 0 && !c->closed) {
            pfds.push_back({c->fd, POLLIN, 0});
            polled.push_back(c.get());
          }
        }
      }
      if (poll(pfds.data(), pfds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (pfds[0].revents) return;
      if (pfds[1].revents & POLLIN) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) on_accept(fd);
      }
      for (size_t i = 0; i < polled.size(); ++i) {
        // Takes hang-ups and errors as well as data, and lets recv() tell which it was.
        if (!pfds[i + 2].revents) continue;
        char buf[16384];
        ssize_t n = recv(polled[i]->fd, buf, sizeof buf, 0);
        std::lock_guard<std::mutex> lock(mu);
        if (n > 0) {
          polled[i]->received.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          // Only ends the polling; the descriptor stays open until shutdown().
          polled[i]->closed = true;
        }
      }
    }
  }

  // The reference outlives the lock because entries are never removed. The received and closed
  // fields still change on the acceptor thread, so their readers take mu again.
  Conn& at(size_t index) const {
    std::lock_guard<std::mutex> lock(mu);
    if (index >= conns.size()) throw std::out_of_range("no connection " + std::to_string(index));
    return *conns[index];
  }
};

SshdFixture::SshdFixture(SshdOptions options) : options_(std::move(options)) {
  chmod(dir_.path().c_str(), 0755);  // sshd reads authorized_keys as the user
  mkdir(dir_.file("authorized_keys").c_str(), 0755);
  config_path_ = dir_.file("sshd_config");
  log_path_ = dir_.file("sshd.log");
  // start_daemon() opens the log without O_CREAT, so the file must exist by then.
  write_file(log_path_, "", 0644);
  for (KeyType t : options_.host_key_types) host_keys_.push_back(key_file({t}, "host"));
  if (running_as_root()) mkdir("/run/sshd", 0755);  // privilege separation directory
  write_config();
  switch (options_.mode) {
    case SshdOptions::Mode::kDaemon:
      start_daemon();
      break;
    case SshdOptions::Mode::kAcceptor:
    case SshdOptions::Mode::kRawAcceptor:
      acceptor_ = std::make_unique<Acceptor>(this, options_.mode == SshdOptions::Mode::kRawAcceptor, &port_);
      break;
  }
}

SshdFixture::~SshdFixture() { stop(); }

const std::string& SshdFixture::host() const { return kHost; }

void SshdFixture::write_config() {
  std::string c = "# sshd_config written by the test rig\n";
  for (const auto& k : host_keys_) c += "HostKey " + k.path + "\n";
  for (KeyType t : options_.host_certificates) c += "HostCertificate " + host_certificate(t).path + "\n";
  c += "PidFile none\n";
  // Otherwise sshd would check the owner and mode of the authorized_keys files and their
  // directories, which are the fixture's and not the user's.
  c += "StrictModes no\n";
  c += "AuthorizedKeysFile " + dir_.file("authorized_keys") + "/%u\n";
  c += std::string("UsePAM ") + (options_.use_pam ? "yes" : "no") + "\n";
  c += std::string("PasswordAuthentication ") + (options_.password_authentication ? "yes" : "no") + "\n";
  c += std::string("KbdInteractiveAuthentication ") + (options_.kbd_interactive_authentication ? "yes" : "no") + "\n";
  c += "PubkeyAuthentication yes\n";
  c += "LogLevel " + options_.log_level + "\n";
  c += "UseDNS no\nPrintMotd no\nPrintLastLog no\nX11Forwarding no\n";
  c += "AllowTcpForwarding yes\nAllowStreamLocalForwarding yes\n";
  c += "MaxStartups 200\nLoginGraceTime 60\n";
  c += "Subsystem sftp internal-sftp\n";
  // bash reads ~/.bashrc even for a plain command when it sees it was started
  // by sshd, unless SHLVL says it is nested. Tests log in as whoever runs
  // them, often root, whose ~/.bashrc belongs to the machine: it may print,
  // take locks or wait, and must not reach what the commands send back.
  // sshd keeps only the first SetEnv line, so a test's own SetEnv lines
  // before any Match block join this one.
  std::string set_env = "SetEnv SHLVL=1";
  std::string rest;
  bool in_match = false;
  for (const auto& l : options_.config_lines) {
    // Never reset: lines after a Match belong to its block and must keep their order.
    if (strncasecmp(l.c_str(), "Match ", 6) == 0) in_match = true;
    if (!in_match && strncasecmp(l.c_str(), "SetEnv ", 7) == 0) {
      // substr(6) keeps the space after the keyword, so "SetEnv A=1" turns the line into "SetEnv
      // SHLVL=1 A=1".
      set_env += l.substr(6);
    } else {
      rest += l + "\n";
    }
  }
  c += set_env + "\n" + rest;
  write_file(config_path_, c, 0644);
}

// The port goes on the command line and not into the config, so start_daemon() can try another
// port without rewriting the file. port_ must be set before a call with inetd false.
std::vector<std::string> SshdFixture::sshd_argv(bool inetd) const {
  std::vector<std::string> a = {kSshd, inetd ? "-i" : "-D", "-e", "-f", config_path_};
  if (!inetd) {
    a.insert(a.end(), {"-o", "ListenAddress=" + kHost + ":" + std::to_string(port_)});
  }
  for (const auto& [k, v] : options_.overrides) a.insert(a.end(), {"-o", k + "=" + v});
  return a;
}

void SshdFixture::start_daemon() {
  std::string level = options_.log_level;
  for (const auto& [k, v] : options_.overrides) {
    if (strcasecmp(k.c_str(), "LogLevel") == 0) level = v;
  }
  size_t log_start = 0;
  // Can be called again for another port. log_start marks where this attempt's output begins, so
  // ready() does not take a line from an earlier attempt for its own.
  auto start = [&](int port) {
    port_ = port;
    log_start = read_file(log_path_).size();
    int log = open(log_path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    Subprocess::Options o;
    o.argv = sshd_argv(false);
    o.extra_fds = {{log, 2}};
    Subprocess p(o);
    close(log);
    return p;
  };
  auto ready = [&](int port) {
    // The log line is the better sign, as it comes from this sshd; a successful connect could also
    // reach another process that holds the port.
    if (quiet_level(level)) return wait_for_tcp(port, std::chrono::milliseconds(50));
    std::string text = read_file(log_path_).substr(log_start);
    return text.find("Server listening on " + kHost + " port " + std::to_string(port)) != std::string::npos;
  };
  start_on_free_port(daemon_, start, ready, [this] { return log(); });
}

std::string SshdFixture::log() const { return read_file(log_path_); }

// Searches the whole log, so text from an earlier event counts too. It looks once before checking
// the deadline, even with a zero time-out.
bool SshdFixture::wait_for_log(const std::string& text, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

pid_t SshdFixture::pid() const { return options_.mode == SshdOptions::Mode::kDaemon ? daemon_.pid() : -1; }

const KeyFile& SshdFixture::host_key(KeyType type) const {
  for (const auto& k : host_keys_) {
    if (k.variant.type == type) return k;
  }
  throw std::out_of_range("the server has no host key of type " + key_type_name(type));
}

KeyCertificate SshdFixture::host_certificate(KeyType type) const {
  // Qualified because the member of the same name hides the free function.
  return ivrel::test::host_certificate(host_key(type));
}

std::string SshdFixture::known_hosts_line(KeyType type) const {
  const KeyFile& k = host_key(type);
  return "[" + kHost + "]:" + std::to_string(port_) + " " + k.algorithm + " " + k.public_blob;
}

// Replaces the file. A type the server has no key for is skipped here, whereas known_hosts_line()
// throws.
void SshdFixture::write_known_hosts(const std::string& path, const std::vector<KeyType>& types) const {
  std::string out;
  for (const auto& k : host_keys_) {
    if (types.empty() || std::find(types.begin(), types.end(), k.variant.type) != types.end()) {
      out += known_hosts_line(k.variant.type) + "\n";
    }
  }
  write_file(path, out, 0644);
}

std::string SshdFixture::authorized_keys_path(const std::string& user) const {
  return dir_.file("authorized_keys") + "/" + user;
}

void SshdFixture::authorize(const std::string& user, const std::string& public_line, const std::string& key_options) {
  std::string cur = read_file(authorized_keys_path(user));
  cur += (key_options.empty() ? "" : key_options + " ") + public_line + "\n";
  set_authorized_keys(user, cur);
}

void SshdFixture::set_authorized_keys(const std::string& user, const std::string& content) {
  write_file(authorized_keys_path(user), content, 0644);
}

std::vector<std::string> SshdFixture::ssh_argv(const std::string& user, const std::string& identity_path,
                                               const std::string& known_hosts_path,
                                               const std::vector<std::string>& options,
                                               const std::vector<std::string>& command) const {
  // ssh keeps the first value it gets for an option, so entries in options can add settings but
  // not change the ones given here.
  std::vector<std::string> a = {"ssh",
                                "-F",
                                "/dev/null",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "UserKnownHostsFile=" + known_hosts_path,
                                "-o",
                                "GlobalKnownHostsFile=/dev/null",
                                "-o",
                                "StrictHostKeyChecking=yes",
                                "-o",
                                "ConnectTimeout=20",
                                "-p",
                                std::to_string(port_),
                                "-l",
                                user};
  if (!identity_path.empty()) {
    a.insert(a.end(), {"-o", "IdentitiesOnly=yes", "-o", "IdentityAgent=none", "-i", identity_path});
  }
  a.insert(a.end(), options.begin(), options.end());
  a.push_back(kHost);
  a.insert(a.end(), command.begin(), command.end());
  return a;
}

size_t SshdFixture::connection_count() const {
  if (!acceptor_) return 0;
  std::lock_guard<std::mutex> lock(acceptor_->mu);
  return acceptor_->conns.size();
}

bool SshdFixture::wait_for_connections(size_t count, std::chrono::milliseconds timeout) const {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (connection_count() >= count) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Throws std::out_of_range for a connection not accepted yet, so wait_for_connections(index + 1)
// comes first.
pid_t SshdFixture::connection_pid(size_t index) const {
  if (!acceptor_) throw std::logic_error("not an acceptor");
  return acceptor_->at(index).pid;
}

std::vector<pid_t> SshdFixture::signal_connection(size_t index, int sig) {
  pid_t p = connection_pid(index);
  std::vector<pid_t> hit = signal_tree(p, sig);
  std::lock_guard<std::mutex> lock(acceptor_->mu);
  // Once the top process is killed its children get another parent, and a later walk from the top
  // would miss them; stop() checks these PIDs as well.
  acceptor_->seen_pids.insert(acceptor_->seen_pids.end(), hit.begin(), hit.end());
  return hit;
}

bool SshdFixture::connection_exited(size_t index) const {
  if (!acceptor_) throw std::logic_error("not an acceptor");
  return !acceptor_->at(index).proc.running();
}

std::string SshdFixture::raw_received(size_t index) const {
  if (!acceptor_) throw std::logic_error("not an acceptor");
  // Before the lock below, because at() takes the same non-recursive mutex. The result is a copy,
  // as the thread may append at any time.
  auto& c = acceptor_->at(index);
  std::lock_guard<std::mutex> lock(acceptor_->mu);
  return c.received;
}

bool SshdFixture::raw_closed(size_t index) const {
  if (!acceptor_) throw std::logic_error("not an acceptor");
  auto& c = acceptor_->at(index);
  std::lock_guard<std::mutex> lock(acceptor_->mu);
  return c.closed;
}

bool SshdFixture::wait_raw_bytes(size_t index, size_t min_bytes, std::chrono::milliseconds timeout) const {
  // Taken before the wait for the connection, so both waits share one time-out.
  auto end = std::chrono::steady_clock::now() + timeout;
  if (!wait_for_connections(index + 1, timeout)) return false;
  for (;;) {
    if (raw_received(index).size() >= min_bytes) return true;
    if (raw_closed(index) || std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> SshdFixture::stop() {
  if (stopped_) return {};
  stopped_ = true;
  std::vector<pid_t> all = stop_tree(daemon_);
  if (acceptor_) {
    // Joins the thread first, so no connection can be added while the list is copied and stopped.
    acceptor_->shutdown();
    std::vector<Acceptor::Conn*> conns;
    {
      std::lock_guard<std::mutex> lock(acceptor_->mu);
      for (auto& c : acceptor_->conns) conns.push_back(c.get());
      all.insert(all.end(), acceptor_->seen_pids.begin(), acceptor_->seen_pids.end());
    }
    for (auto* c : conns) {
      std::vector<pid_t> tree = stop_tree(c->proc);
      all.insert(all.end(), tree.begin(), tree.end());
    }
  }
  return wait_pids_gone(all, std::chrono::seconds(5));
}

// Returns nullopt both for data still incomplete and for data that does not fit, so a caller can
// retry as more bytes arrive.
std::optional<std::vector<std::string>> client_kexinit_name_lists(const std::string& raw) {
  // Skip lines up to and including the "SSH-" version line.
  size_t pos = 0;
  for (;;) {
    size_t eol = raw.find('\n', pos);
    if (eol == std::string::npos) return std::nullopt;
    bool version = raw.compare(pos, 4, "SSH-") == 0;
    pos = eol + 1;
    if (version) break;
  }
  if (raw.size() < pos + 5) return std::nullopt;
  uint32_t packet_len = get_u32(raw, pos);
  // packet_len counts what follows the length field, so a value of 300 needs 304 bytes from pos.
  if (packet_len > 256 * 1024 || raw.size() < pos + 4 + packet_len) return std::nullopt;
  size_t p = pos + 5;                              // past length and padding length
  if (uint8_t(raw[p]) != 20) return std::nullopt;  // SSH_MSG_KEXINIT
  p += 1 + 16;                                     // message number and cookie
  size_t end = pos + 4 + packet_len;
  std::vector<std::string> lists;
  // Each list is a 32-bit length and then that many bytes: 00 00 00 0a and "aes192-ctr" move p by
  // 14. An empty list moves it by 4 and gives an empty string. The fields after the tenth list are
  // not read.
  for (int i = 0; i < 10; ++i) {
    if (p + 4 > end) return std::nullopt;
    uint32_t n = get_u32(raw, p);
    if (p + 4 + n > end) return std::nullopt;
    lists.push_back(raw.substr(p + 4, n));
    p += 4 + n;
  }
  return lists;
}

}  // namespace ivrel::test
