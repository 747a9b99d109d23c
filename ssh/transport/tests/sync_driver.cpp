#include "ssh/transport/tests/sync_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "ssh/transport/errors.h"
#include "ssh/transport/handlers.h"
#include "ssh/transport/wire.h"

namespace ivrel::ssh_test {

namespace {

std::map<SshTransport*, SyncDriver*>& registry() {
  static std::map<SshTransport*, SyncDriver*> drivers;
  return drivers;
}

SyncDriver* driver_of(SSHReactor* reactor) { return reinterpret_cast<SyncDriver*>(reactor); }

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    if (fd >= 0) close(fd);
    throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port) + ": " + strerror(err));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

SyncDriver::SyncDriver(int port, DriverOptions options) : options_(std::move(options)) {
  fd_ = connect_loopback(port);
  setup();
}

SyncDriver::SyncDriver(int fd, bool adopt_fd, DriverOptions options)
    : options_(std::move(options)), fd_(fd), own_fd_(adopt_fd) {
  setup();
}

void SyncDriver::setup() {
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  t_ = make_transport();
  ssh_transport_set_socket(t_.get(), fd_);
  t_->recv = recv_hook;
  t_->send = send_hook;
  t_->compression_enabled = options_.compression;
  registry()[t_.get()] = this;
  for (const auto& [type, text] : options_.prefs)
    EXPECT_EQ(ssh_transport_set_method_prefs(t_.get(), type, text.c_str()), 0) << text;
}

SyncDriver::~SyncDriver() {
  ssh_kex_reset(t_.get(), &kex);
  registry().erase(t_.get());
  t_.reset();
  if (own_fd_ && fd_ >= 0) close(fd_);
}

ssize_t SyncDriver::recv_hook(int fd, void* buf, size_t len, int flags, SshTransport* t) {
  return registry().at(t)->do_recv(buf, len, flags);
}

ssize_t SyncDriver::send_hook(int fd, const void* buf, size_t len, int flags, SshTransport* t) {
  SyncDriver* d = registry().at(t);
  if (d->stall_sends) return SSH_SOCKET_WOULD_BLOCK;
  ssize_t n = ::send(fd, buf, len, flags);
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? SSH_SOCKET_WOULD_BLOCK : -errno;
  d->sent.append(static_cast<const char*>(buf), size_t(n));
  return n;
}

ssize_t SyncDriver::do_recv(void* buf, size_t len, int flags) {
  ++recv_calls;
  if (drip && recv_calls % 2 == 0) return SSH_SOCKET_WOULD_BLOCK;
  for (;;) {
    if (inject_after_first_packet && inject_at < 0 && banner_end > 0 && socket_bytes_.size() >= banner_end + 4)
      inject_at = long(banner_end + 4 +
                       ssh_buf_get_u32(reinterpret_cast<const unsigned char*>(socket_bytes_.data()) + banner_end));
    bool injecting = inject_at >= 0 && injected_ < inject_bytes.size();
    if (injecting && delivered == size_t(inject_at)) {
      size_t n = std::min(len, inject_bytes.size() - injected_);
      if (drip) n = std::min<size_t>(n, 3);
      memcpy(buf, inject_bytes.data() + injected_, n);
      injected_ += n;
      return ssize_t(n);
    }
    if (socket_bytes_.size() > delivered) break;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, flags | MSG_DONTWAIT);
    if (n < 0) return (errno == EAGAIN || errno == EINTR) ? SSH_SOCKET_WOULD_BLOCK : -errno;
    if (n == 0) return 0;
    socket_bytes_.append(tmp, size_t(n));
  }
  size_t limit = len;
  if (drip) limit = std::min<size_t>(limit, 1 + recv_calls % 7);
  if (inject_at >= 0 && injected_ < inject_bytes.size() && delivered < size_t(inject_at))
    limit = std::min(limit, size_t(inject_at) - delivered);
  size_t n = std::min(limit, socket_bytes_.size() - delivered);
  memcpy(buf, socket_bytes_.data() + delivered, n);
  if (flip_at >= 0 && size_t(flip_at) >= delivered && size_t(flip_at) < delivered + n) {
    static_cast<unsigned char*>(buf)[size_t(flip_at) - delivered] ^= 1;
    flip_at = -1;
  }
  delivered += n;
  return ssize_t(n);
}

bool SyncDriver::wait(short events) {
  if ((events & POLLIN) && (socket_bytes_.size() > delivered ||
                            (inject_at >= 0 && injected_ < inject_bytes.size() && delivered == size_t(inject_at))))
    return true;
  if (events & POLLOUT && stall_sends) return false;
  pollfd p{fd_, events, 0};
  return poll(&p, 1, int(options_.timeout.count())) > 0;
}

int SyncDriver::send_banner() {
  size_t count = 0;
  int rc;
  while ((rc = ssh_transport_send_banner(t_.get(), &count)) == SSH_ERROR_EAGAIN)
    if (!wait(POLLOUT)) return SSH_ERROR_TIMEOUT;
  return rc;
}

int SyncDriver::read_banner() {
  char buf[255];
  size_t count = 0;
  int rc;
  while ((rc = ssh_transport_read_banner(t_.get(), buf, sizeof buf, &count)) == SSH_ERROR_EAGAIN)
    if (!wait(POLLIN)) return SSH_ERROR_TIMEOUT;
  banner_end = delivered;
  return rc;
}

int SyncDriver::handshake() {
  int rc = send_banner();
  if (rc == 0) rc = read_banner();
  if (rc == 0) rc = run_kex();
  return rc;
}

int SyncDriver::run_kex() {
  in_kex_ = true;
  bool drained = false;  // read_while_queued: nothing more can be read before sending
  for (;;) {
    int state = ssh_kex_drive(t_.get(), &kex);
    if (state == SSH_KEX_QUEUED && read_while_queued && !drained && ssh_transport_input_pending(t_.get())) {
      size_t before = recv_calls;
      int rc = ssh_transport_read_packet(t_.get(), reinterpret_cast<SSHReactor*>(this));
      if (rc != SSH_ERROR_EAGAIN) packets.push_back({rc, recv_calls - before});
      if (rc >= 0) continue;
      if (rc == SSH_ERROR_EAGAIN) {
        drained = true;
        continue;
      }
      kex.state = SSH_KEX_FAILED;
      kex.error = rc;
    } else if (state == SSH_KEX_QUEUED) {
      drained = false;
      int rc;
      while ((rc = ssh_kex_send_pending(t_.get(), &kex)) == SSH_ERROR_EAGAIN)
        if (!wait(POLLOUT)) return SSH_ERROR_TIMEOUT;
      if (rc == 0) continue;
    } else if (state == SSH_KEX_AWAITING) {
      if (pause_before && kex.ctx && kex.ctx->expected == pause_before && !ssh_transport_input_pending(t_.get()) &&
          socket_bytes_.size() == delivered)
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      int rc = read_raw();
      if (rc >= 0) continue;
      if (kex.state != SSH_KEX_FAILED) {
        kex.state = SSH_KEX_FAILED;
        kex.error = rc;
      }
    } else if (state == SSH_KEX_COMPLETE) {
      ssh_kex_reset(t_.get(), &kex);
      ++kex_completed;
      in_kex_ = false;
      return 0;
    }
    int error = kex.error;
    ssh_kex_reset(t_.get(), &kex);
    in_kex_ = false;
    return error;
  }
}

int SyncDriver::read_raw() {
  size_t before = recv_calls;
  int rc;
  while ((rc = ssh_transport_read_packet(t_.get(), reinterpret_cast<SSHReactor*>(this))) == SSH_ERROR_EAGAIN)
    if (!wait(POLLIN)) return SSH_ERROR_TIMEOUT;
  packets.push_back({rc, recv_calls - before});
  return rc;
}

int SyncDriver::read_one() {
  int rc = read_raw();
  if (rc < 0) return rc;
  if (!in_kex_ && kex.state == SSH_KEX_IDLE && kex.received) {
    int k = run_kex();
    if (k) return k;
  }
  return rc;
}

int SyncDriver::read_until(const std::function<bool()>& pred) {
  while (!pred()) {
    int rc = read_one();
    if (rc < 0) return rc;
  }
  return 0;
}

int SyncDriver::send(const Bytes& payload) {
  int rc = ssh_transport_send_packet(t_.get(), payload.data(), payload.size(), nullptr, 0);
  while (rc == SSH_ERROR_EAGAIN) {
    if (!wait(POLLOUT)) return SSH_ERROR_TIMEOUT;
    rc = ssh_transport_flush(t_.get());
  }
  return rc;
}

int SyncDriver::request_service() {
  Bytes req{5};
  put_string(req, "ssh-userauth");
  int before = service_accepts;
  int rc = send(req);
  return rc ? rc : read_until([&] { return service_accepts > before; });
}

int SyncDriver::auth_none(const std::string& user) {
  Bytes req{50};
  put_string(req, user);
  put_string(req, "ssh-connection");
  put_string(req, "none");
  size_t before = auth_messages.size();
  int rc = send(req);
  if (rc == 0) rc = read_until([&] { return auth_messages.size() > before && auth_messages.back()[0] != 53; });
  return rc ? rc : auth_messages.back()[0];
}

int SyncDriver::auth_publickey(const std::string& user, const HostKeyMethod* method, void** key_state,
                               const Bytes& blob) {
  return auth_publickey(user, method->name, blob, method->name, [&](const Bytes& data, Bytes* signature) {
    SshDataPiece piece{data.data(), data.size()};
    TransportBytes inner{t_.get()};
    if (method->sign(t_.get(), &inner.data, &inner.length, 1, &piece, key_state) != 0) return int(SSH_ERROR_INTERNAL);
    *signature = inner.bytes();
    return 0;
  });
}

int SyncDriver::auth_publickey(const std::string& user, const std::string& algorithm, const Bytes& blob,
                               const std::string& signature_name, const Signer& sign) {
  size_t sid_len = 0;
  const unsigned char* sid = ssh_transport_session_id(t_.get(), &sid_len);
  Bytes body{50};
  put_string(body, user);
  put_string(body, "ssh-connection");
  put_string(body, "publickey");
  body.push_back(1);
  put_string(body, algorithm);
  put_string(body, blob);
  Bytes signed_data;
  put_string(signed_data, Bytes(sid, sid + sid_len));
  signed_data.insert(signed_data.end(), body.begin(), body.end());
  Bytes inner;
  if (int rc = sign(signed_data, &inner)) return rc;
  Bytes sig;
  put_string(sig, signature_name);
  put_string(sig, inner);
  put_string(body, sig);
  size_t before = auth_messages.size();
  int rc = send(body);
  if (rc == 0) rc = read_until([&] { return auth_messages.size() > before && auth_messages.back()[0] != 53; });
  if (rc) return rc;
  if (auth_messages.back()[0] == 52) ssh_transport_set_authenticated(t_.get());
  return auth_messages.back()[0];
}

int SyncDriver::keepalive() {
  Bytes req{80};
  put_string(req, "keepalive@openssh.com");
  req.push_back(1);
  int before = global_replies;
  int rc = send(req);
  return rc ? rc : read_until([&] { return global_replies > before; });
}

int SyncDriver::send_ignore(size_t size) {
  Bytes req{2};
  Bytes data(size, 0x5a);
  put_string(req, data);
  return send(req);
}

std::vector<int> SyncDriver::plain_messages_sent() const {
  std::vector<int> out;
  size_t off = SSH_CLIENT_IDENT_LEN;
  while (off + 6 <= sent.size()) {
    uint32_t len = ssh_buf_get_u32(reinterpret_cast<const unsigned char*>(sent.data()) + off);
    out.push_back(static_cast<unsigned char>(sent[off + 5]));
    if (out.back() == SSH_MSG_NEWKEYS || len > SSH_PACKET_MAX) break;
    off += 4 + len;
  }
  return out;
}

void SyncDriver::on_kex_packet(unsigned char* packet, size_t length) {
  if (options_.raw_kex_packets) {
    kex_packets.emplace_back(packet, packet + length);
    ssh_transport_mem_free(t_.get(), packet);
    return;
  }
  ssh_kex_feed_packet(t_.get(), &kex, packet, length);
}

std::vector<std::vector<std::string>> offered_name_lists(const std::function<void(SshTransport*)>& configure) {
  TransportPtr t = make_transport();
  if (configure) configure(t.get());
  KexState ex{};
  std::vector<std::vector<std::string>> lists;
  if (ssh_kex_drive(t.get(), &ex) == SSH_KEX_QUEUED) {
    WireReader r = ssh_buf_reader(t->local.kexinit + 17, t->local.kexinit_len - 17);
    for (int i = 0; i < 10; ++i) {
      unsigned char* p;
      size_t n;
      if (ssh_buf_read_string(&r, &p, &n)) break;
      std::vector<std::string> names;
      std::istringstream text(std::string(reinterpret_cast<char*>(p), n));
      for (std::string name; std::getline(text, name, ',');) names.push_back(name);
      lists.push_back(names);
    }
  }
  ssh_kex_reset(t.get(), &ex);
  EXPECT_EQ(lists.size(), 10u) << "no KEXINIT was built";
  return lists;
}

}  // namespace ivrel::ssh_test

using ivrel::ssh_test::Bytes;
using ivrel::ssh_test::put_u32;

void ssh_handshake_on_kex_packet(SSHReactor* reactor, unsigned char* packet, size_t length) {
  ivrel::ssh_test::driver_of(reactor)->on_kex_packet(packet, length);
}

void ssh_handshake_on_service_accept(SSHReactor* reactor, const unsigned char* payload, size_t length) {
  static const unsigned char kAccept[] = {6, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};
  EXPECT_EQ(length, sizeof kAccept);
  if (length == sizeof kAccept && memcmp(payload, kAccept, length) == 0)
    ++ivrel::ssh_test::driver_of(reactor)->service_accepts;
}

void ssh_auth_on_message(SSHReactor* reactor, const unsigned char* payload, size_t length) {
  ivrel::ssh_test::driver_of(reactor)->auth_messages.emplace_back(payload, payload + length);
}

void ssh_reactor_on_global_reply(SSHReactor* reactor, bool) { ++ivrel::ssh_test::driver_of(reactor)->global_replies; }

int ssh_reactor_queue_raw_packet(SSHReactor* reactor, const unsigned char* bytes, size_t length) {
  ivrel::ssh_test::driver_of(reactor)->queued_replies.emplace_back(bytes, bytes + length);
  return 0;
}

namespace {
void channel_event(SSHReactor* reactor, const std::string& kind, std::initializer_list<uint32_t> values,
                   const unsigned char* data = nullptr, size_t length = 0) {
  Bytes record(kind.begin(), kind.end());
  for (uint32_t v : values) put_u32(record, v);
  if (data) record.insert(record.end(), data, data + length);
  ivrel::ssh_test::driver_of(reactor)->channel_events.push_back(record);
}
}  // namespace

void ssh_channel_on_open_confirmation(SSHReactor* r, uint32_t c, uint32_t s, uint32_t w, uint32_t m) {
  channel_event(r, "confirm", {c, s, w, m});
}
void ssh_channel_on_open_failure(SSHReactor* r, uint32_t c, uint32_t reason) {
  channel_event(r, "openfail", {c, reason});
}
void ssh_channel_on_window_adjust(SSHReactor* r, uint32_t c, uint32_t n) { channel_event(r, "window", {c, n}); }
void ssh_channel_on_data(SSHReactor* r, uint32_t c, uint32_t stream, const unsigned char* data, size_t length) {
  channel_event(r, "data", {c, stream}, data, length);
}
void ssh_channel_on_eof(SSHReactor* r, uint32_t c) { channel_event(r, "eof", {c}); }
void ssh_channel_on_close(SSHReactor* r, uint32_t c) { channel_event(r, "close", {c}); }
void ssh_channel_on_request_success(SSHReactor* r, uint32_t c) { channel_event(r, "success", {c}); }
void ssh_channel_on_request_failure(SSHReactor* r, uint32_t c) { channel_event(r, "failure", {c}); }
void ssh_channel_on_exit_status(SSHReactor* r, uint32_t c, uint32_t status) { channel_event(r, "exit", {c, status}); }
bool ssh_channel_reply_failure(SSHReactor* r, uint32_t c) {
  channel_event(r, "replyfail", {c});
  return true;
}
