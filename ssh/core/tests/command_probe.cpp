/*
 * Records what the channel layer reports about a command channel and lets a test wait for it and
 * read it. CommandProbe::start() opens a channel with its CommandExecution as owner; the open hook
 * then sends the exec request, and later hooks add output, status and end to the same record.
 * Hooks and readers meet under the record's mutex, and changed wakes the waiters after an open
 * result, an end or a teardown. The probe must outlive its channel, since the hooks hold a bare
 * pointer to the record.
 */
#include "ssh/core/tests/command_probe.h"

#include <openssl/evp.h>

#include "ssh/core/channel_owners.h"
#include "ssh/core/command.h"

namespace ivrel::core_test {

namespace {

// Caps the text kept per stream at 1,048,576 bytes; byte counts and digests still cover what
// arrives beyond it.
constexpr size_t kKept = 1 << 20;

std::string hex_of(const unsigned char* bytes, unsigned length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    // High half first: 0xa7 gives 10 and 7, hence "a7".
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

// Callers hold e->mutex. Clearing each pointer after the free makes a repeated call skip the
// stream and keeps the destructor from freeing it twice.
void finish_hashes(CommandExecution* e) {
  for (int s = 0; s < 2; ++s) {
    auto* context = static_cast<EVP_MD_CTX*>(e->hashing[s]);
    if (!context) continue;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(context, md, &length);
    e->digest[s] = hex_of(md, length);
    EVP_MD_CTX_free(context);
    e->hashing[s] = nullptr;
  }
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
  return hex_of(md, length);
}

CommandProbe::CommandProbe(std::string command, std::string input, bool eof) {
  execution_.command = std::move(command);
  execution_.input = std::move(input);
  execution_.eof = eof;
  // Both digests start here, so the first output byte can be hashed, and a stream without output
  // ends with the SHA-256 of empty input.
  for (auto& context : execution_.hashing) {
    auto* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    context = md;
  }
}

CommandProbe::~CommandProbe() {
  // Contexts already finished are null here, which EVP_MD_CTX_free accepts.
  for (void* context : execution_.hashing) EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context));
}

int CommandProbe::start(SSHReactor* reactor, uint64_t open_timeout_ms) {
  execution_.reactor = reactor;
  uint64_t token = 0;
  int result = ssh_channel_open_for_command(reactor, &token, open_timeout_ms, &execution_);
  // Locked only after the open call: the hooks take this same non-recursive mutex, so a hook run
  // from within the open would deadlock if it were already held.
  std::lock_guard lock(execution_.mutex);
  if (result == 0) execution_.token = token;
  return result;
}

bool CommandProbe::wait_end(std::chrono::milliseconds timeout) {
  std::unique_lock lock(execution_.mutex);
  // Teardown is tested separately because its hook does not set ended. After a teardown alone the
  // digests are still empty, as only a failed open or a channel end finishes them.
  return execution_.changed.wait_for(lock, timeout, [&] { return execution_.ended || execution_.torn_down; });
}

std::optional<int32_t> CommandProbe::wait_open(std::chrono::milliseconds timeout) {
  std::unique_lock lock(execution_.mutex);
  if (!execution_.changed.wait_for(lock, timeout, [&] { return !execution_.open_results.empty(); }))
    return std::nullopt;
  return execution_.open_results.front();
}

std::string CommandProbe::output(int stream) {
  std::lock_guard lock(execution_.mutex);
  return execution_.kept[stream];
}

std::string CommandProbe::digest(int stream) {
  std::lock_guard lock(execution_.mutex);
  return execution_.digest[stream];
}

uint64_t CommandProbe::bytes(int stream) {
  std::lock_guard lock(execution_.mutex);
  return execution_.bytes[stream];
}

std::optional<uint32_t> CommandProbe::exit_status() {
  std::lock_guard lock(execution_.mutex);
  return execution_.exit_status;
}

std::vector<int32_t> CommandProbe::open_results() {
  std::lock_guard lock(execution_.mutex);
  return execution_.open_results;
}

bool CommandProbe::torn_down() {
  std::lock_guard lock(execution_.mutex);
  return execution_.torn_down;
}

}  // namespace ivrel::core_test

// The hooks, on the reactor's queue.

void ssh_command_exec_on_open(CommandExecution* e, uint64_t token, int32_t result, uint32_t reason) {
  // Stays 1 if the channel did not open. The exec call is made before the mutex is taken, so hooks
  // it might trigger can lock the record.
  int exec_result = 1;
  if (result == CHANNEL_OPENED) {
    exec_result =
        ssh_channel_exec_command(e->reactor, token, e->command.data(), e->command.size(),
                                 reinterpret_cast<const unsigned char*>(e->input.data()), e->input.size(), e->eof, e);
  }
  std::lock_guard lock(e->mutex);
  e->open_results.push_back(result);
  e->open_reason = reason;
  if (result == CHANNEL_OPENED) e->exec_result = exec_result;
  // A failed open counts as the end, so wait_end() returns instead of running into its timeout.
  if (result != CHANNEL_OPENED) {
    e->ended = true;
    ivrel::core_test::finish_hashes(e);
  }
  e->changed.notify_all();
}

void ssh_command_exec_on_accepted(CommandExecution* e) {
  std::lock_guard lock(e->mutex);
  ++e->accepted;
}

void ssh_command_exec_on_refused(CommandExecution* e, int code) {
  std::lock_guard lock(e->mutex);
  e->refused = code;
}

void ssh_command_exec_append_output(CommandExecution* e, uint32_t stream, const unsigned char* bytes, size_t length) {
  std::lock_guard lock(e->mutex);
  // Stream 0 goes to slot 0 and any other number to slot 1, which keeps the index within the
  // two-element arrays.
  int s = stream == 0 ? 0 : 1;
  e->bytes[s] += length;
  // Takes only what still fits: with 1,048,000 bytes kept, a block of 1,000 adds 576.
  if (e->kept[s].size() < ivrel::core_test::kKept)
    e->kept[s].append(reinterpret_cast<const char*>(bytes),
                      std::min(length, ivrel::core_test::kKept - e->kept[s].size()));
  // The context is null once the digests are finished; later bytes would be counted but not
  // hashed.
  if (e->hashing[s]) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(e->hashing[s]), bytes, length);
}

void ssh_command_exec_on_exit_status(CommandExecution* e, uint32_t status) {
  std::lock_guard lock(e->mutex);
  e->exit_status = status;
}

void ssh_command_exec_on_channel_end(CommandExecution* e) {
  std::lock_guard lock(e->mutex);
  e->ended = true;
  // Finished under the same lock that sets ended, so a waiter that sees the end also finds the
  // digests filled in.
  ivrel::core_test::finish_hashes(e);
  e->changed.notify_all();
}

void ssh_command_exec_on_teardown(CommandExecution* e) {
  std::lock_guard lock(e->mutex);
  e->torn_down = true;
  e->changed.notify_all();
}

// The control-queue side of remote commands goes with the reactor side
// above: the bridge client's helper installation reaches for it, and here
// no command runs.
void ssh_command_run_queued(SessionPool*, CommandCompletion completion, void* user_data, CommandRequest request) {
  // Both release hooks are optional and run before the completion, which is called once, with a
  // null result, before this function returns.
  if (request.release_command) request.release_command(request.release_command_argument);
  if (request.release_input) request.release_input(request.release_input_argument);
  completion(user_data, nullptr, ssh_error_session_unavailable());
}
