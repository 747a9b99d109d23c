// The records of user authentication: what the session pool hands to it
// (AuthConfig), the key source of public-key authentication (AuthKeySource)
// and the per-reactor state (AuthState, part of the SSHReactor record while
// the connection is in its authentication phase). Functions are in auth.h
// and keysource.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/ssh_error.h"
#include "ssh/dispatch/dispatch.h"

struct SshTransport;
struct AgentHandle;
struct AgentIdentity;
struct SSHReactor;
struct WireReader;

// The owner's answer to a host key: kind 0 accepts it; any other value
// rejects it and becomes the result of the connection attempt. Called
// exactly once, from any thread.
using SshHostKeyDecide = void (*)(void* decide_context, SshError decision);
// Shows the server's host key (SSH wire form, valid until the decision) to
// the owner, on the decision queue.
using SshHostKeyCallback = void (*)(void* user_data, const unsigned char* blob, size_t length, int type,
                                    SshHostKeyDecide decide, void* decide_context);

enum AuthMode : int32_t {
  AUTH_MODE_KEY = 0,         // the private key, then the agent's identities
  AUTH_MODE_PASSWORD = 1,    // password, then keyboard-interactive
  AUTH_MODE_AGENT_ONLY = 2,  // the agent's identities only
};

// Texts are borrowed (pointer and length, length 0 meaning absent) and must
// stay valid until authentication completes.
struct AuthConfig {
  const char* user;
  size_t user_length;
  int32_t mode;            // AuthMode
  const char* public_key;  // optional public-key line of the private key
  size_t public_key_length;
  const char* private_key;  // contents of the key file
  size_t private_key_length;
  const char* passphrase;
  size_t passphrase_length;
  const char* password;
  size_t password_length;
  const char* agent_socket;  // absent: SSH_AUTH_SOCK
  size_t agent_socket_length;
  bool no_agent;  // never use an agent, whatever the environment says
  dispatch_queue_t decision_queue;
  SshHostKeyCallback host_key_callback;  // required
  void* host_key_user_data;
  uint64_t timeout_ms;
};

// The key being offered: an agent identity or the configured private key.
struct AuthKeySource {
  SshTransport* transport;  // socket-less: allocator and last error of the key work
  AgentHandle* agent;
  AgentIdentity* identity;
  const unsigned char* blob;  // public-key blob of the current key
  size_t blob_length;
  unsigned char* keyfile_blob;  // through the transport; length in blob_length
  char* passphrase_copy;        // NUL-terminated, wiped before it is freed
  int32_t mode;
  const char* public_key;
  size_t public_key_length;
  const char* private_key;
  size_t private_key_length;
  const char* passphrase;
  size_t passphrase_length;
  const char* password;
  size_t password_length;
};

using AuthCompletion = void (*)(void* context, SshError result);
struct AuthState;
using AuthReplyHandler = void (*)(AuthState* state, unsigned char type, WireReader* reader);

// Which key public-key authentication is offering.
enum AuthKeyPhase : uint32_t {
  AUTH_KEYS_NONE = 0,
  AUTH_KEYS_FILE = 1,
  AUTH_KEYS_AGENT = 2,
};

struct AuthState {
  SSHReactor* reactor;
  AuthConfig config;
  AuthCompletion completion;
  void* completion_context;
  AuthReplyHandler reply_handler;
  dispatch_source_t timer;
  unsigned char* packet;  // the request waiting to be written
  size_t packet_length;
  bool partially_sent;
  bool request_sent;
  bool job_running;
  bool decision_pending;
  bool finished;
  bool kbdint_offered;
  bool key_type_fallback;
  SshError result;
  unsigned char* host_key;
  size_t host_key_length;
  int32_t host_key_type;
  SshError decision;
  char* decision_text;
  AuthKeySource source;
  int32_t job_result;
  char* job_error_text;
  int32_t job_error_code;  // the job result job_error_text belongs to
  char* algorithm;
  size_t algorithm_length;
  unsigned char* sign_data;
  size_t sign_data_length;
  size_t sign_data_offset;
  unsigned char* signature;
  size_t signature_length;
  uint32_t key_phase;  // AuthKeyPhase
  // The key file's blob once it has been offered: the agent's copy of the
  // same key is not offered again.
  unsigned char* offered_file_blob;
  size_t offered_file_blob_length;
};
