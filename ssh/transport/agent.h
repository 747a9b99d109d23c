// Client of the SSH agent protocol over a Unix stream socket: lists the
// agent's identities and asks it to sign with one of them. A handle belongs
// to a transport made for the purpose, which supplies the allocator, the
// socket send and receive operations and the last-error record; it is used
// by one thread at a time and blocks that thread, for at most the handle's
// time limit per exchange.
//
// Usage: ssh_agent_new, ssh_agent_set_socket_path (optional; otherwise
// SSH_AUTH_SOCK), ssh_agent_connect, ssh_agent_list_identities,
// ssh_agent_next_identity (repeatedly), ssh_agent_sign, ssh_agent_free.
//
// Results are 0 or a negative code recorded on the transport: -6 allocation,
// -7 send failure, -9 the agent did not answer in time, -13 close failure,
// -38 unusable identity blob, -39 not connected or no socket configured,
// -42 protocol error, refusal or unusable socket path, -43 receive failure
// or end of stream, -45 socket creation, -51 the agent signed with another
// algorithm than the one asked for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/transport/wire.h"

struct SshTransport;
struct AgentHandle;
struct AgentIdentityNode;

// Largest answer taken from an agent.
constexpr size_t SSH_AGENT_RESPONSE_MAX = 256 * 1024;
// Default time limit of one connect or one request-and-answer exchange.
constexpr int SSH_AGENT_TIMEOUT_MS = 30000;

// Agent message numbers and sign-request flags.
constexpr unsigned char SSH_AGENT_FAILURE = 5;
constexpr unsigned char SSH_AGENTC_REQUEST_IDENTITIES = 11;
constexpr unsigned char SSH_AGENT_IDENTITIES_ANSWER = 12;
constexpr unsigned char SSH_AGENTC_SIGN_REQUEST = 13;
constexpr unsigned char SSH_AGENT_SIGN_RESPONSE = 14;
constexpr uint32_t SSH_AGENT_RSA_SHA2_256 = 2;
constexpr uint32_t SSH_AGENT_RSA_SHA2_512 = 4;

// One identity as handed to callers. Valid until the next listing or the
// handle's end.
struct AgentIdentity {
  uint32_t tag;             // set whenever the identity is handed out
  AgentIdentityNode* node;  // its list node
  unsigned char* blob;      // public-key blob
  size_t blob_length;
  char* comment;  // NUL-terminated
};

struct AgentIdentityNode {
  SshListNode link;
  AgentIdentity identity;
};

enum AgentExchangeState : uint32_t {
  SSH_AGENT_NOT_STARTED = 0,
  SSH_AGENT_SEND_LENGTH = 1,
  SSH_AGENT_SEND_REQUEST = 2,
  SSH_AGENT_RECEIVE_LENGTH = 3,
  SSH_AGENT_RECEIVE_RESPONSE = 4,
  SSH_AGENT_DONE = 5,
};

struct AgentTransaction {
  unsigned char* request;
  size_t request_length;
  unsigned char* response;
  size_t response_length;
  uint32_t state;
  size_t progress;          // bytes of the current step done
  unsigned char length[4];  // the length field being sent or received
};

// How a handle reaches its agent.
struct AgentOps {
  int (*connect)(AgentHandle* handle);
  int (*transact)(AgentHandle* handle, AgentTransaction* transaction);
  int (*close)(AgentHandle* handle);
};

struct AgentHandle {
  SshTransport* transport;
  int fd;               // -1 when not connected
  const AgentOps* ops;  // none before ssh_agent_connect
  AgentTransaction transaction;
  AgentIdentityNode* signing;
  SshList identities;
  char* socket_path;  // configured path, or null
  int timeout_ms;
};

AgentHandle* ssh_agent_new(SshTransport* transport);
// Replaces the configured path; null clears it (SSH_AUTH_SOCK is used then).
void ssh_agent_set_socket_path(AgentHandle* handle, const char* path);
// Time limit of each connect and each exchange; 0 or less restores the default.
void ssh_agent_set_timeout(AgentHandle* handle, int milliseconds);
int ssh_agent_connect(AgentHandle* handle);
int ssh_agent_list_identities(AgentHandle* handle);
// The first identity (previous null) or the one after previous: 0 with
// *identity set, 1 when there is none.
int ssh_agent_next_identity(AgentHandle* handle, AgentIdentity** identity, AgentIdentity* previous);
// Signs data with the identity under the algorithm name. On success
// *signature is the signature bytes (without the algorithm name), allocated
// through the transport.
int ssh_agent_sign(AgentHandle* handle, AgentIdentity* identity, unsigned char** signature, size_t* signature_length,
                   const unsigned char* data, size_t data_length, const char* method, size_t method_length);
void ssh_agent_free(AgentHandle* handle);

// The length of the plain key-type name that the first `length` bytes of a
// certificate algorithm name stand for ("ssh-rsa-cert-v01@openssh.com" gives
// 7); the security-key certificate names are rewritten in place to their
// plain names, so name must have room for 35 bytes. Any other name: length.
size_t ssh_agent_plain_key_type(char* name, size_t length);

// The Unix-socket agent transport that ssh_agent_connect installs.
int ssh_agent_unix_connect(AgentHandle* handle);
int ssh_agent_unix_transact(AgentHandle* handle, AgentTransaction* transaction);
int ssh_agent_unix_close(AgentHandle* handle);
