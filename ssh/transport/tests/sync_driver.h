// A small synchronous SSH client over the transport, for tests: identification
// lines, key exchange (also when the server starts one), service request,
// "none" and public-key authentication, IGNORE and global requests. It waits
// with poll() wherever the transport says it would block.
//
// The driver also stands in for the connection core: it provides the handler
// functions the packet reader calls and records what they were given. Its
// socket wrappers can drip bytes, flip a bit at a stream offset, inject bytes
// into what the server sends, and stall our sends.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ssh/transport/hostkey.h"
#include "ssh/transport/kex.h"
#include "ssh/transport/tests/test_util.h"
#include "ssh/transport/transport.h"

namespace ivrel::ssh_test {

struct DriverOptions {
  std::map<int, std::string> prefs;  // method type -> preference text
  bool compression = false;          // offer zlib
  // The key-exchange packets go to the test instead of the engine.
  bool raw_kex_packets = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// A received packet as the driver saw it.
struct PacketRecord {
  int result;         // what ssh_transport_read_packet returned
  size_t recv_calls;  // receive calls made while reading it
};

// The ten name-lists of the KEXINIT a fresh transport sends (kex, host key,
// ciphers and MACs each way, compression, languages), each split at its
// commas; configure, when given, sets the transport up first.
std::vector<std::vector<std::string>> offered_name_lists(const std::function<void(SshTransport*)>& configure = {});

class SyncDriver {
 public:
  explicit SyncDriver(int port, DriverOptions options = {});  // 127.0.0.1:port
  SyncDriver(int fd, bool adopt_fd, DriverOptions options);   // an already connected socket
  ~SyncDriver();
  SyncDriver(const SyncDriver&) = delete;
  SyncDriver& operator=(const SyncDriver&) = delete;

  SshTransport* transport() { return t_.get(); }
  int fd() const { return fd_; }

  // Identification lines and the first key exchange; 0 or the failing code.
  int handshake();
  int send_banner();
  int read_banner();
  // Runs a key exchange to its end (the first, or one the server started).
  int run_kex();
  // SERVICE_REQUEST "ssh-userauth" until SERVICE_ACCEPT; 0 or a code.
  int request_service();
  // USERAUTH_REQUEST "none"; returns the answer's message number or a code.
  int auth_none(const std::string& user);
  // USERAUTH_REQUEST "publickey" signed with the key in key_state.
  int auth_publickey(const std::string& user, const HostKeyMethod* method, void** key_state, const Bytes& blob);
  // The same with any signer (an agent, say): the request offers blob
  // under algorithm; sign() gets the data to sign and gives back the inner
  // signature, which goes out named signature_name (the plain algorithm
  // name of a certificate algorithm). Returns sign()'s failure as it is.
  using Signer = std::function<int(const Bytes& data, Bytes* signature)>;
  int auth_publickey(const std::string& user, const std::string& algorithm, const Bytes& blob,
                     const std::string& signature_name, const Signer& sign);
  // GLOBAL_REQUEST keepalive@openssh.com wanting a reply; 0 once a reply came.
  int keepalive();
  int send_ignore(size_t size);
  // Sends a payload, waiting while the socket is full.
  int send(const Bytes& payload);
  // Reads packets until pred() holds; server key exchanges are run on the way.
  int read_until(const std::function<bool()>& pred);
  // Reads one packet (waiting for input); runs a server key exchange it starts.
  int read_one();

  // What the handlers were given.
  std::vector<PacketRecord> packets;
  std::vector<Bytes> kex_packets;  // raw_kex_packets mode
  std::vector<Bytes> auth_messages;
  std::vector<Bytes> queued_replies;  // ssh_reactor_queue_raw_packet
  std::vector<Bytes> channel_events;  // "kind:channel..." records of the channel handlers
  int service_accepts = 0;
  int global_replies = 0;
  int kex_completed = 0;
  KexState kex{};

  // Socket wrappers.
  size_t recv_calls = 0;
  bool drip = false;    // tiny reads, every other call would block
  long flip_at = -1;    // stream offset (server bytes) whose bit 0 flips
  long inject_at = -1;  // stream offset at which inject_bytes are delivered
  std::string inject_bytes;
  bool inject_after_first_packet = false;  // inject_at = end of the server's first packet
  size_t banner_end = 0;                   // stream offset after the server's identification line
  size_t delivered = 0;                    // server bytes handed to the transport
  std::string sent;                        // every byte we sent
  bool stall_sends = false;                // our sends would block
  // Pauses before reading the awaited key-exchange message (e.g. 21), so
  // that it and the packet after it arrive in one receive.
  int pause_before = 0;
  // Like the connection core's write side: while a packet of ours is
  // queued, packets already received are read first.
  bool read_while_queued = false;

  // Message numbers of our packets sent before keys were in use.
  std::vector<int> plain_messages_sent() const;

  // Called by the packet reader's handlers.
  void on_kex_packet(unsigned char* packet, size_t length);

 private:
  static ssize_t recv_hook(int fd, void* buf, size_t len, int flags, SshTransport* t);
  static ssize_t send_hook(int fd, const void* buf, size_t len, int flags, SshTransport* t);
  ssize_t do_recv(void* buf, size_t len, int flags);
  bool wait(short events);
  int read_raw();
  int flush_replies();
  void setup();

  DriverOptions options_;
  TransportPtr t_;
  int fd_ = -1;
  bool own_fd_ = true;
  std::string socket_bytes_;  // everything read from the socket
  size_t injected_ = 0;       // inject_bytes already delivered
  bool in_kex_ = false;
};

}  // namespace ivrel::ssh_test
