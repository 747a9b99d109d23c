// The growing text the script builders write into. Its memory is wiped
// whenever it moves or is dropped, because a script may carry a password;
// nothing here knows what a script means beyond its quoting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class ScriptText {
 public:
  ScriptText() = default;
  ~ScriptText();
  ScriptText(const ScriptText&) = delete;
  ScriptText& operator=(const ScriptText&) = delete;

  // Appending after a failed allocation does nothing; ok() tells.
  ScriptText& add(const char* bytes, size_t length);
  ScriptText& add(const char* text) { return add(text, std::strlen(text)); }
  ScriptText& add_number(uint64_t value);
  // One POSIX shell word: single quotes, each ' written as '\''. Fails the
  // text on a NUL byte.
  ScriptText& add_sh_quoted(const char* bytes, size_t length) { return add_quoted(bytes, length, "'\\''"); }
  // One PowerShell single-quoted string: each ' doubled. Fails the text on a
  // NUL byte.
  ScriptText& add_ps_quoted(const char* bytes, size_t length) { return add_quoted(bytes, length, "''"); }
  void fail() { failed_ = true; }

  bool ok() const { return !failed_; }
  const char* data() const { return data_ ? data_ : ""; }
  size_t size() const { return size_; }
  // The NUL-terminated text for the caller (free with free()), or none when
  // anything failed; the builder is empty afterwards.
  char* release(size_t* length_out);

 private:
  bool reserve(size_t more);
  // The bytes in single quotes, each single quote written as `quote`.
  ScriptText& add_quoted(const char* bytes, size_t length, const char* quote);

  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  bool failed_ = false;
};

// The bytes are free of NUL.
inline bool script_no_nul(const char* bytes, size_t length) { return !std::memchr(bytes, '\0', length); }
