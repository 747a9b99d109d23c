// The control-queue side of remote commands: request records, the two
// attempts on sessions of the pool, the Windows helper's pseudo-commands,
// and the completion with the error each outcome maps to.
#include "ssh/core/command.h"

#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_client.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor.h"

namespace {

// complete_with_code narrows a command's length to int for the '%.*s' in its error text. This
// limit is the largest 32-bit int, so a length that passed input_valid does not turn negative
// there.
constexpr uint64_t kCommandLengthLimit = 2147483647;

constexpr char kInvalidInput[] = "Invalid SSH command input.";
constexpr char kTooLarge[] = "SSH command input is too large.";
constexpr char kNoContext[] = "Failed to allocate an SSH command context.";
constexpr char kHelperAction[] = "Could not prepare the Windows helper action.";
constexpr char kOpenTimedOut[] = "The remote server took too long to open the channel.";
constexpr char kOpenNotStarted[] = "Failed to start opening an SSH channel.";
constexpr char kOutputLimit[] = "The SSH command produced more output than the allowed limit.";
constexpr char kOutputMemory[] = "Failed to allocate memory for SSH command output.";
constexpr char kTimedOut[] = "The SSH command timed out.";

// Compared by length and bytes without the closing NUL: 21 characters here, 30 in the next.
constexpr char kWindowsHome[] = "ivrelssh:windows-home";
constexpr char kWindowsInstallShell[] = "ivrelssh:windows-install-shell";

// An empty command passes as long as its pointer is set. A null input passes only with length 0.
bool input_valid(const char* command, uint64_t command_length, const unsigned char* input, uint64_t input_length) {
  return command && command_length <= kCommandLengthLimit && (input || input_length == 0);
}

// Clears the pointers and lengths as well, because one request can come through here more than
// once: complete_with_code frees the output of a failed command and complete() then calls this
// again.
void free_outputs(CommandRequestRecord* request) {
  std::free(request->standard_output);
  std::free(request->standard_error);
  request->standard_output = request->standard_error = nullptr;
  request->standard_output_length = request->standard_error_length = 0;
}

// Releases, completion, then the record and the pool hold.
void complete(CommandRequestRecord* request, const SshError& error) {
  // Kept aside because the record is freed before the hold on the pool is given up.
  SessionPool* pool = request->pool;
  if (request->release_command) request->release_command(request->release_command_argument);
  if (request->release_input) request->release_input(request->release_input_argument);
  CommandResult result{request->standard_output, request->standard_output_length, request->standard_error,
                       request->standard_error_length, request->exit_status};
  // The exit status plays no part: a command that exits with 1 still hands its result over. With
  // an error the completion gets no result at all.
  bool success = error.kind == SSH_ERROR_NONE && error.code == 0;
  request->completion(request->user_data, success ? &result : nullptr, error);
  // The result only points at these buffers, so they must last until the completion has returned.
  free_outputs(request);
  std::free(request);
  ssh_pool_release_hold(pool);
}

// The error an execution's code becomes.
void complete_with_code(CommandRequestRecord* request) {
  // Holds a formatted error text. The completion reads it inside complete(), so it is freed only
  // after that call, when the request itself is already gone.
  char* owned = nullptr;
  SshError error{};
  int command_length = static_cast<int>(request->command_length);
  switch (request->code) {
    case COMMAND_DONE:
      break;
    case COMMAND_OPEN_REJECTED:
      ssh_error_format(&error, &owned, SSH_CODE_REJECTED, "The SSH server rejected the channel (reason %u).",
                       request->open_reason);
      error.open_reason = request->open_reason;
      break;
    case COMMAND_OPEN_TIMED_OUT:
      error = SSH_ERROR_LITERAL(SSH_CODE_OPEN_TIMED_OUT, kOpenTimedOut);
      break;
    case COMMAND_EXEC_REFUSED:
    case COMMAND_EXEC_NOT_STARTED:
      ssh_error_format(&error, &owned, SSH_CODE_BAD_INPUT, "The SSH server denied request for command '%.*s'.",
                       command_length, request->command);
      break;
    case COMMAND_OPEN_NOT_STARTED:
      error = SSH_ERROR_LITERAL(SSH_CODE_COULD_NOT_START, kOpenNotStarted);
      break;
    case COMMAND_OUTPUT_LIMIT:
      error = SSH_ERROR_LITERAL(SSH_CODE_OUTPUT_LIMIT, kOutputLimit);
      break;
    case COMMAND_OUTPUT_MEMORY:
      error = SSH_ERROR_LITERAL(SSH_CODE_OUTPUT_ALLOCATION, kOutputMemory);
      break;
    case COMMAND_RUN_TIMED_OUT:
      error = SSH_ERROR_LITERAL(SSH_CODE_TIMED_OUT, kTimedOut);
      break;
    // Also reached by COMMAND_OPEN_TORN_DOWN when the second attempt ends that way, as the first
    // one is retried instead of reported.
    default:  // the session went away
      error = ssh_error_session_unavailable();
      break;
  }
  // Output gathered before a failure, such as the part below the output limit, is not reported, so
  // it goes before the release operations and the completion run.
  if (request->code != COMMAND_DONE) free_outputs(request);
  complete(request, error);
  std::free(owned);
}

// Runs on the reactor's queue. The execution gets the record's own pointers to command and input,
// so the record has to stay until the result is back in ssh_command_on_result.
void start_on_reactor(void* data) {
  auto* request = static_cast<CommandRequestRecord*>(data);
  ssh_command_exec_start(request->reactor, request->command, request->command_length, request->input,
                         request->input_length, request->open_limit_ms, request->run_limit_ms, request);
}

// Both attempts continue here once the pool answers. An error from the pool ends the request at
// once, even on the first attempt; the retry covers only failures reported by an execution.
void on_session(void* data, uint64_t index, uint64_t generation, SSHReactor* reactor, SshError error) {
  auto* request = static_cast<CommandRequestRecord*>(data);
  if (error.kind != SSH_ERROR_NONE) {
    complete(request, error);
    return;
  }
  // Index and generation are remembered so that ssh_command_on_result can drop this very session
  // or ask for a different one.
  request->session = SessionRef{index, generation};
  request->reactor = reactor;
  // Cleared for each attempt, so that what the first session showed is not taken for the second.
  request->session_alive = false;
  dispatch_async_f(ssh_reactor_queue(reactor), request, start_on_reactor);
}

// Expects the hold on the pool to be taken already, since each way out ends in complete(), which
// gives it up. For a pseudo-command this runs after the helper step, so the pool's state is
// checked after that wait.
void attempt(CommandRequestRecord* request) {
  request->first_attempt = true;
  if (!request->run_while_stopping && !ssh_pool_if_usable(request->pool)) {
    SshError error;
    ssh_error_closing(&error);
    complete(request, error);
    return;
  }
  ssh_pool_with_session(request->pool, request, on_session);
}

// A zeroed record with room for `extra` bytes after it; none when the sizes
// do not add up or memory runs out.
CommandRequestRecord* new_record(SessionPool* pool, CommandCompletion completion, void* user_data, size_t extra) {
  // The caller keeps this sum within size_t: ssh_command_run checks it first and the queued path
  // passes 0. Zeroing leaves the release operations and output pointers null, which complete()
  // relies on.
  auto* request = static_cast<CommandRequestRecord*>(std::calloc(1, sizeof(CommandRequestRecord) + extra));
  if (!request) return nullptr;
  request->pool = pool;
  request->completion = completion;
  request->user_data = user_data;
  // Stays -1 unless a status arrives; the zero from calloc would read as a clean exit.
  request->exit_status = -1;
  request->open_limit_ms = SSH_COMMAND_OPEN_LIMIT_MS;
  request->run_limit_ms = SSH_COMMAND_RUN_LIMIT_MS;
  return request;
}

// ------------------------------------------------ the Windows pseudo-commands

void release_line(void* line) { std::free(line); }

// Second half of a pseudo-command: turns the installed helper's path into a real command line,
// puts it in place of the pseudo-command and goes on like any other command.
void on_helper_installed(void* data, const char* path, size_t length, SshError error) {
  auto* request = static_cast<CommandRequestRecord*>(data);
  if (error.kind != SSH_ERROR_NONE) {
    complete(request, error);
    return;
  }
  // The length alone tells the two apart, because is_pseudo_command let only exact matches
  // through: 21 means the home action, otherwise it is the install action.
  const char* action = request->command_length == sizeof kWindowsHome - 1 ? "--ivrel-dazi" : "--install-ivrel-dazi";
  size_t line_length = 0;
  char* line = bridge_script_companion_command(path, length, action, &line_length);
  if (!line) {
    complete(request, ssh_error_local_of(SSH_LOCAL_HELPER_INSTALL, kHelperAction, sizeof kHelperAction - 1));
    return;
  }
  // The replaced text lies in the record's own block and needs no free. The new line is a separate
  // allocation, which complete() frees through release_command; it serves both attempts.
  request->command = line;
  request->command_length = line_length;
  request->release_command = release_line;
  request->release_command_argument = line;
  attempt(request);
}

// With any input the same text is an ordinary command and goes to the server as it stands.
bool is_pseudo_command(const CommandRequestRecord* request) {
  if (request->input_length != 0) return false;
  // The length is compared first, so memcmp does not read past the end of a shorter command, which
  // has no NUL to stop at.
  auto is = [&](const char* text, size_t length) {
    return request->command_length == length && std::memcmp(request->command, text, length) == 0;
  };
  return is(kWindowsHome, sizeof kWindowsHome - 1) || is(kWindowsInstallShell, sizeof kWindowsInstallShell - 1);
}

// On the control queue: requests made by ssh_command_run.
void ssh_command_start(void* data) {
  auto* request = static_cast<CommandRequestRecord*>(data);
  // Taken here rather than in ssh_command_run, which may be on any thread. complete() gives it up,
  // so one hold spans the helper step and both attempts.
  ssh_pool_hold(request->pool);
  if (is_pseudo_command(request)) {
    bridge_install_ensure(request->pool, on_helper_installed, request);
    return;
  }
  attempt(request);
}

}  // namespace

// Decides between a second attempt and the final completion.
void ssh_command_on_result(void* data) {
  auto* request = static_cast<CommandRequestRecord*>(data);
  int32_t code = request->code;
  // In these three outcomes the channel never opened, so the command has not run and can be sent
  // again. COMMAND_SESSION_LOST is left out because the command may already have had effects.
  bool retried = code == COMMAND_OPEN_TIMED_OUT || code == COMMAND_OPEN_TORN_DOWN || code == COMMAND_OPEN_NOT_STARTED;
  if (!request->first_attempt || !retried) {
    complete_with_code(request);
    return;
  }
  // Copied because the request's own reference is cleared before the pool is asked for another
  // session.
  SessionRef used = request->session;
  // A session that timed one open out but is otherwise alive keeps its
  // other channels; the command goes to another session all the same.
  if (code != COMMAND_OPEN_TIMED_OUT || !request->session_alive) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_INFO, "Dropping SSH session %{public}llu after a failed command channel open",
            static_cast<unsigned long long>(used.index));
    ssh_pool_drop_session(request->pool, used.index, used.generation);
  }
  // Makes the next result final: a second open that times out is reported instead of tried again.
  request->first_attempt = false;
  free_outputs(request);
  request->session = SessionRef{0, 0};
  request->reactor = nullptr;
  // Nothing may touch the request after this call, since on_session can complete and free it.
  ssh_pool_with_other_session(request->pool, request, on_session, used);
}

void ssh_command_run(SessionPool* pool, const char* command, uint64_t command_length, const unsigned char* input,
                     uint64_t input_length, CommandCompletion completion, void* user_data) {
  if (!input_valid(command, command_length, input, input_length)) {
    completion(user_data, nullptr, SSH_ERROR_LITERAL(SSH_CODE_BAD_INPUT, kInvalidInput));
    return;
  }
  // Written as a subtraction so that the check itself cannot wrap. The command's length is already
  // bounded by input_valid, which keeps the right side from going below zero.
  if (input_length > SIZE_MAX - sizeof(CommandRequestRecord) - command_length) {
    completion(user_data, nullptr, SSH_ERROR_LITERAL(SSH_CODE_BAD_INPUT, kTooLarge));
    return;
  }
  size_t extra = static_cast<size_t>(command_length + input_length);
  CommandRequestRecord* request = new_record(pool, completion, user_data, extra);
  if (!request) {
    completion(user_data, nullptr, ssh_error_local_of(SSH_LOCAL_INTERNAL, kNoContext, sizeof kNoContext - 1));
    return;
  }
  // Command and input follow the record in the same block: with a 5-byte command and 3 bytes of
  // input, extra is 8 and the input starts at offset 5. Freeing the record frees both, so no
  // release operations are set.
  auto* copies = reinterpret_cast<unsigned char*>(request + 1);
  if (command_length > 0) std::memcpy(copies, command, command_length);
  if (input_length > 0) std::memcpy(copies + command_length, input, input_length);
  request->command = reinterpret_cast<const char*>(copies);
  request->command_length = command_length;
  request->input = input_length > 0 ? copies + command_length : nullptr;
  request->input_length = input_length;
  dispatch_async_f(pool->queue, request, ssh_command_start);
}

// Takes the hold before the checks, so that a refusal and a finished command each give up exactly
// one.
void ssh_command_run_queued_with_limits(SessionPool* pool, CommandCompletion completion, void* user_data,
                                        CommandRequest request, uint64_t open_limit_ms, uint64_t run_limit_ms) {
  ssh_pool_hold(pool);
  // Stands in for complete() while there is no record, in the same order. The release operations
  // run even for invalid input, so the caller need not free the texts itself after a refusal.
  auto refuse = [&](const SshError& error) {
    if (request.release_command) request.release_command(request.release_command_argument);
    if (request.release_input) request.release_input(request.release_input_argument);
    completion(user_data, nullptr, error);
    ssh_pool_release_hold(pool);
  };
  if (!input_valid(request.command, request.command_length, request.input, request.input_length)) {
    refuse(SSH_ERROR_LITERAL(SSH_CODE_BAD_INPUT, kInvalidInput));
    return;
  }
  CommandRequestRecord* record = new_record(pool, completion, user_data, 0);
  if (!record) {
    refuse(ssh_error_local_of(SSH_LOCAL_INTERNAL, kNoContext, sizeof kNoContext - 1));
    return;
  }
  // Only the pointers are taken over; the texts must stay in place through a second attempt as
  // well.
  record->command = request.command;
  record->command_length = request.command_length;
  record->run_while_stopping = request.run_while_stopping;
  record->release_command = request.release_command;
  record->release_command_argument = request.release_command_argument;
  record->input = request.input;
  record->input_length = request.input_length;
  record->release_input = request.release_input;
  record->release_input_argument = request.release_input_argument;
  // Replaces the standard limits set by new_record. Each attempt gets both in full, so a retry can
  // take the open limit twice.
  record->open_limit_ms = open_limit_ms;
  record->run_limit_ms = run_limit_ms;
  // Goes past ssh_command_start, so the pseudo-commands are not recognised here and their text
  // would be sent to the server.
  attempt(record);
}

void ssh_command_run_queued(SessionPool* pool, CommandCompletion completion, void* user_data, CommandRequest request) {
  ssh_command_run_queued_with_limits(pool, completion, user_data, request, SSH_COMMAND_OPEN_LIMIT_MS,
                                     SSH_COMMAND_RUN_LIMIT_MS);
}
