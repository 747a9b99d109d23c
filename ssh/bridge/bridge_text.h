// Text a server wrote (a helper's standard error) as it goes into an error
// message: the last 4096 bytes only, cut at a character boundary, with
// bytes that are not UTF-8 (and NUL) shown as U+FFFD. The sentences the
// client reacts to are looked for in the whole text first; one that the
// tail no longer holds is put in front of it, so that callers still find it.
// It does not decide what a text means.
#pragma once

#include <cstddef>

inline constexpr size_t BRIDGE_SERVER_TEXT_TAIL = 4096;
inline constexpr char BRIDGE_TEXT_SUDO_PASSWORD[] = "A sudo password is required to start the socket bridge.";

// New memory (free with free()), NUL-terminated, its length in *length_out;
// none when it cannot be allocated.
char* bridge_server_text(const char* text, size_t length, size_t* length_out);
