/*
 * Supplies the sharing page with its wording, its check of a pasted link and the picture of a
 * link. Each function works from its arguments alone, and the request or reply type selects the
 * text. Without the QR library the picture function returns NULL and the page falls back to
 * copying.
 */
#include "browser/sharing_texts.h"

#ifdef IVREL_HAVE_QRENCODE
#include <qrencode.h>
#endif
#include <string.h>

#include "foundation/ipc.h"

char* sharing_link_to_receive(const char* entry_text) {
  char* link = g_strstrip(g_strdup(entry_text != NULL ? entry_text : ""));
  // The limit counts bytes, not characters, after trimming: 8192 pass and 8193 are refused.
  if (!g_str_has_prefix(link, SHARING_LINK_PREFIX) || strlen(link) > SHARING_LINK_MAX_BYTES) {
    g_free(link);
    return NULL;
  }
  return link;
}

const char* sharing_started_status(guint32 type) {
  switch (type) {
    case IPC_REQUEST_ACCESS:
      return "Creating a secure access request…";
    case IPC_SHARE_SERVER:
      return "Confirm sharing in the secure access window…";
    default:
      return "Opening the sharing link. Review the server in the secure access window…";
  }
}

const char* sharing_link_status(guint32 type, gboolean have_qr_code) {
  if (!have_qr_code) return "Copy the link below and open it in Ivrel Vesk on your other device.";
  if (type == IPC_SHARE_SERVER)
    return "Scan this code or open its link on the receiving device. Compare the verification fingerprint before "
           "accepting. Closing this page revokes the link. Access already granted remains authorized.";
  return "Scan with Ivrel Vesk on your phone, or open the link on your Mac or PC. Choose the servers to share and "
         "approve access there.";
}

char* sharing_finished_status(guint32 type, guint32 number, const char* text1) {
  // A finished request that brought no servers shows just the launcher's text, as a failed one
  // does.
  if (type == IPC_PAIRING_DONE && number > 0)
    return g_strdup_printf("Access received for %u %s.\n\n%s\n\nGo back to select a server.", number,
                           number == 1 ? "server" : "servers", text1);
  return g_strdup(text1);
}

guchar* sharing_qr_image(const char* link, int* side) {
#ifndef IVREL_HAVE_QRENCODE
  return NULL;
#else
  QRcode* code = QRcode_encodeString8bit(link, 0, QR_ECLEVEL_M);
  if (code == NULL) return NULL;
  int modules = code->width;
  // A code of 21 modules gives 3 * 21 + 24 = 87 pixels.
  int size = 3 * modules + 24;
  gsize stride = 3 * (gsize)size;
  guchar* pixels = (guchar*)g_malloc(stride * size);
  memset(pixels, 0xff, stride * size);
  for (int row = 0; row < modules; row++)
    for (int column = 0; column < modules; column++) {
      // Only the lowest bit of a module's byte says whether it is dark.
      if ((code->data[row * modules + column] & 1) == 0) continue;
      // Nine bytes are three black RGB pixels. Module 0,0 starts at pixel row 12, byte 36.
      for (int y = 0; y < 3; y++) memset(pixels + (12 + 3 * row + y) * stride + 3 * (12 + 3 * column), 0, 9);
    }
  QRcode_free(code);
  *side = size;
  return pixels;
#endif
}
