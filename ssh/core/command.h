// Remote commands: one command on the server over an SSH "session" channel
// with an exec request, its standard input sent at once, and its standard
// output, standard error and exit status captured.
//
// A command is a request record on the pool's control queue. It borrows a
// session from the pool and runs as a CommandExecution on that session's
// reactor queue; the result comes back to the control queue, where the
// caller's completion runs exactly once. A command whose channel could not
// be opened, or whose session went away while the channel was opening, is
// tried once more on a fresh session. Output is capped at 16 MiB in all, a
// channel open may take 5 s and a command 300 s.
//
// Two pseudo-commands of ssh_command_run ("ivrelssh:windows-home" and
// "ivrelssh:windows-install-shell", with no input) run an action of the
// Windows helper installed for the user instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/session_pool.h"
#include "ssh/core/ssh_error.h"

struct SSHReactor;
struct CommandExecution;

// What a command printed; valid only during the completion.
struct CommandResult {
  const unsigned char* standard_output;
  size_t standard_output_length;
  const unsigned char* standard_error;
  size_t standard_error_length;
  int32_t exit_status;  // -1 when the server sent none
};

// Runs on the control queue exactly once: a result with an error of kind 0
// on success (a non-zero exit status is still success), else none and the
// error. The error's texts are valid only during the call.
using CommandCompletion = void (*)(void* user_data, const CommandResult* result, SshError error);

// A command as ssh_command_run_queued takes it. The command and the input
// are borrowed until the completion; the release operations (when set) run
// right before it, command first.
struct CommandRequest {
  const char* command;      // no NUL needed
  uint64_t command_length;  // at most 2147483647
  bool run_while_stopping;  // run even while the pool shuts down (helper removal)
  void (*release_command)(void* argument);
  void* release_command_argument;
  const unsigned char* input;  // standard input, or none
  uint64_t input_length;
  void (*release_input)(void* argument);
  void* release_input_argument;
};

// Copies command and input and runs the command. Any thread; argument and
// allocation errors complete at once on the calling thread.
void ssh_command_run(SessionPool* pool, const char* command, uint64_t command_length, const unsigned char* input,
                     uint64_t input_length, CommandCompletion completion, void* user_data);

// On the control queue: runs a command whose texts the caller keeps until
// the completion. Argument and allocation errors complete inside the call.
void ssh_command_run_queued(SessionPool* pool, CommandCompletion completion, void* user_data, CommandRequest request);

// ------------------------------------------------------- library internals

// Time limits of every command.
constexpr uint64_t SSH_COMMAND_OPEN_LIMIT_MS = 5000;
constexpr uint64_t SSH_COMMAND_RUN_LIMIT_MS = 300000;
// Most output (standard output and standard error together) kept.
constexpr uint64_t SSH_COMMAND_OUTPUT_LIMIT = 16777216;

// How an execution ended (the control queue turns it into an SshError).
enum CommandCode : int32_t {
  COMMAND_DONE = 0,            // exec accepted, channel closed
  COMMAND_OPEN_REJECTED = 1,   // the server refused the channel
  COMMAND_OPEN_TIMED_OUT = 2,  // retried once
  COMMAND_OPEN_TORN_DOWN = 3,  // the session went away while opening; retried once
  COMMAND_SESSION_LOST = 4,    // the session went away while the command ran
  COMMAND_EXEC_REFUSED = 5,
  COMMAND_OPEN_NOT_STARTED = 6,  // retried once
  COMMAND_EXEC_NOT_STARTED = 7,  // the exec request or the run timer could not be started
  COMMAND_OUTPUT_LIMIT = 8,
  COMMAND_OUTPUT_MEMORY = 9,
  COMMAND_RUN_TIMED_OUT = 10,
};

// The control queue's record of one command.
struct CommandRequestRecord {
  CommandCompletion completion;
  void* user_data;
  const char* command;
  uint64_t command_length;
  bool run_while_stopping;
  void (*release_command)(void* argument);
  void* release_command_argument;
  const unsigned char* input;
  uint64_t input_length;
  void (*release_input)(void* argument);
  void* release_input_argument;
  SessionPool* pool;
  SessionRef session;  // the borrowed session
  SSHReactor* reactor;
  bool first_attempt;
  int32_t code;                    // CommandCode
  unsigned char* standard_output;  // owned once the execution handed it over
  size_t standard_output_length;
  unsigned char* standard_error;
  size_t standard_error_length;
  int32_t exit_status;
  uint32_t open_reason;
  // A channel open that timed out on a session that still showed signs of
  // life (the server was heard from after the open went out, or other
  // channels are open on it): the session is kept for its other work.
  bool session_alive;
  uint64_t open_limit_ms;
  uint64_t run_limit_ms;
};

// On the control queue: like ssh_command_run_queued with other time limits
// (tests of the limits).
void ssh_command_run_queued_with_limits(SessionPool* pool, CommandCompletion completion, void* user_data,
                                        CommandRequest request, uint64_t open_limit_ms, uint64_t run_limit_ms);

// Reactor side, on the reactor's queue: opens the channel and runs the
// command for `request`; the result is posted back with
// ssh_command_exec_post.
void ssh_command_exec_start(SSHReactor* reactor, const char* command, uint64_t command_length,
                            const unsigned char* input, uint64_t input_length, uint64_t open_limit_ms,
                            uint64_t run_limit_ms, CommandRequestRecord* request);
// Ends an execution once: records the result in its request and posts it.
void ssh_command_exec_complete(CommandExecution* execution, int32_t code, int32_t library_code, uint32_t open_reason,
                               bool close_channel);
// Hands the request back to the control queue (ssh_command_on_result).
void ssh_command_exec_post(CommandRequestRecord* request);
// On the control queue: what came back from the reactor.
void ssh_command_on_result(void* request);
