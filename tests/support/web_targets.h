// Targets behind the SSH server: nginx serving files, and byte-exact echo,
// sink and hanging servers, on 127.0.0.1 ports and on Unix sockets.
//
//   #include "tests/support/web_targets.h"
//   using namespace ivrel::test;
//
//   NginxFixture web;                                  // http, https and a Unix socket
//   web.write("index.html", "<p>hi</p>");
//   web.write_pattern("big.bin", 64 << 20);            // pattern_bytes(0, 64 << 20)
//   ... GET http://127.0.0.1:<web.port()>/big.bin, or over web.unix_socket_path() ...
//   EXPECT_TRUE(web.stop().empty());
//
//   ByteServer sink({.mode = ByteServer::Mode::kSink});                // TCP
//   ByteServer echo({.mode = ByteServer::Mode::kEcho, .unix_path = d.file("echo.sock")});
//   ... send bytes to 127.0.0.1:<sink.port()> ...
//   ASSERT_TRUE(sink.wait_closed(0));
//   EXPECT_EQ(sink.received(0), what_was_sent);
//
// NginxFixture runs `nginx -p <tmp> -c <tmp>/nginx.conf -e <tmp>/error.log`
// in the foreground (master_process on; stopped by the master's PID, workers
// checked by PID). Its prefix, pid file, temp paths, logs and document root
// all live in its temporary directory. As root it runs `user root;`. One
// server block listens on:
//   127.0.0.1:port()          plain HTTP
//   127.0.0.1:tls_port()      HTTPS with a self-signed certificate for
//                             localhost / 127.0.0.1 (tls_cert_path(), made
//                             once per build tree)
//   unix_socket_path()        HTTP, mode 0666 (anyone may connect)
//   root_socket_path()        HTTP, root-owned mode 0600, only when running as
//                             root and root_only_socket is set: only root (or
//                             sudo) may connect.
// extra_server_config goes inside that server block (locations, headers);
// extra_http_config into the http block.
//
// ByteServer runs tests/support/byte_server.py with /usr/bin/python3. The
// server picks its own TCP port (no race). Modes:
//   kEcho         sends back every byte received
//   kSink         records and never answers
//   kHangAccept   listens, never accepts: connect() succeeds, no byte is read
//   kHangConnect  its accept backlog is full: TCP connects never complete
//                 (the kernel drops the SYNs; a Unix connect blocks/EAGAINs)
//   kEchoAtEof    records until the peer half-closes, then sends back all it
//                 got and closes (for checking that a half-close gets through)
// Echo and sink record each connection (index 0, 1, ... in accept order)
// byte for byte; wait_closed(i) turns true once that peer has closed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/test_env.h"

namespace ivrel::test {

// Deterministic content for large files: byte i of the stream is a function
// of i only, so any slice can be checked without keeping the file.
std::string pattern_bytes(size_t offset, size_t size);

// The self-signed certificate and key the HTTPS targets use.
std::string tls_cert_path();
std::string tls_key_path();

struct NginxOptions {
  bool tls = true;
  bool unix_socket = true;
  bool root_only_socket = false;  // ignored unless running as root
  std::string extra_server_config;
  std::string extra_http_config;
};

class NginxFixture {
 public:
  explicit NginxFixture(NginxOptions options = {});
  ~NginxFixture();
  NginxFixture(const NginxFixture&) = delete;
  NginxFixture& operator=(const NginxFixture&) = delete;

  int port() const { return port_; }
  int tls_port() const { return tls_port_; }
  std::string unix_socket_path() const;  // empty when disabled
  std::string root_socket_path() const;  // empty when disabled
  pid_t pid() const { return master_.pid(); }

  // Files served at "/" + relative_path.
  std::string doc_root() const { return dir_.file("www"); }
  void write(const std::string& relative_path, const std::string& data);
  // Writes pattern_bytes(0, size) in chunks (sizes of hundreds of MiB are fine).
  void write_pattern(const std::string& relative_path, size_t size);

  std::string error_log() const;
  std::string access_log() const;

  // Stops the master by PID and checks the workers are gone; returns PIDs
  // still alive.
  std::vector<pid_t> stop();

 private:
  NginxOptions options_;
  TempDir dir_{"ivrel-nginx-"};
  int port_ = 0;
  int tls_port_ = 0;
  Subprocess master_;
  bool stopped_ = false;
};

class ByteServer {
 public:
  enum class Mode { kEcho, kSink, kHangAccept, kHangConnect, kEchoAtEof };
  struct Options {
    Mode mode = Mode::kEcho;
    std::string unix_path;         // empty: TCP on 127.0.0.1
    std::optional<TestUser> user;  // run as this user (needs root)
  };

  explicit ByteServer(Options options);
  ~ByteServer();
  ByteServer(const ByteServer&) = delete;
  ByteServer& operator=(const ByteServer&) = delete;

  int port() const { return port_; }  // 0 for a Unix socket
  const std::string& unix_path() const { return options_.unix_path; }
  pid_t pid() const { return server_.pid(); }

  size_t connection_count() const;
  std::string received(size_t index) const;
  bool wait_connections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_received(size_t index, size_t bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool wait_closed(size_t index, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<pid_t> stop();

 private:
  std::string conn_file(size_t index, const char* suffix) const;

  Options options_;
  TempDir dir_{"ivrel-bytes-"};
  int port_ = 0;
  Subprocess server_;
  bool stopped_ = false;
};

}  // namespace ivrel::test
