/*
 * Feeds a connection's input to llhttp and collects one message head at a time: target or reason
 * phrase, names and values go into one block, and slots hold their offsets. http_parse_execute
 * drives the parser, which calls back into the http_proxy_on_ functions to append text and charge
 * a shared byte budget. A slot counts as a header once http_proxy_on_header_value_complete has
 * passed it; lookups see nothing earlier. http_head_check_common belongs between the last header
 * and the body, because it switches collection to the stricter trailer rules.
 */
#include "ssh/proxy/http_parse.h"

#include <stdlib.h>
#include <string.h>

#include "ssh/proxy/http_text.h"

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// RFC 9110 token characters: the only bytes a field name may hold. llhttp
// lets a blank before the colon through, which an upstream server might read
// as another header than the one the proxy framed the message by.
bool is_token(const char* s, size_t len) {
  if (len == 0) return false;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = (unsigned char)s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // strchr also finds the terminating zero of its set, so without the second test a zero byte
    // would pass as a token character.
    if (strchr("!#$%&'*+-.^_`|~", c) == nullptr || c == '\0') return false;
  }
  return true;
}

// Counts bytes against the head budget.
bool take_budget(HttpParseContext* context, size_t length) {
  // Subtracting keeps a huge length from wrapping a sum; header_bytes never exceeds the maximum,
  // so the right side stays at or above zero. With 65000 bytes used, a piece of 536 still fits and
  // one of 537 does not.
  if (length > HTTP_MAX_HEAD_BYTES - context->header_bytes) return false;
  context->header_bytes += length;
  return true;
}

// A head's texts block is kept for the next message up to this size.
constexpr size_t kKeptTextsCapacity = 16384;

// The header slots a context takes first.
constexpr uint64_t kFirstHeaderSlots = 16;

// Texts are appended in arrival order; the slot being collected gets its
// offsets at its first name or value piece. None without memory for it.
HeaderSlot* collected_slot(HttpParseContext* context) {
  // Capacity goes 16, 32, 64, 128, 256. At 256 it cannot grow and the index below would run past
  // the end, so callers must refuse a header_count of HTTP_MAX_HEADERS first. Growth can move the
  // array, so HeaderSlot pointers do not survive it.
  if (context->header_count == context->header_capacity) {
    uint64_t capacity = context->header_capacity == 0 ? kFirstHeaderSlots : context->header_capacity * 2;
    if (capacity > HTTP_MAX_HEADERS) capacity = HTTP_MAX_HEADERS;
    auto* slots = static_cast<HeaderSlot*>(realloc(context->headers, capacity * sizeof(HeaderSlot)));
    if (slots == nullptr) return nullptr;
    context->headers = slots;
    context->header_capacity = capacity;
  }
  HeaderSlot* slot = &context->headers[context->header_count];
  if (!context->slot_started) {
    uint32_t at = (uint32_t)context->texts.length;
    *slot = HeaderSlot{at, 0, at, 0};
    context->slot_started = 1;
  }
  return slot;
}

// Forgets the texts of a head, keeping a block of a usual size; a request's
// texts may hold Proxy-Authorization, so none stay behind in the block.
void clear_head(HttpParseContext* context) {
  if (context->texts.capacity > kKeptTextsCapacity)
    proxy_buffer_free(&context->texts);
  else
    proxy_buffer_consume_wiped(&context->texts, context->texts.length);
  context->target_len = 0;
  context->slot_started = 0;
  context->header_count = 0;
  context->header_bytes = 0;
  context->headers_done = 0;
}

HttpText text_at(const HttpParseContext* context, uint32_t at, uint32_t length) {
  if (context->texts.data == nullptr) return HttpText{"", 0};
  return HttpText{context->texts.data + at, length};
}

// Trailers arrive after the head has been acted on, so fields that bear on framing, routing or
// authorization are refused there.
bool trailer_forbidden(const char* name, size_t len) {
  static const char* const names[] = {"content-length", "transfer-encoding", "connection",
                                      "host",           "upgrade",           "proxy-authorization"};
  for (const char* n : names)
    if (http_ascii_equal_ci(name, len, n)) return true;
  return false;
}

}  // namespace

void http_parse_settings_init(llhttp_settings_t* settings) {
  llhttp_settings_init(settings);
  settings->on_url = http_proxy_on_url;
  settings->on_status = http_proxy_on_url;
  settings->on_header_field = http_proxy_on_header_field;
  settings->on_header_value = http_proxy_on_header_value;
  settings->on_header_value_complete = http_proxy_on_header_value_complete;
}

void http_parse_context_reset(HttpParseContext* context, HttpProxyConnection* connection, bool is_response,
                              const llhttp_settings_t* settings) {
  clear_head(context);
  context->connection = connection;
  context->is_response = is_response;
  context->message_complete = 0;
  context->chunked = 0;
  context->keep_alive = 0;
  context->input_start = nullptr;
  context->last_solid_byte = 0;
  // llhttp_init clears the whole parser, data included, so the back pointer the callbacks need is
  // set after it.
  llhttp_init(&context->parser, is_response ? HTTP_RESPONSE : HTTP_REQUEST, settings);
  context->parser.data = context;
}

void http_parse_context_free(HttpParseContext* context) {
  proxy_buffer_free(&context->texts);
  free(context->headers);
  context->headers = nullptr;
  context->header_capacity = 0;
  clear_head(context);
}

void http_parse_context_next_head(HttpParseContext* context) { clear_head(context); }

HttpText http_parse_target(const HttpParseContext* context) { return text_at(context, 0, context->target_len); }

HttpText http_header_name(const HttpParseContext* context, const HeaderSlot* slot) {
  return text_at(context, slot->name_at, slot->name_len);
}

HttpText http_header_value(const HttpParseContext* context, const HeaderSlot* slot) {
  return text_at(context, slot->value_at, slot->value_len);
}

HttpParseResult http_parse_execute(HttpParseContext* context, ProxyBuffer* input) {
  // Bytes behind a complete message stay in the input untouched, so tunnel data is not parsed as
  // HTTP.
  if (input->length == 0 || context->message_complete) return HTTP_PARSE_OK;
  context->input_start = input->data;
  llhttp_errno_t result = llhttp_execute(&context->parser, input->data, input->length);
  size_t consumed = input->length;
  if (result != HPE_OK) {
    // On a pause or an error llhttp tells where it stopped, and the bytes from there on stay in
    // the input. Without a usable position the whole input counts as consumed.
    const char* pos = llhttp_get_error_pos(&context->parser);
    if (pos != nullptr && pos >= input->data && pos <= input->data + input->length)
      consumed = (size_t)(pos - input->data);
  }
  // Must run before the bytes are removed below. It lets a fold split over two inputs be seen: if
  // one ends in a line feed and a space, the line feed is remembered. When all consumed bytes are
  // blank, the earlier value stands.
  for (size_t i = consumed; i > 0; i--) {
    if (!is_blank(input->data[i - 1])) {
      context->last_solid_byte = input->data[i - 1];
      break;
    }
  }
  context->input_start = nullptr;
  // The callbacks have copied what they keep; a request's raw head (with any
  // Proxy-Authorization) does not stay behind in the client's input block.
  if (context->is_response)
    proxy_buffer_consume(input, consumed);
  else
    proxy_buffer_consume_wiped(input, consumed);
  switch (result) {
    case HPE_OK:
      return HTTP_PARSE_OK;
    case HPE_PAUSED:
      return HTTP_PARSE_PAUSED;
    case HPE_PAUSED_UPGRADE:
      context->message_complete = 1;
      return HTTP_PARSE_UPGRADE;
    default:
      return HTTP_PARSE_ERROR;
  }
}

int http_proxy_on_url(llhttp_t* parser, const char* at, size_t length) {
  HttpParseContext* context = http_parse_context_of(parser);
  // The target comes first in a message, while the texts are empty, so it starts at offset 0,
  // where http_parse_target reads it. It may arrive in several pieces. Returning -1 stops llhttp
  // and ends as HTTP_PARSE_ERROR.
  if (!take_budget(context, length) || !proxy_buffer_append(&context->texts, at, length)) return -1;
  context->target_len += (uint32_t)length;
  return 0;
}

int http_proxy_on_header_field(llhttp_t* parser, const char* at, size_t length) {
  HttpParseContext* context = http_parse_context_of(parser);
  if (context->header_count >= HTTP_MAX_HEADERS || !take_budget(context, length)) return -1;
  HeaderSlot* slot = collected_slot(context);
  if (slot == nullptr || !proxy_buffer_append(&context->texts, at, length)) return -1;
  slot->name_len += (uint32_t)length;
  // Moves along with each name piece, so an empty value also has a valid offset right behind its
  // name. A name at offset 10 that arrives as "Ho" and "st" sets this to 12, then 14.
  slot->value_at = (uint32_t)context->texts.length;
  return 0;
}

int http_proxy_on_header_value(llhttp_t* parser, const char* at, size_t length) {
  HttpParseContext* context = http_parse_context_of(parser);
  if (context->header_count >= HTTP_MAX_HEADERS || !take_budget(context, length)) return -1;
  // The byte in front of this piece, blanks skipped: a line feed means the
  // value goes on on a folded line.
  char before = context->last_solid_byte;
  // For a piece at the very start of the input the loop does not run and last_solid_byte decides.
  // In an ordinary "Host: a" the scan stops at the colon.
  for (const char* p = at; context->input_start != nullptr && p > context->input_start;) {
    --p;
    if (!is_blank(*p)) {
      before = *p;
      break;
    }
  }
  if (before == '\n') return -1;
  HeaderSlot* slot = collected_slot(context);
  if (slot == nullptr || !proxy_buffer_append(&context->texts, at, length)) return -1;
  slot->value_len += (uint32_t)length;
  return 0;
}

int http_proxy_on_header_value_complete(llhttp_t* parser) {
  HttpParseContext* context = http_parse_context_of(parser);
  if (context->header_count >= HTTP_MAX_HEADERS) return -1;
  HeaderSlot* slot = collected_slot(context);
  if (slot == nullptr) return -1;
  // Trimming only shortens the slot; the blanks stay in the block. "gzip" with two blanks behind
  // it goes from length 6 to 4.
  HttpText value = http_header_value(context, slot);
  while (slot->value_len > 0 && is_blank(value.data[slot->value_len - 1])) slot->value_len--;
  HttpText name = http_header_name(context, slot);
  if (!is_token(name.data, name.length)) return -1;
  if (context->headers_done && trailer_forbidden(name.data, name.length)) return -1;
  // Makes the slot visible to the lookups; clearing slot_started makes the next name piece take
  // fresh offsets.
  context->header_count++;
  context->slot_started = 0;
  return 0;
}

bool http_header_named(const HttpParseContext* context, const HeaderSlot* slot, const char* name) {
  HttpText text = http_header_name(context, slot);
  return http_ascii_equal_ci(text.data, text.length, name);
}

const HeaderSlot* http_header_find(const HttpParseContext* context, const char* name) {
  for (uint64_t i = 0; i < context->header_count; i++)
    if (http_header_named(context, &context->headers[i], name)) return &context->headers[i];
  return nullptr;
}

size_t http_header_count_named(const HttpParseContext* context, const char* name) {
  size_t n = 0;
  for (uint64_t i = 0; i < context->header_count; i++)
    if (http_header_named(context, &context->headers[i], name)) n++;
  return n;
}

bool http_connection_lists(const HttpParseContext* context, const char* token, size_t token_len) {
  for (uint64_t i = 0; i < context->header_count; i++) {
    const HeaderSlot* slot = &context->headers[i];
    if (!http_header_named(context, slot, "connection")) continue;
    HttpText value = http_header_value(context, slot);
    const char* v = value.data;
    size_t len = value.length;
    // For "close, Upgrade", 14 bytes long, the first round takes bytes 0 to 5; the second starts
    // at 6, trims to 7 and ends at 14. start then becomes 15 and the loop ends. Empty list items
    // never match.
    for (size_t start = 0; start <= len;) {
      size_t end = start;
      while (end < len && v[end] != ',') end++;
      size_t a = start, b = end;
      while (a < b && is_blank(v[a])) a++;
      while (b > a && is_blank(v[b - 1])) b--;
      if (b > a && http_ascii_equal_ci_n(v + a, b - a, token, token_len)) return true;
      start = end + 1;
    }
  }
  return false;
}

int http_head_check_common(HttpParseContext* context) {
  const llhttp_t* parser = &context->parser;
  if (parser->http_major != 1) return -1;
  // A request must be HTTP/1.1 unless it is a CONNECT; a response may have another minor version.
  if (!context->is_response && parser->http_minor != 1 && parser->method != HTTP_CONNECT) return -1;
  // Only plain chunked framing: a list of codings ending in chunked is refused too.
  const HeaderSlot* te = http_header_find(context, "transfer-encoding");
  if (te != nullptr) {
    HttpText value = http_header_value(context, te);
    if (!http_ascii_equal_ci(value.data, value.length, "chunked")) return -1;
  }
  // Fields named by Connection apply to one hop and are dropped on forwarding, so listing one of
  // these would take away a header that framing or routing depends on.
  static const char* const framing[] = {"content-length", "transfer-encoding", "host"};
  for (const char* name : framing)
    if (http_connection_lists(context, name, strlen(name))) return -1;
  // Reached only by a head that passed. Header fields from here on are held to trailer_forbidden,
  // and they share the slots and the byte budget with the head.
  context->headers_done = 1;
  context->chunked = (parser->flags & F_CHUNKED) != 0;
  context->keep_alive = llhttp_should_keep_alive(parser) != 0;
  return 0;
}
