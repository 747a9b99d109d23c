#include "ssh/proxy/tests/proxy_rig.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "ssh/proxy/http_proxy_types.h"

ProxyRig::ProxyRig(ProxyRigOptions options) {
  HttpProxyOptions proxy_options{};
  ProxyCredentials credentials{options.username.data(), options.username.size(), options.password.data(),
                               options.password.size()};
  if (!options.username.empty()) proxy_options.credentials = &credentials;
  proxy_options.auth_mode = options.auth_mode;
  proxy_options.realm = options.realm;
  proxy_options.realm_len = options.realm_len;
  proxy_options.rewrite_hosts = proxy_options.rewrite_html = options.rewrite;
  SshError error{};
  proxy_ = options.socks ? http_proxy_create_socks(pool_.pool(), &proxy_options, &error)
                         : http_proxy_create(pool_.pool(), &proxy_options, &error);
  if (proxy_ == nullptr) {
    ADD_FAILURE() << std::string(error.message, error.message_length);
    return;
  }
  pool_.adopt(proxy_->forwarder);
  struct Started {
    std::promise<void> done;
    ProxyRig* rig;
  } started{{}, this};
  http_proxy_start(
      proxy_, 0,
      [](void* user_data, const HttpProxyStarted* result, SshError error) {
        auto* s = static_cast<Started*>(user_data);
        if (result != nullptr) {
          s->rig->port_ = result->port;
          s->rig->username_.assign(result->username, result->username_len);
          s->rig->password_.assign(result->password, result->password_len);
        } else {
          ADD_FAILURE() << std::string(error.message, error.message_length);
        }
        s->done.set_value();
      },
      &started);
  started.done.get_future().wait();
}

ProxyRig::~ProxyRig() {
  if (proxy_ != nullptr) {
    std::promise<void> released;
    http_proxy_release(
        proxy_, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &released);
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  EXPECT_TRUE(pool_.wait_relays_done());
}

std::string ProxyRig::url() const {
  return "http://" + username_ + ":" + password_ + "@127.0.0.1:" + std::to_string(port_);
}

std::string ProxyRig::auth_header() const {
  std::string plain = username_ + ":" + password_;
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&encoded[0]),
                          reinterpret_cast<const unsigned char*>(plain.data()), (int)plain.size());
  encoded.resize((size_t)n);
  return "Proxy-Authorization: Basic " + encoded + "\r\n";
}

HttpProxyMemory ProxyRig::memory() {
  std::promise<HttpProxyMemory> result;
  http_proxy_query_memory(
      proxy_, [](void* p, HttpProxyMemory m) { static_cast<std::promise<HttpProxyMemory>*>(p)->set_value(m); },
      &result);
  return result.get_future().get();
}

RawClient::RawClient(int port, int receive_buffer) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons((uint16_t)port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

bool RawClient::send_all(const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    ssize_t n = send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += (size_t)n;
  }
  return true;
}

void RawClient::shut_write() { shutdown(fd_, SHUT_WR); }

namespace {

// One read with a deadline: bytes appended, 0 on close, -1 on time-out or error.
ssize_t read_some(int fd, std::string* out, std::chrono::steady_clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return -1;
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, (int)left.count()) <= 0) return -1;
  char buffer[65536];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  if (n > 0) out->append(buffer, (size_t)n);
  return n < 0 ? -1 : n;
}

}  // namespace

std::string RawClient::read_all(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string out;
  out.swap(buffered_);
  while (read_some(fd_, &out, until) > 0) {
  }
  return out;
}

std::string RawClient::read_until(const std::string& marker, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string out;
  out.swap(buffered_);
  // Only the new bytes (and the marker's length before them) are searched.
  size_t end = out.find(marker);
  while (end == std::string::npos) {
    size_t from = out.size() > marker.size() ? out.size() - marker.size() : 0;
    if (read_some(fd_, &out, until) <= 0) break;
    end = out.find(marker, from);
  }
  if (end != std::string::npos) {
    buffered_ = out.substr(end + marker.size());
    out.resize(end + marker.size());
  }
  return out;
}

std::string RawClient::read_bytes(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string out;
  out.swap(buffered_);
  while (out.size() < n && read_some(fd_, &out, until) > 0) {
  }
  if (out.size() > n) {
    buffered_ = out.substr(n);
    out.resize(n);
  }
  return out;
}

bool RawClient::closed_without_bytes(std::chrono::milliseconds timeout) {
  std::string out;
  return buffered_.empty() && read_some(fd_, &out, std::chrono::steady_clock::now() + timeout) == 0;
}

bool decode_chunked(const std::string& body, std::string* out, size_t* chunks) {
  out->clear();
  size_t at = 0, count = 0;
  for (;;) {
    size_t line_end = body.find("\r\n", at);
    if (line_end == std::string::npos) return false;
    size_t size = std::stoul(body.substr(at, line_end - at), nullptr, 16);
    at = line_end + 2;
    if (size == 0) break;
    if (body.size() < at + size + 2 || body.compare(at + size, 2, "\r\n") != 0) return false;
    out->append(body, at, size);
    at += size + 2;
    count++;
  }
  if (chunks != nullptr) *chunks = count;
  return body.compare(at, std::string::npos, "\r\n") == 0;
}
