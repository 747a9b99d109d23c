// Library initialisation, control contexts and random hexadecimal tokens.
#include "ssh/core/context.h"

#include <malloc.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ssh/transport/crypto.h"
#include "ssh/transport/wire.h"

namespace {

constexpr char kControlQueueLabel[] = "org.ivrelssh.control";
// The allocator gives every thread that allocates its own arena, up to eight
// per core. A connection's buffers are made and freed on whichever dispatch
// worker runs its queue at the time, so memory freed by ended connections
// collected in a dozen arenas and the process kept growing with each burst of
// parallel connections. One arena keeps it together: the blocks a
// connection's bytes pass through are made on one thread and freed on
// another, and with two arenas many parallel downloads left the process a
// third larger than with one. Each thread's own cache of small blocks keeps
// the locking rare.
constexpr int kAllocatorArenas = 1;

}  // namespace

bool ssh_context_init_library(SshError* error) {
  static dispatch_once_t once;
  dispatch_once(&once, [] {
    mallopt(M_ARENA_MAX, kAllocatorArenas);
    ssh_crypto_init(0);
  });
  if (error) *error = SshError{};
  return true;
}

ControlContext* ssh_context_create() {
  auto* context = new (std::nothrow) ControlContext{nullptr};
  if (!context) return nullptr;
  context->queue = dispatch_queue_create(kControlQueueLabel, DISPATCH_QUEUE_SERIAL);
  if (!context->queue) {
    delete context;
    return nullptr;
  }
  dispatch_queue_set_specific(context->queue, context->queue, context->queue, nullptr);
  return context;
}

void ssh_context_free(ControlContext* context) {
  if (!context) return;
  dispatch_release(context->queue);
  delete context;
}

char* ssh_context_random_hex(size_t n, int* error_number) {
  static const char kDigits[] = "0123456789abcdef";
  auto fail = [error_number](int e) -> char* {
    if (error_number) *error_number = e;
    return nullptr;
  };
  if (n < 1) return fail(EINVAL);
  if (n > (SIZE_MAX - 1) / 2) return fail(ENOMEM);
  auto* bytes = static_cast<unsigned char*>(std::malloc(n));
  auto* text = static_cast<char*>(std::malloc(2 * n + 1));
  if (!bytes || !text) {
    std::free(bytes);
    std::free(text);
    return fail(ENOMEM);
  }
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    int e = r == 0 ? EIO : errno;
    ssh_secret_free(bytes, n);
    std::free(text);
    return fail(e);
  }
  for (size_t i = 0; i < n; ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  text[2 * n] = '\0';
  // The tokens are credentials: leave no copy of their bytes behind.
  ssh_secret_free(bytes, n);
  return text;
}
