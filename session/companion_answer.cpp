/*
 * Turns raw server output into socket addresses, archive names and failure texts. Socket answers
 * are read strictly: an installation's output is narrowed to its last line and handed to the
 * discovery reader, which trims it, checks it and builds the address through
 * session_socket_address. The platform and failure readers repair bad UTF-8 instead of refusing
 * it, since their text may be shown to the user.
 */
#include "session/companion_answer.h"

#include <cstring>

#include "foundation/companion_release.h"
#include "session/browser_link.h"

namespace {

constexpr size_t kMaxSocketText = 4096;
constexpr char kServiceSuffix[] = "/" COMPANION_SERVICE_NAME;
constexpr char kPipePrefix[] = "\\\\.\\pipe\\org.zaduzuder.zaduzuder.s-";
constexpr char kNoResponse[] = "No valid response from the server.";

bool has_prefix(const char* text, size_t length, const char* prefix, size_t prefix_length) {
  return length >= prefix_length && std::memcmp(text, prefix, prefix_length) == 0;
}

bool has_suffix(const char* text, size_t length, const char* suffix, size_t suffix_length) {
  // The length test also keeps the start of the comparison from falling before text.
  return length >= suffix_length && std::memcmp(text + length - suffix_length, suffix, suffix_length) == 0;
}

// Narrows [*text, *text + *length) to what lies between ASCII white space.
void trim(const char** text, size_t* length) {
  while (*length > 0 && g_ascii_isspace((*text)[0])) {
    ++*text;
    --*length;
  }
  while (*length > 0 && g_ascii_isspace((*text)[*length - 1])) --*length;
}

// Reads text[0] unchecked, so length must not be zero; companion_read_socket returns earlier for
// empty text.
bool is_companion_target(const char* text, size_t length) {
  // The suffix begins with a slash, so the last path component must equal the service name, not
  // merely end in it.
  if (text[0] == '/') return has_suffix(text, length, kServiceSuffix, sizeof kServiceSuffix - 1);
  return address_is_pipe_name(text, length) && has_prefix(text, length, kPipePrefix, sizeof kPipePrefix - 1);
}

}  // namespace

WebAddress* session_socket_address(const char* path, size_t length) {
  // A NUL has to be refused before the copy, since g_strndup would stop there and yield a shorter,
  // different path.
  if (length == 0 || std::memchr(path, '\0', length) || !g_utf8_validate(path, static_cast<gssize>(length), nullptr))
    return nullptr;
  char* copy = g_strndup(path, length);
  char* escaped = g_uri_escape_string(copy, nullptr, FALSE);
  char* text = g_strconcat(copy[0] == '/' ? "http+unix://" : "http+pipe://", escaped, "/", nullptr);
  WebAddress* address = address_parse_url(text);
  g_free(text);
  g_free(escaped);
  g_free(copy);
  return address;
}

CompanionSocketAnswer companion_read_socket(const char* output, size_t length, WebAddress** address) {
  *address = nullptr;
  const char* text = output ? output : "";
  if (!output) length = 0;
  trim(&text, &length);
  if (length == 0) return COMPANION_NO_SOCKET;
  // Checked after trimming, so a final line break is fine but one inside the text is not.
  if (length > kMaxSocketText || std::memchr(text, '\0', length) || std::memchr(text, '\r', length) ||
      std::memchr(text, '\n', length) || !is_companion_target(text, length))
    return COMPANION_INVALID_SOCKET;
  *address = session_socket_address(text, length);
  return *address ? COMPANION_SOCKET : COMPANION_INVALID_SOCKET;
}

CompanionSocketAnswer companion_read_installed_socket(const char* output, size_t length, WebAddress** address) {
  const char* text = output ? output : "";
  if (!output) length = 0;
  trim(&text, &length);
  // Trimming first keeps a final line break from making the last line empty. For "ok\n/run/x" the
  // line starts at 3 and length drops from 9 to 6.
  const char* last_line = static_cast<const char*>(memrchr(text, '\n', length));
  if (last_line) {
    ++last_line;
    length -= static_cast<size_t>(last_line - text);
    text = last_line;
  }
  return companion_read_socket(text, length, address);
}

const char* companion_read_platform(const char* output, size_t length, char** answer) {
  char* valid = g_utf8_make_valid(output ? output : "", output ? static_cast<gssize>(length) : 0);
  *answer = g_strdup(g_strstrip(valid));
  // g_strstrip works in place and returns its argument, so valid is still the pointer to free.
  g_free(valid);
  return companion_archive_for_platform(*answer);
}

char* companion_failure_reason(const char* output, size_t length) {
  char* reason = browser_link_text(output ? output : "", output ? static_cast<gssize>(length) : 0);
  g_strstrip(reason);
  if (reason[0] != '\0') return reason;
  g_free(reason);
  return g_strdup(kNoResponse);
}
