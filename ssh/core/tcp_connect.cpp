// The TCP connector's slots: resolution, attempts, and the one result each
// requester hears.
//
// Every transition of a slot whose attempt has dispatch sources goes through
// change_state: the next step is stored, the timer is cancelled, and the step
// runs from the write source's cancel handler, so no event of an abandoned
// attempt can act after it. Source events also compare the attempt number.
#include "ssh/core/tcp_connect.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kInvalidInput[] = "Invalid TCP connection address or port.";
constexpr char kNoState[] = "Failed to allocate TCP connection state.";

// Carries one lookup to the global queue and back. It names its slot by index and generation
// because the slot may be cleared or reused meanwhile, and it has its own host copy because a
// cancel frees the slot's copy while getaddrinfo may still be reading.
struct ResolutionJob {
  SocketEngine* engine;
  uint64_t index;
  uint64_t generation;
  char* host;  // NUL-terminated copy
  int32_t port;
  int result;
  addrinfo* list;
};

TcpConnectSlot* slot_at(SocketEngine* engine, uint64_t index) { return &engine->tcp_connects.entries[index]; }

// Null for a handle whose slot has ended, even when the index is in use again: a handle (2, 5) no
// longer matches once slot 2 is active under another generation.
TcpConnectSlot* live_slot(SocketEngine* engine, uint64_t index, uint64_t generation) {
  if (generation == 0 || index >= engine->tcp_connects.taken) return nullptr;
  TcpConnectSlot* slot = slot_at(engine, index);
  return slot->active && slot->generation == generation ? slot : nullptr;
}

// Calls the requester synchronously, before tcp_connect_start returns.
void fail_at_once(TcpConnectRequester* requester, int32_t code, const char* message, size_t length, int32_t sys_errno) {
  SshError error;
  ssh_error_make(&error, code, message, length);
  error.sys_errno = sys_errno;
  requester->failed(requester, error);
}

// Frees what the slot owns and gives its index back; the generation stays.
void clear_slot(SocketEngine* engine, uint64_t index) {
  TcpConnectSlot* slot = slot_at(engine, index);
  if (slot->addresses) freeaddrinfo(slot->addresses);
  std::free(slot->host);
  // The generation survives the wipe so that the next start advances from it, and old handles and
  // source contexts do not match the new slot.
  uint64_t generation = slot->generation;
  std::memset(static_cast<void*>(slot), 0, sizeof *slot);
  slot->generation = generation;
  slot_table_release(&engine->tcp_connects, index);
}

void try_next(SocketEngine* engine, uint64_t index);

// Ends the slot without a socket and tells the requester why.
void finish_failed(SocketEngine* engine, uint64_t index) {
  TcpConnectSlot* slot = slot_at(engine, index);
  SshError error;
  char* owned = nullptr;
  // Fits an int because valid_host limits the length to below 2^31; the precision argument of %.*s
  // must be an int.
  int host_length = static_cast<int>(slot->host_length);
  switch (slot->failure_kind) {
    case TCP_CONNECT_RESOLUTION_FAILED: {
      // For this failure kind error_number holds a getaddrinfo result, not an errno.
      const char* text = gai_strerror(slot->error_number);
      if (!text) text = "Unknown address resolution error";
      ssh_error_format(&error, &owned, SSH_CODE_SESSION_UNAVAILABLE, "Failed to resolve %.*s:%d: %s (%d).", host_length,
                       slot->host, slot->port, text, slot->error_number);
      break;
    }
    case TCP_CONNECT_CONNECTION_FAILED: {
      SshError base{};
      base.kind = SSH_ERROR_SSH;
      base.code = SSH_CODE_SESSION_UNAVAILABLE;
      base.sys_errno = slot->error_number;
      // The address text is empty when no address was tried or its numeric form could not be
      // built; the host name stands in for it.
      const char* via = slot->address_text[0] ? slot->address_text : slot->host;
      int via_length = slot->address_text[0] ? static_cast<int>(std::strlen(slot->address_text)) : host_length;
      const char* text = slot->error_number ? std::strerror(slot->error_number) : "Unknown socket error";
      ssh_error_format_on(&error, &owned, "Failed to connect to %.*s:%d via %.*s: %s (errno %d).", &base, host_length,
                          slot->host, slot->port, via_length, via, text, slot->error_number);
      break;
    }
    default:
      ssh_error_make(&error, SSH_CODE_CANCELLED, SSH_ERROR_CANCELLED_MESSAGE, sizeof SSH_ERROR_CANCELLED_MESSAGE - 1);
      break;
  }
  // clear_slot does not close the socket, so it has to be closed here first.
  if (slot->socket >= 0) close(slot->socket);
  TcpConnectRequester* requester = slot->requester;
  // Cleared after the message was formatted from the slot's host, and before the callback, so the
  // requester finds the slot already gone if it starts or cancels a connect. The error text is
  // freed right after the callback; a requester that keeps the error must copy it.
  clear_slot(engine, index);
  requester->failed(requester, error);
  std::free(owned);
}

// Hands the connected socket over.
void finish_connected(SocketEngine* engine, uint64_t index) {
  TcpConnectSlot* slot = slot_at(engine, index);
  int fd = slot->socket;
  int flags = fcntl(fd, F_GETFL);
  // The attempt needed a non-blocking socket; the requester receives a blocking one. If the flags
  // cannot be changed, the connect counts as failed and finish_failed closes the socket.
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    slot->failure_kind = TCP_CONNECT_CONNECTION_FAILED;
    slot->error_number = errno;
    finish_failed(engine, index);
    return;
  }
  slot->socket = -1;
  TcpConnectRequester* requester = slot->requester;
  clear_slot(engine, index);
  requester->connected(requester, fd);
}

// Runs as a step of change_state, so the write source has finished cancelling before its
// descriptor is closed.
void next_address(SocketEngine* engine, uint64_t index) {
  TcpConnectSlot* slot = slot_at(engine, index);
  if (slot->socket >= 0) close(slot->socket);
  slot->socket = -1;
  if (slot->current) slot->current = slot->current->ai_next;
  try_next(engine, index);
}

// Stores the next step and lets it run only once no source of the attempt
// can fire any more.
void change_state(SocketEngine* engine, uint64_t index, TcpConnectStep step) {
  TcpConnectSlot* slot = slot_at(engine, index);
  slot->stored = step;
  socket_engine_cancel_source(&slot->timer_source);
  // A later step replaces an earlier one. If a timeout has stored next_address and
  // tcp_connect_cancel then stores finish_failed before the cancel handler runs, only
  // finish_failed runs and no further address is tried.
  if (slot->waiting_for_cancel) return;  // that cancel handler runs what is stored last
  if (slot->write_source) {
    // The call below clears write_source, so this flag is what records that a cancel handler is
    // still due. While it is set, current_attempt rejects events.
    slot->waiting_for_cancel = true;
    socket_engine_cancel_source(&slot->write_source);
    return;
  }
  // With no write source to wait for, the step runs inside this call and may clear the slot, so
  // callers must not use their slot pointer afterwards.
  slot->stored = nullptr;
  step(engine, index);
}

void fail_attempt(SocketEngine* engine, uint64_t index, int error) {
  TcpConnectSlot* slot = slot_at(engine, index);
  // The new number makes events of the failed attempt stale. The slot itself lives on, and
  // last_error is reported only if no later address connects or fails differently.
  slot->attempt = slot_generation_next(slot->attempt);
  slot->last_error = error;
  change_state(engine, index, next_address);
}

void end_connection_failed(SocketEngine* engine, uint64_t index, int error) {
  TcpConnectSlot* slot = slot_at(engine, index);
  slot->failure_kind = TCP_CONNECT_CONNECTION_FAILED;
  slot->error_number = error;
  change_state(engine, index, finish_failed);
}

// The slot of a source event, when it still belongs to the current attempt.
TcpConnectSlot* current_attempt(SourceContext* context) {
  TcpConnectSlot* slot = live_slot(context->engine, context->tcp_index, context->tcp_generation);
  if (!slot || slot->waiting_for_cancel || slot->attempt != context->tcp_attempt) return nullptr;
  return slot;
}

void on_writable(void* data) {
  auto* context = static_cast<SourceContext*>(data);
  TcpConnectSlot* slot = current_attempt(context);
  if (!slot) return;
  int error = 0;
  socklen_t length = sizeof error;
  // Writability only says that the connect has ended; SO_ERROR says how. A failing getsockopt
  // counts as a failed attempt with its own errno.
  if (getsockopt(slot->socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error != 0)
    fail_attempt(context->engine, context->tcp_index, error);
  else
    change_state(context->engine, context->tcp_index, finish_connected);
}

void on_timer(void* data) {
  auto* context = static_cast<SourceContext*>(data);
  // Goes through change_state, which also cancels the write source before the next address is
  // tried.
  if (current_attempt(context)) fail_attempt(context->engine, context->tcp_index, ETIMEDOUT);
}

void on_write_cancelled(void* data) {
  auto* context = static_cast<SourceContext*>(data);
  SocketEngine* engine = context->engine;
  uint64_t index = context->tcp_index;
  TcpConnectSlot* slot = live_slot(engine, index, context->tcp_generation);
  TcpConnectStep step = nullptr;
  if (slot && slot->waiting_for_cancel) {
    // Cleared before the step runs, because next_address can start a new attempt with a new write
    // source in this same slot, and the finishing steps clear the slot.
    slot->waiting_for_cancel = false;
    step = slot->stored;
    slot->stored = nullptr;
  }
  if (step) step(engine, index);
  // Freed last: the context is still counted while the step runs, which keeps a releasing engine
  // alive through the step and the requester's callback.
  socket_engine_source_ctx_free(context);
}

// The timer's end triggers no step, as change_state waits for the write source alone; it only
// counts its context out.
void on_timer_cancelled(void* data) { socket_engine_source_ctx_free(static_cast<SourceContext*>(data)); }

// Returns the source not yet activated, or null when it cannot be made. From then on the cancel
// handler frees the context. The attempt number is copied from the slot, so it must be advanced
// before this call.
dispatch_source_t make_source(SocketEngine* engine, uint64_t index, dispatch_source_type_t type, uintptr_t handle,
                              dispatch_function_t event, dispatch_function_t cancel) {
  TcpConnectSlot* slot = slot_at(engine, index);
  SourceContext* context = socket_engine_source_ctx_new(engine, nullptr);
  if (!context) return nullptr;
  dispatch_source_t source = dispatch_source_create(type, handle, 0, engine->queue);
  if (!source) {
    socket_engine_source_ctx_free(context);
    return nullptr;
  }
  context->source = source;
  context->tcp_index = index;
  context->tcp_generation = slot->generation;
  context->tcp_attempt = slot->attempt;
  dispatch_set_context(source, context);
  dispatch_source_set_event_handler_f(source, event);
  dispatch_source_set_cancel_handler_f(source, cancel);
  return source;
}

// A connect is in progress: watch for writability, at most 10 s.
void wait_for_connect(SocketEngine* engine, uint64_t index) {
  TcpConnectSlot* slot = slot_at(engine, index);
  dispatch_source_t write_source = make_source(engine, index, DISPATCH_SOURCE_TYPE_WRITE,
                                               static_cast<uintptr_t>(slot->socket), on_writable, on_write_cancelled);
  dispatch_source_t timer = make_source(engine, index, DISPATCH_SOURCE_TYPE_TIMER, 0, on_timer, on_timer_cancelled);
  slot = slot_at(engine, index);
  slot->write_source = write_source;
  slot->timer_source = timer;
  if (timer) {
    dispatch_source_set_timer(timer, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(TCP_CONNECT_ATTEMPT_NS)),
                              DISPATCH_TIME_FOREVER, 0);
    dispatch_activate(timer);
  }
  // Whichever source exists is activated before a failure is handled: an inactive source must not
  // be released, and its context is freed only by its cancel handler.
  if (write_source) dispatch_activate(write_source);
  // If only the timer is missing, the next address waits for the write source's cancel handler; if
  // the write source is missing, it is tried at once.
  if (!write_source || !timer) fail_attempt(engine, index, ENOMEM);
}

void try_next(SocketEngine* engine, uint64_t index) {
  TcpConnectSlot* slot = slot_at(engine, index);
  // Addresses that fail immediately are passed over in this loop. It ends when one connects, when
  // one is in progress, or when the list runs out.
  for (; slot->current; slot->current = slot->current->ai_next) {
    const addrinfo* address = slot->current;
    if (!address->ai_addr) {
      slot->last_error = EINVAL;
      continue;
    }
    if (address->ai_family != AF_INET && address->ai_family != AF_INET6) {
      slot->last_error = EAFNOSUPPORT;
      continue;
    }
    // Rejects an entry too short for its family's address structure before it is used as one.
    socklen_t needed = address->ai_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (address->ai_addrlen < needed) {
      slot->last_error = EINVAL;
      continue;
    }
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(address->ai_addr, address->ai_addrlen, host, sizeof host, service, sizeof service,
                    NI_NUMERICHOST | NI_NUMERICSERV) == 0)
      std::snprintf(slot->address_text, sizeof slot->address_text, "%s:%s", host, service);
    else
      slot->address_text[0] = '\0';
    // Advanced before wait_for_connect, whose sources copy the number.
    slot->attempt = slot_generation_next(slot->attempt);
    int fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, address->ai_protocol);
    if (fd < 0) {
      slot->last_error = errno;
      continue;
    }
    int one = 1;
    // Turns off the delay that gathers small writes; an address whose socket refuses the option is
    // skipped.
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
      slot->last_error = errno;
      close(fd);
      continue;
    }
    // Connected at once: no source exists, so the finish runs directly. It clears the slot, hence
    // the immediate return.
    if (connect(fd, address->ai_addr, address->ai_addrlen) == 0) {
      slot->socket = fd;
      finish_connected(engine, index);
      return;
    }
    if (errno == EINPROGRESS) {
      slot->socket = fd;
      wait_for_connect(engine, index);
      return;
    }
    // Saved before close, which may change errno.
    slot->last_error = errno;
    close(fd);
  }
  // Only the last error is reported: if the first address timed out and the second was refused,
  // the requester hears the refusal.
  end_connection_failed(engine, index, slot->last_error);
}

void resolve_done(void* data) {
  auto* job = static_cast<ResolutionJob*>(data);
  SocketEngine* engine = job->engine;
  TcpConnectSlot* slot = live_slot(engine, job->index, job->generation);
  // The slot ended during the lookup and its requester has already been told, so only the list is
  // left to free.
  if (!slot) {
    if (job->list) freeaddrinfo(job->list);
  } else if (job->result == 0 && job->list) {
    // The slot now owns the list; clear_slot frees it.
    slot->addresses = job->list;
    slot->current = job->list;
    try_next(engine, job->index);
  } else {
    if (job->list) freeaddrinfo(job->list);
    slot->failure_kind = TCP_CONNECT_RESOLUTION_FAILED;
    slot->error_number = job->result;
    change_state(engine, job->index, finish_failed);
  }
  std::free(job->host);
  std::free(job);
  // Counted out only after the slot was handled, so the engine cannot be freed during the
  // callbacks above. The engine must not be used after the next call, which may free it.
  --engine->outstanding_resolutions;
  socket_engine_try_free(engine);
}

// Runs off the engine's queue, so it leaves the slots alone. Reading engine->queue is possible
// because the counted resolution keeps the engine from being freed.
void resolve(void* data) {
  auto* job = static_cast<ResolutionJob*>(data);
  addrinfo hints{};
  // Asks for both IPv4 and IPv6; try_next takes the results in the order of the list.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char service[16];
  std::snprintf(service, sizeof service, "%d", job->port);
  job->list = nullptr;
  job->result = getaddrinfo(job->host, service, &hints, &job->list);
  dispatch_async_f(job->engine->queue, job, resolve_done);
}

bool valid_host(const char* host, size_t length) {
  // A NUL inside the name is refused because getaddrinfo would stop there and look up a shorter
  // name than the one given.
  return host && length > 0 && length < (size_t{1} << 31) && !std::memchr(host, '\0', length);
}

}  // namespace

// False means that requester->failed has already been called and *handle_out was not written. True
// means that the result comes later on the engine's queue, so the handle is stored before the
// requester hears anything.
bool tcp_connect_start(SocketEngine* engine, const char* host, size_t host_length, int32_t port,
                       TcpConnectRequester* requester, TcpConnectHandle* handle_out) {
  socket_engine_assert_queue(engine);
  // release_step sets this flag before it cancels the connects, so a requester that starts again
  // from its failed callback is refused.
  if (engine->shut_down) {
    fail_at_once(requester, SSH_CODE_CANCELLED, SSH_ERROR_CANCELLED_MESSAGE, sizeof SSH_ERROR_CANCELLED_MESSAGE - 1, 0);
    return false;
  }
  if (!valid_host(host, host_length) || port < 1 || port > 65535) {
    fail_at_once(requester, SSH_CODE_SESSION_UNAVAILABLE, kInvalidInput, sizeof kInvalidInput - 1, EINVAL);
    return false;
  }
  uint64_t index;
  if (!slot_table_take(&engine->tcp_connects, SOCKET_ENGINE_FIRST_TCP_CONNECTS, &index)) {
    fail_at_once(requester, SSH_CODE_SESSION_UNAVAILABLE, kNoState, sizeof kNoState - 1, ENOMEM);
    return false;
  }
  auto* copy = static_cast<char*>(std::malloc(host_length + 1));
  if (!copy) {
    // The slot has not been filled in yet, so giving back the index is enough.
    slot_table_release(&engine->tcp_connects, index);
    fail_at_once(requester, SSH_CODE_SESSION_UNAVAILABLE, kNoState, sizeof kNoState - 1, ENOMEM);
    return false;
  }
  std::memcpy(copy, host, host_length);
  copy[host_length] = '\0';
  TcpConnectSlot* slot = slot_at(engine, index);
  slot->generation = slot_generation_next(slot->generation);
  slot->host = copy;
  slot->host_length = host_length;
  slot->port = port;
  slot->requester = requester;
  // A zero here would name descriptor 0, which finish_failed would then close.
  slot->socket = -1;
  slot->active = true;
  uint64_t generation = slot->generation;

  auto* job = static_cast<ResolutionJob*>(std::calloc(1, sizeof(ResolutionJob)));
  char* job_host = job ? static_cast<char*>(std::malloc(host_length + 1)) : nullptr;
  if (!job_host) {
    std::free(job);
    // The slot is active by now, so it ends by the normal path, which tells the requester, frees
    // the host copy and gives back the index.
    end_connection_failed(engine, index, ENOMEM);
    return false;
  }
  std::memcpy(job_host, host, host_length);
  job_host[host_length] = '\0';
  *job = ResolutionJob{engine, index, generation, job_host, port, 0, nullptr};
  // Counted before the hand-over; resolve_done counts it out.
  ++engine->outstanding_resolutions;
  dispatch_async_f(dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0), job, resolve);
  *handle_out = TcpConnectHandle{index, generation};
  return true;
}

bool tcp_connect_cancel(SocketEngine* engine, TcpConnectHandle handle) {
  socket_engine_assert_queue(engine);
  TcpConnectSlot* slot = live_slot(engine, handle.index, handle.generation);
  // A failure already waiting for the cancel handler keeps its cause. A waiting finish_connected
  // can still be replaced, in which case finish_failed closes the connected socket.
  if (!slot || slot->stored == finish_failed) return false;
  slot->failure_kind = TCP_CONNECT_CANCELLED;
  // During the lookup there is no write source, so the requester hears of the cancel before this
  // function returns; otherwise it hears from the cancel handler.
  change_state(engine, handle.index, finish_failed);
  return true;
}

void tcp_connect_cancel_all(SocketEngine* engine) {
  for (uint64_t index = 0; index < engine->tcp_connects.taken; ++index) {
    TcpConnectSlot* slot = slot_at(engine, index);
    // A slot may be cleared within this call, but its entry stays in place, so walking by index
    // remains valid.
    if (slot->active) tcp_connect_cancel(engine, TcpConnectHandle{index, slot->generation});
  }
}

TcpConnectSlot* tcp_connect_slot_at(SocketEngine* engine, TcpConnectHandle handle) {
  // The pointer is good only until the slot is cleared; keep the handle and look it up again.
  return live_slot(engine, handle.index, handle.generation);
}
