/*
 * Holds the one session of this process in three statics: its profile, its relay and the proxy
 * URI. Accepting a session fills them in that order, replacing what an earlier one left; the URI
 * is then taken once, and release clears whatever remains.
 */
#include "browser/session_start.h"

#include "browser/session_messages.h"
#include "foundation/loopback_relay.h"
#include "foundation/sandbox.h"

static ServerProfile* session_profile;
static GSocketService* relay_service;
static char* proxy_handover;

const ServerProfile* browser_session_profile(void) { return session_profile; }

char* browser_session_take_proxy_uri(void) {
  char* uri = proxy_handover;
  proxy_handover = NULL;
  return uri;
}

gboolean browser_accept_session(int fd, IpcMessage* first) {
  guint32 type, number;
  const char *text1, *text2;
  g_variant_get(first, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
  if (type != IPC_SESSION_INFO) return FALSE;
  server_profile_free(session_profile);
  session_profile = browser_session_profile_new(number, text1, text2);

  IpcMessage* second = ipc_receive_message(fd);
  if (second == NULL) return FALSE;
  g_variant_get(second, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
  // Parsed here only as a check, so that no relay is started for a URL that cannot be used.
  GUri* proxy = type == IPC_PROXY_URI ? g_uri_parse(text1, G_URI_FLAGS_HAS_PASSWORD, NULL) : NULL;
  gboolean ok = proxy != NULL;
  if (ok) {
    g_uri_unref(proxy);
    GError* error = NULL;
    guint16 port = 0;
    loopback_relay_stop(relay_service);
    relay_service = loopback_relay_new(NULL, 0, sandbox_proxy_socket_path(), &port, &error);
    if (relay_service == NULL) {
      g_printerr("%s\n", error->message);
      g_error_free(error);
      ok = FALSE;
    } else {
      server_profile_free_secret(proxy_handover);
      // The URI needs the port the relay was given, so the relay must listen first. text1 is read
      // from second, which is therefore released only after this.
      proxy_handover = browser_proxy_uri_build(text1, port, NULL);
      ok = proxy_handover != NULL;
    }
  }
  g_variant_unref(second);
  return ok;
}

void browser_session_release(void) {
  server_profile_free(session_profile);
  session_profile = NULL;
  loopback_relay_stop(relay_service);
  relay_service = NULL;
  server_profile_free_secret(proxy_handover);
  proxy_handover = NULL;
}
