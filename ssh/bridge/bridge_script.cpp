// Text the bridge client puts on the helper's command line.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ssh/bridge/bridge_client.h"

namespace {

bool allowed_template(const RemoteAllowlistEntry& entry) {
  if (!entry.path || entry.path_length == 0) return false;
  if (entry.path[0] == '/') return true;
  if (entry.scope != 0 || entry.path_length < 3) return false;
  return std::memcmp(entry.path, "%h/", 3) == 0 || std::memcmp(entry.path, "%c/", 3) == 0;
}

// One word for a POSIX shell: single quotes, each ' written as '\''.
void append_quoted(std::string& out, const char* text, size_t length) {
  out += '\'';
  for (size_t i = 0; i < length; ++i) {
    if (text[i] == '\'')
      out += "'\\''";
    else
      out += text[i];
  }
  out += '\'';
}

}  // namespace

char* bridge_script_allowlist_args(const RemoteAllowlistEntry* entries, size_t count) {
  if (count > 0 && !entries) return nullptr;
  try {
    std::string text;
    for (size_t i = 0; i < count; ++i) {
      if (!allowed_template(entries[i])) return nullptr;
      text += entries[i].scope == 1 ? " --system-allowlist " : " --user-allowlist ";
      append_quoted(text, entries[i].path, entries[i].path_length);
    }
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
  } catch (...) {  // std::bad_alloc
    return nullptr;
  }
}
