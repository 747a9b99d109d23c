// ssh-keygen for the selector's key set-up; see key_guide.h.
#include "launcher/key_guide.h"

#include <errno.h>
#include <gio/gio.h>
#include <glib/gstdio.h>

namespace {

// Copies the message, so callers may free theirs afterwards, and returns FALSE so that a caller
// can fail in one statement.
gboolean fail(GError** error, const char* message) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, message);
  return FALSE;
}

// Runs ssh-keygen for key_path; its standard error is the failure's text.
gboolean run_ssh_keygen(const char* key_path, GError** error) {
  GError* local = NULL;
  GSubprocess* keygen = g_subprocess_new(
      (GSubprocessFlags)(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_PIPE), &local, "ssh-keygen",
      "-q", "-t", "ed25519", "-N", "", "-C", KEY_GUIDE_KEY_COMMENT, "-f", key_path, NULL);
  char* stderr_text = NULL;
  // Communicating reads standard error to its end and waits for the exit, which
  // g_subprocess_get_successful requires. It succeeds even when ssh-keygen exits with 1, hence the
  // separate check.
  if (keygen != NULL && g_subprocess_communicate_utf8(keygen, NULL, NULL, NULL, &stderr_text, &local) &&
      g_subprocess_get_successful(keygen)) {
    g_free(stderr_text);
    g_object_unref(keygen);
    return TRUE;
  }
  // With local set, the start or the reading failed and stderr_text may be NULL; without it,
  // ssh-keygen ran and failed, so the text is there, though perhaps empty.
  if (local != NULL) {
    fail(error, local->message);
    g_error_free(local);
  } else {
    g_strstrip(stderr_text);
    fail(error, stderr_text[0] != '\0' ? stderr_text : "Could not generate an SSH key.");
  }
  g_free(stderr_text);
  if (keygen != NULL) g_object_unref(keygen);
  return FALSE;
}

}  // namespace

gboolean key_guide_generate_key(char** key_path, char** public_line, GError** error) {
  g_autofree char* keys_dir = g_build_filename(g_get_user_config_dir(), "ivrel-vesk", "keys", NULL);
  if (g_mkdir_with_parents(keys_dir, 0700) != 0) return fail(error, "Could not create the private key directory.");
  g_autofree char* identity_dir = g_build_filename(keys_dir, "identity-XXXXXX", NULL);
  // Replaces the XXXXXX in identity_dir in place, so the paths below must be built after it. The
  // directory is new each time, so ssh-keygen finds no older key to ask about overwriting.
  if (g_mkdtemp_full(identity_dir, 0700) == NULL) return fail(error, "Could not create a private key location.");

  char* path = g_build_filename(identity_dir, "id_ed25519", NULL);
  g_autofree char* public_path = g_strconcat(path, ".pub", NULL);
  char* line = NULL;
  gboolean ok = run_ssh_keygen(path, error);
  if (ok) {
    GError* local = NULL;
    ok = g_file_get_contents(public_path, &line, NULL, &local);
    if (ok) {
      // Drops the newline that ends the .pub file.
      g_strstrip(line);
    } else {
      fail(error, local->message);
      g_error_free(local);
    }
  }
  // The files go first, since g_rmdir removes only an empty directory; one that was never written
  // just makes its g_unlink fail. Here line is still NULL, so only path needs freeing.
  if (!ok) {
    g_unlink(path);
    g_unlink(public_path);
    g_rmdir(identity_dir);
    g_free(path);
    return FALSE;
  }
  *key_path = path;
  *public_line = line;
  return TRUE;
}
