// The grant's SSH side. Every IvrelSSH completion hands its result to the
// waiting worker through a fresh PairingWaiter; the host-key callback asks
// the user from the grant's control queue, which stays blocked meanwhile.
// The cancel flag is read after each connection attempt and beside the
// expiry check, so that a stop that arrives while connecting prevents the
// key installation.
#include "pairing/grant_access.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "pairing/grant_command.h"
#include "pairing/pairing_codec.h"
#include "pairing/pairing_error.h"
#include "ssh/core/command.h"
#include "ssh/core/context.h"
#include "ssh/core/session_pool.h"

namespace {

constexpr char kTextManaged[] =
    "This service manages SSH access outside the server. Add the device through the service's SSH settings.";
constexpr char kTextNoSsh[] = "Could not start SSH.";
constexpr char kTextAuthFailed[] = "SSH authorization failed.";
constexpr char kTextTrustCancelled[] = "Server trust was cancelled.";
constexpr char kTextExpired[] = "The sharing link expired before authorization.";

// A one-shot meeting point between the worker and a callback. It lives on the worker's stack while
// the callback holds a plain pointer to it, so the worker must not leave the scope before done is
// set. Nothing resets done, which is why each operation needs its own waiter.
struct PairingWaiter {
  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  bool needs_passphrase = false;
  std::string error;
};

// An empty text means success. The notification is sent with the mutex still held: once the worker
// can see done it may return and destroy the waiter, so notifying after unlocking could touch a
// dead condition variable.
void pairing_waiter_complete(PairingWaiter* waiter, const std::string& text) {
  std::lock_guard<std::mutex> hold(waiter->mutex);
  waiter->error = text;
  waiter->done = true;
  waiter->wake.notify_all();
}

std::string pairing_waiter_wait(PairingWaiter& waiter, bool throw_error) {
  std::unique_lock<std::mutex> hold(waiter.mutex);
  // The predicate covers both a spurious wakeup and a completion that came before the wait began.
  waiter.wake.wait(hold, [&] { return waiter.done; });
  // With throw_error false the caller gets the text and decides itself, as the connection loop
  // does to ask for a passphrase.
  if (throw_error && !waiter.error.empty()) throw PairingError(waiter.error);
  return waiter.error;
}

void pairing_waiter_signal(void* data) { pairing_waiter_complete(static_cast<PairingWaiter*>(data), ""); }

// Never returns an empty string, since the waiter would take that for success. The message is
// copied by its length and need not end in a null byte.
std::string error_text(const SshError& error) {
  if (error.message == nullptr || error.message_length == 0) return kTextAuthFailed;
  return std::string(error.message, error.message_length);
}

void pairing_grant_on_connected(void* data, SshError error) {
  auto* waiter = static_cast<PairingWaiter*>(data);
  {
    std::lock_guard<std::mutex> hold(waiter->mutex);
    // Stored before done is set, so the worker can read it once its wait returns. The inner scope
    // releases the mutex first, because pairing_waiter_complete locks the same non-recursive mutex
    // again.
    waiter->needs_passphrase = error.kind == SSH_ERROR_SSH && error.code == SSH_CODE_KEY_LOCKED;
  }
  pairing_waiter_complete(waiter, error.kind == SSH_ERROR_NONE ? "" : error_text(error));
}

void pairing_grant_on_command_done(void* data, const CommandResult* result, SshError error) {
  std::string out, err;
  // Stays -1 when there is no result, so a missing result cannot look like exit status 0.
  int32_t status = -1;
  if (result != nullptr) {
    out.assign(reinterpret_cast<const char*>(result->standard_output), result->standard_output_length);
    err.assign(reinterpret_cast<const char*>(result->standard_error), result->standard_error_length);
    status = result->exit_status;
  }
  std::string message = error.kind != SSH_ERROR_NONE ? error_text(error) : "";
  pairing_waiter_complete(static_cast<PairingWaiter*>(data),
                          pairing_grant_command_outcome(error.kind, message, result != nullptr, status, out, err));
}

// State shared by the worker and the host-key callback. The worker fills in the saved values
// before connecting and reads the accepted fingerprint only after its waiter has completed.
struct GrantConnection {
  PairingRuntime* runtime = nullptr;
  ControlContext* context = nullptr;
  SessionPool* pool = nullptr;
  std::string accepted_fingerprint;  // written on the control queue, read after the attempt
  std::string saved_fingerprint;
  std::string host;
};

void pairing_grant_verify_host_key(void* data, const unsigned char* blob, size_t length, int, SshHostKeyDecide decide,
                                   void* decide_context) {
  auto* grant = static_cast<GrantConnection*>(data);
  std::string fingerprint = pairing_sha256_fingerprint(blob, length);
  // A key equal to the saved one passes without a question. An empty saved fingerprint never
  // matches, so a first contact asks under "Verify Server", while a different saved value asks
  // under "Server Host Key Changed".
  if (fingerprint != grant->saved_fingerprint) {
    try {
      pairing_prompt_ask(*grant->runtime,
                         {grant->saved_fingerprint.empty() ? "Verify Server" : "Server Host Key Changed",
                          grant->host + "\n\nVerify this SSH host key before sharing access.\n\n" + fingerprint,
                          "Trust Server", false});
    } catch (const std::exception&) {
      // A refusal or a stopped prompt arrives as an exception; it is turned into a decision here
      // so that it does not unwind into the SSH library that made the call. The return keeps
      // decide from being called a second time.
      decide(decide_context, SSH_ERROR_LITERAL(SSH_CODE_BAD_INPUT, kTextTrustCancelled));
      return;
    }
  }
  // Recorded before decide lets the connection go on, so the value is in place by the time the
  // worker is woken.
  grant->accepted_fingerprint = fingerprint;
  decide(decide_context, SshError{});
}

// Does nothing without a pool, and clears the pointer, so the teardown may call it again after a
// retry has already closed the pool. It returns only when the shutdown has completed, because the
// callback writes to the local waiter.
void shut_down_pool(GrantConnection& grant) {
  if (grant.pool == nullptr) return;
  PairingWaiter waiter;
  ssh_pool_shutdown(grant.pool, pairing_waiter_signal, &waiter);
  grant.pool = nullptr;
  // Must not throw: this also runs from GrantTeardown's destructor, where an exception would end
  // the process.
  pairing_waiter_wait(waiter, false);
}

// Ends the grant's SSH side on every way out.
struct GrantTeardown {
  // The pool goes first, since it was created from the context that is freed after it.
  GrantConnection& grant;
  ~GrantTeardown() {
    shut_down_pool(grant);
    ssh_context_free(grant.context);
    grant.context = nullptr;
  }
};

// The current secret and the key file's content, wiped however the grant
// ends.
struct GrantSecrets {
  std::string secret;
  std::string key;
  ~GrantSecrets() {
    OPENSSL_cleanse(secret.data(), secret.size());
    OPENSSL_cleanse(key.data(), key.size());
  }
};

// Brings a host name to one spelling for comparison: "SSH.Example.COM." becomes "ssh.example.com".
// Only ASCII letters are folded, all trailing dots are dropped, and null gives an empty string.
std::string folded_host(const char* host) {
  std::string folded = host != nullptr ? host : "";
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  while (!folded.empty() && folded.back() == '.') folded.pop_back();
  return folded;
}

void check_not_cancelled(PairingRuntime& runtime) {
  if (runtime.cancelled.load()) pairing_fail(PAIRING_TEXT_CANCELLED);
}

}  // namespace

SharedServerProfile pairing_grant_access(PairingRuntime& runtime, const ServerProfile& profile,
                                         const AccessRequest& request, uint64_t expires_at_ms) {
  const std::string host = profile.host != nullptr ? profile.host : "";
  const std::string user = profile.username != nullptr ? profile.username : "";
  // Tested before the first prompt, so the user is not asked for approval or credentials for a
  // server that cannot be granted.
  if (folded_host(profile.host) == PAIRING_MANAGED_GATEWAY_HOST) pairing_fail(kTextManaged);

  pairing_prompt_ask(runtime, {"Share Server Access",
                               request.device_name + " (" + request.platform + ") is requesting SSH access to " + user +
                                   "@" + host + ".\n\n" + request.key_fingerprint + "\n\nAllow this device to connect?",
                               "Grant Access", false});

  const bool password_auth = profile.authentication == SERVER_AUTH_PASSWORD;
  const std::string display_name = server_profile_display_name(&profile);
  // Declared ahead of the connection and its teardown. Locals are destroyed in reverse order, so
  // the pool is shut down before these buffers, which the configuration points into, are wiped.
  GrantSecrets secrets;
  if (password_auth) {
    secrets.secret =
        pairing_prompt_ask(runtime, {"SSH Password", display_name + "\nEnter your SSH password.", "Connect", true});
  } else {
    char* path = server_profile_key_path(profile.key_file);
    char* contents = nullptr;
    gsize length = 0;
    GError* error = nullptr;
    bool read = g_file_get_contents(path, &contents, &length, &error);
    g_free(path);
    if (!read) {
      std::string text = error->message;
      g_error_free(error);
      throw PairingError(text);
    }
    secrets.key.assign(contents, length);
    // The buffer is wiped before it is freed, which leaves secrets.key as the copy this function
    // keeps.
    OPENSSL_cleanse(contents, length);
    g_free(contents);
  }

  GrantConnection grant;
  grant.runtime = &runtime;
  grant.context = ssh_context_create();
  // Fails before the teardown exists, so ssh_context_free is not reached with a null context.
  if (grant.context == nullptr) pairing_fail(kTextNoSsh);
  GrantTeardown teardown{grant};
  grant.saved_fingerprint = profile.host_key_fingerprint != nullptr ? profile.host_key_fingerprint : "";
  grant.host = host;

  // The configuration holds plain pointers into host, user and secrets, so those strings must stay
  // alive and unmoved while an attempt uses them.
  SessionPoolConfig config{};
  config.host = host.c_str();
  config.host_length = host.size();
  config.user = user.c_str();
  config.user_length = user.size();
  config.port = profile.port;
  config.mode = password_auth ? AUTH_MODE_PASSWORD : AUTH_MODE_KEY;
  if (!password_auth) {
    config.private_key = secrets.key.data();
    config.private_key_length = secrets.key.size();
  }
  bool first_attempt = true;
  // An absent agent socket would mean SSH_AUTH_SOCK: the grant must log in
  // with the saved credentials only.
  config.no_agent = true;
  config.host_key_callback = pairing_grant_verify_host_key;
  config.host_key_user_data = &grant;

  // In key mode the first attempt runs with an empty passphrase; only a failure reported as a
  // locked key leads to a prompt and another round. A wrong passphrase asks again if it is
  // reported the same way. The loop ends with a session, another failure or an exception from the
  // prompt, and password mode gets a single attempt.
  for (;;) {
    // Set again in every round, because assigning a new secret may move the string's buffer.
    config.passphrase = secrets.secret.c_str();
    config.passphrase_length = secrets.secret.size();
    if (first_attempt) {
      config.password = secrets.secret.c_str();
      config.password_length = secrets.secret.size();
    }
    PairingWaiter waiter;
    SshError error{};
    // When no pool is created, the connected callback is called directly with the error, so both
    // outcomes reach the same wait below.
    grant.pool = ssh_pool_create(grant.context, &config, &error);
    if (grant.pool != nullptr)
      ssh_pool_await_session(grant.pool, pairing_grant_on_connected, &waiter);
    else
      pairing_grant_on_connected(&waiter, error);
    std::string failure = pairing_waiter_wait(waiter, false);
    if (failure.empty()) {
      check_not_cancelled(runtime);
      break;
    }
    if (password_auth || !waiter.needs_passphrase) throw PairingError(failure);
    // The next round overwrites grant.pool, so the failed pool has to be closed first. If the
    // prompt then throws, the teardown finds no pool left.
    shut_down_pool(grant);
    std::string passphrase = pairing_prompt_ask(
        runtime, {"SSH Key Passphrase", display_name + "\nEnter the private-key passphrase.", "Connect", true});
    // Wiped before the assignment, which may release the old buffer without clearing it.
    OPENSSL_cleanse(secrets.secret.data(), secrets.secret.size());
    secrets.secret = passphrase;
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    // The password pointer was taken from the secret's old content. Clearing it also keeps the
    // key's passphrase from being offered to the server as a login password.
    config.password = nullptr;
    config.password_length = 0;
    first_attempt = false;
  }

  const bool windows = ssh_pool_remote_is_windows(grant.pool);
  if (windows)
    pairing_prompt_ask(runtime, {"Grant Windows SSH Access",
                                 "Windows administrator accounts usually share administrators_authorized_keys. This "
                                 "key may allow access as other administrators on the same server.",
                                 "Grant Access", false});
  // The Windows question can stay open for long, so cancellation and expiry are tested after it,
  // as the last step before the key is installed.
  check_not_cancelled(runtime);
  if (expires_at_ms <= pairing_now_ms()) pairing_fail(kTextExpired);

  GrantCommand command = pairing_build_authorize_command(request.public_key, windows);
  PairingWaiter done;
  // The call gets pointers into command and to the local waiter; the wait below keeps both alive
  // until the callback has run.
  ssh_command_run(grant.pool, command.command_line.data(), command.command_line.size(),
                  reinterpret_cast<const unsigned char*>(command.input.data()), command.input.size(),
                  pairing_grant_on_command_done, &done);
  pairing_waiter_wait(done, true);

  SharedServerProfile granted;
  granted.name = profile.name != nullptr ? profile.name : "";
  granted.host = host;
  granted.username = user;
  // The receiver gets the key seen on this connection, which may differ from the saved one if the
  // user accepted a change.
  granted.host_key_fingerprint = grant.accepted_fingerprint;
  granted.port = static_cast<uint16_t>(profile.port);
  return granted;
}
