// Key sources: agent identities and the configured private key.
#include "ssh/core/keysource.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ssh/transport/agent.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/keyfile.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

// Supplies the key blob that public-key authentication offers and the signature that goes with it,
// from an SSH agent or from a private key in memory. Opening a source drops its earlier contents,
// gives it a transport of its own for allocations and error messages, and on success sets blob and
// blob_length. ssh_keysource_sign then goes to the agent when the source has one, and otherwise
// loads the private key afresh for each signature. A failed open leaves what it has built in the
// source until the next open or ssh_keysource_clear.
constexpr char kCertSuffix[] = "-cert-v01@openssh.com";
constexpr size_t kCertSuffixLength = sizeof kCertSuffix - 1;  // 21
constexpr char kSkEd25519[] = "sk-ssh-ed25519@openssh.com";
constexpr char kSkEcdsa[] = "sk-ecdsa-sha2-nistp256@openssh.com";

// Frees what the source holds and zeroes it, keeping nothing.
void release(AuthKeySource* source) {
  // The agent was created on this transport and the key file blob was allocated through it, so
  // both are freed before the transport.
  if (source->agent) ssh_agent_free(source->agent);
  source->agent = nullptr;
  if (source->transport) {
    ssh_transport_mem_free(source->transport, source->keyfile_blob);
    ssh_transport_free(source->transport);
  }
  ssh_secret_free(source->passphrase_copy, source->passphrase_length);
  // Clearing the pointers means a second release finds nothing left to free. It also clears mode,
  // which ssh_keysource_open_agent therefore saves first.
  std::memset(static_cast<void*>(source), 0, sizeof *source);
}

// Takes the identity the agent handed out (or reports the end as -18).
int take_identity(AuthKeySource* source, int result, AgentIdentity* identity) {
  if (result < 0) return result;
  // A positive result, or 0 without an identity, becomes -18; negative codes have already passed
  // through unchanged.
  if (result != 0 || !identity) return SSH_ERROR_AUTHENTICATION_FAILED;
  source->identity = identity;
  // Borrowed from the agent's identity. It is not stored in keyfile_blob, so release does not free
  // it through the transport.
  source->blob = identity->blob;
  source->blob_length = identity->blob_length;
  return 0;
}

// The base64 field of a public-key line: after the first space, up to the
// next space or the end, trailing white space dropped first.
int blob_from_line(AuthKeySource* source, const char* line, size_t length) {
  while (length > 0 && std::isspace(static_cast<unsigned char>(line[length - 1]))) --length;
  // In "ssh-ed25519 AAAA me@host" the first space is at offset 11, so the field starts at 12 and
  // is 4 characters long. Only a space ends the field, which is why a final line break had to be
  // removed beforehand: with no comment after the key it would reach the decoder.
  const char* space = static_cast<const char*>(std::memchr(line, ' ', length));
  if (!space) return ssh_transport_set_error(source->transport, SSH_ERROR_FILE, "Invalid public key line");
  const char* text = space + 1;
  const char* end = static_cast<const char*>(std::memchr(text, ' ', static_cast<size_t>(line + length - text)));
  size_t text_length = static_cast<size_t>((end ? end : line + length) - text);
  size_t blob_length = 0;
  int result = ssh_buf_base64_decode(source->transport, &source->keyfile_blob, &blob_length, text, text_length);
  source->blob_length = blob_length;
  return result;
}

}  // namespace

int ssh_keysource_open_agent(AuthKeySource* source, const char* path, size_t path_length) {
  int32_t mode = source->mode;
  release(source);
  source->mode = mode;
  source->transport = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
  if (!source->transport) return SSH_ERROR_ALLOC;
  source->agent = ssh_agent_new(source->transport);
  if (!source->agent) return SSH_ERROR_ALLOC;
  // The path comes with a length and the agent call takes a plain string, so a terminated copy is
  // made. With length 0 no path is set and the agent's default applies.
  if (path_length != 0) {
    char* copy = static_cast<char*>(std::malloc(path_length + 1));
    if (!copy) return SSH_ERROR_ALLOC;
    std::memcpy(copy, path, path_length);
    copy[path_length] = '\0';
    ssh_agent_set_socket_path(source->agent, copy);
    // The setter's outcome is read from the field: a null socket_path after the call is treated as
    // a failed allocation.
    bool stored = source->agent->socket_path != nullptr;
    std::free(copy);
    if (!stored) return SSH_ERROR_ALLOC;
  }
  int result = ssh_agent_connect(source->agent);
  if (result != 0) return result;
  result = ssh_agent_list_identities(source->agent);
  if (result != 0) return result;
  // A null predecessor asks for the first identity in the list.
  AgentIdentity* identity = nullptr;
  result = ssh_agent_next_identity(source->agent, &identity, nullptr);
  return take_identity(source, result, identity);
}

int ssh_keysource_next_identity(AuthKeySource* source) {
  // Also stops calls made after the end of the list, since the current identity is cleared by
  // then; a null one would start the list again from the first.
  if (!source->agent || !source->identity) return SSH_ERROR_AUTHENTICATION_FAILED;
  AgentIdentity* identity = nullptr;
  int result = ssh_agent_next_identity(source->agent, &identity, source->identity);
  // Cleared only after the call above, which needs the old identity as its predecessor. If no
  // further identity comes, the source is left without a current key instead of with the previous
  // one.
  source->identity = nullptr;
  source->blob = nullptr;
  source->blob_length = 0;
  return take_identity(source, result, identity);
}

int ssh_keysource_open_keyfile(AuthKeySource* source, int32_t mode, const char* public_key, size_t public_key_length,
                               const char* private_key, size_t private_key_length, const char* passphrase,
                               size_t passphrase_length, const char* password, size_t password_length) {
  release(source);
  source->mode = mode;
  // These pointers are stored without copying. The private key is read again at every signature,
  // so the caller's buffer must stay valid until the source is cleared or reopened.
  source->public_key = public_key;
  source->public_key_length = public_key_length;
  source->private_key = private_key;
  source->private_key_length = private_key_length;
  source->passphrase = passphrase;
  source->passphrase_length = passphrase_length;
  source->password = password;
  source->password_length = password_length;
  source->transport = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
  if (!source->transport) return SSH_ERROR_ALLOC;
  // A null passphrase stays null, while an empty one becomes a one-byte terminated string, so the
  // key loader can tell them apart.
  if (passphrase) {
    source->passphrase_copy = static_cast<char*>(std::malloc(passphrase_length + 1));
    if (!source->passphrase_copy) return SSH_ERROR_ALLOC;
    if (passphrase_length > 0) std::memcpy(source->passphrase_copy, passphrase, passphrase_length);
    source->passphrase_copy[passphrase_length] = '\0';
  }
  int result;
  if (public_key_length != 0) {
    result = blob_from_line(source, public_key, public_key_length);
  } else {
    char* method = nullptr;
    size_t method_length = 0;
    size_t blob_length = 0;
    result = ssh_keyfile_public_from_memory(source->transport, &method, &method_length, &source->keyfile_blob,
                                            &blob_length, private_key, private_key_length, source->passphrase_copy);
    // The method name is not needed here, but it was allocated through the transport and has to be
    // given back.
    ssh_transport_mem_free(source->transport, method);
    source->blob_length = blob_length;
  }
  // Set on success only, so after a failure blob stays null even if blob_length holds a value.
  if (result == 0) source->blob = source->keyfile_blob;
  return result;
}

int ssh_keysource_sign(AuthKeySource* source, const char* algorithm, size_t algorithm_length, const unsigned char* data,
                       size_t data_length, unsigned char** signature, size_t* signature_length) {
  if (source->agent) {
    size_t plain_length = 0;
    // The agent is given the signature's name, without the certificate part, and not the algorithm
    // name that was offered.
    const char* plain = ssh_keysource_plain_sig_name(algorithm, algorithm_length, &plain_length);
    return ssh_agent_sign(source->agent, source->identity, signature, signature_length, data, data_length, plain,
                          plain_length);
  }
  for (const HostKeyMethod* const* row = ssh_hostkey_methods(); *row; ++row) {
    const HostKeyMethod* method = *row;
    // The algorithm has a length and need not end in NUL, so lengths are compared first; a mere
    // prefix does not match.
    if (std::strlen(method->name) != algorithm_length || std::memcmp(method->name, algorithm, algorithm_length) != 0)
      continue;
    // Skips a row that cannot load from memory or sign, leaving a later row of the same name its
    // chance.
    if (!method->init_from_memory || !method->sign) continue;
    void* key = nullptr;
    int result = method->init_from_memory(source->transport, source->private_key, source->private_key_length,
                                          source->passphrase_copy, &key);
    if (result != 0) {
      // The method reports every load failure as -1; the loader recorded
      // the real reason (a wrong passphrase is -48) on the transport.
      char* message = nullptr;
      size_t message_length = 0;
      int recorded = ssh_transport_last_error(source->transport, &message, &message_length, false);
      if (recorded < 0) result = recorded;
    } else {
      SshDataPiece piece{data, data_length};
      result = method->sign(source->transport, signature, signature_length, 1, &piece, &key);
    }
    // Runs after success and failure alike, so the loaded key lives no longer than this call; key
    // is still null if loading never set it.
    if (method->destroy && key) method->destroy(source->transport, &key);
    return result;
  }
  return ssh_transport_set_error(source->transport, SSH_ERROR_METHOD_NONE,
                                 "No signing method can use this private key type");
}

const char* ssh_keysource_plain_sig_name(const char* name, size_t length, size_t* out_length) {
  *out_length = length;
  // Requires at least one character before the suffix, which also keeps the subtraction below from
  // pointing before the name.
  if (length < kCertSuffixLength + 1 ||
      std::memcmp(name + length - kCertSuffixLength, kCertSuffix, kCertSuffixLength) != 0)
    return name;
  // 35 is the 14 characters compared here plus the 21 of the suffix; the 43 below is 22 plus 21.
  // Cutting the suffix would lose "@openssh.com" as well, so these two return a constant.
  if (length == 35 && std::memcmp(name, "sk-ssh-ed25519", 14) == 0) {
    *out_length = sizeof kSkEd25519 - 1;
    return kSkEd25519;
  }
  if (length == 43 && std::memcmp(name, "sk-ecdsa-sha2-nistp256", 22) == 0) {
    *out_length = sizeof kSkEcdsa - 1;
    return kSkEcdsa;
  }
  *out_length = length - kCertSuffixLength;
  return name;
}

void ssh_keysource_clear(AuthKeySource* source) { release(source); }
