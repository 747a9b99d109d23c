// One client-side SSH transport connection: identification lines, the binary
// packet protocol with its ciphers, MACs and compression, sequence numbers,
// negotiated methods and the session identifier. It never waits on the
// network itself: the connection core calls in when the socket is ready and
// gets a result or SSH_ERROR_EAGAIN back. A transport without a socket also
// serves as a plain context (allocator and last error).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "ssh/transport/errors.h"

struct CipherMethod;
struct MacMethod;
struct CompMethod;
struct HostKeyMethod;
struct KexMethod;
struct SSHReactor;

// Allocator operations; the context word given to ssh_transport_new is passed
// back as the last argument.
using SshAllocFunc = void* (*)(size_t size, void* context);
using SshFreeFunc = void (*)(void* pointer, void* context);
using SshReallocFunc = void* (*)(void* pointer, size_t size, void* context);

// Socket operations: byte count, 0 at end of stream, SSH_SOCKET_WOULD_BLOCK,
// or minus errno.
struct SshTransport;
using SshSendFunc = ssize_t (*)(int fd, const void* data, size_t length, int flags, SshTransport* transport);
using SshRecvFunc = ssize_t (*)(int fd, void* buffer, size_t length, int flags, SshTransport* transport);

// Sizes and limits of the packet layer.
constexpr size_t SSH_TRANSPORT_BUFFER_SIZE = 35000;  // output buffer; largest chacha20 packet
// One receive takes up to this much: a bulk transfer's packets then come in
// a few large reads rather than one read each.
constexpr size_t SSH_TRANSPORT_INPUT_SIZE = 0x40000;
// Packets queued for one send (ssh_transport_queue_packet) fill up to this
// much, and the output buffer has room for one more packet beyond it.
constexpr size_t SSH_TRANSPORT_BATCH_SIZE = 0x40000;
constexpr uint32_t SSH_PACKET_MAX = 40000;     // largest packet and gather total
constexpr size_t SSH_PAYLOAD_MAX_OUT = 34743;  // largest outgoing payload
constexpr size_t SSH_COMPRESS_ROOM = 34739;    // room for the compressed first part
constexpr size_t SSH_DECOMPRESS_MAX = 40000;   // largest decompressed payload
inline constexpr char SSH_CLIENT_IDENT[] = "SSH-2.0-libssh2_1.11.2_DEV\r\n";
constexpr size_t SSH_CLIENT_IDENT_LEN = sizeof(SSH_CLIENT_IDENT) - 1;  // 28, hashed without CR LF

// State bits.
constexpr uint32_t SSH_STATE_INITIAL_KEX = 1;   // first key exchange not yet complete
constexpr uint32_t SSH_STATE_KEXINIT_SENT = 2;  // our KEXINIT is out in the running exchange
constexpr uint32_t SSH_STATE_NEWKEYS = 4;       // keys in use
constexpr uint32_t SSH_STATE_AUTHENTICATED = 8;

// Method types of ssh_transport_method_name and ssh_transport_set_method_prefs.
enum SshMethodType : int {
  SSH_METHOD_KEX = 0,
  SSH_METHOD_HOSTKEY = 1,
  SSH_METHOD_CRYPT_CS = 2,
  SSH_METHOD_CRYPT_SC = 3,
  SSH_METHOD_MAC_CS = 4,
  SSH_METHOD_MAC_SC = 5,
  SSH_METHOD_COMP_CS = 6,
  SSH_METHOD_COMP_SC = 7,
  SSH_METHOD_LANG_CS = 8,
  SSH_METHOD_LANG_SC = 9,
  SSH_METHOD_SIGN_ALGO = 10,
};

// One direction of the connection (the reader uses server-to-client, the
// writer client-to-server).
struct SshDirection {
  char* ident;             // server's identification line, no CR LF
  unsigned char* kexinit;  // KEXINIT payload kept for the exchange hash
  size_t kexinit_len;
  const CipherMethod* crypt;
  void* crypt_state;
  const MacMethod* mac;
  uint32_t seqno;
  void* mac_state;
  const CompMethod* comp;
  void* comp_state;
  uint64_t bytes_since_keys;  // framed bytes carried under the keys in use
  uint64_t packets_since_keys;
  char* crypt_prefs;
  char* mac_prefs;
  char* comp_prefs;
  char* lang_prefs;
};

// The packet being read; survives an SSH_ERROR_EAGAIN return. The buffer
// stays with the transport from packet to packet and grows to the largest
// packet seen.
struct SshPacketAssembly {
  bool started;  // the first unit has been taken
  uint32_t packet_length;
  size_t total;   // bytes of the whole packet: length field, body, MAC or tag
  size_t filled;  // bytes of it gathered so far
  unsigned char* buffer;
  size_t capacity;  // bytes allocated at buffer
};

struct SshTransport {
  void* alloc_context;
  SshAllocFunc alloc;
  SshFreeFunc release;
  SshReallocFunc resize;
  SshSendFunc send;
  SshRecvFunc recv;

  char* kex_prefs;
  char* hostkey_prefs;
  uint32_t state;
  bool compression_enabled;

  const KexMethod* kex;
  bool ignore_guessed_packet;
  unsigned char* session_id;
  size_t session_id_len;

  const HostKeyMethod* hostkey;
  void* hostkey_state;
  unsigned char* server_hostkey;
  size_t server_hostkey_len;

  char* server_sig_algs;
  char* sign_algo_prefs;
  bool strict_kex;

  SshDirection remote;  // server-to-client
  SshDirection local;   // client-to-server

  int socket_fd;
  bool closed;

  int err_code;
  const char* err_msg;

  unsigned char inbuf[SSH_TRANSPORT_INPUT_SIZE];
  size_t in_read;  // first unconsumed byte
  size_t in_fill;  // end of received bytes
  SshPacketAssembly packet;

  unsigned char outbuf[SSH_TRANSPORT_BATCH_SIZE + SSH_TRANSPORT_BUFFER_SIZE];
  size_t out_len;  // framed bytes; non-zero: a send is pending
  size_t out_sent;
  // Random bytes for packet padding, drawn in one call for many packets (a
  // draw costs a system call); the unused ones are at the end.
  unsigned char padding_pool[4096];
  size_t padding_left;

  uint8_t expected_kex_msg;    // message the first exchange waits for (0: none)
  bool ext_info_window;        // the next packet may be EXT_INFO (right after the first NEWKEYS)
  bool newkeys_pending;        // NEWKEYS read, the new keys not yet installed
  uint32_t disconnect_reason;  // from the server's DISCONNECT
  char disconnect_text[256];   // its description, control characters replaced
};

SshTransport* ssh_transport_new(SshAllocFunc alloc, SshFreeFunc release, SshReallocFunc resize, void* context);
int ssh_transport_free(SshTransport* transport);
void ssh_transport_set_socket(SshTransport* transport, int fd);
int ssh_transport_send_banner(SshTransport* transport, size_t* sent);
int ssh_transport_read_banner(SshTransport* transport, char* buffer, size_t size, size_t* count);
int ssh_transport_read_packet(SshTransport* transport, SSHReactor* reactor);
int ssh_transport_send_packet(SshTransport* transport, const unsigned char* data, size_t data_len,
                              const unsigned char* data2, size_t data2_len);
int ssh_transport_flush(SshTransport* transport);
// Frames a packet behind those already waiting and sends nothing: 0, or a
// code (SSH_ERROR_BAD_USE when ssh_transport_can_queue is false). The caller
// sends the batch with ssh_transport_flush; ssh_transport_send_packet needs
// it sent first.
int ssh_transport_queue_packet(SshTransport* transport, const unsigned char* data, size_t data_len,
                               const unsigned char* data2, size_t data2_len);
// Whether one more packet of any size fits the batch.
bool ssh_transport_can_queue(const SshTransport* transport);
bool ssh_transport_input_pending(const SshTransport* transport);
const char* ssh_transport_method_name(SshTransport* transport, int method_type);
int ssh_transport_last_error(SshTransport* transport, char** message, size_t* length, bool copy);
const unsigned char* ssh_transport_session_id(const SshTransport* transport, size_t* length);
void ssh_transport_set_authenticated(SshTransport* transport);
// What the keys in use have carried: the larger count of the two directions
// for framed bytes and for packets (the connection core re-keys on them).
void ssh_transport_traffic_since_keys(const SshTransport* transport, uint64_t* bytes, uint64_t* packets);
// The description the server gave in its DISCONNECT (empty when none came),
// and its reason code.
const char* ssh_transport_disconnect_reason(const SshTransport* transport, uint32_t* reason);
