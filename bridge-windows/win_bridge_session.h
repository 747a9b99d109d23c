// The frame session of the Windows helper: bridge mode carries streams to one
// named pipe, service mode answers AUTHORIZE and keeps WATCHes. It owns the
// stream and watch tables, the input buffer, the idle limit and the rules of
// each frame; the threads and I/O under it are win_bridge_io's.
#pragma once

#include <string>

#include "bridge-windows/win_bridge_io.h"

enum class WinBridgeMode { bridge, service };

inline constexpr size_t WIN_BRIDGE_MAX_STREAMS = 64;
inline constexpr size_t WIN_BRIDGE_MAX_WATCHES = 64;
inline constexpr uint64_t WIN_BRIDGE_IDLE_LIMIT_MS = 120000;

// The pipe allowlist every check of the process reads (http-pipe.allow or
// the file given with --user-allowlist).
extern std::wstring win_bridge_allowlist_path;

// Runs one session until its normal end (returns) or a session-ending
// failure (throws its text). In bridge mode target is the normalized pipe.
void win_bridge_run_session(WinBridgeMode mode, const std::string& target, const WinBridgeIo& io);
