// Collecting HTTP/1.1 message heads with llhttp for the proxy: one context per
// direction of a proxied connection, 256 header slots, a 64 KiB budget for the
// target or reason and the header texts, and the checks every head must pass
// before the proxy acts on it.
#pragma once

#include <llhttp.h>

#include <cstddef>
#include <cstdint>

#include "ssh/proxy/proxy_buffer.h"

constexpr size_t HTTP_MAX_HEADERS = 256;
constexpr size_t HTTP_MAX_HEAD_BYTES = 65536;

struct HttpProxyConnection;

// Where one header's name and value sit in its context's texts.
struct HeaderSlot {
  uint32_t name_at;
  uint32_t name_len;
  uint32_t value_at;
  uint32_t value_len;
};

// A text of a collected head: a view into its context's texts, valid until
// the context collects more or is reset. Never none (an empty text is "").
struct HttpText {
  const char* data;
  size_t length;
};

struct HttpParseContext {
  llhttp_t parser;  // its data points back at this context
  // Taken at the first header and doubled as more come, up to
  // HTTP_MAX_HEADERS (a head usually has a few dozen at most); kept from one
  // message to the next.
  HeaderSlot* headers;
  uint64_t header_capacity;
  uint64_t header_count;  // slot being collected; complete headers once parsed
  uint64_t header_bytes;  // target or reason, names and values of this message
  // The request target or the response's reason phrase (its first
  // target_len bytes), then every header name and value in arrival order:
  // one block for a whole head, kept from one message to the next.
  ProxyBuffer texts;
  uint32_t target_len;
  uint8_t slot_started;  // the slot being collected has its offsets
  HttpProxyConnection* connection;
  uint8_t is_response;
  uint8_t message_complete;
  uint8_t headers_done;  // later header fields are trailers
  uint8_t chunked;
  uint8_t keep_alive;
  // Folded header lines are refused. llhttp joins them silently, so the
  // callbacks look at the bytes in front of each piece of a value: the input
  // being parsed and the last non-blank byte of what was parsed before it.
  const char* input_start;
  char last_solid_byte;
};

// The callbacks every context uses to collect its head; the proxy adds its
// own on_headers_complete, on_body and on_message_complete.
void http_parse_settings_init(llhttp_settings_t* settings);

// Forgets the texts, clears counts and flags and starts llhttp again as a
// request or response parser. settings must outlive the context. A context
// starts zero-filled (it lives in a zero-filled connection record).
void http_parse_context_reset(HttpParseContext* context, HttpProxyConnection* connection, bool is_response,
                              const llhttp_settings_t* settings);
// Frees the texts' block and the header slots and clears the counts.
void http_parse_context_free(HttpParseContext* context);
// After an interim (1xx) response: the next head of the same response follows.
void http_parse_context_next_head(HttpParseContext* context);

enum HttpParseResult {
  HTTP_PARSE_OK,       // all input consumed
  HTTP_PARSE_PAUSED,   // a callback stopped; the rest of the input waits
  HTTP_PARSE_UPGRADE,  // stopped for CONNECT or an upgrade; the message counts as complete
  HTTP_PARSE_ERROR,    // llhttp error or a refused head: answer 400 or 502
};

// Runs llhttp over the input and removes what it consumed. Nothing happens
// for an empty input or a complete message.
HttpParseResult http_parse_execute(HttpParseContext* context, ProxyBuffer* input);

// llhttp callbacks (on_url also serves on_status).
int http_proxy_on_url(llhttp_t* parser, const char* at, size_t length);
int http_proxy_on_header_field(llhttp_t* parser, const char* at, size_t length);
int http_proxy_on_header_value(llhttp_t* parser, const char* at, size_t length);
int http_proxy_on_header_value_complete(llhttp_t* parser);

static inline HttpParseContext* http_parse_context_of(llhttp_t* parser) { return (HttpParseContext*)parser->data; }

// The request target or the response's reason phrase.
HttpText http_parse_target(const HttpParseContext* context);
HttpText http_header_name(const HttpParseContext* context, const HeaderSlot* slot);
HttpText http_header_value(const HttpParseContext* context, const HeaderSlot* slot);

// The first complete header of that name (any case) in arrival order, or none.
const HeaderSlot* http_header_find(const HttpParseContext* context, const char* name);
// Whether the header's name is that one, in any case.
bool http_header_named(const HttpParseContext* context, const HeaderSlot* slot, const char* name);
size_t http_header_count_named(const HttpParseContext* context, const char* name);
// Whether a Connection header lists the token (comma-separated, any case).
bool http_connection_lists(const HttpParseContext* context, const char* token, size_t token_len);

// Checks of every head before the proxy acts on it (version, framing,
// Connection), then marks the head done and records chunked and keep-alive.
// 0, or -1 for a head to refuse.
int http_head_check_common(HttpParseContext* context);
