#include "browser/launcher_requests.h"

#include <fcntl.h>
#include <gio/gio.h>

#include "launcher/server_list_text.h"

static gboolean launcher_fail(GError** error, const char* text) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, text);
  return FALSE;
}

IpcMessage* launcher_wait_reply(int fd, guint32 wanted, GError** error) {
  for (;;) {
    IpcMessage* message = ipc_receive_message(fd);
    if (message == NULL) {
      launcher_fail(error, LAUNCHER_STOPPED_TEXT);
      return NULL;
    }
    guint32 type, number;
    const char *text1, *text2;
    g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
    if (type == wanted) return message;
    if (type == IPC_PAIRING_LINK || type == IPC_PAIRING_DONE || type == IPC_PAIRING_FAILED) {
      g_variant_unref(message);
      continue;
    }
    launcher_fail(error, type == IPC_ERROR ? text1 : LAUNCHER_STOPPED_TEXT);
    g_variant_unref(message);
    return NULL;
  }
}

// Sends one request with number 0 and an empty text2.
static gboolean launcher_send(int fd, guint32 type, const char* text1, GError** error) {
  if (ipc_send_message(fd, type, 0, text1, NULL)) return TRUE;
  return launcher_fail(error, LAUNCHER_STOPPED_TEXT);
}

// Sends a request and waits for its reply. With checked, a reply whose
// number is not 1 fails with its text1.
static IpcMessage* launcher_exchange(int fd, guint32 type, const char* text1, guint32 wanted, gboolean checked,
                                     GError** error) {
  if (!launcher_send(fd, type, text1, error)) return NULL;
  IpcMessage* reply = launcher_wait_reply(fd, wanted, error);
  if (reply == NULL || !checked) return reply;
  guint32 number;
  const char* reply_text1;
  g_variant_get(reply, "(uu&s&s)", NULL, &number, &reply_text1, NULL);
  if (number == 1) return reply;
  launcher_fail(error, reply_text1);
  g_variant_unref(reply);
  return NULL;
}

GPtrArray* launcher_fetch_list(int fd, GError** error) {
  IpcMessage* reply = launcher_exchange(fd, IPC_LIST_SERVERS, NULL, IPC_SERVER_LIST, FALSE, error);
  if (reply == NULL) return NULL;
  const char* text1;
  g_variant_get_child(reply, 2, "&s", &text1);
  GPtrArray* list = server_list_parse(text1, error);
  g_variant_unref(reply);
  return list;
}

gboolean launcher_save(int fd, const ServerProfile* profile, gboolean remove, GError** error) {
  GPtrArray* one = g_ptr_array_new();
  g_ptr_array_add(one, (gpointer)profile);
  char* text = server_list_print(one);
  g_ptr_array_unref(one);
  IpcMessage* reply =
      launcher_exchange(fd, remove ? IPC_REMOVE_SERVER : IPC_SAVE_SERVER, text, IPC_SAVE_RESULT, TRUE, error);
  g_free(text);
  if (reply == NULL) return FALSE;
  g_variant_unref(reply);
  return TRUE;
}

gboolean launcher_generate_key(int fd, char** private_key_path, char** public_key, GError** error) {
  IpcMessage* reply = launcher_exchange(fd, IPC_GENERATE_KEY, NULL, IPC_KEY_GENERATED, TRUE, error);
  if (reply == NULL) return FALSE;
  g_variant_get(reply, "(uuss)", NULL, NULL, private_key_path, public_key);
  g_variant_unref(reply);
  return TRUE;
}

int launcher_start_pairing(int fd, guint32 type, const char* text, GError** error) {
  if (!ipc_send_message(fd, type, 0, text, NULL)) {
    launcher_fail(error, LAUNCHER_SHARING_FAILED_TEXT);
    return -1;
  }
  int reply_fd = fcntl(fd, F_DUPFD_CLOEXEC, 10);
  if (reply_fd < 0) launcher_fail(error, LAUNCHER_SHARING_FAILED_TEXT);
  return reply_fd;
}
