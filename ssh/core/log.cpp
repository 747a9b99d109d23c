// The IvrelSSH log shim.
#include "ssh/core/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

char* ssh_log_copy_format(const char* format) {
  size_t length = std::strlen(format);
  // Dropping qualifiers only shortens the text, so the input length plus the terminator is enough.
  auto* copy = static_cast<char*>(std::malloc(length + 1));
  if (!copy) return nullptr;
  size_t out = 0;
  for (size_t i = 0; i < length;) {
    // At the last character, i + 1 reads the terminator, so a trailing "%" is copied as it is.
    if (format[i] == '%' && format[i + 1] == '{') {
      copy[out++] = '%';
      const char* close = std::strchr(format + i + 2, '}');
      if (close) {
        // For "%{public}lld" the brace closes at index 8, so copying resumes at 9 and gives
        // "%lld".
        i = static_cast<size_t>(close - format) + 1;
        continue;
      }
      ++i;  // no closing brace: copy the rest unchanged
      continue;
    }
    copy[out++] = format[i++];
  }
  copy[out] = '\0';
  return copy;
}

void ssh_log(int category, int level, const char* format, ...) {
  if (level < SSH_LOG_NOTICE && !std::getenv("IVRELSSH_LOG")) return;
  char* stripped = ssh_log_copy_format(format);
  if (!stripped) return;
  va_list args;
  va_start(args, format);
  // stdio locks are recursive: the three writes below retake this one, and no other thread's
  // output falls between them.
  flockfile(stderr);
  std::fprintf(stderr, "IvrelSSH[%d]: ", category);
  std::vfprintf(stderr, stripped, args);
  std::fputc('\n', stderr);
  funlockfile(stderr);
  va_end(args);
  std::free(stripped);
}

void ssh_log_bridge_stream_closed(void*, unsigned long long, unsigned long long, long long descriptor) {
  ssh_log(SSH_LOG_RELAY, SSH_LOG_DEBUG,
          "Socket bridge stream dispatch sources cancelled; closing local socket %{public}lld", descriptor);
}
