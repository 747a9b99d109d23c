// An HTTP proxy on a loopback stand-in forwarder, started on a free port,
// and the raw-socket client pieces the proxy tests share.
#pragma once

#include <chrono>
#include <string>

#include "ssh/proxy/http_proxy.h"
#include "ssh/proxy/tests/loopback_forwarder.h"

struct ProxyRigOptions {
  int32_t auth_mode = HTTP_PROXY_AUTH_BASIC;
  std::string username = "user";  // empty: random credentials
  std::string password = "secret";
  const char* realm = nullptr;
  size_t realm_len = 0;
  bool rewrite = true;
  bool socks = false;  // the SOCKS front instead of the HTTP listener
};

class ProxyRig {
 public:
  explicit ProxyRig(ProxyRigOptions options = {});
  ~ProxyRig();
  ProxyRig(const ProxyRig&) = delete;
  ProxyRig& operator=(const ProxyRig&) = delete;

  int port() const { return port_; }
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  LoopbackPool& pool() { return pool_; }
  HttpProxy* proxy() { return proxy_; }
  // "http://user:password@127.0.0.1:port" for curl -x.
  std::string url() const;
  // "Proxy-Authorization: Basic ...\r\n".
  std::string auth_header() const;
  HttpProxyMemory memory();

 private:
  LoopbackPool pool_;
  HttpProxy* proxy_ = nullptr;
  int port_ = 0;
  std::string username_;
  std::string password_;
};

// A blocking TCP connection to 127.0.0.1:port with a receive time-out.
class RawClient {
 public:
  explicit RawClient(int port, int receive_buffer = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  int fd() const { return fd_; }
  bool send_all(const std::string& bytes);
  void shut_write();
  // Everything until the peer closes (or the time-out).
  std::string read_all(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reads until the text holds `marker` (returns all read so far).
  std::string read_until(const std::string& marker, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Exactly n bytes or fewer on close/time-out.
  std::string read_bytes(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True when the peer closed without sending anything more.
  bool closed_without_bytes(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Bytes read past the marker by read_until.
  std::string& buffered() { return buffered_; }

 private:
  int fd_ = -1;
  std::string buffered_;
};

// The body of a response in chunked transfer coding, decoded; false when the
// framing is broken.
bool decode_chunked(const std::string& body, std::string* out, size_t* chunks = nullptr);
