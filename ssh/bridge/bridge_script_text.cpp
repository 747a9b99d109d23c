// The script builders' text buffer: grows by doubling, wipes every buffer it
// leaves behind, and quotes words for the POSIX shell and PowerShell.
#include "ssh/bridge/bridge_script_text.h"

#include <cstdio>
#include <cstdlib>

#include "ssh/transport/wire.h"

// Appends bytes to one heap block that keeps a NUL behind its last byte. Appends go through
// reserve, which makes room for the new bytes plus that NUL; once a step fails, later appends do
// nothing, so callers can chain calls and check once at the end. release hands the block over
// without wiping it and leaves the builder empty.
ScriptText::~ScriptText() { ssh_secret_free(data_, capacity_); }

bool ScriptText::reserve(size_t more) {
  if (failed_) return false;
  if (more > SIZE_MAX - size_ - 1) {
    failed_ = true;
    return false;
  }
  size_t needed = size_ + more + 1;
  if (needed <= capacity_) return true;
  // With 256 held and 600 needed the loop tries 512, then 1024; near the top of size_t it takes
  // the exact need instead of overflowing.
  size_t capacity = capacity_ ? capacity_ : 256;
  while (capacity < needed) capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
  auto* grown = static_cast<char*>(std::malloc(capacity));
  if (!grown) {
    failed_ = true;
    return false;
  }
  if (data_) {
    std::memcpy(grown, data_, size_);
    ssh_secret_free(data_, capacity_);
  }
  data_ = grown;
  capacity_ = capacity;
  return true;
}

ScriptText& ScriptText::add(const char* bytes, size_t length) {
  if (!reserve(length)) return *this;
  if (length) std::memcpy(data_ + size_, bytes, length);
  size_ += length;
  data_[size_] = '\0';
  return *this;
}

ScriptText& ScriptText::add_number(uint64_t value) {
  char digits[24];
  int n = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(value));
  return add(digits, static_cast<size_t>(n));
}

ScriptText& ScriptText::add_quoted(const char* bytes, size_t length, const char* quote) {
  if (!bytes || !script_no_nul(bytes, length)) {
    fail();
    return *this;
  }
  add("'", 1);
  size_t start = 0;
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != '\'') continue;
    // The bytes before a quote go out in one piece, then the replacement stands in for it: a'b as
    // a POSIX word becomes 'a'\''b'.
    add(bytes + start, i - start).add(quote);
    start = i + 1;
  }
  return add(bytes + start, length - start).add("'", 1);
}

char* ScriptText::release(size_t* length_out) {
  if (length_out) *length_out = 0;
  if (failed_ || !reserve(0)) return nullptr;
  char* text = data_;
  if (length_out) *length_out = size_;
  data_ = nullptr;
  size_ = capacity_ = 0;
  return text;
}
