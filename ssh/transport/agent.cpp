// The agent handle, its identity list, and the list and sign requests.
#include "ssh/transport/agent.h"

#include <cstring>

#include "ssh/transport/errors.h"
#include "ssh/transport/transport.h"

namespace {

constexpr uint32_t kIdentityTag = 0x41474e54;  // "AGNT"
// Room for the longest name a certificate name is rewritten to.
constexpr size_t kNameRoom = 64;

struct CertificateName {
  const char* name;
  size_t plain_length;
  const char* rewrite;  // plain name when it is not a prefix of the certificate name
};

// plain_length is the length of the name without its certificate part: 7 for "ssh-rsa". The two
// sk- names keep "@openssh.com" in their plain form, so cutting is not enough and rewrite gives
// the full plain name, 34 and 26 bytes.
const CertificateName kCertificateNames[] = {
    {"ssh-rsa-cert-v01@openssh.com", 7, nullptr},
    {"rsa-sha2-256-cert-v01@openssh.com", 12, nullptr},
    {"rsa-sha2-512-cert-v01@openssh.com", 12, nullptr},
    {"ecdsa-sha2-nistp256-cert-v01@openssh.com", 19, nullptr},
    {"ecdsa-sha2-nistp384-cert-v01@openssh.com", 19, nullptr},
    {"ecdsa-sha2-nistp521-cert-v01@openssh.com", 19, nullptr},
    {"ssh-ed25519-cert-v01@openssh.com", 11, nullptr},
    {"sk-ecdsa-sha2-nistp256-cert-v01@openssh.com", 34, "sk-ecdsa-sha2-nistp256@openssh.com"},
    {"sk-ssh-ed25519-cert-v01@openssh.com", 26, "sk-ssh-ed25519@openssh.com"},
};

const AgentOps kUnixOps = {ssh_agent_unix_connect, ssh_agent_unix_transact, ssh_agent_unix_close};

// Frees both buffers and zeroes the record, so it can run at the start and again at the end of a
// request without freeing a buffer twice.
void clear_transaction(AgentHandle* h) {
  AgentTransaction& tx = h->transaction;
  ssh_transport_mem_free(h->transport, tx.request);
  ssh_transport_mem_free(h->transport, tx.response);
  memset(&tx, 0, sizeof tx);
}

void free_node(SshTransport* t, AgentIdentityNode* node) {
  if (!node) return;
  ssh_transport_mem_free(t, node->identity.blob);
  ssh_transport_mem_free(t, node->identity.comment);
  ssh_transport_mem_free(t, node);
}

// The cast relies on link being the first member of AgentIdentityNode. next is read before the
// node is freed. Identities handed out earlier point into these nodes and are dead afterwards;
// signing is dropped for the same reason.
void release_identities(AgentHandle* h) {
  SshListNode* n = ssh_list_first(&h->identities);
  while (n) {
    SshListNode* next = ssh_list_next(n);
    free_node(h->transport, reinterpret_cast<AgentIdentityNode*>(n));
    n = next;
  }
  ssh_list_init(&h->identities);
  h->signing = nullptr;
}

// Bytes left after offset in a response of length r.
size_t left_after(size_t r, size_t offset) { return offset <= r ? r - offset : 0; }

// Parses an identities answer into the list. Identities appended before a
// failure stay listed.
int parse_identities(AgentHandle* h, const unsigned char* p, size_t r) {
  SshTransport* t = h->transport;
  // Five bytes hold the type and the count. One identity with a 3-byte blob and a 2-byte comment
  // makes 18 bytes: at moves from 5 to 9, 12, 16 and 18. A count that is too large ends in a
  // protocol error once the bytes run out.
  if (r < 5 || p[0] != SSH_AGENT_IDENTITIES_ANSWER) return SSH_ERROR_AGENT_PROTOCOL;
  uint32_t count = ssh_buf_get_u32(p + 1);
  size_t at = 5;
  for (uint32_t i = 0; i < count; ++i) {
    if (left_after(r, at) < 4) return SSH_ERROR_AGENT_PROTOCOL;
    auto* node = static_cast<AgentIdentityNode*>(ssh_transport_mem_zalloc(t, sizeof(AgentIdentityNode)));
    if (!node) return SSH_ERROR_ALLOC;
    AgentIdentity& id = node->identity;
    size_t blob_length = ssh_buf_get_u32(p + at);
    at += 4;
    // Compared with the bytes left and not as at + blob_length, a sum that could wrap where size_t
    // has 32 bits.
    if (blob_length > left_after(r, at)) {
      free_node(t, node);
      return SSH_ERROR_AGENT_PROTOCOL;
    }
    id.blob = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, blob_length));
    if (!id.blob) {
      free_node(t, node);
      return SSH_ERROR_ALLOC;
    }
    memcpy(id.blob, p + at, blob_length);
    id.blob_length = blob_length;
    at += blob_length;
    if (left_after(r, at) < 4) {
      free_node(t, node);
      return SSH_ERROR_AGENT_PROTOCOL;
    }
    size_t comment_length = ssh_buf_get_u32(p + at);
    at += 4;
    if (comment_length > left_after(r, at)) {
      free_node(t, node);
      return SSH_ERROR_AGENT_PROTOCOL;
    }
    id.comment = static_cast<char*>(ssh_transport_mem_alloc(t, comment_length + 1));
    if (!id.comment) {
      free_node(t, node);
      return SSH_ERROR_ALLOC;
    }
    memcpy(id.comment, p + at, comment_length);
    id.comment[comment_length] = '\0';
    at += comment_length;
    // Appended last, so the list holds complete identities; the failure paths above free the
    // unfinished node themselves.
    ssh_list_append(&h->identities, &node->link);
  }
  return 0;
}

// Parses a sign response. name holds the requested algorithm name (length
// bytes, room for kNameRoom).
int parse_signature(AgentHandle* h, const unsigned char* p, size_t r, char* name, size_t length,
                    unsigned char** signature, size_t* signature_length) {
  if (r < 1 || p[0] != SSH_AGENT_SIGN_RESPONSE || r < 9) return SSH_ERROR_AGENT_PROTOCOL;
  // Bytes 1-4: length of the signature blob, not needed.
  size_t n = ssh_buf_get_u32(p + 5);
  if (n > left_after(r, 9)) return SSH_ERROR_AGENT_PROTOCOL;
  size_t plain = ssh_agent_plain_key_type(name, length);
  if ((n != length && n != plain) || memcmp(p + 9, name, n) != 0) return SSH_ERROR_ALGO_UNSUPPORTED;
  size_t at = 9 + n;
  if (left_after(r, at) < 4) return SSH_ERROR_AGENT_PROTOCOL;
  size_t s = ssh_buf_get_u32(p + at);
  at += 4;
  if (s > left_after(r, at)) return SSH_ERROR_AGENT_PROTOCOL;
  // The response buffer is freed when the request ends, so the caller gets a copy from the
  // transport's allocator and owns it. The outputs are written on success alone.
  auto* copy = static_cast<unsigned char*>(ssh_transport_mem_alloc(h->transport, s));
  if (!copy) return SSH_ERROR_ALLOC;
  memcpy(copy, p + at, s);
  *signature = copy;
  *signature_length = s;
  return 0;
}

}  // namespace

AgentHandle* ssh_agent_new(SshTransport* transport) {
  auto* h = static_cast<AgentHandle*>(ssh_transport_mem_zalloc(transport, sizeof(AgentHandle)));
  if (!h) {
    ssh_transport_set_error(transport, SSH_ERROR_ALLOC, "Unable to allocate space for agent connection");
    return nullptr;
  }
  h->transport = transport;
  // 0 is a valid descriptor, so -1 marks a handle without a connection; ssh_agent_free tests for
  // it.
  h->fd = -1;
  h->timeout_ms = SSH_AGENT_TIMEOUT_MS;
  ssh_list_init(&h->identities);
  return h;
}

// Keeps its own copy, so path may go away after the call. A null path clears the setting, and
// socket_path is null after a failed allocation too.
void ssh_agent_set_socket_path(AgentHandle* h, const char* path) {
  ssh_transport_mem_free(h->transport, h->socket_path);
  h->socket_path = nullptr;
  if (!path) return;
  size_t n = strlen(path);
  auto* copy = static_cast<char*>(ssh_transport_mem_alloc(h->transport, n + 1));
  if (copy) {
    memcpy(copy, path, n + 1);
    h->socket_path = copy;
  }
}

void ssh_agent_set_timeout(AgentHandle* h, int milliseconds) {
  h->timeout_ms = milliseconds > 0 ? milliseconds : SSH_AGENT_TIMEOUT_MS;
}

int ssh_agent_connect(AgentHandle* h) {
  h->ops = &kUnixOps;
  return h->ops->connect(h);
}

// The old list goes first, so identities from an earlier call are invalid even when this request
// fails. After a parse error the identities read up to then can still be walked.
int ssh_agent_list_identities(AgentHandle* h) {
  SshTransport* t = h->transport;
  clear_transaction(h);
  release_identities(h);
  AgentTransaction& tx = h->transaction;
  tx.request = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, 1));
  if (!tx.request) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "out of memory");
  tx.request[0] = SSH_AGENTC_REQUEST_IDENTITIES;
  tx.request_length = 1;
  tx.state = SSH_AGENT_SEND_LENGTH;
  if (!h->ops) {
    clear_transaction(h);
    return ssh_transport_set_error(t, SSH_ERROR_BAD_USE, "agent not connected");
  }
  int rc = h->ops->transact(h, &tx);
  if (rc != 0) {
    // The exchange has recorded its own failure.
    clear_transaction(h);
    return rc;
  }
  rc = parse_identities(h, tx.response, tx.response_length);
  clear_transaction(h);
  if (rc != 0) ssh_transport_set_error(t, rc, "agent list id failed");
  return rc;
}

// Pass null for the first identity and the last result for the next; 1 means the end of the list
// and leaves *identity alone. previous has to come from this function, which sets the node pointer
// that the step forward uses.
int ssh_agent_next_identity(AgentHandle* h, AgentIdentity** identity, AgentIdentity* previous) {
  SshListNode* n = previous ? ssh_list_next(&previous->node->link) : ssh_list_first(&h->identities);
  if (!n) return 1;
  auto* node = reinterpret_cast<AgentIdentityNode*>(n);
  node->identity.tag = kIdentityTag;
  node->identity.node = node;
  *identity = &node->identity;
  return 0;
}

int ssh_agent_sign(AgentHandle* h, AgentIdentity* identity, unsigned char** signature, size_t* signature_length,
                   const unsigned char* data, size_t data_length, const char* method, size_t method_length) {
  SshTransport* t = h->transport;
  clear_transaction(h);
  h->signing = identity ? identity->node : nullptr;
  // A key blob starts with a four-byte length and the key type. The test for 4 comes first, since
  // blob_length - 4 would wrap around below it.
  if (!identity || identity->blob_length < 4 || ssh_buf_get_u32(identity->blob) > identity->blob_length - 4)
    return ssh_transport_set_error(t, SSH_ERROR_BUFFER_TOO_SMALL, nullptr);

  // ssh_agent_plain_key_type may write up to 34 bytes into the name, so a 12-byte method still
  // gets 65 bytes; a method of 100 bytes gets 101.
  const size_t room = (method_length > kNameRoom ? method_length : kNameRoom) + 1;
  auto* name = static_cast<char*>(ssh_transport_mem_zalloc(t, room));
  if (!name) return ssh_transport_set_error(t, SSH_ERROR_ALLOC, "out of memory");
  memcpy(name, method, method_length);

  uint32_t flags = 0;
  auto is = [&](const char* text) { return method_length == strlen(text) && memcmp(method, text, method_length) == 0; };
  if (is("rsa-sha2-512"))
    flags = SSH_AGENT_RSA_SHA2_512;
  else if (is("rsa-sha2-256"))
    flags = SSH_AGENT_RSA_SHA2_256;

  AgentTransaction& tx = h->transaction;
  int rc = 0;
  // 13 is one type byte and four each for the blob length, the data length and the flags: a
  // 51-byte blob and 100 bytes of data make 164.
  tx.request_length = data_length + identity->blob_length + 13;
  tx.request = static_cast<unsigned char*>(ssh_transport_mem_alloc(t, tx.request_length));
  if (!tx.request) {
    rc = ssh_transport_set_error(t, SSH_ERROR_ALLOC, "out of memory");
  } else {
    unsigned char* w = tx.request;
    *w++ = SSH_AGENTC_SIGN_REQUEST;
    ssh_buf_put_string(&w, identity->blob, identity->blob_length);
    ssh_buf_put_string(&w, data, data_length);
    ssh_buf_put_u32(&w, flags);
    tx.state = SSH_AGENT_SEND_LENGTH;
    if (!h->ops)
      rc = ssh_transport_set_error(t, SSH_ERROR_BAD_USE, "agent not connected");
    else
      rc = h->ops->transact(h, &tx);
    if (rc == 0)
      rc = parse_signature(h, tx.response, tx.response_length, name, method_length, signature, signature_length);
    if (rc != 0) ssh_transport_set_error(t, rc, "agent sign failure");
  }
  clear_transaction(h);
  ssh_transport_mem_free(t, name);
  return rc;
}

// The close goes through ops and needs the handle intact, so it comes first. The memory goes back
// through the transport, which therefore has to outlive the handle.
void ssh_agent_free(AgentHandle* h) {
  if (!h) return;
  if (h->fd >= 0 && h->ops) h->ops->close(h);
  clear_transaction(h);
  release_identities(h);
  ssh_transport_mem_free(h->transport, h->socket_path);
  ssh_transport_mem_free(h->transport, h);
}

size_t ssh_agent_plain_key_type(char* name, size_t length) {
  if (!name || length == 0) return length;
  for (const CertificateName& c : kCertificateNames) {
    if (length > strlen(c.name) || memcmp(name, c.name, length) != 0) continue;
    if (c.rewrite) memcpy(name, c.rewrite, c.plain_length);
    return c.plain_length;
  }
  return length;
}
