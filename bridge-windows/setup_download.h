// The HTTPS download of the companion's Windows installer into an open file,
// with WinHTTP: no redirects, a size limit, and every wait cut short at the
// setup's deadline. Where the file lives and what is done with it afterwards
// is win_setup's.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

struct SetupDownload {
  std::wstring host;
  uint16_t port = 443;
  std::wstring path;
  uint64_t limit = 0;        // most body bytes accepted
  uint64_t deadline_ms = 0;  // GetTickCount64 value at which the setup gives up
};

// Writes the body of a 200 answer to `file` and flushes it. Throws the setup
// sentences of the download steps, and "Ivrel Dazi setup timed out." when the
// deadline passes first.
void setup_download(const SetupDownload& download, HANDLE file);
