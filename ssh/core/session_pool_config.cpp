// The session pool's configuration: validation, the copies the pool keeps,
// the AuthConfig of a new connection and the cipher preference.
#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "ssh/core/auth.h"
#include "ssh/core/session_pool.h"
#include "ssh/transport/wire.h"

namespace {

// Bounds the host and user only; the other texts have their own length checks in valid_optional
// and valid.
constexpr size_t kTextMax = 0x7fffffff;
// Both lists name the same six ciphers, so the choice changes the order of preference and not what
// can be negotiated.
constexpr char kAesFirst[] =
    "aes128-gcm@openssh.com,aes256-gcm@openssh.com,chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";
constexpr char kChachaFirst[] =
    "chacha20-poly1305@openssh.com,aes128-gcm@openssh.com,aes256-gcm@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr";

bool valid_name(const char* text, size_t length) {
  // The null and length tests come first because memchr reads length bytes from text.
  return text && length >= 1 && length <= kTextMax && !std::memchr(text, '\0', length);
}

// An optional text: absent, or present without NUL bytes.
bool valid_optional(const char* text, size_t length) {
  // copy allocates length + 1 bytes, which would wrap to 0 for this length.
  if (length == SIZE_MAX) return false;
  return length == 0 || (text && !std::memchr(text, '\0', length));
}

// Runs before anything is allocated, so a refused configuration leaves the pool untouched.
bool valid(const SessionPoolConfig* c) {
  if (!valid_name(c->host, c->host_length) || !valid_name(c->user, c->user_length)) return false;
  if (!valid_optional(c->agent_socket, c->agent_socket_length)) return false;
  if (!valid_optional(c->passphrase, c->passphrase_length)) return false;
  if (c->password_length != 0 && !c->password) return false;
  // A public-key line is optional; a length needs a pointer.
  if (c->public_key_length != 0 && !c->public_key) return false;
  if (!c->host_key_callback) return false;
  switch (c->mode) {
    case AUTH_MODE_KEY:
      return c->private_key && c->private_key_length > 0;
    case AUTH_MODE_AGENT_ONLY:
      // The socket must be given here explicitly, and no_agent contradicts this mode.
      return c->agent_socket && c->agent_socket_length > 0 && !c->no_agent;
    case AUTH_MODE_PASSWORD:
      // An empty password passes with a non-null pointer and length 0. The upper bound keeps the
      // length within the 32-bit length field of an SSH string.
      return c->password && c->password_length < (1ull << 32);
    default:
      return false;
  }
}

// A NUL-terminated copy (a one-byte allocation for an empty text).
bool copy(char** out, size_t* out_length, const char* text, size_t length) {
  *out = static_cast<char*>(std::malloc(length + 1));
  // *out is then null and *out_length keeps its old value.
  if (!*out) return false;
  // An absent text may come with a null pointer, which memcpy must not be given.
  if (length > 0) std::memcpy(*out, text, length);
  (*out)[length] = '\0';
  *out_length = length;
  return true;
}

// The first hexadecimal word after `prefix` in the CPU-settings text.
bool cpu_word(const char* text, const char* prefix, unsigned long long* word) {
  size_t n = std::strlen(prefix);
  if (std::strncmp(text, prefix, n) != 0) return false;
  char* end = nullptr;
  *word = std::strtoull(text + n, &end, 16);
  // With no digits after the prefix, strtoull leaves end where it started. Parsing stops at the
  // first character that is not hexadecimal, such as a colon before further words.
  return end != text + n;
}

const char* chosen_ciphers = nullptr;

void choose_ciphers(void*) {
  const char* settings = OPENSSL_info(OPENSSL_INFO_CPU_SETTINGS);
  unsigned long long word = 0;
  bool aes = false;
  if (settings && cpu_word(settings, "OPENSSL_armcap=", &word)) {
    // Both bits are required: 0x24 selects AES first, while 0x04 alone leaves ChaCha20 first.
    aes = (word & 0x04) && (word & 0x20);
  } else if (settings && cpu_word(settings, "OPENSSL_ia32cap=", &word)) {
    // The upper half of this word is ECX of CPUID leaf 1: bit 33 is ECX bit 1 (carry-less
    // multiplication), bit 57 is ECX bit 25 (AES-NI).
    aes = (word & (1ull << 33)) && (word & (1ull << 57));
  }
  chosen_ciphers = aes ? kAesFirst : kChachaFirst;
}

}  // namespace

const char* ssh_pool_pick_ciphers() {
  static dispatch_once_t once;
  // Concurrent callers wait here until the choice is stored, so the plain pointer can be read
  // without a lock.
  dispatch_once_f(&once, nullptr, choose_ciphers);
  return chosen_ciphers;
}

// The pool must arrive zeroed: texts that are skipped stay null, and the failure path hands every
// pointer to ssh_pool_free_config.
int ssh_pool_copy_config(SessionPool* pool, const SessionPoolConfig* c) {
  if (!valid(c)) return -1;
  bool ok = copy(&pool->host, &pool->host_length, c->host, c->host_length) &&
            copy(&pool->user, &pool->user_length, c->user, c->user_length);
  pool->port = c->port < 1 ? 22 : c->port;
  pool->mode = c->mode;
  pool->no_agent = c->no_agent;
  // Only the secrets of the chosen mode are kept; a password supplied in key mode is not copied.
  if (ok && c->mode == AUTH_MODE_PASSWORD)
    ok = copy(&pool->password, &pool->password_length, c->password, c->password_length);
  if (ok && c->mode == AUTH_MODE_KEY) {
    if (c->public_key_length > 0)
      ok = copy(&pool->public_key, &pool->public_key_length, c->public_key, c->public_key_length);
    // Testing ok first keeps a failed public-key copy from being hidden by a successful
    // private-key copy.
    ok = ok && copy(&pool->private_key, &pool->private_key_length, c->private_key, c->private_key_length);
    // Tests the pointer and not the length, so an empty passphrase is stored as "" and stays
    // distinct from an absent one.
    if (ok && c->passphrase)
      ok = copy(&pool->passphrase, &pool->passphrase_length, c->passphrase, c->passphrase_length);
  }
  if (ok && c->agent_socket_length > 0)
    ok = copy(&pool->agent_socket, &pool->agent_socket_length, c->agent_socket, c->agent_socket_length);
  if (!ok) {
    ssh_pool_free_config(pool);
    return -2;
  }
  return 0;
}

void ssh_pool_free_config(SessionPool* pool) {
  ssh_secret_free(pool->password, pool->password_length);
  ssh_secret_free(pool->public_key, pool->public_key_length);
  ssh_secret_free(pool->private_key, pool->private_key_length);
  ssh_secret_free(pool->passphrase, pool->passphrase_length);
  std::free(pool->host);
  std::free(pool->user);
  std::free(pool->agent_socket);
  // Clearing the pointers prevents a second call from freeing the copies again. The lengths keep
  // their old values, so test the pointer.
  pool->password = pool->public_key = pool->private_key = pool->passphrase = nullptr;
  pool->host = pool->user = pool->agent_socket = nullptr;
}

// The result borrows the pool's pointers, which dangle once ssh_pool_free_config has run.
AuthConfig ssh_pool_auth_config(SessionPool* pool) {
  AuthConfig config{};
  config.user = pool->user;
  config.user_length = pool->user_length;
  config.mode = pool->mode;
  config.public_key = pool->public_key;
  config.public_key_length = pool->public_key_length;
  config.private_key = pool->private_key;
  config.private_key_length = pool->private_key_length;
  config.passphrase = pool->passphrase;
  config.passphrase_length = pool->passphrase_length;
  config.password = pool->password;
  config.password_length = pool->password_length;
  config.agent_socket = pool->agent_socket;
  config.agent_socket_length = pool->agent_socket_length;
  config.no_agent = pool->no_agent;
  // The queue and the host-key fields are not set by ssh_pool_copy_config; they must be in the
  // pool before this call.
  config.decision_queue = pool->queue;
  config.host_key_callback = pool->host_key_callback;
  config.host_key_user_data = pool->host_key_user_data;
  config.timeout_ms = SSH_AUTH_TIMEOUT_MS;
  return config;
}
