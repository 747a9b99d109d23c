// SshError: the error value every IvrelSSH completion callback receives.
//
// A plain value, passed by value. Its texts are borrowed (not NUL-terminated
// by contract; the lengths count) unless the value came from ssh_error_copy
// or a formatting constructor, which hand the one block that holds the texts
// to the caller; the caller frees that block (free()) when it drops the value.
// Kind 0 means success. Callers test the kind, then the code; the message is
// what the desktop programs show.
#pragma once

#include <cstddef>
#include <cstdint>

enum SshErrorKind : uint32_t {
  SSH_ERROR_NONE = 0,
  SSH_ERROR_LOCAL = 1,            // refused or not set up on this machine
  SSH_ERROR_SSH = 2,              // an SSH-level operation failed or ended
  SSH_ERROR_HOST_KEY = 3,         // the owner did not trust the host key
  SSH_ERROR_PACKAGED_HELPER = 4,  // no packaged socket-bridge helper
};

// Codes of kind 1 (local).
enum SshLocalCode : int32_t {
  SSH_LOCAL_INTERNAL = 0,
  SSH_LOCAL_SOCKS_CREATE = 1,
  SSH_LOCAL_SOCKS_RESOLVE = 2,
  SSH_LOCAL_SOCKS_BIND = 3,
  SSH_LOCAL_SOCKS_LISTEN = 4,
  SSH_LOCAL_SOCKS_GONE = 5,
  SSH_LOCAL_INVALID_SOCKET_PATH = 6,
  SSH_LOCAL_PRIVILEGE_CONFLICT = 7,
  SSH_LOCAL_CLOSING = 9,
  SSH_LOCAL_HELPER_INSTALL = 10,
  SSH_LOCAL_SOCKET_SERVICE = 11,
  SSH_LOCAL_SUDO_PASSWORD_NEEDED = 12,
  SSH_LOCAL_PROXY_SETUP = 13,
};

// Codes of kind 2 (SSH).
enum SshCode : int32_t {
  SSH_CODE_INTERNAL = 0,
  SSH_CODE_CIPHERS = 1,
  SSH_CODE_HANDSHAKE = 2,
  SSH_CODE_NO_HOST_KEY = 3,
  SSH_CODE_AUTHENTICATION = 4,
  SSH_CODE_SOCKET_SETUP = 5,
  SSH_CODE_SESSION_UNAVAILABLE = 6,
  SSH_CODE_COULD_NOT_START = 7,
  SSH_CODE_OPEN_TIMED_OUT = 8,
  SSH_CODE_REJECTED = 9,
  SSH_CODE_KEY_LOCKED = 10,
  SSH_CODE_BAD_INPUT = 11,
  SSH_CODE_OUTPUT_LIMIT = 12,
  SSH_CODE_OUTPUT_ALLOCATION = 13,
  SSH_CODE_TIMED_OUT = 14,
  SSH_CODE_CANCELLED = 15,
  SSH_CODE_CLOSING = 16,
};

// Codes of kind 3 and 4.
constexpr int32_t SSH_HOST_KEY_NOT_TRUSTED = 1;
constexpr int32_t SSH_PACKAGED_NO_BINARY = 0;
constexpr int32_t SSH_PACKAGED_NO_LOADER = 1;
constexpr int32_t SSH_PACKAGED_READ_FAILED = 2;

struct SshError {
  uint32_t kind;
  int32_t code;
  int32_t sys_errno;     // errno of a failed system call, else 0
  int32_t library_code;  // the transport's negative status code behind it, else 0
  uint32_t open_reason;  // CHANNEL_OPEN_FAILURE reason with kind 2 code 9, else 0
  const char* message;
  size_t message_length;
  const char* detail;  // optional second text; null and 0 when absent
  size_t detail_length;
};

// The message every copy or format falls back to when its text cannot be built.
extern const char SSH_ERROR_ALLOCATION_MESSAGE[];  // 45 bytes

// Kind 1 with the code, message and errno; no detail.
void ssh_error_local(SshError* out, int32_t code, const char* message, size_t length, int32_t sys_errno);
// Kind 2 with the code and message; numbers 0, no detail.
void ssh_error_make(SshError* out, int32_t code, const char* message, size_t length);
// Kind 1, code 9, "The SSH connection is closing."
void ssh_error_closing(SshError* out);
// Kind 2, code 6, "The SSH session is no longer available."
SshError ssh_error_session_unavailable();

// ssh_error_make as a value; SSH_ERROR_LITERAL takes a string literal.
inline SshError ssh_error_of(int32_t code, const char* message, size_t length) {
  SshError error;
  ssh_error_make(&error, code, message, length);
  return error;
}
#define SSH_ERROR_LITERAL(code, text) ssh_error_of((code), (text), sizeof(text) - 1)
// ssh_error_local as a value.
inline SshError ssh_error_local_of(int32_t code, const char* message, size_t length, int32_t sys_errno = 0) {
  SshError error;
  ssh_error_local(&error, code, message, length, sys_errno);
  return error;
}
// The message of every SSH_CODE_CANCELLED error.
inline constexpr char SSH_ERROR_CANCELLED_MESSAGE[] = "The SSH operation was cancelled.";

// Copies the error's texts into one new block (message, NUL, detail, NUL)
// handed over through *owned (null when nothing was allocated).
void ssh_error_copy(SshError* out, char** owned, const SshError* error);

// A formatted message on the numbers (and detail) of `base`; the new block
// goes to *owned.
void ssh_error_format_on(SshError* out, char** owned, const char* format, const SshError* base, ...)
    __attribute__((format(printf, 3, 5)));
// The same on a kind-2 base with the given code and all numbers 0.
void ssh_error_format(SshError* out, char** owned, int32_t code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
