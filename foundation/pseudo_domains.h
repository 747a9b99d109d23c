// The fixed pseudo names every program shares: the proxy's target
// classification, the This PC rules, the address code and the browser's
// page script (which gets a generated copy of these values, see
// foundation/CMakeLists.txt). Keep every value a plain string literal on one
// "#define NAME "value"" line: the generator reads exactly that form.
#pragma once

// Tunnel pseudo-domain: 16 characters under the reserved .invalid TLD.
#define IVREL_TUNNEL_DOMAIN "ivrel-vk.invalid"
// Suffixes of socket pseudo hosts (22 characters each).
#define IVREL_UNIX_SOCKET_SUFFIX ".unix.ivrel-vk.invalid"
#define IVREL_PIPE_SOCKET_SUFFIX ".pipe.ivrel-vk.invalid"
// The server's own loopback (26 characters).
#define IVREL_LOOPBACK_PSEUDO_HOST "localhost.ivrel-vk.invalid"
// This PC pseudo top-level domain: loopback ports are "loopback-<port>." + it.
#define IVREL_THIS_PC_TLD "ivrel-thispc"
#define IVREL_THIS_PC_LOOPBACK_PREFIX "loopback-"
// Older pipe pseudo-domain, only recognised by the external-link test.
#define IVREL_LEGACY_PIPE_DOMAIN "ivrel-pipe.invalid"

#ifdef __cplusplus
static_assert(sizeof(IVREL_TUNNEL_DOMAIN) - 1 == 16);
static_assert(sizeof(IVREL_UNIX_SOCKET_SUFFIX) - 1 == 22);
static_assert(sizeof(IVREL_PIPE_SOCKET_SUFFIX) - 1 == 22);
static_assert(sizeof(IVREL_LOOPBACK_PSEUDO_HOST) - 1 == 26);
#endif
