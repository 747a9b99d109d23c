// The reactor side of a remote command: a CommandExecution opens a session
// channel, sends the exec request with the input and EOF, captures what the
// channel delivers, and ends once, when the channel has closed, a limit was
// hit, or the session went away. Everything here runs on the reactor's
// queue.
//
// References to an execution: its creator's until ssh_command_exec_start
// returns; the channel's until the channel layer has reported an open that
// did not succeed, or the channel's end (or the reactor's stop) after a
// successful one; one per run timer, given back by the timer's cancel
// handler; and one held during completion.
#include <cstdlib>
#include <cstring>

#include "ssh/core/channel.h"
#include "ssh/core/channel_owners.h"
#include "ssh/core/command.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor.h"
#include "ssh/transport/errors.h"

namespace {

// Growth doubles from this size, so a stream that has to hold 9000 bytes goes through 4096 and
// 8192 to a capacity of 16384.
constexpr size_t kFirstOutputCapacity = 4096;
constexpr uint64_t kNsPerMs = 1000000ull;
constexpr uint64_t kTimerLeewayNs = 100 * kNsPerMs;

// The phase at the moment of completion decides how the channel is closed: ssh_channel_close while
// opening, ssh_channel_close_command while running, and no further close while failing, since that
// one is already under way.
enum Phase : int32_t {
  PHASE_OPENING = 0,
  PHASE_RUNNING = 1,
  PHASE_FAILING = 2,  // the channel is being closed after a limit or a refusal
  PHASE_COMPLETED = 3,
};

struct OutputBuffer {
  unsigned char* data;
  size_t length;
  size_t capacity;
};

// The context of one run timer.
struct RunTimerContext {
  // Counted: start_run_timer retains the execution and on_run_timer_cancel releases it.
  CommandExecution* execution;
  dispatch_source_t source;
  // Source and generation together tell the current timer from one that was cancelled while its
  // event was still queued.
  uint64_t generation;
};

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

}  // namespace

struct CommandExecution {
  uint64_t references;
  SSHReactor* reactor;
  dispatch_queue_t queue;  // retained
  const char* command;     // the request's, until completion
  uint64_t command_length;
  const unsigned char* input;
  uint64_t input_length;
  OutputBuffer output[2];  // standard output, standard error
  // Bytes of both streams together, held against one shared SSH_COMMAND_OUTPUT_LIMIT.
  uint64_t captured;
  CommandRequestRecord* target;
  dispatch_source_t run_timer;
  uint64_t timer_generation;
  uint64_t run_limit_ms;
  uint64_t token;
  int32_t exit_status;
  // Starts as SSH_ERROR_CHANNEL_REQUEST_DENIED, which is reported when the channel ends without
  // the exec request having been accepted.
  int32_t pending_library_code;
  int32_t pending_code;
  int32_t phase;
  uint64_t open_sent_at;  // monotonic nanoseconds when the open was queued
  bool channel_requested;
  bool exec_accepted;
  // Set by fail_pending; output, acceptance and refusals that come later are ignored, so they
  // cannot replace the first failure.
  bool failure_pending;
  bool completed;
  bool channel_reference_held;
};

namespace {

void retain(CommandExecution* execution) { ++execution->references; }

// Frees output that was not handed over; after completion both pointers are null, because the
// request has taken the memory. A caller must not touch the execution once it has given back its
// own reference.
void release(CommandExecution* execution) {
  if (--execution->references != 0) return;
  for (OutputBuffer& buffer : execution->output) std::free(buffer.data);
  dispatch_release(execution->queue);
  std::free(execution);
}

// The channel layer will not call this execution again.
void release_channel_reference(CommandExecution* execution) {
  // The flag is cleared before the release, which may free the execution, and it keeps the
  // reference from being given back twice.
  if (!execution->channel_reference_held) return;
  execution->channel_reference_held = false;
  release(execution);
}

// Skips 0 when the counter wraps: 5 becomes 6, and the largest uint64_t becomes 1. Zero is what a
// newly allocated execution holds before a timer is armed or forgotten.
uint64_t next_generation(uint64_t generation) { return generation + 1 == 0 ? 1 : generation + 1; }

void forget_run_timer(CommandExecution* execution) {
  // The new generation turns away an event of the old timer that is already on its way when the
  // source is cancelled.
  execution->timer_generation = next_generation(execution->timer_generation);
  ssh_reactor_cancel_source(&execution->run_timer);
}

// Dispatch runs this after the source's last event handler call has returned, so the context can
// be freed here. The execution pointer is copied out first because the release still needs it.
void on_run_timer_cancel(void* data) {
  auto* context = static_cast<RunTimerContext*>(data);
  CommandExecution* execution = context->execution;
  std::free(context);
  release(execution);
}

void on_run_timer(void* data) {
  auto* context = static_cast<RunTimerContext*>(data);
  CommandExecution* execution = context->execution;
  if (execution->completed || execution->run_timer != context->source ||
      execution->timer_generation != context->generation)
    return;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "SSH command ran past its time limit token=%{public}llu",
          ull(execution->token));
  forget_run_timer(execution);
  // This also ends a failing command whose channel has not closed in time; completion then sends
  // no second close. Output captured so far still goes to the request.
  ssh_command_exec_complete(execution, COMMAND_RUN_TIMED_OUT, SSH_ERROR_TIMEOUT, 0, true);
}

// Arms the limit on the command's running time. On false, no reference has been taken and no
// context is left behind, so the caller only has to complete the command.
bool start_run_timer(CommandExecution* execution) {
  auto* context = static_cast<RunTimerContext*>(std::calloc(1, sizeof(RunTimerContext)));
  if (!context) return false;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, execution->queue);
  if (!timer) {
    std::free(context);
    return false;
  }
  execution->timer_generation = next_generation(execution->timer_generation);
  *context = RunTimerContext{execution, timer, execution->timer_generation};
  // Taken before activation, so that the cancel handler has a reference to give back however soon
  // the timer is cancelled.
  retain(execution);
  dispatch_set_context(timer, context);
  dispatch_source_set_event_handler_f(timer, on_run_timer);
  dispatch_source_set_cancel_handler_f(timer, on_run_timer_cancel);
  // Fires once, as the repeat interval is DISPATCH_TIME_FOREVER. A run limit of 1500 ms becomes
  // 1500000000 ns, and the event may come up to 100 ms late.
  dispatch_source_set_timer(timer,
                            dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(execution->run_limit_ms * kNsPerMs)),
                            DISPATCH_TIME_FOREVER, kTimerLeewayNs);
  execution->run_timer = timer;
  dispatch_activate(timer);
  return true;
}

// A failure that ends the command once its channel has closed.
void fail_pending(CommandExecution* execution, int32_t code, int32_t library_code) {
  // Everything is recorded before the close is requested, so a channel end or teardown that
  // follows finds the code to report. Callers check failure_pending first, which keeps an earlier
  // failure from being overwritten.
  execution->failure_pending = true;
  execution->pending_code = code;
  execution->pending_library_code = library_code;
  execution->phase = PHASE_FAILING;
  ssh_channel_close_command(execution->reactor, execution->token, false);
}

// Whether a session whose channel open timed out still shows signs of life:
// the server sent something after the open went out (a reply to the
// validation that held it, data of other channels), or other channels have
// been opened on it and are not closing.
bool session_alive(const CommandExecution* execution) {
  SSHReactor* reactor = execution->reactor;
  if (!ssh_reactor_is_active(reactor)) return false;
  // The comparison is strict: activity stamped at the same nanosecond as the open does not count
  // as an answer to it.
  if (reactor->last_activity > execution->open_sent_at) return true;
  for (uint64_t i = 0; i < reactor->channel_slots.taken; ++i) {
    const ChannelSlot& slot = reactor->channel_slots.entries[i];
    // Channels that are still opening prove nothing, because the server has not confirmed them,
    // and the command's own slot is left out for the same reason.
    if (slot.in_use && slot.token != execution->token && slot.kind != CHANNEL_KIND_OPENING && !slot.closing)
      return true;
  }
  return false;
}

// Answers a request for which no execution exists, so the result fields that completion would fill
// in get neutral values here, with -1 for an exit status that was not received.
void post_code(CommandRequestRecord* request, int32_t code) {
  request->code = code;
  request->standard_output = request->standard_error = nullptr;
  request->standard_output_length = request->standard_error_length = 0;
  request->exit_status = -1;
  request->open_reason = 0;
  request->session_alive = false;
  ssh_command_exec_post(request);
}

}  // namespace

void ssh_command_exec_post(CommandRequestRecord* request) {
  // From here on the request belongs to the pool's queue, so its result must be filled in before
  // the call and left alone afterwards.
  dispatch_async_f(request->pool->queue, request, ssh_command_on_result);
}

void ssh_command_exec_start(SSHReactor* reactor, const char* command, uint64_t command_length,
                            const unsigned char* input, uint64_t input_length, uint64_t open_limit_ms,
                            uint64_t run_limit_ms, CommandRequestRecord* request) {
  if (!request) return;
  // A null command or input is accepted when its length is 0. Both time limits must lie between 1
  // and SSH_MAX_TIMEOUT_MS.
  if (!reactor || (!command && command_length > 0) || (!input && input_length > 0) || open_limit_ms == 0 ||
      run_limit_ms == 0 || open_limit_ms > SSH_MAX_TIMEOUT_MS || run_limit_ms > SSH_MAX_TIMEOUT_MS) {
    post_code(request, COMMAND_OPEN_NOT_STARTED);
    return;
  }
  auto* execution = static_cast<CommandExecution*>(std::calloc(1, sizeof(CommandExecution)));
  if (!execution) {
    post_code(request, COMMAND_OPEN_NOT_STARTED);
    return;
  }
  execution->references = 2;  // the creator's and the channel's
  execution->reactor = reactor;
  execution->queue = ssh_reactor_queue(reactor);
  dispatch_retain(execution->queue);
  execution->command = command;
  execution->command_length = command_length;
  execution->input = input;
  execution->input_length = input_length;
  execution->target = request;
  execution->run_limit_ms = run_limit_ms;
  execution->exit_status = -1;
  execution->pending_library_code = SSH_ERROR_CHANNEL_REQUEST_DENIED;
  execution->phase = PHASE_OPENING;
  execution->channel_requested = true;
  execution->channel_reference_held = true;
  // Taken before the open is requested, so that session_alive counts what the server sends from
  // this point on.
  execution->open_sent_at = ssh_reactor_now();
  uint64_t token = 0;
  int result = ssh_channel_open_for_command(reactor, &token, open_limit_ms, execution);
  if (result != 0) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "Could not start opening a channel for an SSH command: %{public}d", result);
    // With no channel to close, completion must not try. The count goes from 2 to 1 here,
    // completion raises and lowers it again, and the release at the end frees the execution.
    execution->channel_requested = false;
    release_channel_reference(execution);
    ssh_command_exec_complete(execution, COMMAND_OPEN_NOT_STARTED, result, 0, false);
  } else {
    execution->token = token;
  }
  release(execution);
}

// Settles the open. Each unsuccessful result completes the command and then gives back the
// channel's reference; an opened channel goes on to the exec request and keeps that reference
// until its end is reported.
void ssh_command_exec_on_open(CommandExecution* execution, uint64_t token, int32_t result, uint32_t reason) {
  execution->token = token;
  switch (result) {
    case CHANNEL_OPENED:
      break;
    case CHANNEL_OPEN_REJECTED:
      ssh_command_exec_complete(execution, COMMAND_OPEN_REJECTED, 0, reason, false);
      release_channel_reference(execution);
      return;
    case CHANNEL_OPEN_TIMED_OUT:
      // Must be written before completion, which clears target and hands the request to another
      // queue.
      execution->target->session_alive = session_alive(execution);
      ssh_command_exec_complete(execution, COMMAND_OPEN_TIMED_OUT, SSH_ERROR_TIMEOUT, 0, false);
      release_channel_reference(execution);
      return;
    default:
      ssh_command_exec_complete(execution, COMMAND_OPEN_TORN_DOWN, 0, 0, false);
      release_channel_reference(execution);
      return;
  }
  if (execution->completed) {
    // Nothing can end an execution while its channel opens, but a channel
    // that nobody wants is closed all the same.
    ssh_channel_close(execution->reactor, token, false);
    release_channel_reference(execution);
    return;
  }
  int exec = ssh_channel_exec_command(execution->reactor, token, execution->command, execution->command_length,
                                      execution->input, execution->input_length, true, execution);
  if (exec != 0) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "Could not send the exec request token=%{public}llu: %{public}d",
            ull(token), exec);
    // The channel is not the command's, so the channel layer will not
    // report on it again; it is closed as a channel still being set up.
    ssh_command_exec_complete(execution, COMMAND_EXEC_NOT_STARTED, exec, 0, true);
    release_channel_reference(execution);
    return;
  }
  // A refusal reported during the exec call has already set PHASE_FAILING, which must not be
  // overwritten with PHASE_RUNNING.
  if (execution->failure_pending) return;
  execution->phase = PHASE_RUNNING;
  // The channel is now the command's, so its reference stays held after this completion; the later
  // channel end gives it back and completes nothing.
  if (!start_run_timer(execution))
    ssh_command_exec_complete(execution, COMMAND_EXEC_NOT_STARTED, SSH_ERROR_ALLOC, 0, true);
}

void ssh_command_exec_on_accepted(CommandExecution* execution) {
  if (execution->completed || execution->failure_pending) return;
  // Lets ssh_command_exec_on_channel_end report COMMAND_DONE rather than a refusal.
  execution->exec_accepted = true;
}

void ssh_command_exec_on_refused(CommandExecution* execution, int code) {
  if (execution->completed || execution->failure_pending) return;
  fail_pending(execution, COMMAND_EXEC_REFUSED, code);
}

void ssh_command_exec_append_output(CommandExecution* execution, uint32_t stream, const unsigned char* bytes,
                                    size_t length) {
  if (length == 0 || execution->completed || execution->failure_pending) return;
  // The length is compared first so that the subtraction cannot wrap. If the limit were 100, 20
  // bytes would fit after 80 but fail after 90, since 90 > 100 - 20. A chunk that does not fit is
  // dropped whole, while earlier output is kept.
  if (!bytes || stream > 1 || length > SSH_COMMAND_OUTPUT_LIMIT ||
      execution->captured > SSH_COMMAND_OUTPUT_LIMIT - length) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "SSH command output exceeds %{public}llu bytes token=%{public}llu",
            ull(SSH_COMMAND_OUTPUT_LIMIT), ull(execution->token));
    fail_pending(execution, COMMAND_OUTPUT_LIMIT, SSH_ERROR_OUT_OF_BOUNDARY);
    return;
  }
  OutputBuffer& buffer = execution->output[stream];
  size_t needed = buffer.length + length;
  if (needed > buffer.capacity) {
    size_t capacity = buffer.capacity ? buffer.capacity : kFirstOutputCapacity;
    while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(buffer.data, capacity));
    // A failed realloc leaves the old block intact and still owned by the buffer, so what was
    // captured before is delivered with the failure.
    if (!grown) {
      fail_pending(execution, COMMAND_OUTPUT_MEMORY, SSH_ERROR_ALLOC);
      return;
    }
    buffer.data = grown;
    buffer.capacity = capacity;
  }
  std::memcpy(buffer.data + buffer.length, bytes, length);
  buffer.length = needed;
  execution->captured += length;
}

// Accepted while a failure is pending too, so the status can accompany the failure's code. Without
// this call the request receives -1.
void ssh_command_exec_on_exit_status(CommandExecution* execution, uint32_t status) {
  if (execution->completed) return;
  execution->exit_status = static_cast<int32_t>(status);
}

void ssh_command_exec_on_channel_end(CommandExecution* execution) {
  // The channel's reference may be the last one, so another is held until completion has run. If
  // the command has already completed, only the references change.
  retain(execution);
  release_channel_reference(execution);
  // A recorded failure outranks acceptance: a command stopped by the output limit was accepted,
  // yet must not be reported as done. An accepted command is done even when no exit status came.
  if (execution->failure_pending)
    ssh_command_exec_complete(execution, execution->pending_code, execution->pending_library_code, 0, false);
  else if (execution->exec_accepted)
    ssh_command_exec_complete(execution, COMMAND_DONE, 0, 0, false);
  else
    ssh_command_exec_complete(execution, COMMAND_EXEC_REFUSED, execution->pending_library_code, 0, false);
  release(execution);
}

void ssh_command_exec_on_teardown(CommandExecution* execution) {
  retain(execution);
  release_channel_reference(execution);
  // A failure recorded before the session went away explains the end better than
  // COMMAND_SESSION_LOST, so it is kept.
  if (execution->failure_pending)
    ssh_command_exec_complete(execution, execution->pending_code, execution->pending_library_code, 0, false);
  else
    ssh_command_exec_complete(execution, COMMAND_SESSION_LOST, 0, 0, false);
  release(execution);
}

// The single way out for an execution: the first call delivers the result, and later ones return
// at once. Its callers can therefore race, such as the run timer against the channel's end,
// without posting the request twice.
void ssh_command_exec_complete(CommandExecution* execution, int32_t code, int32_t library_code, uint32_t open_reason,
                               bool close_channel) {
  if (execution->completed) return;
  retain(execution);
  // Saved because the choice of close below needs the phase that the next lines overwrite.
  int32_t phase = execution->phase;
  execution->completed = true;
  execution->phase = PHASE_COMPLETED;
  forget_run_timer(execution);
  if (close_channel && execution->channel_requested && phase != PHASE_FAILING) {
    if (phase == PHASE_OPENING)
      ssh_channel_close(execution->reactor, execution->token, false);
    else
      ssh_channel_close_command(execution->reactor, execution->token, false);
  }
  if (code != COMMAND_DONE)
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
            "SSH command ended with code %{public}d (library code %{public}d) token=%{public}llu", code, library_code,
            ull(execution->token));
  CommandRequestRecord* request = execution->target;
  execution->target = nullptr;
  request->code = code;
  request->open_reason = open_reason;
  request->exit_status = execution->exit_status;
  // Ownership of the output memory passes to the request, also for failures, so partial output is
  // delivered.
  request->standard_output = execution->output[0].data;
  request->standard_output_length = execution->output[0].length;
  request->standard_error = execution->output[1].data;
  request->standard_error_length = execution->output[1].length;
  // Without this reset the last release would free memory that the request now owns.
  for (OutputBuffer& buffer : execution->output) buffer = OutputBuffer{};
  ssh_command_exec_post(request);
  release(execution);
}
