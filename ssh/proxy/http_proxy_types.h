// The records of the local HTTP proxy: the proxy, its options, its listener,
// one record per browser connection with its two sockets, and the limits they
// share. Everything here lives on the session pool's control queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/proxy/http_parse.h"
#include "ssh/proxy/http_rewrite.h"
#include "ssh/proxy/proxy_buffer.h"
#include "ssh/proxy/proxy_credentials.h"

struct dispatch_queue_s;
struct dispatch_source_s;
struct Forwarder;
struct HttpProxy;
struct RelayInbox;
struct HttpProxyConnection;

constexpr size_t HTTP_PROXY_MAX_CONNECTIONS = 512;
constexpr size_t HTTP_PROXY_FLOW_LIMIT = 262144;    // back-pressure threshold of every buffer
constexpr size_t HTTP_PROXY_READ_SIZE = 65536;      // one recv
constexpr size_t HTTP_PROXY_KEPT_BLOCK = 4096;      // the largest block a drained buffer keeps
constexpr size_t HTTP_PROXY_SEND_SIZE = 262144;     // one send
constexpr size_t HTTP_PROXY_INBOX_LIMIT = 262144;   // answer bytes a relay or bridge stream leaves in the inbox at most
constexpr size_t HTTP_PROXY_OUTBOX_LIMIT = 262144;  // bytes towards the server a relay has not taken yet, at most
constexpr unsigned HTTP_PROXY_ACCEPT_BURST = 32;
constexpr unsigned HTTP_PROXY_IDLE_SECONDS = 60;
constexpr size_t HTTP_PROXY_SNIFF_LIMIT = 65536;  // CONNECT tunnel bytes judged at most
constexpr size_t HTTP_PROXY_REALM_MAX = 255;
// "Basic " and the base64 of a 255-byte user name, ":" and a 255-byte password, and a NUL.
constexpr size_t HTTP_PROXY_BASIC_CREDENTIAL_SIZE = 691;
#define HTTP_PROXY_DEFAULT_REALM "IvrelSSH"

enum : int32_t {
  HTTP_PROXY_AUTH_BASIC = 0,
  HTTP_PROXY_AUTH_NONE = 1,
};

// Caller-owned; read only while the proxy is created.
struct HttpProxyOptions {
  const ProxyCredentials* credentials;  // none: random ones
  int32_t auth_mode;
  const char* realm;  // none with length 0: the default realm
  size_t realm_len;
  uint8_t rewrite_hosts;
  uint8_t rewrite_html;
};

// Handed to the start completion; the texts belong to the forwarder and are
// valid during the call only.
struct HttpProxyStarted {
  int32_t port;
  const char* username;
  size_t username_len;
  const char* password;
  size_t password_len;
};

struct ProxyListener {
  HttpProxy* proxy;
  int fd;
  dispatch_source_s* read_source;
};

struct HttpProxy {
  dispatch_queue_s* queue;
  Forwarder* forwarder;
  ProxyListener* listener;
  HttpProxyConnection* connections;  // newest first
  uint64_t reference_count;          // the proxy, each connection, each listener
  uint64_t connection_count;
  uint8_t rewrite_hosts;
  uint8_t rewrite_html;
  uint8_t socks_front;     // the forwarder's SOCKS listener accepts, not the proxy's own
  char* basic_credential;  // HTTP_PROXY_BASIC_CREDENTIAL_SIZE bytes; none without authentication
  char* realm;
  size_t realm_len;
  void (*release_callback)(void* user_data);
  void* release_user_data;
  // Opens the upstream side for the connection's target (state 1; the answer
  // comes through http_proxy_conn_upstream_answered). Set at creation to
  // http_proxy_conn_open_upstream; a socket-less test driver sets its own.
  bool (*open_upstream)(HttpProxyConnection* connection, void* data);
  void* open_upstream_data;
};

enum : uint32_t {
  PROXY_SIDE_CLIENT = 0,
  PROXY_SIDE_UPSTREAM = 1,
};

// One socket of a connection: the browser's, or the proxy's end of the
// socket pair whose other end went to the forwarder.
struct ProxySide {
  HttpProxyConnection* connection;
  int fd;
  dispatch_source_s* read_source;
  dispatch_source_s* write_source;
  ProxyBuffer input;        // received, not yet consumed
  ProxyBuffer output;       // waiting to be sent
  RelayInbox* inbox;        // upstream: where the answer's carrier leaves its bytes (owned reference)
  RelayInbox* outbox;       // upstream: where a carrier that claimed it takes the bytes towards the server (owned)
  int32_t reference_count;  // one per live dispatch source
  uint32_t index;
  uint8_t read_active;
  uint8_t write_active;
  uint8_t ended;
  uint8_t write_shut;
  uint8_t closing;
  uint8_t outbox_waiting;  // the outbox is full; its room callback is pending
};

enum : uint32_t {
  HTTP_CONN_IDLE = 0,        // waiting for or reading a request
  HTTP_CONN_CONNECTING = 1,  // the forwarder connects the upstream socket pair
  HTTP_CONN_FORWARDING = 2,  // request and response flow over the upstream side
  HTTP_CONN_SNIFFING = 3,    // CONNECT tunnel, first client bytes not judged yet
  HTTP_CONN_TUNNEL = 4,      // bytes relayed unchanged both ways
  HTTP_CONN_CLOSING = 5,     // an error answer or the last response is flushed
};

struct HttpProxyConnection {
  HttpProxy* proxy;
  HttpProxyConnection* next;
  HttpProxyConnection* prev;
  ProxySide* sides[2];  // client, upstream (absent until a target is known)
  HttpParseContext request;
  HttpParseContext response;
  ProxyBuffer pending_request;  // request bytes made while no upstream is connected
  HttpRewrite* rewrite;         // of the current request, or none
  dispatch_source_s* idle_timer;
  // When a waiting connection ends without further activity; 0 while the
  // idle limit does not apply (forwarding, tunnel) and the timer is off.
  uint64_t idle_deadline;
  uint64_t reference_count;  // creation, each side, the idle timer, each connect in flight
  uint32_t state;
  char target_host[256];  // lower case, without brackets
  uint16_t target_port;
  char upstream_host[256];  // the target the current upstream side was opened for
  uint16_t upstream_port;
  uint8_t connect_handed_off;
  uint8_t connect_denied;
  uint8_t closed;
  uint8_t request_in_progress;
  uint8_t close_after_response;
  uint8_t connect;
  uint8_t upgrade_requested;
  uint8_t head;
  uint8_t chunked_output;
  uint8_t inside_tunnel;
  uint8_t response_started;
  uint8_t response_complete;
  uint8_t response_keep_alive;
  uint8_t socks_client;  // came in through the SOCKS front: answered with SOCKS replies
};
