/*
 * Plays the proxy's part for relays carried over a real pooled SSH connection. A probe is built
 * around a socket pair and registered, its relay is opened on the reactor's queue, and the outcome
 * comes back to a callback that may attach the local end, records what happened and wakes the
 * waiting test. Work on the pool goes through the control queue and work on relays through the
 * reactor's queue, while tests block on promises or on the probe's condition variable. The byte
 * tools then drive the peer end with patterned data and compare it by SHA-256.
 */
#include "ssh/core/tests/relay_harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <thread>

#include "ssh/core/tests/queue_helpers.h"
#include "tests/support/web_targets.h"

namespace ivrel::core_test {

namespace {

// Guards both sets below, which the free callbacks share with every RelayPool in the process.
// Destroying a probe removes it from live_probes but leaves its owner key listed until
// set_owner_live(key, false).
std::mutex registry_mutex;
std::set<RelayProbe*> live_probes;
std::set<uint64_t> live_owners;

void accept_host_key(void*, const unsigned char*, size_t, int, SshHostKeyDecide decide, void* context) {
  decide(context, SshError{});
}

struct SessionAnswer {
  std::promise<std::pair<SessionRef, SSHReactor*>> promise;
};

// On an error the ref is still passed on but the reactor becomes null, so session() returns null
// for a failed connection as well as for a timeout.
void on_session(void* request, uint64_t index, uint64_t generation, SSHReactor* reactor, SshError error) {
  auto* answer = static_cast<SessionAnswer*>(request);
  answer->promise.set_value({SessionRef{index, generation}, error.kind == 0 ? reactor : nullptr});
}

// Writes the high four bits of each byte first: 0xAF gives indexes 10 and 15, hence "af".
std::string hex(const unsigned char* digest, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

}  // namespace

}  // namespace ivrel::core_test

using ivrel::core_test::RelayProbe;

namespace {

// The proxy side of the relays under test.
void on_open_result(RelayAttachRequest* request, uint64_t index, uint64_t generation, int32_t outcome,
                    uint32_t reason) {
  // The request is really the probe that open() cast. Until it is found in live_probes the pointer
  // is only compared, so an outcome for a destroyed probe is dropped without reading it.
  auto* probe = reinterpret_cast<RelayProbe*>(request);
  {
    std::lock_guard registry(ivrel::core_test::registry_mutex);
    if (!ivrel::core_test::live_probes.count(probe)) return;
  }
  int attached = 1;
  if (outcome == RELAY_OUTCOME_OPENED && probe->auto_attach) {
    // The descriptor leaves the probe before the attach, whatever that returns, so ~RelayProbe
    // does not close a number it has handed over.
    int fd = probe->local;
    probe->local = -1;
    attached = ssh_relay_attach(probe->reactor, index, generation, fd, probe->relay_number, probe->owner_key,
                                probe->route.kind, probe->target.data(), probe->target.size(), probe->route.port);
  }
  // Taken only after the attach, so waiters are not held up by it. The outcome and the attach
  // result are published under one lock: a test woken by the outcome count also sees the result.
  std::lock_guard lock(probe->mutex);
  probe->outcomes.emplace_back(outcome, reason);
  if (attached != 1) probe->attach_result = attached;
  probe->changed.notify_all();
}

// The number looked up is the owner key that was given to ssh_relay_attach, whatever the parameter
// is called.
bool owner_live(SessionPool*, uint64_t generation) {
  std::lock_guard registry(ivrel::core_test::registry_mutex);
  return ivrel::core_test::live_owners.count(generation) > 0;
}

}  // namespace

namespace ivrel::core_test {

RelayProbe::~RelayProbe() {
  {
    std::lock_guard registry(registry_mutex);
    live_probes.erase(this);
  }
  if (peer >= 0) close(peer);
  if (local >= 0) close(local);
}

bool RelayProbe::wait_outcomes(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  return changed.wait_for(lock, limit, [&] { return outcomes.size() >= count; });
}

std::vector<std::pair<int32_t, uint32_t>> RelayProbe::outcome_list() {
  std::lock_guard lock(mutex);
  return outcomes;
}

// Gives up early when the first outcome is not 0, since no automatic attach follows it; the answer
// is then still 1.
int RelayProbe::wait_attached(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  changed.wait_for(lock, limit, [&] { return attach_result != 1 || (!outcomes.empty() && outcomes[0].first != 0); });
  return attach_result;
}

// The config points into host_, user_ and key_, members that outlive this constructor. The owner
// check is installed on the control queue before the constructor returns, so it is in place before
// a test can open a relay.
RelayPool::RelayPool(const ivrel::test::SshdFixture& sshd, const std::string& private_key)
    : user_(ivrel::test::current_user_name()), key_(private_key) {
  context_ = ssh_context_create();
  SessionPoolConfig c{};
  c.host = host_.data();
  c.host_length = host_.size();
  c.user = user_.data();
  c.user_length = user_.size();
  c.port = sshd.port();
  c.mode = AUTH_MODE_KEY;
  c.private_key = key_.data();
  c.private_key_length = key_.size();
  c.no_agent = true;
  c.host_key_callback = accept_host_key;
  SshError error{};
  pool_ = ssh_pool_create(context_, &c, &error);
  if (pool_) run_on(control(), [&] { pool_->relay_owner_live = owner_live; });
}

RelayPool::~RelayPool() {
  shutdown();
  ssh_context_free(context_);
}

// A repeated call finds pool_ null and returns true, which lets the destructor follow an explicit
// shutdown.
bool RelayPool::shutdown() {
  if (!pool_) return true;
  std::promise<void> done;
  ssh_pool_shutdown(
      pool_, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done);
  pool_ = nullptr;
  return done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// Blocks on work queued to the control queue, so call it from a test thread and not from that
// queue. On a timeout ref is left untouched.
SSHReactor* RelayPool::session(SessionRef* ref, std::chrono::milliseconds limit) {
  SessionAnswer answer;
  auto future = answer.promise.get_future();
  dispatch_async(control(), [&] { ssh_pool_with_session(pool_, &answer, on_session); });
  if (future.wait_for(limit) != std::future_status::ready) return nullptr;
  auto [session, reactor] = future.get();
  if (ref) *ref = session;
  return reactor;
}

void RelayPool::on_reactor(SSHReactor* reactor, const std::function<void()>& fn) {
  run_on(ssh_reactor_queue(reactor), fn);
}

// A slot counts once while either phase is non-zero, so a relay with only one side finished is
// still live.
size_t RelayPool::live_relays(SSHReactor* reactor) {
  size_t live = 0;
  on_reactor(reactor, [&] {
    for (uint64_t i = 0; i < reactor->relays.taken; ++i)
      if (reactor->relays.entries[i].channel_phase != 0 || reactor->relays.entries[i].socket_phase != 0) ++live;
  });
  return live;
}

void RelayPool::set_owner_live(uint64_t owner_key, bool live) {
  std::lock_guard registry(registry_mutex);
  if (live)
    live_owners.insert(owner_key);
  else
    live_owners.erase(owner_key);
}

// The reactor is stored first because on_open_result attaches through it. The returned code is
// only that of the open call; the outcome arrives separately.
int RelayPool::open(RelayProbe& probe, SSHReactor* reactor) {
  probe.reactor = reactor;
  int code = 0;
  on_reactor(reactor, [&] {
    code = ssh_relay_open(reactor, &probe.ref, reinterpret_cast<RelayAttachRequest*>(&probe), on_open_result,
                          &probe.route, SSH_RELAY_ORIGINATOR, sizeof SSH_RELAY_ORIGINATOR - 1, 0, probe.transform,
                          SSH_RELAY_OPEN_TIMEOUT_MS);
  });
  return code;
}

namespace {

// The route points into probe->target, so the target is set first and must not change afterwards.
// Registration comes last: a failed socketpair leaves nothing listed.
std::unique_ptr<RelayProbe> make_probe(RelayPool& pool, int32_t kind, const std::string& target, int port,
                                       bool auto_attach) {
  auto probe = std::make_unique<RelayProbe>();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
  probe->peer = pair[0];
  probe->local = pair[1];
  probe->auto_attach = auto_attach;
  probe->target = target;
  probe->route = RelayRoute{kind, probe->target.data(), probe->target.size(), port};
  probe->owner_key = pool.next_owner_key();
  RelayPool::set_owner_live(probe->owner_key, true);
  static std::atomic<uint64_t> numbers{0};
  probe->relay_number = ++numbers;
  std::lock_guard registry(registry_mutex);
  live_probes.insert(probe.get());
  return probe;
}

}  // namespace

// The code is -1 when no session could be had; the probe is returned even then.
std::unique_ptr<RelayProbe> RelayPool::tcp(int port, int* code, bool auto_attach, RelayTransform* transform) {
  auto probe = make_probe(*this, RELAY_ROUTE_TCP, "127.0.0.1", port, auto_attach);
  probe->transform = transform;
  SSHReactor* reactor = session();
  int result = reactor ? open(*probe, reactor) : -1;
  if (code) *code = result;
  return probe;
}

std::unique_ptr<RelayProbe> RelayPool::unix_socket(const std::string& path, int* code, bool auto_attach) {
  auto probe = make_probe(*this, RELAY_ROUTE_UNIX, path, 0, auto_attach);
  SSHReactor* reactor = session();
  int result = reactor ? open(*probe, reactor) : -1;
  if (code) *code = result;
  return probe;
}

// Index, generation and descriptor come from the caller, so a test can pass ones that don't match
// the probe. Neither probe.local nor attach_result changes, so wait_attached does not notice this
// attach.
int RelayPool::attach(RelayProbe& probe, int fd, uint64_t index, uint64_t generation) {
  int result = 0;
  on_reactor(probe.reactor, [&] {
    result = ssh_relay_attach(probe.reactor, index, generation, fd, probe.relay_number, probe.owner_key,
                              probe.route.kind, probe.target.data(), probe.target.size(), probe.route.port);
  });
  return result;
}

void RelayPool::cancel(RelayProbe& probe) {
  on_reactor(probe.reactor, [&] { ssh_relay_cancel_open(probe.reactor, probe.ref.index, probe.ref.generation); });
}

// ------------------------------------------------------------ byte tools

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
  return hex(digest, n);
}

// Hashes in 1 MiB pieces to keep memory small: 2.5 MiB is fed as 1, 1 and 0.5 MiB, with the same
// digest as one pass.
std::string pattern_sha256(size_t size) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  constexpr size_t kChunk = 1 << 20;
  for (size_t offset = 0; offset < size; offset += kChunk) {
    std::string part = ivrel::test::pattern_bytes(offset, std::min(kChunk, size - offset));
    EVP_DigestUpdate(ctx, part.data(), part.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  return hex(digest, n);
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // Without MSG_NOSIGNAL, a peer that has closed would raise SIGPIPE and end the test process. A
    // short send just advances done.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string read_some(int fd, size_t n, std::chrono::milliseconds limit, bool* eof) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  if (eof) *eof = false;
  char buffer[65536];
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    // Capped at what is still wanted, so bytes past n stay in the socket for the next call.
    ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (eof) *eof = got == 0;
      break;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

// Writing has its own thread because an echoing relay would fill the buffers in both directions if
// nobody read until all was written.
DuplexResult duplex(int fd, size_t bytes, size_t expect, bool shut_after_write, std::chrono::milliseconds limit) {
  DuplexResult result;
  std::thread writer([&] {
    constexpr size_t kChunk = 1 << 20;
    for (size_t offset = 0; offset < bytes; offset += kChunk) {
      if (!write_all(fd, ivrel::test::pattern_bytes(offset, std::min(kChunk, bytes - offset)))) return;
      result.written = offset + std::min(kChunk, bytes - offset);
    }
    if (shut_after_write) shutdown(fd, SHUT_WR);
  });
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  auto end = std::chrono::steady_clock::now() + limit;
  std::vector<char> buffer(1 << 20);
  while (result.read < expect && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The short poll lets the loop recheck its deadline while the relay is silent.
    if (poll(&p, 1, 200) <= 0) continue;
    // Not capped at expect, so read can end above it, and the digest covers those extra bytes too.
    ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      result.eof = got == 0;
      break;
    }
    EVP_DigestUpdate(ctx, buffer.data(), static_cast<size_t>(got));
    result.read += static_cast<size_t>(got);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, digest, &n);
  EVP_MD_CTX_free(ctx);
  result.read_sha256 = hex(digest, n);
  // A writer stuck on a relay that no longer reads is let go.
  if (result.written < bytes) shutdown(fd, SHUT_RDWR);
  // The writer uses this function's locals by reference, so it must finish before they go.
  writer.join();
  return result;
}

// Counts the entries of /proc/self/fd: with 0, 1 and 2 open, the directory adds a fourth and the
// result is 3.
size_t open_fd_count() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace ivrel::core_test
