// The pairing relay client: blocking libsoup requests on the worker thread,
// cancelled through the runtime's cancellable. It keeps no state; the HTTP
// sessions belong to the runtime.
#include "pairing/relay_client.h"

#include <string_view>

#include "pairing/pairing_error.h"
#include "pairing/pairing_seal.h"

namespace {

constexpr char kContentType[] = "application/octet-stream";
constexpr size_t kReadChunk = 4096;
constexpr std::string_view kScheme = "https://";

// Takes over the GError: its message is copied before the free, and the copy becomes the one
// sentence the flow reports.
[[noreturn]] void fail_with(GError* error) {
  std::string text = error->message;
  g_error_free(error);
  throw PairingError(text);
}

std::string rejection_text(unsigned status) {
  return "The pairing relay rejected the request (HTTP " + std::to_string(status) + ").";
}

PairingBytes read_body(GInputStream* stream, GCancellable* cancellable) {
  PairingBytes body;
  uint8_t chunk[kReadChunk];
  for (;;) {
    GError* error = NULL;
    gssize n = g_input_stream_read(stream, chunk, sizeof chunk, cancellable, &error);
    if (n < 0) fail_with(error);
    if (n == 0) return body;
    // Checked before the chunk is added, so the body never grows past the limit: exactly 65536
    // bytes pass, one byte more throws. The size is counted from what was read, not taken from a
    // header.
    if (body.size() + static_cast<size_t>(n) > RELAY_BODY_MAX) pairing_fail(RELAY_TEXT_TOO_LARGE);
    body.insert(body.end(), chunk, chunk + n);
  }
}

}  // namespace

bool relay_base_url_is_valid(const std::string& url) {
  // compare() shortens its range for a shorter text, so an empty or short URL simply fails here.
  // The scheme without a host is refused as well.
  if (url.compare(0, kScheme.size(), kScheme) != 0 || url.size() == kScheme.size()) return false;
  for (size_t i = kScheme.size(); i < url.size(); i++) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    // Printable ASCII only: the URL is shown to the user before it is
    // trusted, and look-alike or bidi characters would disguise it.
    if (c <= 0x20 || c >= 0x7f) return false;
    // Refusing '/' also rules out a trailing slash, so a request path has to bring its own leading
    // one. A ':' passes, which leaves room for a port.
    if (c == '/' || c == '?' || c == '#' || c == '@' || c == '\\') return false;
  }
  return true;
}

PairingBytes relay_client_request(PairingRuntime& runtime, const char* method, const std::string& path,
                                  const std::string& token, const PairingBytes& body, unsigned* status,
                                  SoupSession* session) {
  *status = 0;
  if (!relay_base_url_is_valid(runtime.relay_base_url)) pairing_fail(RELAY_TEXT_BAD_URL);
  std::string url = runtime.relay_base_url + path;
  SoupMessage* message = soup_message_new(method, url.c_str());
  if (message == NULL) pairing_fail(RELAY_TEXT_NO_REQUEST);
  soup_message_set_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  SoupMessageHeaders* headers = soup_message_get_request_headers(message);
  soup_message_headers_replace(headers, "Accept", kContentType);
  if (!token.empty()) soup_message_headers_replace(headers, "Authorization", ("Bearer " + token).c_str());
  if (!body.empty()) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    soup_message_set_request_body_from_bytes(message, kContentType, bytes);
    g_bytes_unref(bytes);
  }
  GError* error = NULL;
  GInputStream* stream =
      soup_session_send(session != nullptr ? session : runtime.http_session, message, runtime.cancellable, &error);
  if (stream == NULL) {
    g_object_unref(message);
    fail_with(error);
  }
  unsigned code = soup_message_get_status(message);
  *status = code;
  g_object_unref(message);
  // From here on this function owns the stream. Both ways out close and release it; close errors
  // are ignored because the answer or the failure is already settled.
  try {
    // Tested before the general range check, which would otherwise turn these two into the plain
    // rejection sentence.
    if (code == 404 || code == 410) pairing_fail(RELAY_TEXT_GONE);
    if (code < 200 || code > 299) throw PairingError(rejection_text(code));
    PairingBytes answer = read_body(stream, runtime.cancellable);
    g_input_stream_close(stream, NULL, NULL);
    g_object_unref(stream);
    return answer;
  } catch (...) {
    g_input_stream_close(stream, NULL, NULL);
    g_object_unref(stream);
    throw;
  }
}

PairingBytes relay_client_poll_message(PairingRuntime& runtime, const PairingSession& session) {
  const std::string path = "/v1/pairings/" + session.pairing_id + "/messages";
  for (;;) {
    if (runtime.cancelled.load()) pairing_fail(PAIRING_TEXT_CANCELLED);
    if (session.expires_at_ms <= pairing_now_ms()) pairing_fail(RELAY_TEXT_LINK_EXPIRED);
    unsigned status = 0;
    PairingBytes sealed = relay_client_request(runtime, "GET", path, session.token, {}, &status);
    // A status outside 2xx has already thrown, so the answer is taken as a sealed message. The
    // pairing id goes into the opening together with the link key.
    if (status != 204) return pairing_open_message(sealed, session.link_key, session.pairing_id);
    g_usleep(RELAY_POLL_INTERVAL_MS * 1000);
  }
}
