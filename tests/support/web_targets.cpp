/*
 * Runs nginx and a Python byte server as child processes, each with its own temporary directory
 * for logs and other files. The nginx side is driven by a generated config and counts as ready
 * once its enabled listeners accept connections. The byte server reports through files instead: a
 * ready file that carries its port, and record files per connection that the wait methods poll.
 * Each stop method acts once and is also called by the destructor, so a test can stop a server
 * early and inspect the PIDs left over.
 */
#include "tests/support/web_targets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace ivrel::test {

namespace {

// The condition is tested before the clock, so a zero timeout still gets one check, and a change
// that lands during the last sleep is still seen.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string tls_dir() {
  return cached_dir("tls-localhost", [](const std::string& d) {
    std::string out;
    int rc = run_command({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                          "-keyout", d + "/key.pem", "-out", d + "/cert.pem", "-days", "3650", "-subj", "/CN=localhost",
                          "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                         &out);
    if (rc != 0) throw std::runtime_error("openssl req failed: " + out);
    chmod((d + "/cert.pem").c_str(), 0644);
    chmod((d + "/key.pem").c_str(), 0600);
  });
}

}  // namespace

std::string pattern_bytes(size_t offset, size_t size) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    // The product wraps modulo 2^64 and the top byte is kept, because the low byte alone would
    // repeat every 256 positions. Positions 0, 1 and 2 give 00, 9E and 3C, so pattern_bytes(1, 2)
    // is 9E 3C.
    uint64_t x = static_cast<uint64_t>(offset + i) * 0x9E3779B97F4A7C15ull;
    out[i] = static_cast<char>(x >> 56);
  }
  return out;
}

std::string tls_cert_path() { return tls_dir() + "/cert.pem"; }
std::string tls_key_path() { return tls_dir() + "/key.pem"; }

NginxFixture::NginxFixture(NginxOptions options) : options_(std::move(options)) {
  // Test users must reach the public socket inside this directory.
  chmod(dir_.path().c_str(), 0755);
  mkdir(dir_.file("www").c_str(), 0755);
  mkdir(dir_.file("tmp").c_str(), 0700);
  write_file(dir_.file("error.log"), "", 0644);
  // Each call picks a new TLS port and writes the whole config again, so nothing from an earlier
  // port carries over.
  auto start = [this](int port) {
    port_ = port;
    tls_port_ = options_.tls ? free_tcp_port() : 0;
    std::string d = dir_.path();
    std::string c;
    // With the daemon off, the master stays the direct child, so the PID held by master_ is the
    // one to stop.
    c += "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    c += "pid " + d + "/nginx.pid;\n";
    c += "error_log " + d + "/error.log info;\n";
    // Without this line a master running as root would switch its workers to an unprivileged
    // account, which could not enter the 0700 tmp directory.
    if (running_as_root()) c += "user root;\n";
    c += "events { worker_connections 512; }\n";
    c += "http {\n";
    c += "  include /etc/nginx/mime.types;\n  default_type application/octet-stream;\n";
    c += "  access_log " + d + "/access.log;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      c += std::string("  ") + t + "_temp_path " + d + "/tmp/" + t + ";\n";
    }
    c += "  sendfile on;\n";
    c += options_.extra_http_config + "\n";
    c += "  server {\n";
    c += "    listen 127.0.0.1:" + std::to_string(port_) + ";\n";
    if (options_.tls) {
      c += "    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n";
      c += "    ssl_certificate " + tls_cert_path() + ";\n";
      c += "    ssl_certificate_key " + tls_key_path() + ";\n";
    }
    if (!unix_socket_path().empty()) c += "    listen unix:" + unix_socket_path() + ";\n";
    if (!root_socket_path().empty()) c += "    listen unix:" + root_socket_path() + ";\n";
    c += "    root " + d + "/www;\n";
    c += options_.extra_server_config + "\n";
    c += "  }\n}\n";
    write_file(d + "/nginx.conf", c, 0644);
    Subprocess::Options o;
    o.argv = {"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"};
    o.stdout_path = d + "/stdout.log";
    o.stderr_path = d + "/stderr.log";
    return Subprocess(o);
  };
  // The port argument is unused because start has already stored it in port_. Each enabled
  // listener must answer, and a disabled one, with no TLS or an empty socket path, counts as
  // ready.
  auto ready = [this](int) {
    auto up = std::chrono::milliseconds(30);
    return wait_for_tcp(port_, up) && (!options_.tls || wait_for_tcp(tls_port_, up)) &&
           (unix_socket_path().empty() || wait_for_unix(unix_socket_path(), up)) &&
           (root_socket_path().empty() || wait_for_unix(root_socket_path(), up));
  };
  start_on_free_port(master_, start, ready, [this] { return error_log() + read_file(dir_.file("stderr.log")); });
  // nginx makes its sockets with the umask's mode, owned by the master's user.
  if (!unix_socket_path().empty()) chmod(unix_socket_path().c_str(), 0666);
  // The modes can only be set after the ready wait, since the socket files do not exist until
  // nginx binds them. On Linux, connecting needs write permission on the socket file.
  if (!root_socket_path().empty()) chmod(root_socket_path().c_str(), 0600);
}

NginxFixture::~NginxFixture() { stop(); }

std::string NginxFixture::unix_socket_path() const { return options_.unix_socket ? dir_.file("nginx.sock") : ""; }

// An empty result switches this listener off in the config, the ready check and the chmod alike.
std::string NginxFixture::root_socket_path() const {
  return options_.root_only_socket && running_as_root() ? dir_.file("root-only.sock") : "";
}

void NginxFixture::write(const std::string& relative_path, const std::string& data) {
  std::string path = doc_root() + "/" + relative_path;
  // Makes each parent directory in turn, starting past the document root: "dir/big.bin" creates
  // only www/dir. For a directory that already exists mkdir just fails, and its result is ignored.
  for (size_t pos = doc_root().size() + 1; (pos = path.find('/', pos)) != std::string::npos; ++pos) {
    mkdir(path.substr(0, pos).c_str(), 0755);
  }
  write_file(path, data, 0644);
}

void NginxFixture::write_pattern(const std::string& relative_path, size_t size) {
  // The empty write creates the parent directories and the file, so the open below needs no
  // O_CREAT.
  write(relative_path, "");
  int fd = open((doc_root() + "/" + relative_path).c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + relative_path);
  const size_t chunk = 1 << 20;
  // Only one chunk of at most 1 MiB is in memory at a time. A size of (8 << 20) + 3 takes eight
  // full chunks and a last one of 3 bytes.
  for (size_t off = 0; off < size; off += chunk) {
    std::string part = pattern_bytes(off, std::min(chunk, size - off));
    // The :: is required, because the member function write hides the system call here.
    if (::write(fd, part.data(), part.size()) != static_cast<ssize_t>(part.size())) {
      close(fd);
      throw std::runtime_error("short write to " + relative_path);
    }
  }
  close(fd);
}

std::string NginxFixture::error_log() const { return read_file(dir_.file("error.log")); }
std::string NginxFixture::access_log() const { return read_file(dir_.file("access.log")); }

// A second call returns an empty list even if the first one reported survivors, so keep the first
// result.
std::vector<pid_t> NginxFixture::stop() {
  if (stopped_) return {};
  stopped_ = true;
  return wait_pids_gone(stop_tree(master_));
}

ByteServer::ByteServer(Options options) : options_(std::move(options)) {
  // Indexed by the numeric value of Mode, so the order must match the enum: kHangAccept is 2 and
  // selects "hang-accept".
  static const char* kModes[] = {"echo", "sink", "hang-accept", "hang-connect", "echo-at-eof"};
  mkdir(dir_.file("record").c_str(), 0755);
  // Ownership changes before the launch, as the server writes its ready file and records here
  // under that user's ID.
  if (options_.user) dir_.chown_to(options_.user->uid, options_.user->gid);
  Subprocess::Options o;
  o.argv = {"/usr/bin/python3", source_dir() + "/tests/support/byte_server.py",
            "--mode",           kModes[static_cast<int>(options_.mode)],
            "--ready",          dir_.file("ready"),
            "--record",         dir_.file("record")};
  if (!options_.unix_path.empty()) o.argv.insert(o.argv.end(), {"--unix", options_.unix_path});
  o.stderr_path = dir_.file("server.log");
  if (options_.user) {
    o.uid = options_.user->uid;
    o.gid = options_.user->gid;
  }
  server_ = Subprocess(o);
  // Ends early if the process exits, instead of using up the 15 seconds. The second running()
  // check catches a server that died after creating its ready file.
  if (!wait_until([this] { return access(dir_.file("ready").c_str(), F_OK) == 0 || !server_.running(); },
                  std::chrono::seconds(15)) ||
      !server_.running()) {
    std::string log = read_file(dir_.file("server.log"));
    // A constructor that throws never gets its destructor run, so the cleanup has to be called
    // here.
    stop();
    throw std::runtime_error("byte server did not start: " + log);
  }
  std::string ready = read_file(dir_.file("ready"));
  // A Unix server writes the word "unix" instead of a number, and port_ then stays 0.
  if (ready != "unix") port_ = std::stoi(ready);
}

ByteServer::~ByteServer() { stop(); }

// Callers count from 0 but the files count from 1: index 0 with ".bin" is record/conn-1.bin.
std::string ByteServer::conn_file(size_t index, const char* suffix) const {
  return dir_.file("record/conn-" + std::to_string(index + 1) + suffix);
}

// Counts up to the first missing file, so the result is right only while the numbers have no gaps.
size_t ByteServer::connection_count() const {
  size_t n = 0;
  while (access(conn_file(n, ".bin").c_str(), F_OK) == 0) ++n;
  return n;
}

std::string ByteServer::received(size_t index) const { return read_file(conn_file(index, ".bin")); }

bool ByteServer::wait_connections(size_t count, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return connection_count() >= count; }, timeout);
}

// The file must exist even when bytes is 0, so that case waits for the connection itself. More
// data than asked for also satisfies the wait.
bool ByteServer::wait_received(size_t index, size_t bytes, std::chrono::milliseconds timeout) const {
  return wait_until(
      [&] {
        struct stat st;
        return stat(conn_file(index, ".bin").c_str(), &st) == 0 && static_cast<size_t>(st.st_size) >= bytes;
      },
      timeout);
}

bool ByteServer::wait_closed(size_t index, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return access(conn_file(index, ".done").c_str(), F_OK) == 0; }, timeout);
}

std::vector<pid_t> ByteServer::stop() {
  if (stopped_) return {};
  stopped_ = true;
  std::vector<pid_t> left = wait_pids_gone(stop_tree(server_));
  // The caller chose this path, so it may lie outside dir_ and is removed separately.
  if (!options_.unix_path.empty()) unlink(options_.unix_path.c_str());
  return left;
}

}  // namespace ivrel::test
