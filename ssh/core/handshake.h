// The connection handshake and key-exchange driving.
//
// The handshake turns a new reactor's bare socket into a connection on which
// user authentication can begin: it sends our identification line, reads the
// server's (noting OpenSSH for Windows), runs the first key exchange, asks
// for the "ssh-userauth" service and waits for SERVICE_ACCEPT, all under one
// 60 s limit and without blocking the reactor's queue. Its completion runs
// once, on the reactor's queue: 0, or the code that failed the reactor (-9
// for the time-out).
//
// The same driver runs every later key exchange: the server may send KEXINIT
// at any time, and a connected reactor starts one itself once the keys in
// use have carried their share (below). The exchange then takes the
// reactor's socket handlers until it completes (60 s limit of its own after
// the handshake) and gives them back to the phase it interrupted; nothing
// but key-exchange packets is written meanwhile.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/reactor.h"
#include "ssh/core/ssh_error.h"

// The SERVICE_REQUEST / SERVICE_ACCEPT payload after its message number.
constexpr size_t SSH_SERVICE_MESSAGE_LENGTH = 17;
// The first 28 bytes of an OpenSSH for Windows identification line.
inline constexpr char SSH_WINDOWS_BANNER_PREFIX[] = "SSH-2.0-OpenSSH_for_Windows_";
// Both limits of the handshake and of a re-exchange.
constexpr uint64_t SSH_HANDSHAKE_TIMEOUT_NS = 60ull * 1000000000ull;

// A connected reactor re-keys once the keys in use have carried this much in
// either direction, or are this old (RFC 4253 section 9; RFC 4344 for the
// packets, which keeps sequence numbers from repeating under one key). The
// reactor's rekey_* fields lower them (tests).
constexpr uint64_t SSH_REKEY_BYTES = 1ull << 30;
constexpr uint64_t SSH_REKEY_PACKETS = 1ull << 31;
constexpr uint64_t SSH_REKEY_INTERVAL_NS = 3600ull * 1000000000ull;

// On the caller's queue, right after the reactor was made: records the
// completion and posts the handshake's start to the reactor's queue.
void ssh_handshake_start(SSHReactor* reactor, HandshakeCompletion completion, void* argument);
// Any queue: posts a shutdown of the socket and a failure with -13.
void ssh_handshake_abort(SSHReactor* reactor);

// Starts a key exchange (the first, or a re-exchange); 0 or a code.
int ssh_handshake_start_kex(SSHReactor* reactor);
// Advances the key exchange and sets the reactor's interest from its
// answer; 0, or the exchange's error when it failed.
int ssh_handshake_drive_kex(SSHReactor* reactor);

// On a connected reactor with no key exchange running: starts a re-exchange
// when the keys in use are due for one. Checked as packets are read and
// before each operation is written. True when one was started or the
// reactor failed (with `operation`): the caller stops reading or writing.
bool ssh_handshake_rekey_if_due(SSHReactor* reactor, int operation);

// From the packet reader: KEXINIT, NEWKEYS and 30 to 49 (the packet now
// belongs to the key exchange), and SERVICE_ACCEPT.
void ssh_handshake_on_kex_packet(SSHReactor* reactor, unsigned char* packet, size_t length);
void ssh_handshake_on_service_accept(SSHReactor* reactor, const unsigned char* payload, size_t length);

// The key exchange's handlers, when one runs as the reactor starts.
void ssh_handshake_install_kex_handlers(SSHReactor* reactor);
// Ends the handshake with a code (the reactor failed in the handshake).
void ssh_handshake_fail(SSHReactor* reactor, int code);
// The key exchange reached its complete state.
void ssh_handshake_on_kex_done(SSHReactor* reactor);

// Whether an identification line (without CR LF) names OpenSSH for Windows.
bool ssh_handshake_banner_is_windows(const char* line, size_t length);

// When `code` is -13 and the server sent a DISCONNECT with a description,
// borrows that description (control characters shown as '?') as the error's
// detail; otherwise leaves the error as it is. On the reactor's queue.
void ssh_error_add_disconnect_detail(SshError* error, const SshTransport* transport, int code);

// The error the owner shows for a handshake that ended with `code`: kind 2,
// code 2, library code `code`, "SSH handshake failed with code %d (%.*s)."
// with the transport's last message when its code is this code, else "Timed
// out waiting for the SSH server" for -9 and "Could not complete the SSH
// handshake" otherwise; the server's DISCONNECT description, when it gave
// one, is the detail. On the reactor's queue; the texts go to *owned.
void ssh_handshake_result_error(SshTransport* transport, int code, SshError* out, char** owned);
