/*
 * Runs the blocking requests through one exchange: send, wait for the wanted reply type and, if
 * asked, turn a refusal into a GError. The caller owns the reply it gets back and releases it
 * after reading. Pairing does not wait; it leaves a listener on the reader for replies that come
 * later.
 */
#include "browser/launcher_requests.h"

#include <gio/gio.h>

#include "launcher/server_list_text.h"

// Sends a request and waits for its reply. With checked, a reply whose
// number is not 1 fails with its text1.
static IpcMessage* launcher_exchange(SelectorReader* reader, guint32 type, const char* text1, guint32 wanted,
                                     gboolean checked, GError** error) {
  if (!selector_reader_send(reader, type, text1, error)) return NULL;
  IpcMessage* reply = selector_reader_wait(reader, wanted, error);
  if (reply == NULL || !checked) return reply;
  guint32 number;
  const char* reply_text1;
  g_variant_get(reply, "(uu&s&s)", NULL, &number, &reply_text1, NULL);
  if (number == 1) return reply;
  // reply_text1 points into reply, so the error has to copy it before the unref.
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, reply_text1);
  g_variant_unref(reply);
  return NULL;
}

GPtrArray* launcher_fetch_list(SelectorReader* reader, GError** error) {
  // Unchecked: the reply's number is ignored, and failure shows in the parsing of its text.
  IpcMessage* reply = launcher_exchange(reader, IPC_LIST_SERVERS, NULL, IPC_SERVER_LIST, FALSE, error);
  if (reply == NULL) return NULL;
  const char* text1;
  g_variant_get_child(reply, 2, "&s", &text1);
  GPtrArray* list = server_list_parse(text1, error);
  g_variant_unref(reply);
  return list;
}

gboolean launcher_save(SelectorReader* reader, const ServerProfile* profile, gboolean remove, GError** error) {
  // The array has no free function, so releasing it leaves the profile with the caller.
  GPtrArray* one = g_ptr_array_new();
  g_ptr_array_add(one, (gpointer)profile);
  char* text = server_list_print(one);
  g_ptr_array_unref(one);
  IpcMessage* reply =
      launcher_exchange(reader, remove ? IPC_REMOVE_SERVER : IPC_SAVE_SERVER, text, IPC_SAVE_RESULT, TRUE, error);
  g_free(text);
  if (reply == NULL) return FALSE;
  g_variant_unref(reply);
  return TRUE;
}

gboolean launcher_generate_key(SelectorReader* reader, char** private_key_path, char** public_key, GError** error) {
  IpcMessage* reply = launcher_exchange(reader, IPC_GENERATE_KEY, NULL, IPC_KEY_GENERATED, TRUE, error);
  if (reply == NULL) return FALSE;
  // Plain "s" makes new strings, which outlive the reply and are the caller's to free.
  g_variant_get(reply, "(uuss)", NULL, NULL, private_key_path, public_key);
  g_variant_unref(reply);
  return TRUE;
}

gboolean launcher_start_pairing(SelectorReader* reader, guint32 type, const char* text, SelectorReplyFunc on_reply,
                                gpointer data, GError** error) {
  if (!selector_reader_send(reader, type, text, NULL)) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, LAUNCHER_SHARING_FAILED_TEXT);
    return FALSE;
  }
  selector_reader_listen_pairing(reader, on_reply, data);
  return TRUE;
}

void launcher_stop_pairing(SelectorReader* reader) {
  // The listener goes first, then the request; a failed send is ignored because there is no error
  // to return.
  selector_reader_listen_pairing(reader, NULL, NULL);
  selector_reader_send(reader, IPC_STOP_PAIRING, NULL, NULL);
}
