// The local HTTP/1.1 forward proxy of an SSH session pool: Basic proxy
// authentication, CONNECT tunnels, absolute-form requests and WebSocket
// upgrades, carried over socket pairs that the pool's forwarder connects to
// the server. Everything runs on the pool's control queue; the calls below
// only queue work there (create touches only new objects).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/ssh_error.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/http_proxy_types.h"

struct SessionPool;

// started is none on failure; its texts are valid during the call only.
typedef void (*HttpProxyStartCompletion)(void* user_data, const HttpProxyStarted* started, SshError error);

// None on failure, with the reason in *error (error may be null).
HttpProxy* http_proxy_create(SessionPool* pool, const HttpProxyOptions* options, SshError* error);
// The same proxy with its front in SOCKS mode: starting it starts the
// forwarder's SOCKS5 listener instead of the proxy's own listening socket,
// and each client whose handshake named a target is served like a CONNECT
// to that target, answered with SOCKS5 replies.
HttpProxy* http_proxy_create_socks(SessionPool* pool, const HttpProxyOptions* options, SshError* error);

void http_proxy_set_denied_handler(HttpProxy* proxy, ForwarderDeniedHandler handler, void* user_data,
                                   ForwarderRelease release);
void http_proxy_set_bridge_handler(HttpProxy* proxy, ForwarderBridgeHandler handler, void* user_data,
                                   ForwarderRelease release);

// Listens on 127.0.0.1:port (0: any free port). The completion runs on the
// proxy queue, or at once on the caller's thread when the start cannot even
// be queued.
void http_proxy_start(HttpProxy* proxy, int port, HttpProxyStartCompletion completion, void* user_data);

// Ends every connection and the listener; release_callback(user_data) runs
// once the proxy and its forwarder are freed.
void http_proxy_release(HttpProxy* proxy, void (*release_callback)(void* user_data), void* user_data);

// What the proxy's connections hold in memory right now: the capacity of
// every socket buffer and pending request buffer, and the largest single
// buffer. Reported on the proxy queue.
struct HttpProxyMemory {
  size_t connections;
  size_t buffered_bytes;
  size_t largest_buffer;
};
void http_proxy_query_memory(HttpProxy* proxy, void (*report)(void* user_data, HttpProxyMemory memory),
                             void* user_data);
