// The socket calls of a test program, wrapped: each goes to the next
// definition (the C library, or a sanitizer's wrapper) after being noted.
#include "tests/support/socket_creations.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <mutex>
#include <thread>

namespace ivrel::test {
namespace {

// Guards the three variables below, which any thread making a socket call may read.
std::mutex g_mutex;
bool g_recording = false;
std::thread::id g_recorder;
// Made at the first start and never deleted, so a socket call during exit cannot meet a destroyed
// vector.
std::vector<SocketCreation>* g_creations = nullptr;
// A count rather than a flag, so that ignored scopes can nest on a thread.
thread_local int t_ignored = 0;

// Skips the thread that called socket_creations_start(): what is recorded comes from the other
// threads.
void note(const char* call, int flags) {
  if (t_ignored > 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_recording || std::this_thread::get_id() == g_recorder) return;
  g_creations->push_back(SocketCreation{call, flags});
}

template <typename F>
F next(const char* name) {
  // RTLD_NEXT skips this program's own definition, which would otherwise call itself forever.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void socket_creations_start() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_creations == nullptr) g_creations = new std::vector<SocketCreation>;
  g_creations->clear();
  g_recorder = std::this_thread::get_id();
  g_recording = true;
}

std::vector<SocketCreation> socket_creations_stop() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_recording = false;
  // Returns a copy; the list stays until the next start clears it.
  return g_creations != nullptr ? *g_creations : std::vector<SocketCreation>{};
}

bool socket_creation_complete(const SocketCreation& creation) {
  int both = SOCK_CLOEXEC | SOCK_NONBLOCK;
  // Both flags are needed: SOCK_STREAM | SOCK_CLOEXEC alone is not complete.
  return (creation.flags & both) == both;
}

SocketCreationsIgnored::SocketCreationsIgnored() { t_ignored++; }
SocketCreationsIgnored::~SocketCreationsIgnored() { t_ignored--; }

}  // namespace ivrel::test

using ivrel::test::note;

extern "C" int socket(int domain, int type, int protocol) {
  // Looked up once, at the first call; C++ makes this initialization thread-safe.
  static auto real = ivrel::test::next<int (*)(int, int, int)>("socket");
  // Noted before the real call, so a call that fails is recorded too.
  note("socket", type);
  return real(domain, type, protocol);
}

extern "C" int socketpair(int domain, int type, int protocol, int fds[2]) {
  static auto real = ivrel::test::next<int (*)(int, int, int, int*)>("socketpair");
  note("socketpair", type);
  return real(domain, type, protocol, fds);
}

extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
  static auto real = ivrel::test::next<int (*)(int, sockaddr*, socklen_t*)>("accept");
  // accept() takes no flags, so its entry never counts as complete.
  note("accept", 0);
  return real(fd, address, length);
}

extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  static auto real = ivrel::test::next<int (*)(int, sockaddr*, socklen_t*, int)>("accept4");
  note("accept4", flags);
  return real(fd, address, length, flags);
}
