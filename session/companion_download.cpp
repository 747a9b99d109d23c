/*
 * Fetches one release file over HTTPS and appends it to the caller's byte array.
 * companion_download builds the URL and drives the redirect loop, while fetch_once makes a single
 * request and reports through Step whether the body is complete, another URL follows or the
 * attempt is over. A failure without an error of its own gets a general message, so false comes
 * with an error for a caller that asked for one.
 */
#include "session/companion_download.h"

#include "foundation/companion_release.h"

namespace {

constexpr guint kTimeoutSeconds = 120;
constexpr int kMaxRedirects = 5;
constexpr gsize kChunk = 65536;
constexpr char kTooLarge[] = "Ivrel Dazi download exceeds the size limit.";

enum class Step { kDone, kRedirect, kStopped };

// One GET of url without following redirects. A redirect leaves the next
// URL in *next; kStopped without *error set means the answer was unusable.
Step fetch_once(SoupSession* session, const char* url, gsize limit, GByteArray* into, char** next,
                GCancellable* cancellable, GError** error) {
  GUri* uri = g_uri_parse(url, static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr);
  if (!uri) return Step::kStopped;
  SoupMessage* message = soup_message_new_from_uri("GET", uri);
  g_uri_unref(uri);
  if (!message) return Step::kStopped;
  // Otherwise libsoup would follow redirects itself, past the https test and the count in
  // companion_download.
  soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  GInputStream* body = soup_session_send(session, message, cancellable, error);
  if (!body) {
    g_object_unref(message);
    return Step::kStopped;
  }
  guint status = soup_message_get_status(message);
  Step step = Step::kStopped;
  if (status >= 300 && status <= 399) {
    const char* location = soup_message_headers_get_one(soup_message_get_response_headers(message), "Location");
    // Location may be relative, so it is resolved against the current URL; if that fails, *next
    // stays null and the download stops.
    if (location && location[0] != '\0') *next = g_uri_resolve_relative(url, location, G_URI_FLAGS_NONE, nullptr);
    if (*next) step = Step::kRedirect;
  } else if (status == 200) {
    // The limit counts what arrived, so a body of exactly the limit passes.
    gsize received = 0;
    auto* chunk = static_cast<guint8*>(g_malloc(kChunk));
    for (;;) {
      gssize count = g_input_stream_read(body, chunk, kChunk, cancellable, error);
      if (count < 0) break;
      if (count == 0) {
        // An empty body leaves the step at kStopped with no error set.
        if (received > 0) step = Step::kDone;
        break;
      }
      // received never exceeds limit, so the subtraction cannot wrap. With limit 1048576 and
      // 1048000 received, 576 more bytes pass and 577 fail. The count is per file, as into may
      // already hold an earlier one.
      if (static_cast<gsize>(count) > limit - received) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, kTooLarge);
        break;
      }
      received += static_cast<gsize>(count);
      g_byte_array_append(into, chunk, static_cast<guint>(count));
    }
    g_free(chunk);
  }
  g_input_stream_close(body, nullptr, nullptr);
  g_object_unref(body);
  g_object_unref(message);
  return step;
}

}  // namespace

SoupSession* companion_download_session() { return soup_session_new_with_options("timeout", kTimeoutSeconds, nullptr); }

bool companion_download(SoupSession* session, const char* file_name, gsize limit, GByteArray* into,
                        GCancellable* cancellable, GError** error) {
  char* url = companion_release_url(file_name);
  // Kept apart from the caller's error, which may be null and could not then show whether one was
  // set.
  GError* own_error = nullptr;
  Step step = Step::kStopped;
  // Counts from zero through five: the first request plus at most five redirects, so six requests.
  for (int redirects = 0; redirects <= kMaxRedirects; ++redirects) {
    // Tested before each request, so a redirect to plain http ends the loop without being fetched.
    if (!g_str_has_prefix(url, "https://")) break;
    char* next = nullptr;
    step = fetch_once(session, url, limit, into, &next, cancellable, &own_error);
    g_free(url);
    // Null unless a redirect supplied a URL; the g_free after the loop accepts that.
    url = next;
    if (step != Step::kRedirect) break;
    step = Step::kStopped;
  }
  g_free(url);
  if (step == Step::kDone) return true;
  if (own_error) {
    g_propagate_error(error, own_error);
  } else {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not securely download %s.", file_name);
  }
  return false;
}
