// Answers of an SSH agent: the input, split at its first byte, is the
// identities answer and then the sign answer, handed to the client through
// an agent transport that needs no socket.
#include <cstdint>
#include <cstring>
#include <string>

#include "ssh/transport/agent.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

std::string g_answers[2];
int g_next = 0;

int fake_connect(AgentHandle*) { return 0; }
int fake_close(AgentHandle*) { return 0; }
int fake_transact(AgentHandle* h, AgentTransaction* tx) {
  const std::string& a = g_answers[g_next++ % 2];
  tx->response = static_cast<unsigned char*>(ssh_transport_mem_alloc(h->transport, a.size()));
  memcpy(tx->response, a.data(), a.size());
  tx->response_length = a.size();
  tx->state = SSH_AGENT_DONE;
  return 0;
}
const AgentOps kOps = {fake_connect, fake_transact, fake_close};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static SshTransport* t = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
  if (size == 0) return 0;
  size_t split = data[0] < size - 1 ? data[0] : size - 1;
  g_answers[0].assign(reinterpret_cast<const char*>(data) + 1, split);
  g_answers[1].assign(reinterpret_cast<const char*>(data) + 1 + split, size - 1 - split);
  g_next = 0;

  AgentHandle* h = ssh_agent_new(t);
  h->ops = &kOps;
  // A failed listing keeps the identities read before the fault.
  ssh_agent_list_identities(h);
  AgentIdentity* id = nullptr;
  AgentIdentity* last = nullptr;
  while (ssh_agent_next_identity(h, &id, last) == 0) last = id;
  if (last) {
    static const char* names[] = {"rsa-sha2-256", "ssh-ed25519", "sk-ssh-ed25519-cert-v01@openssh.com", "s"};
    const char* name = names[size % 4];
    unsigned char* sig = nullptr;
    size_t sig_length = 0;
    if (ssh_agent_sign(h, last, &sig, &sig_length, data, size, name, strlen(name)) == 0) ssh_transport_mem_free(t, sig);
  }
  ssh_agent_free(h);
  return 0;
}
