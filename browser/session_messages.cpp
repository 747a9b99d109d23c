/*
 * Turns messages from the session program into plain data for the server window. A message's type
 * decides how it is handled; one of the event kind becomes a heap event with its own copies of the
 * texts, and the same structure also reports the start and the end of the link. Two further
 * helpers build the session profile and the local proxy URI. No state is kept between calls.
 */
#include "browser/session_messages.h"

#include <string.h>

SessionMessageKind browser_session_message_kind(guint32 type) {
  switch (type) {
    case IPC_CONNECTION_FAILED:
    case IPC_HOMEPAGE:
    case IPC_NO_HOMEPAGE:
    case IPC_HOMEPAGE_SOCKET_GONE:
    case IPC_FORWARDING_DENIED:
    case IPC_INSTALL_STARTED:
      return SESSION_MESSAGE_EVENT;
    case IPC_ACTIVATE:
      return SESSION_MESSAGE_ACTIVATE;
    case IPC_OPEN_FAILED:
    case IPC_ROOT_APP_ERROR:
      return SESSION_MESSAGE_ALERT;
    default:
      return SESSION_MESSAGE_IGNORED;
  }
}

const char* browser_session_alert_title(guint32 type) {
  return type == IPC_ROOT_APP_ERROR ? "Could not open root app" : "Could not open default browser";
}

// The error flag follows from the text alone: "refused" gives length 7 and TRUE, while NULL or ""
// gives length 0 and FALSE. error_text is not NULL either way.
static BrowserSessionEvent* event_new(guint32 type, guint32 number, const char* error_text) {
  BrowserSessionEvent* event = g_new0(BrowserSessionEvent, 1);
  event->type = type;
  event->number = number;
  event->error_text = g_strdup(error_text != NULL ? error_text : "");
  event->error_length = strlen(event->error_text);
  event->error = event->error_length > 0;
  return event;
}

BrowserSessionEvent* browser_session_event_new(IpcMessage* message) {
  guint32 type, number;
  const char *text1, *text2;
  g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
  BrowserSessionEvent* event = event_new(type, number, text2);
  // An address that does not parse stays NULL and the event is still delivered, so readers must
  // check it.
  if ((type == IPC_HOMEPAGE || type == IPC_HOMEPAGE_SOCKET_GONE || type == IPC_FORWARDING_DENIED) && text1[0] != '\0') {
    event->address = address_parse_input(text1, NULL, NULL);
  }
  return event;
}

BrowserSessionEvent* browser_session_event_new_connected(const char* proxy_uri) {
  BrowserSessionEvent* event = event_new(BROWSER_SESSION_EVENT_CONNECTED, 0, NULL);
  event->proxy_uri = g_strdup(proxy_uri);
  return event;
}

BrowserSessionEvent* browser_session_event_new_stopped(void) {
  return event_new(IPC_CONNECTION_FAILED, 0, BROWSER_SESSION_STOPPED_TEXT);
}

// proxy_uri can hold a password, so it is released as a secret and not with g_free.
void browser_session_event_free(BrowserSessionEvent* event) {
  if (event == NULL) return;
  g_free(event->error_text);
  server_profile_free_secret(event->proxy_uri);
  address_free(event->address);
  g_free(event);
}

ServerProfile* browser_session_profile_new(guint32 number, const char* name, const char* username) {
  ServerProfile* profile = server_profile_new();
  server_profile_set_text(&profile->id, number == 1 ? SERVER_PROFILE_THIS_PC_ID : BROWSER_SESSION_PROFILE_ID);
  server_profile_set_text(&profile->name, name);
  server_profile_set_text(&profile->username, username);
  return profile;
}

char* browser_proxy_uri_build(const char* proxy_url, guint16 relay_port, GError** error) {
  GUri* uri = g_uri_parse(proxy_url, G_URI_FLAGS_HAS_PASSWORD, error);
  if (uri == NULL) return NULL;
  char* result;
  if (g_ascii_strcasecmp(g_uri_get_scheme(uri), "socks5") == 0) {
    result = g_strdup_printf("socks5://127.0.0.1:%u", relay_port);
  } else {
    const char* user = g_uri_get_user(uri);
    const char* password = g_uri_get_password(uri);
    // The parser has decoded user and password, so they are escaped again: p%40x is read as p@x
    // and written back as p%40x. A bare @ would end the credentials early.
    char* escaped_user = g_uri_escape_string(user != NULL ? user : "", NULL, FALSE);
    char* escaped_password = g_uri_escape_string(password != NULL ? password : "", NULL, FALSE);
    result = g_strdup_printf("http://%s:%s@127.0.0.1:%u", escaped_user, escaped_password, relay_port);
    g_free(escaped_user);
    server_profile_free_secret(escaped_password);
  }
  g_uri_unref(uri);
  return result;
}
