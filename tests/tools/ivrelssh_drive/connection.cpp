// The driver's connection: a session pool made from the options, the
// host-key decision (--trust), the packaged helpers (--helpers-dir) and
// allowlist rows, and waiting for authentication.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "pairing/pairing_codec.h"
#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {
namespace {

// Turns the command-line options into an authenticated session pool and tears it down again.
// open() creates the control context, gathers the credentials, fills a config with pointers into
// the options and this object's members, creates the pool and blocks until on_ready reports the
// result. The pool calls back into on_host_key for the trust decision and into load_helper for
// helper programs. The fingerprint is shared between threads and is touched only on the control
// queue.
constexpr char kNotTrusted[] = "The server's SSH host key was not trusted.";

struct AwaitResult {
  std::promise<void> done;
  SshError error{};
  char* text = nullptr;
};

struct LoadedHelper {
  std::string bytes;
  std::string message;
};

// Frees the helper's bytes and its error message together, as both live in the one LoadedHelper.
void release_helper(void* argument) { delete static_cast<LoadedHelper*>(argument); }

// The packaged helper of that name from the helpers directory, as a program
// loads it.
void load_helper(PackagedBinary* out, void* user_data, const char* name, size_t length) {
  const auto* dir = static_cast<const std::string*>(user_data);
  std::string file(name, length);
  // Lives on the heap because out points into its strings after this function returns. The release
  // callback is set before anything can fail, so the error path hands over ownership in the same
  // way.
  auto* loaded = new LoadedHelper;
  *out = PackagedBinary{};
  out->release = release_helper;
  out->release_argument = loaded;
  std::ifstream in(*dir + "/" + file, std::ios::binary);
  // A name with a slash is not read, which keeps helpers to files directly in the directory. It
  // ends up with no bytes and so reports the same read failure as a missing or empty file.
  if (file.find('/') == std::string::npos && in) {
    std::ostringstream contents;
    contents << in.rdbuf();
    loaded->bytes = contents.str();
  }
  if (loaded->bytes.empty()) {
    loaded->message = "Cannot read the packaged helper " + file + " in " + *dir + ".";
    out->error.kind = SSH_ERROR_PACKAGED_HELPER;
    out->error.code = SSH_PACKAGED_READ_FAILED;
    out->error.message = loaded->message.data();
    out->error.message_length = loaded->message.size();
    return;
  }
  out->bytes = reinterpret_cast<const unsigned char*>(loaded->bytes.data());
  out->length = loaded->bytes.size();
}

void on_ready(void* user_data, SshError error) {
  auto* result = static_cast<AwaitResult*>(user_data);
  ssh_error_copy(&result->error, &result->text, &error);
  result->done.set_value();
}

}  // namespace

// Matches the prefix at the start only and keeps the rest unchanged: "system:/run/a.sock" gives
// path "/run/a.sock" and scope 1. A bare "user:" has the length of its prefix, is skipped and ends
// in false, with *out untouched.
bool parse_allowlist_row(const std::string& value, DriveOptions::AllowlistRow* out) {
  for (auto [prefix, scope] : {std::pair<std::string, uint8_t>{"user:", 0}, {"system:", 1}}) {
    if (value.rfind(prefix, 0) != 0 || value.size() == prefix.size()) continue;
    *out = DriveOptions::AllowlistRow{value.substr(prefix.size()), scope};
    return true;
  }
  return false;
}

void print_error(const SshError& error) {
  std::string message(error.message ? error.message : "", error.message_length);
  if (error.detail && error.detail_length > 0) message += ": " + std::string(error.detail, error.detail_length);
  std::fprintf(stderr, "%s\n", message.c_str());
}

DriveConnection::DriveConnection(const DriveOptions& options) : options_(options) {}

// The pool was created on the context, so its shutdown must have finished before the context is
// freed. When open() failed before creating a pool there is nothing to wait for.
DriveConnection::~DriveConnection() {
  if (pool_)
    release_and_wait([this](void (*done)(void*), void* user_data) { ssh_pool_shutdown(pool_, done, user_data); });
  ssh_context_free(context_);
}

dispatch_queue_t DriveConnection::queue() { return context_->queue; }

// Reads the value on the control queue, where on_host_key writes it, so the two cannot race. Call
// it after open() has created the context, and from another thread than the queue's, because it
// blocks until the queued block has run.
std::string DriveConnection::fingerprint() {
  std::string value;
  std::promise<void> done;
  dispatch_async(context_->queue, [&] {
    value = fingerprint_;
    done.set_value();
  });
  done.get_future().wait();
  return value;
}

// On the control queue.
void DriveConnection::on_host_key(void* user_data, const unsigned char* blob, size_t length, int,
                                  SshHostKeyDecide decide, void* decide_context) {
  auto* self = static_cast<DriveConnection*>(user_data);
  // Stored before the decision, so the fingerprint is known even for a refused key.
  self->fingerprint_ = pairing_sha256_fingerprint(blob, length);
  if (!self->options_.trust.empty() && self->options_.trust != self->fingerprint_) {
    // The message points to a static array, so it stays valid after this callback returns; the
    // length leaves out the final NUL.
    SshError refusal{SSH_ERROR_HOST_KEY, SSH_HOST_KEY_NOT_TRUSTED, 0,       0, 0,
                     kNotTrusted,        sizeof kNotTrusted - 1,   nullptr, 0};
    decide(decide_context, refusal);
    return;
  }
  // Without --trust any key is accepted, and its fingerprint is printed so that a later run can
  // name it.
  if (self->options_.trust.empty()) std::fprintf(stderr, "host key %s\n", self->fingerprint_.c_str());
  decide(decide_context, SshError{});
}

bool DriveConnection::open() {
  context_ = ssh_context_create();
  if (!context_) {
    std::fprintf(stderr, "Failed to create the control queue.\n");
    return false;
  }
  if (options_.mode == AUTH_MODE_KEY) {
    std::ifstream file(options_.key_path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "Cannot read the key file %s.\n", options_.key_path.c_str());
      return false;
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    private_key_ = contents.str();
  }
  // Absent --agent means SSH_AUTH_SOCK; agent-only needs a path in the pool.
  if (options_.agent) {
    agent_socket_ = *options_.agent;
  } else if (options_.mode == AUTH_MODE_AGENT_ONLY && std::getenv("SSH_AUTH_SOCK")) {
    agent_socket_ = std::getenv("SSH_AUTH_SOCK");
  }
  // The config carries bare pointers and lengths. They point into options_, a reference to the
  // caller's object, and into members rather than locals, so the caller's options must outlive
  // this connection.
  SessionPoolConfig config{};
  config.host = options_.host.data();
  config.host_length = options_.host.size();
  config.user = options_.user.data();
  config.user_length = options_.user.size();
  config.port = options_.port;
  config.mode = options_.mode;
  config.private_key = private_key_.data();
  config.private_key_length = private_key_.size();
  if (options_.passphrase) {
    config.passphrase = options_.passphrase->data();
    config.passphrase_length = options_.passphrase->size();
  }
  if (options_.password) {
    config.password = options_.password->data();
    config.password_length = options_.password->size();
  }
  config.agent_socket = agent_socket_.data();
  config.agent_socket_length = agent_socket_.size();
  config.no_agent = options_.no_agent;
  config.host_key_callback = on_host_key;
  config.host_key_user_data = this;
  if (!options_.helpers_dir.empty()) {
    config.binary_loader = load_helper;
    // The cast only fits the void* parameter; load_helper reads the string back as const.
    config.binary_loader_user_data = const_cast<std::string*>(&options_.helpers_dir);
  }
  for (const DriveOptions::AllowlistRow& row : options_.allowlist)
    allowlist_.push_back(RemoteAllowlistEntry{row.path.data(), row.path.size(), row.scope});
  config.allowlist = allowlist_.data();
  config.allowlist_count = allowlist_.size();
  SshError error{};
  pool_ = ssh_pool_create(context_, &config, &error);
  if (!pool_) {
    print_error(error);
    return false;
  }
  // On this stack frame, which is safe to hand out because the wait below does not end before
  // on_ready has set the promise.
  AwaitResult result;
  ssh_pool_await_session(pool_, on_ready, &result);
  result.done.get_future().wait();
  bool ok = result.error.kind == SSH_ERROR_NONE;
  if (!ok) print_error(result.error);
  // Freed only after printing, because this is the text buffer that ssh_error_copy was given for
  // the copied error.
  std::free(result.text);
  return ok;
}

}  // namespace ivrel::drive
