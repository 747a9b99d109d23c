// SshError constructors, copy and formatted variants. None of them fails:
// when a text cannot be built, the value keeps its numbers and carries the
// fixed allocation message instead.
#include "ssh/core/ssh_error.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Static text, so an error that falls back to it borrows the message and leaves nothing for the
// caller to free.
const char SSH_ERROR_ALLOCATION_MESSAGE[] = "Error diagnostic text could not be allocated.";

namespace {

constexpr char kClosing[] = "The SSH connection is closing.";
constexpr char kSessionUnavailable[] = "The SSH session is no longer available.";

// The numbers of `base` with the fixed allocation message and no detail.
SshError allocation_failure(const SshError& base) {
  SshError e = base;
  e.message = SSH_ERROR_ALLOCATION_MESSAGE;
  e.message_length = sizeof SSH_ERROR_ALLOCATION_MESSAGE - 1;
  e.detail = nullptr;
  e.detail_length = 0;
  return e;
}

// Writes length + 1 bytes, so `to` must have room for the closing NUL. The null check keeps memcpy
// away from an absent text.
void copy_text(char* to, const char* from, size_t length) {
  if (length > 0 && from) std::memcpy(to, from, length);
  to[length] = '\0';
}

void vformat_on(SshError* out, char** owned, const char* format, const SshError& base, va_list args) {
  *owned = nullptr;
  // vsnprintf consumes the list it is given, so the measuring pass works on a copy and leaves
  // `args` intact for the writing pass.
  va_list measure;
  va_copy(measure, args);
  int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  size_t detail_length = base.detail ? base.detail_length : 0;
  // The block needs n + detail_length + 2 bytes. The limit is moved to the other side so that the
  // sum cannot wrap, and a negative n is caught before the cast.
  if (n < 0 || detail_length > SIZE_MAX - 2 - static_cast<size_t>(n)) {
    *out = allocation_failure(base);
    return;
  }
  size_t length = static_cast<size_t>(n);
  // Message, NUL, detail, NUL: with a 5-byte message and a 3-byte detail the block is 10 bytes and
  // the detail starts at offset 6.
  auto* block = static_cast<char*>(std::malloc(length + detail_length + 2));
  if (!block) {
    *out = allocation_failure(base);
    return;
  }
  if (std::vsnprintf(block, length + 1, format, args) != n) {
    std::free(block);
    *out = allocation_failure(base);
    return;
  }
  // Built in a local and stored last, so `out` may be the same object as `base`.
  SshError e = base;
  e.message = block;
  e.message_length = length;
  if (base.detail) {
    copy_text(block + length + 1, base.detail, detail_length);
    e.detail = block + length + 1;
  } else {
    e.detail = nullptr;
    e.detail_length = 0;
  }
  *out = e;
  *owned = block;
}

}  // namespace

void ssh_error_local(SshError* out, int32_t code, const char* message, size_t length, int32_t sys_errno) {
  *out = SshError{SSH_ERROR_LOCAL, code, sys_errno, 0, 0, message, length, nullptr, 0};
}

void ssh_error_make(SshError* out, int32_t code, const char* message, size_t length) {
  *out = SshError{SSH_ERROR_SSH, code, 0, 0, 0, message, length, nullptr, 0};
}

void ssh_error_closing(SshError* out) { ssh_error_local(out, SSH_LOCAL_CLOSING, kClosing, sizeof kClosing - 1, 0); }

SshError ssh_error_session_unavailable() {
  // The macro takes sizeof of its text, which works here because the constant is an array; a
  // pointer would give a wrong length.
  return SSH_ERROR_LITERAL(SSH_CODE_SESSION_UNAVAILABLE, kSessionUnavailable);
}

void ssh_error_copy(SshError* out, char** owned, const SshError* error) {
  *owned = nullptr;
  // With both lengths 0 there is nothing to copy: the pointers are passed on as they are and
  // *owned stays null.
  if (error->message_length == 0 && error->detail_length == 0) {
    *out = *error;
    return;
  }
  size_t ml = error->message_length, dl = error->detail_length;
  char* block = nullptr;
  // The first comparison keeps the subtraction in the second from wrapping; together they keep ml
  // + dl + 2 within size_t.
  if (ml <= SIZE_MAX - 2 && dl <= SIZE_MAX - 2 - ml) block = static_cast<char*>(std::malloc(ml + dl + 2));
  if (!block) {
    *out = allocation_failure(*error);
    return;
  }
  copy_text(block, error->message, ml);
  copy_text(block + ml + 1, error->detail, dl);
  *out = *error;
  out->message = block;
  out->detail = block + ml + 1;
  *owned = block;
}

void ssh_error_format_on(SshError* out, char** owned, const char* format, const SshError* base, ...) {
  va_list args;
  va_start(args, base);
  vformat_on(out, owned, format, *base, args);
  va_end(args);
}

void ssh_error_format(SshError* out, char** owned, int32_t code, const char* format, ...) {
  SshError base{SSH_ERROR_SSH, code, 0, 0, 0, nullptr, 0, nullptr, 0};
  va_list args;
  va_start(args, format);
  vformat_on(out, owned, format, base, args);
  va_end(args);
}
