// Public-key authentication: the key-source jobs on the global queue, the
// query, the signed request and the choice of signature algorithm.
//
// Mode 0 offers the configured key file first and then the agent's
// identities, skipping the agent's copy of the file's key: servers cap the
// number of attempts (OpenSSH's MaxAuthTries), so a user whose agent holds
// several other keys would otherwise be disconnected before the key of the
// profile is ever offered. Mode 2 offers the agent's identities alone.
#include <cstdlib>
#include <cstring>

#include "ssh/core/auth_internal.h"
#include "ssh/core/keysource.h"
#include "ssh/core/log.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

// Message numbers of the SSH authentication protocol. 51 is a refusal; 60 means different things
// for different methods, and stands for an acceptable key only while on_pubkey_ok handles the
// reply.
constexpr unsigned char kFailure = 51;
constexpr unsigned char kPkOk = 60;
// Both arrays end in a NUL, so their lengths are taken as sizeof minus 1: 28 for the type and 21
// for the suffix.
constexpr char kRsaCert[] = "ssh-rsa-cert-v01@openssh.com";
constexpr char kCertSuffix[] = "-cert-v01@openssh.com";
// Room left in a packet for the signature field and the request before it.
constexpr size_t kSignatureRoom = SSH_COMPRESS_ROOM;

using JobWork = void (*)(AuthState* state);
using JobStep = void (*)(AuthState* state);

// The job and the step that takes its result; one job at a time.
struct Job {
  AuthState* state;
  JobWork work;
  JobStep step;
};

// Back on the reactor's queue, with job_result filled in by the work. The job is freed before the
// step runs, since the step may start the next one through run_job.
void job_return(void* data) {
  auto* job = static_cast<Job*>(data);
  AuthState* state = job->state;
  JobStep step = job->step;
  std::free(job);
  SSHReactor* reactor = state->reactor;
  // Cleared before ssh_auth_finish_if_done, because the completion waits for running jobs. If
  // authentication ended while the job ran, the step is skipped and a late key or signature goes
  // unused.
  state->job_running = false;
  if (!ssh_auth_finish_if_done(state)) step(state);
  // Must come last: it may let go of the reactor, and state is part of that record. A job started
  // by the step has added its own pending count by now.
  ssh_reactor_drop_pending(reactor);
}

// The work uses source, algorithm and sign_data without a lock, so code on the reactor's queue
// must leave them alone until job_return.
void job_run(void* data) {
  auto* job = static_cast<Job*>(data);
  job->work(job->state);
  dispatch_async_f(job->state->reactor->queue, job, job_return);
}

// Callers return right after this call, and the flow goes on in step. If the job cannot be
// allocated, authentication ends here and step never runs.
void run_job(AuthState* state, JobWork work, JobStep step) {
  auto* job = static_cast<Job*>(std::malloc(sizeof(Job)));
  if (!job) {
    ssh_auth_fail(state, SSH_ERROR_ALLOC);
    return;
  }
  *job = Job{state, work, step};
  state->job_running = true;
  // The result comes back to the reactor's queue: the reactor stays until then.
  ssh_reactor_add_pending(state->reactor);
  dispatch_async_f(dispatch_get_global_queue(0, 0), job, job_run);
}

// Keeps the key source's message for the result's detail.
void save_job_error(AuthState* state, int result) {
  // The old text goes first, so a job that succeeds leaves no earlier message behind.
  std::free(state->job_error_text);
  state->job_error_text = nullptr;
  state->job_error_code = 0;
  if (result == 0 || !state->source.transport) return;
  char* message = nullptr;
  size_t length = 0;
  if (ssh_transport_last_error(state->source.transport, &message, &length, false) == 0 || !message || length == 0)
    return;
  state->job_error_text = strndup(message, length);
  // The code is set only when the text was copied, so a nonzero job_error_code means that there is
  // a text and that it belongs to this result.
  if (state->job_error_text) state->job_error_code = result;
}

// ------------------------------------------------------------ jobs

void work_open_agent(AuthState* state) {
  state->job_result =
      ssh_keysource_open_agent(&state->source, state->config.agent_socket, state->config.agent_socket_length);
}

void work_next_identity(AuthState* state) { state->job_result = ssh_keysource_next_identity(&state->source); }

void work_open_keyfile(AuthState* state) {
  const AuthConfig& c = state->config;
  state->job_result = ssh_keysource_open_keyfile(&state->source, c.mode, c.public_key, c.public_key_length,
                                                 c.private_key, c.private_key_length, c.passphrase, c.passphrase_length,
                                                 c.password, c.password_length);
  save_job_error(state, state->job_result);
}

// Signs sign_data as on_pubkey_ok laid it out. The signature belongs to the source transport's
// allocator and has to be freed through ssh_transport_mem_free.
void work_sign(AuthState* state) {
  state->job_result = ssh_keysource_sign(&state->source, state->algorithm, state->algorithm_length, state->sign_data,
                                         state->sign_data_length, &state->signature, &state->signature_length);
  save_job_error(state, state->job_result);
}

// Tells a key that could not be unlocked from other failures: keyfile_failed reports these two
// codes as kind 2 code 10 and the rest as code 4.
bool decryption_failed(int code) { return code == SSH_ERROR_KEYFILE_AUTH_FAILED || code == SSH_ERROR_DECRYPT; }

void free_sign_data(AuthState* state) {
  std::free(state->sign_data);
  state->sign_data = nullptr;
  state->sign_data_length = state->sign_data_offset = 0;
}

// ------------------------------------------------------------ steps

// A "publickey" request for the current key and algorithm: the query, or
// the request that the signature will follow. Null after failing.
unsigned char* build_publickey(AuthState* state, bool signed_request, size_t* length) {
  const AuthKeySource& source = state->source;
  unsigned char* cursor = nullptr;
  int error = 0;
  // The 9 extra bytes are the flag (1) and two length fields (4 each). For ssh-ed25519 with its
  // 51-byte blob the method part is 11 + 51 + 9 = 71 bytes.
  unsigned char* packet = ssh_auth_build_request(state, "publickey", state->algorithm_length + source.blob_length + 9,
                                                 length, &cursor, &error);
  if (!packet) {
    ssh_auth_fail(state, error);
    return nullptr;
  }
  *cursor++ = signed_request ? 1 : 0;
  ssh_buf_put_string(&cursor, state->algorithm, state->algorithm_length);
  ssh_buf_put_string(&cursor, source.blob, source.blob_length);
  return packet;
}

void send_query(AuthState* state);
void on_key_ready(AuthState* state);

// The current key was refused or cannot be used: the next one, if any.
void next_key(AuthState* state) {
  // The fallback holds for one key only; the next one starts again with the preferred algorithm.
  state->key_type_fallback = false;
  if (state->key_phase == AUTH_KEYS_AGENT) {
    run_job(state, work_next_identity, on_key_ready);
    return;
  }
  // The step from the file's key to the agent, taken in mode 0 when an agent is allowed. Otherwise
  // no key is left and authentication fails below.
  if (state->key_phase == AUTH_KEYS_FILE && state->config.mode == AUTH_MODE_KEY && !state->config.no_agent) {
    std::free(state->offered_file_blob);
    state->offered_file_blob = static_cast<unsigned char*>(std::malloc(state->source.blob_length));
    if (!state->offered_file_blob) {
      ssh_auth_fail(state, SSH_ERROR_ALLOC);
      return;
    }
    // A copy is needed because source describes the agent's key once work_open_agent has run;
    // on_key_ready compares each identity with this copy.
    std::memcpy(state->offered_file_blob, state->source.blob, state->source.blob_length);
    state->offered_file_blob_length = state->source.blob_length;
    state->key_phase = AUTH_KEYS_AGENT;
    run_job(state, work_open_agent, on_key_ready);
    return;
  }
  ssh_auth_fail(state, SSH_ERROR_AUTHENTICATION_FAILED);
}

// A signing or key-file failure of the configured key.
void keyfile_failed(AuthState* state, int code) {
  if (decryption_failed(code))
    ssh_auth_fail_key_locked(state, code);
  else
    ssh_auth_fail(state, code);
}

// Takes the result of both agent jobs, opening the agent and moving to the next identity. A
// nonzero result ends the search for keys.
void on_key_ready(AuthState* state) {
  int result = state->job_result;
  if (result != 0) {
    ssh_log(SSH_LOG_AUTH, SSH_LOG_DEBUG, "No further SSH agent identity (%{public}d)", result);
    // In mode 0 the key file has been tried already: nothing is left.
    ssh_auth_fail(state, state->config.mode == AUTH_MODE_AGENT_ONLY ? result : SSH_ERROR_AUTHENTICATION_FAILED);
    return;
  }
  const AuthKeySource& source = state->source;
  // Lengths are compared first, so memcmp stays within both blobs. In mode 2 next_key never stores
  // a file blob, so no identity is skipped.
  if (state->offered_file_blob && source.blob_length == state->offered_file_blob_length &&
      std::memcmp(source.blob, state->offered_file_blob, source.blob_length) == 0) {
    run_job(state, work_next_identity, on_key_ready);
    return;
  }
  send_query(state);
}

// A key file that cannot be opened ends authentication without trying the agent, since next_key is
// not called on this path.
void on_keyfile_ready(AuthState* state) {
  int result = state->job_result;
  if (result != 0) {
    keyfile_failed(state, result);
    return;
  }
  state->key_phase = AUTH_KEYS_FILE;
  send_query(state);
}

// A refused signature moves on to the next key. Any other type that reaches this handler is a
// protocol error.
void on_signed_reply(AuthState* state, unsigned char type, WireReader*) {
  if (type == kFailure)
    next_key(state);
  else
    ssh_auth_fail(state, SSH_ERROR_PROTO);
}

void on_signed(AuthState* state) {
  int result = state->job_result;
  if (result != 0) {
    free_sign_data(state);
    bool agent = state->key_phase == AUTH_KEYS_AGENT;
    // The flag allows one retry per key: a second unsupported result falls to the next branch and
    // moves on instead of looping.
    if (agent && result == SSH_ERROR_ALGO_UNSUPPORTED && !state->key_type_fallback) {
      // The agent signed under another algorithm: ask again under the key's own type.
      state->key_type_fallback = true;
      send_query(state);
    } else if (agent) {
      next_key(state);
    } else {
      keyfile_failed(state, result);
    }
    return;
  }
  size_t name_length = 0;
  const char* name = ssh_keysource_plain_sig_name(state->algorithm, state->algorithm_length, &name_length);
  // A security-key signature is copied in as the signer returned it; other signatures get a length
  // field of their own, hence the 4 bytes added to inner below.
  bool security_key = name_length >= 3 && std::memcmp(name, "sk-", 3) == 0;
  // Leaves out the session id in front of the request: it is signed but not sent, as the server
  // knows it.
  size_t request_length = state->sign_data_length - state->sign_data_offset;
  size_t inner = 0;
  int error = 0;
  // Bounding the signature first keeps the sum for inner small. A 64-byte ssh-ed25519 signature
  // gives 4 + 11 + 4 + 64 = 83.
  if (state->signature_length >= SSH_AUTH_KEY_MAX) {
    error = SSH_ERROR_OUT_OF_BOUNDARY;
  } else {
    inner = 4 + name_length + (security_key ? 0 : 4) + state->signature_length;
    // inner is checked alone first, because kSignatureRoom - inner would wrap around if inner were
    // larger.
    if (inner > kSignatureRoom || request_length > kSignatureRoom - inner) error = SSH_ERROR_OUT_OF_BOUNDARY;
  }
  unsigned char* packet = nullptr;
  size_t length = request_length + 4 + inner;
  if (error == 0) {
    packet = static_cast<unsigned char*>(std::malloc(length));
    if (!packet) error = SSH_ERROR_ALLOC;
  }
  if (packet) {
    unsigned char* p = packet;
    std::memcpy(p, state->sign_data + state->sign_data_offset, request_length);
    p += request_length;
    ssh_buf_put_u32(&p, static_cast<uint32_t>(inner));
    ssh_buf_put_string(&p, name, name_length);
    if (security_key) {
      std::memcpy(p, state->signature, state->signature_length);
    } else {
      ssh_buf_put_string(&p, state->signature, state->signature_length);
    }
  }
  // Done on the error path as well; the null pointer keeps ssh_auth_pubkey_release from freeing
  // the signature again.
  ssh_transport_mem_free(state->source.transport, state->signature);
  state->signature = nullptr;
  state->signature_length = 0;
  free_sign_data(state);
  if (error != 0) {
    ssh_auth_fail(state, error);
    return;
  }
  ssh_auth_queue_packet(state, packet, length, on_signed_reply);
}

void on_pubkey_ok(AuthState* state, unsigned char type, WireReader* reader) {
  if (type == kFailure) {
    next_key(state);
    return;
  }
  if (type != kPkOk) {
    ssh_auth_fail(state, SSH_ERROR_PROTO);
    return;
  }
  unsigned char *algorithm, *blob;
  size_t algorithm_length, blob_length;
  const AuthKeySource& source = state->source;
  // The reply must repeat exactly the algorithm and blob that were offered, with nothing after
  // them, before anything is signed. Each length is compared before its bytes, so memcmp never
  // reads past the shorter one.
  if (ssh_buf_read_string(reader, &algorithm, &algorithm_length) || ssh_buf_read_string(reader, &blob, &blob_length) ||
      !ssh_buf_reader_at_end(reader) || algorithm_length != state->algorithm_length ||
      std::memcmp(algorithm, state->algorithm, algorithm_length) != 0 || blob_length != source.blob_length ||
      std::memcmp(blob, source.blob, blob_length) != 0) {
    ssh_auth_fail(state, SSH_ERROR_PROTO);
    return;
  }
  size_t request_length = 0;
  // The signature covers these very bytes, flag 1 included, so on_signed later sends them from
  // sign_data instead of building the request again.
  unsigned char* request = build_publickey(state, true, &request_length);
  if (!request) return;
  size_t session_id_length = 0;
  const unsigned char* session_id = ssh_transport_session_id(state->reactor->transport, &session_id_length);
  free_sign_data(state);
  state->sign_data = static_cast<unsigned char*>(std::malloc(4 + session_id_length + request_length));
  if (!state->sign_data) {
    std::free(request);
    ssh_auth_fail(state, SSH_ERROR_ALLOC);
    return;
  }
  unsigned char* p = state->sign_data;
  ssh_buf_put_string(&p, session_id, session_id_length);
  std::memcpy(p, request, request_length);
  std::free(request);  // it holds no secret
  state->sign_data_length = 4 + session_id_length + request_length;
  // The request starts after the session id and its length field: at 36 for a 32-byte id.
  state->sign_data_offset = 4 + session_id_length;
  run_job(state, work_sign, on_signed);
}

void send_query(AuthState* state) {
  const AuthKeySource& source = state->source;
  if (source.blob_length >= SSH_AUTH_KEY_MAX) {
    ssh_auth_fail(state, SSH_ERROR_OUT_OF_BOUNDARY);
    return;
  }
  // Drops the name of the previous key or try. The chooser writes its outputs only on success, so
  // without the null a failure would leave a freed pointer behind.
  std::free(state->algorithm);
  state->algorithm = nullptr;
  int result = ssh_auth_choose_sign_algorithm(state->reactor->transport, source.blob, source.blob_length,
                                              state->key_type_fallback, &state->algorithm, &state->algorithm_length);
  // The server lists no algorithm that fits this key, so it is passed over without a request and
  // costs none of the server's allowed attempts.
  if (result == SSH_ERROR_METHOD_NONE) {
    next_key(state);
    return;
  }
  if (result != 0) {
    ssh_auth_fail(state, result);
    return;
  }
  ssh_log(SSH_LOG_AUTH, SSH_LOG_DEBUG, "Offering a %{public}s key as %{public}.*s",
          state->key_phase == AUTH_KEYS_AGENT ? "agent" : "key-file", static_cast<int>(state->algorithm_length),
          state->algorithm);
  size_t length = 0;
  unsigned char* packet = build_publickey(state, false, &length);
  if (packet) ssh_auth_queue_packet(state, packet, length, on_pubkey_ok);
}

}  // namespace

void ssh_auth_start_pubkey(AuthState* state) {
  if (state->config.mode == AUTH_MODE_KEY) {
    run_job(state, work_open_keyfile, on_keyfile_ready);
    return;
  }
  if (state->config.no_agent) {
    ssh_auth_fail(state, SSH_ERROR_AUTHENTICATION_FAILED);
    return;
  }
  // Set before the job starts, because on_signed and next_key tell agent keys from the file's key
  // by it.
  state->key_phase = AUTH_KEYS_AGENT;
  run_job(state, work_open_agent, on_key_ready);
}

// Has to run while source.transport still exists, since the signature can be freed only through
// it.
void ssh_auth_pubkey_release(AuthState* state) {
  free_sign_data(state);
  std::free(state->algorithm);
  state->algorithm = nullptr;
  if (state->signature && state->source.transport) ssh_transport_mem_free(state->source.transport, state->signature);
  state->signature = nullptr;
  std::free(state->offered_file_blob);
  state->offered_file_blob = nullptr;
}

int ssh_auth_choose_sign_algorithm(SshTransport* connection, const unsigned char* blob, size_t blob_length,
                                   bool fallback, char** name, size_t* name_length) {
  if (blob_length < 4) return SSH_ERROR_PROTO;
  size_t type_length = ssh_buf_get_u32(blob);
  // Compared by subtraction, which cannot wrap as blob_length is at least 4 here. A 51-byte
  // ssh-ed25519 blob has a type of 11 bytes, within the remaining 47.
  if (type_length == 0 || type_length > blob_length - 4) return SSH_ERROR_PROTO;
  const char* type = reinterpret_cast<const char*>(blob + 4);
  bool rsa_cert = type_length == sizeof kRsaCert - 1 && std::memcmp(type, kRsaCert, type_length) == 0;
  const char* candidates = ssh_hostkey_sign_algorithms(connection, type, type_length);
  const char* server = connection ? connection->server_sig_algs : nullptr;
  const char* chosen = type;
  size_t chosen_length = type_length;
  if (!fallback && candidates && server) {
    chosen = nullptr;
    const char* p = candidates;
    // Walks the client's candidates in order, so its preference wins over the server's: with
    // "ssh-rsa,rsa-sha2-256" from the server, rsa-sha2-256 is chosen.
    while (*p) {
      const char* comma = std::strchr(p, ',');
      size_t n = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
      if (ssh_kex_namelist_find(server, std::strlen(server), p, n) >= 0) {
        chosen = p;
        chosen_length = n;
        break;
      }
      if (!comma) break;
      p = comma + 1;
    }
    if (!chosen) return SSH_ERROR_METHOD_NONE;
  }
  bool add_suffix =
      rsa_cert && chosen != type && !(chosen_length == type_length && std::memcmp(chosen, type, type_length) == 0);
  size_t suffix_length = add_suffix ? sizeof kCertSuffix - 1 : 0;
  // The caller gets its own copy, as chosen may point into the blob, which changes with the next
  // key.
  char* out = static_cast<char*>(std::malloc(chosen_length + suffix_length));
  if (!out) return SSH_ERROR_ALLOC;
  std::memcpy(out, chosen, chosen_length);
  if (add_suffix) std::memcpy(out + chosen_length, kCertSuffix, suffix_length);
  *name = out;
  *name_length = chosen_length + suffix_length;
  return 0;
}
