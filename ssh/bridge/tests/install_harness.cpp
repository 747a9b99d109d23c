#include "ssh/bridge/tests/install_harness.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>

#include "ssh/core/command.h"
#include "tests/support/test_env.h"

namespace ivrel::bridge_test {
namespace {

void accept_host_key(void*, const unsigned char*, size_t, int, SshHostKeyDecide decide, void* context) {
  decide(context, SshError{});
}

std::string text(const char* bytes, size_t length) { return bytes ? std::string(bytes, length) : std::string(); }

void fill(Outcome* o, const char* value, size_t length, const SshError& e) {
  o->done = true;
  o->kind = e.kind;
  o->code = e.code;
  o->message = text(e.message, e.message_length);
  o->detail = text(e.detail, e.detail_length);
  o->text = text(value, length);
}

struct Loaded {
  std::string bytes;
};

void release_loaded(void* argument) { delete static_cast<Loaded*>(argument); }

}  // namespace

size_t InstallPool::Calls::add() {
  std::lock_guard lock(shared_->mutex);
  size_t index = shared_->outcomes.size();
  shared_->outcomes.emplace_back();
  slots_.push_back(std::make_unique<Slot>(Slot{shared_, index}));
  return index;
}

void* InstallPool::Calls::data(size_t index) { return slots_[index].get(); }

void InstallPool::Calls::start_callback(void* data, BridgeStartResult result) {
  std::string text = result.record.generation ? "record " + std::to_string(result.record.index) : "none";
  if (result.concerned.generation) text += " concerned " + std::to_string(result.concerned.index);
  install_callback(data, text.data(), text.size(), result.error);
}

void InstallPool::Calls::install_callback(void* data, const char* path, size_t length, SshError error) {
  auto* slot = static_cast<Slot*>(data);
  std::lock_guard lock(slot->shared->mutex);
  Outcome& o = slot->shared->outcomes[slot->index];
  EXPECT_FALSE(o.done) << "a callback ran twice";
  fill(&o, path, length, error);
  slot->shared->order.push_back(slot->index);
  ++slot->shared->answered;
  slot->shared->changed.notify_all();
}

void InstallPool::Calls::platform_callback(void* data, const char* value, size_t length, SshError error) {
  install_callback(data, value, length, error);
}

void InstallPool::Calls::check_callback(void* data, SshError error) { install_callback(data, nullptr, 0, error); }

bool InstallPool::Calls::wait() {
  std::unique_lock lock(shared_->mutex);
  return shared_->changed.wait_for(lock, std::chrono::seconds(60),
                                   [&] { return shared_->answered == shared_->outcomes.size(); });
}

std::vector<Outcome> InstallPool::Calls::outcomes() {
  std::lock_guard lock(shared_->mutex);
  return shared_->outcomes;
}

std::vector<size_t> InstallPool::Calls::order() {
  std::lock_guard lock(shared_->mutex);
  return shared_->order;
}

struct InstallPool::ShutdownState {
  std::promise<void> done;
  std::future<void> future = done.get_future();
  bool started = false;
};

InstallPool::InstallPool(int port, Options options)
    : options_(std::move(options)), shutdown_(std::make_shared<ShutdownState>()) {
  static const std::string host = "127.0.0.1";
  key_copy_ = options_.private_key;
  SessionPoolConfig c{};
  c.host = host.data();
  c.host_length = host.size();
  c.user = options_.user.data();
  c.user_length = options_.user.size();
  c.port = port;
  c.mode = AUTH_MODE_KEY;
  c.private_key = key_copy_.data();
  c.private_key_length = key_copy_.size();
  c.no_agent = true;
  c.host_key_callback = accept_host_key;
  if (options_.loader) {
    c.binary_loader = load;
    c.binary_loader_user_data = this;
  }
  std::vector<RemoteAllowlistEntry> rows;
  for (const auto& [path, scope] : options_.allowlist)
    rows.push_back(RemoteAllowlistEntry{path.data(), path.size(), scope});
  c.allowlist = rows.data();
  c.allowlist_count = rows.size();
  context_ = ssh_context_create();
  SshError error{};
  pool_ = ssh_pool_create(context_, &c, &error);
  if (!pool_) throw std::runtime_error("ssh_pool_create failed: " + text(error.message, error.message_length));
}

InstallPool::~InstallPool() {
  shutdown();
  ssh_context_free(context_);
}

void InstallPool::load(PackagedBinary* out, void* user_data, const char* name, size_t length) {
  auto* self = static_cast<InstallPool*>(user_data);
  ++self->loader_calls_;
  std::string file(name, length);
  {
    std::lock_guard lock(self->mutex_);
    self->names_.push_back(file);
  }
  if (self->options_.in_loader) self->options_.in_loader();
  *out = PackagedBinary{};
  if (self->options_.loader_error) {
    // The loader's message lives in the block its release frees.
    auto* loaded = new Loaded{*self->options_.loader_error};
    out->error.kind = SSH_ERROR_PACKAGED_HELPER;
    out->error.code = SSH_PACKAGED_READ_FAILED;
    out->error.message = loaded->bytes.data();
    out->error.message_length = loaded->bytes.size();
    out->release = release_loaded;
    out->release_argument = loaded;
    return;
  }
  auto* loaded = new Loaded;
  if (self->options_.helper_bytes) {
    loaded->bytes = *self->options_.helper_bytes;
  } else {
    loaded->bytes = test::read_file(test::bin_dir() + "/helpers/" + file);
  }
  out->bytes = reinterpret_cast<const unsigned char*>(loaded->bytes.data());
  out->length = loaded->bytes.size();
  out->release = release_loaded;
  out->release_argument = loaded;
}

std::vector<std::string> InstallPool::loader_names() {
  std::lock_guard lock(mutex_);
  return names_;
}

void InstallPool::on_queue(Calls& calls, const std::function<void(SessionPool*)>& work) {
  std::promise<void> ran;
  SessionPool* pool = pool_;
  dispatch_async(queue(), [&] {
    work(pool);
    ran.set_value();
  });
  ran.get_future().wait();
  EXPECT_TRUE(calls.wait()) << "a callback did not run";
}

Outcome InstallPool::ensure() {
  Calls calls;
  size_t i = calls.add();
  on_queue(calls, [&](SessionPool* pool) { bridge_install_ensure(pool, Calls::install_callback, calls.data(i)); });
  return calls.outcomes()[i];
}

std::vector<Outcome> InstallPool::ensure_together(size_t count, std::vector<size_t>* order) {
  Calls calls;
  for (size_t i = 0; i < count; ++i) calls.add();
  on_queue(calls, [&](SessionPool* pool) {
    for (size_t i = 0; i < count; ++i) bridge_install_ensure(pool, Calls::install_callback, calls.data(i));
  });
  if (order) *order = calls.order();
  return calls.outcomes();
}

Outcome InstallPool::ensure_sudo(const std::optional<std::string>& password) {
  Calls calls;
  size_t i = calls.add();
  on_queue(calls, [&](SessionPool* pool) {
    bridge_install_ensure_sudo(pool, password ? password->data() : nullptr, password ? password->size() : 0,
                               Calls::install_callback, calls.data(i));
  });
  return calls.outcomes()[i];
}

Outcome InstallPool::detect() {
  Calls calls;
  size_t i = calls.add();
  on_queue(calls,
           [&](SessionPool* pool) { bridge_install_detect_platform(pool, Calls::platform_callback, calls.data(i)); });
  return calls.outcomes()[i];
}

Outcome InstallPool::check_sudo(const std::optional<std::string>& password) {
  Calls calls;
  size_t i = calls.add();
  on_queue(calls, [&](SessionPool* pool) {
    bridge_install_check_sudo(pool, password ? password->data() : nullptr, password ? password->size() : 0,
                              Calls::check_callback, calls.data(i));
  });
  return calls.outcomes()[i];
}

void InstallPool::forget(const std::string& path) {
  std::promise<void> done;
  SessionPool* pool = pool_;
  dispatch_async(queue(), [&] {
    bridge_install_forget(pool, path.data(), path.size());
    done.set_value();
  });
  done.get_future().wait();
}

namespace {

struct CommandState {
  std::promise<CommandSeen> done;
};

void command_done(void* data, const CommandResult* result, SshError error) {
  auto* state = static_cast<CommandState*>(data);
  CommandSeen seen;
  seen.done = true;
  seen.kind = error.kind;
  seen.message = text(error.message, error.message_length);
  if (result) {
    seen.status = result->exit_status;
    seen.out = text(reinterpret_cast<const char*>(result->standard_output), result->standard_output_length);
    seen.err = text(reinterpret_cast<const char*>(result->standard_error), result->standard_error_length);
  }
  state->done.set_value(seen);
}

}  // namespace

CommandSeen InstallPool::run_text(const std::string& command, const std::string& input) {
  CommandState state;
  SessionPool* pool = pool_;
  dispatch_async(queue(), [&] {
    CommandRequest request{};
    request.command = command.data();
    request.command_length = command.size();
    request.input = reinterpret_cast<const unsigned char*>(input.data());
    request.input_length = input.size();
    ssh_command_run_queued(pool, command_done, &state, request);
  });
  auto future = state.done.get_future();
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return CommandSeen{};
  return future.get();
}

CommandSeen InstallPool::run_command(const std::string& command) {
  CommandState state;
  ssh_command_run(pool_, command.data(), command.size(), nullptr, 0, command_done, &state);
  auto future = state.done.get_future();
  if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return CommandSeen{};
  return future.get();
}

CommandSeen InstallPool::run(const BridgeScript& script) {
  return run_text(std::string(script.command, script.command_length),
                  script.input ? std::string(script.input, script.input_length) : std::string());
}

void InstallPool::start_shutdown() {
  if (!pool_ || shutdown_->started) return;
  shutdown_->started = true;
  SessionPool* pool = pool_;
  pool_ = nullptr;
  // The completion keeps the state alive even past a timed-out wait.
  auto* held = new std::shared_ptr<ShutdownState>(shutdown_);
  ssh_pool_shutdown(
      pool,
      [](void* data) {
        auto* state = static_cast<std::shared_ptr<ShutdownState>*>(data);
        (*state)->done.set_value();
        delete state;
      },
      held);
}

bool InstallPool::wait_shutdown() {
  if (!shutdown_->started) return true;
  return shutdown_->future.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
}

namespace {

test::SshdOptions server_options(const std::vector<std::string>& config_lines, const std::string& log_level) {
  test::SshdOptions o;
  o.host_key_types = {test::KeyType::kEd25519};
  o.config_lines = config_lines;
  o.log_level = log_level;
  return o;
}

std::string read_on_queue(InstallPool& pool, bool sudo) {
  std::promise<std::string> id;
  SessionPool* p = pool.get();
  dispatch_async(pool.queue(), [&] {
    id.set_value(sudo ? std::string(p->sudo_install_id, p->sudo_install_id_length)
                      : std::string(p->user_install_id, p->user_install_id_length));
  });
  return id.get_future().get();
}

}  // namespace

InstallServer::InstallServer(const std::vector<std::string>& config_lines, const std::string& log_level)
    : key_(test::key_file({test::KeyType::kEd25519})), sshd_(server_options(config_lines, log_level)) {}

InstallPool::Options InstallServer::login(const std::string& user) {
  sshd_.authorize(user, key_.public_line);
  InstallPool::Options options;
  options.user = user;
  options.private_key = test::read_file(key_.path);
  return options;
}

std::optional<FileMode> file_mode(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileMode{st.st_uid, static_cast<mode_t>(st.st_mode & 07777)};
}

const char kGlibcHelper[] = "ivrel-socket-bridge-linux-x86_64-glibc";

bool have_packaged_helper() { return access((test::bin_dir() + "/helpers/" + kGlibcHelper).c_str(), R_OK) == 0; }

std::optional<test::TestUser> login_test_user(const std::string& name) {
  if (!test::running_as_root()) return std::nullopt;
  return test::test_user(name);
}

std::string user_install_id(InstallPool& pool) { return read_on_queue(pool, false); }
std::string sudo_install_id(InstallPool& pool) { return read_on_queue(pool, true); }

}  // namespace ivrel::bridge_test
