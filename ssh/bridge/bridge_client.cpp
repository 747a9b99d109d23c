// The rule for Windows pipe names that every part of the bridge client
// shares. Records and starts are bridge_manager.cpp's, the socket service
// socket_service.cpp's.
#include "ssh/bridge/bridge_client.h"

#include <cstring>

bool bridge_pipe_name_valid(const char* name, size_t length) {
  static const char kPrefix[] = "\\\\.\\pipe\\";
  constexpr size_t kPrefixLength = sizeof kPrefix - 1;
  if (!name || length < 10 || length > 110 || std::memcmp(name, kPrefix, kPrefixLength) != 0) return false;
  for (size_t i = kPrefixLength; i < length; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}
