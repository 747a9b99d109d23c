// Starting a forwarder's own SOCKS5 listener: the first start creates it and
// activates the forwarder; a start that finds the socket no longer listening
// detaches it and reopens it on the same port, with every start that arrives
// meanwhile queued behind that restart.
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

#include "ssh/core/session_pool.h"
#include "ssh/proxy/forwarder_internal.h"
#include "ssh/proxy/http_proxy_types.h"
#include "ssh/proxy/socket_slots.h"

namespace {

// Both texts are passed with sizeof minus 1, so the length leaves out the closing NUL.
constexpr char kNoMemory[] = "Failed to allocate proxy startup.";
constexpr char kOtherPort[] = "The proxy server is already active on another port.";

// The link is cleared first because a request drained by on_listener_detached may come back here
// still pointing at its old successor, which would pull other requests into the new queue.
void append(Forwarder* forwarder, ForwarderStartRequest* request) {
  request->next = nullptr;
  if (forwarder->start_tail)
    forwarder->start_tail->next = request;
  else
    forwarder->start_head = request;
  forwarder->start_tail = request;
}

// SO_ACCEPTCONN reads nonzero only while the socket is in the listening state. A failing
// getsockopt counts as not listening, so a dead descriptor also leads to a restart.
bool still_listening(int fd) {
  int listening = 0;
  socklen_t length = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0;
}

// Does the work of one start without waiting, and returns a zeroed error as success. A closing
// pool is checked first, so that nothing is opened during shutdown.
SshError listen(Forwarder* forwarder, int32_t port) {
  SshError error{};
  if (forwarder->pool->closing) {
    ssh_error_closing(&error);
    return error;
  }
  if (!forwarder->active) {
    int32_t bound = 0;
    error = socks_listener_create(forwarder->engine, &forwarder->socks_listener, port, &bound, forwarder->username,
                                  forwarder->username_length, forwarder->password, forwarder->password_length,
                                  forwarder->auth_required != 0, FORWARDER_SOCKS_TIME_LIMIT_MS);
    if (error.kind == SSH_ERROR_NONE) forwarder_activate(forwarder, bound);
    return error;
  }
  // Port 0 accepts whatever port is in use. With the forwarder active on 1080, a start for 0 or
  // 1080 passes and one for 1081 is refused.
  if (port != 0 && port != forwarder->port) {
    ssh_error_local(&error, SSH_LOCAL_PROXY_SETUP, kOtherPort, sizeof kOtherPort - 1, 0);
    return error;
  }
  // A negative descriptor means the listener has no socket, as after a detach. Reopening uses the
  // forwarder's port, not the requested one, which may be 0.
  SocksListener* listener = socks_listener_at(forwarder->engine, forwarder->socks_listener);
  if (listener && listener->fd < 0)
    return socks_listener_reopen(forwarder->engine, forwarder->socks_listener, forwarder->port);
  return error;
}

void run_start(ForwarderStartRequest* request);

// Clears the flag and takes the whole queue before running anything, so a request that has to
// restart again goes into a fresh queue. The hold is released last because the loop still uses the
// forwarder.
void on_listener_detached(void* context) {
  auto* forwarder = static_cast<Forwarder*>(context);
  forwarder->restart_in_progress = 0;
  ForwarderStartRequest* request = forwarder->start_head;
  forwarder->start_head = forwarder->start_tail = nullptr;
  while (request) {
    // The successor is read first, since run_start either frees the request or queues it again and
    // overwrites its link.
    ForwarderStartRequest* next = request->next;
    run_start(request);
    request = next;
  }
  forwarder_release_hold(forwarder);
}

// Takes over the request: it is either queued for a later run or answered once and freed.
void run_start(ForwarderStartRequest* request) {
  Forwarder* forwarder = request->forwarder;
  if (forwarder->restart_in_progress) {
    append(forwarder, request);
    return;
  }
  SocksListener* listener = socks_listener_at(forwarder->engine, forwarder->socks_listener);
  // A request for another port skips the restart and gets its refusal from listen, leaving the
  // socket alone.
  if (listener && forwarder->active && listener->fd >= 0 && (request->port == 0 || request->port == forwarder->port) &&
      !still_listening(listener->fd)) {
    // Queue, flag and hold are all in place before the detach, so the callback finds them however
    // soon it runs.
    append(forwarder, request);
    forwarder->restart_in_progress = 1;
    forwarder_hold(forwarder);
    socks_listener_detach_socket(forwarder->engine, forwarder->socks_listener, on_listener_detached, forwarder);
    return;
  }
  SshError error = listen(forwarder, request->port);
  if (error.kind == SSH_ERROR_NONE) {
    HttpProxyStarted started{forwarder->port, forwarder->username, forwarder->username_length, forwarder->password,
                             forwarder->password_length};
    request->completion(request->user_data, &started, error);
  } else {
    request->completion(request->user_data, nullptr, error);
  }
  std::free(request);
}

void start_on_queue(void* context) { run_start(static_cast<ForwarderStartRequest*>(context)); }

}  // namespace

// Moves the start onto the forwarder's queue. Only when the allocation fails does the completion
// run directly in the caller, before this returns.
void forwarder_start(Forwarder* forwarder, int32_t port, ForwarderStartCompletion completion, void* user_data) {
  auto* request = static_cast<ForwarderStartRequest*>(std::calloc(1, sizeof(ForwarderStartRequest)));
  if (!request) {
    SshError error{};
    ssh_error_local(&error, SSH_LOCAL_PROXY_SETUP, kNoMemory, sizeof kNoMemory - 1, ENOMEM);
    completion(user_data, nullptr, error);
    return;
  }
  *request = ForwarderStartRequest{forwarder, port, completion, user_data, nullptr};
  dispatch_async_f(forwarder->queue, request, start_on_queue);
}

// After this, a detach that is still pending finds an empty queue, so it answers nobody twice and
// just releases its hold.
void forwarder_fail_queued_starts(Forwarder* forwarder) {
  ForwarderStartRequest* request = forwarder->start_head;
  forwarder->start_head = forwarder->start_tail = nullptr;
  SshError closing{};
  ssh_error_closing(&closing);
  while (request) {
    ForwarderStartRequest* next = request->next;
    request->completion(request->user_data, nullptr, closing);
    std::free(request);
    request = next;
  }
}
