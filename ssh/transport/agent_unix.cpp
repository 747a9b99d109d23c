// The agent's Unix-socket transport: connect, one request-and-answer
// exchange, close. The exchange moves bytes through the transport's socket
// operations without blocking in them and waits with poll() in between, so
// a silent or stuck agent costs at most the handle's time limit and signals
// do not cut an exchange short.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ssh/transport/agent.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/transport.h"

namespace {

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

enum class Wait { kReady, kTimedOut, kFailed };

// Waits until the socket is ready for events or the deadline passes.
Wait wait_ready(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = deadline - now_ms();
    if (left <= 0) return Wait::kTimedOut;
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, int(left));
    if (n > 0) return Wait::kReady;  // an error or hang-up shows in the next transfer
    if (n == 0) return Wait::kTimedOut;
    if (errno != EINTR) return Wait::kFailed;
  }
}

// Moves bytes [progress, length) of buffer to or from the agent.
int transfer_step(AgentHandle* h, unsigned char* buffer, size_t length, bool sending, int64_t deadline) {
  SshTransport* t = h->transport;
  size_t& done = h->transaction.progress;
  while (done < length) {
    ssize_t n = sending ? t->send(h->fd, buffer + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT, t)
                        : t->recv(h->fd, buffer + done, length - done, MSG_DONTWAIT, t);
    if (n > 0) {
      done += size_t(n);
      continue;
    }
    if (n == SSH_SOCKET_WOULD_BLOCK) {
      Wait w = wait_ready(h->fd, sending ? POLLOUT : POLLIN, deadline);
      if (w == Wait::kReady) continue;
      if (w == Wait::kTimedOut)
        return ssh_transport_set_error(
            t, SSH_ERROR_TIMEOUT, sending ? "agent did not take the request in time" : "agent did not answer in time");
    }
    // End of stream (0) included.
    return sending ? ssh_transport_set_error(t, SSH_ERROR_SOCKET_SEND, "agent send failed")
                   : ssh_transport_set_error(t, SSH_ERROR_SOCKET_RECV, "agent recv failed");
  }
  done = 0;
  return 0;
}

}  // namespace

int ssh_agent_unix_connect(AgentHandle* h) {
  SshTransport* t = h->transport;
  const char* path = h->socket_path;
  if (!path || !*path) path = getenv("SSH_AUTH_SOCK");
  if (!path || !*path) return ssh_transport_set_error(t, SSH_ERROR_BAD_USE, "no auth sock variable");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A cut path could name another socket.
  if (strlen(path) >= sizeof address.sun_path)
    return ssh_transport_set_error(t, SSH_ERROR_AGENT_PROTOCOL, "agent socket path is too long");
  memcpy(address.sun_path, path, strlen(path) + 1);

  if (h->fd >= 0) ssh_agent_unix_close(h);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ssh_transport_set_error(t, SSH_ERROR_BAD_SOCKET, "failed creating socket");
  // A listener with a full backlog makes connect wait; bound that wait.
  timeval limit{h->timeout_ms / 1000, (h->timeout_ms % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  const int64_t deadline = now_ms() + h->timeout_ms;
  int rc;
  do {
    rc = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR && now_ms() < deadline);
  if (rc != 0) {
    close(fd);
    h->fd = -1;
    return ssh_transport_set_error(t, SSH_ERROR_AGENT_PROTOCOL, "failed connecting with agent");
  }
  h->fd = fd;
  return 0;
}

int ssh_agent_unix_transact(AgentHandle* h, AgentTransaction* tx) {
  SshTransport* t = h->transport;
  if (h->fd < 0) return ssh_transport_set_error(t, SSH_ERROR_BAD_USE, "agent not connected");
  const int64_t deadline = now_ms() + h->timeout_ms;
  int rc = 0;
  if (tx->state == SSH_AGENT_SEND_LENGTH) {
    ssh_buf_store_u32(tx->length, uint32_t(tx->request_length));
    if ((rc = transfer_step(h, tx->length, 4, true, deadline)) != 0) return rc;
    tx->state = SSH_AGENT_SEND_REQUEST;
  }
  if (tx->state == SSH_AGENT_SEND_REQUEST) {
    if ((rc = transfer_step(h, tx->request, tx->request_length, true, deadline)) != 0) return rc;
    tx->state = SSH_AGENT_RECEIVE_LENGTH;
  }
  if (tx->state == SSH_AGENT_RECEIVE_LENGTH) {
    if ((rc = transfer_step(h, tx->length, 4, false, deadline)) != 0) return rc;
    size_t length = ssh_buf_get_u32(tx->length);
    if (length > SSH_AGENT_RESPONSE_MAX)
      return ssh_transport_set_error(t, SSH_ERROR_AGENT_PROTOCOL, "agent answer too large");
    tx->response = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, length));
    if (!tx->response) return SSH_ERROR_ALLOC;
    tx->response_length = length;
    tx->state = SSH_AGENT_RECEIVE_RESPONSE;
  }
  if (tx->state == SSH_AGENT_RECEIVE_RESPONSE) {
    if ((rc = transfer_step(h, tx->response, tx->response_length, false, deadline)) != 0) return rc;
    tx->state = SSH_AGENT_DONE;
  }
  return 0;
}

int ssh_agent_unix_close(AgentHandle* h) {
  if (h->fd < 0) return 0;
  // The descriptor is gone after close() whatever it reports.
  int rc = close(h->fd);
  h->fd = -1;
  if (rc != 0 && errno != EINTR)
    return ssh_transport_set_error(h->transport, SSH_ERROR_SOCKET_DISCONNECT, "failed closing the agent socket");
  return 0;
}
