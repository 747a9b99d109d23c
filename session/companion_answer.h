// What a server says about sockets, read strictly: the address a remote
// socket path or pipe name takes in the browser, and what the companion's
// discovery, platform probe and installation print. The server's bytes are
// outside input: their size, line breaks and encoding are checked here, and
// nothing here runs commands or touches the main loop.
#pragma once

#include <cstddef>

#include "foundation/address.h"

enum CompanionSocketAnswer {
  COMPANION_NO_SOCKET,       // nothing but white space
  COMPANION_SOCKET,          // one companion socket, *address set
  COMPANION_INVALID_SOCKET,  // anything else
};

// The address of a remote Unix socket path (starting with "/") or pipe name
// in http+unix:// or http+pipe:// form, or null when the browser could not
// load it: a path that no pseudo host can name (over 141 bytes), a line
// break or NUL, or text that is not UTF-8.
WebAddress* session_socket_address(const char* path, size_t length);

// A discovery's whole output: nothing, or one companion socket path (ending
// in "/" + the service name), launchd path or companion pipe name, at most
// 4096 bytes on one line.
CompanionSocketAnswer companion_read_socket(const char* output, size_t length, WebAddress** address);
// An installation's output: its last line, read as a discovery's.
CompanionSocketAnswer companion_read_installed_socket(const char* output, size_t length, WebAddress** address);

// The archive for the platform probe's answer (static text), or null when
// none is packaged; *answer gets the trimmed answer as valid UTF-8 (new text).
const char* companion_read_platform(const char* output, size_t length, char** answer);

// Why an installation failed: its standard error as valid UTF-8 of at most
// 8192 bytes, trimmed, or "No valid response from the server." when that
// leaves nothing. output may be null. New text.
char* companion_failure_reason(const char* output, size_t length);
