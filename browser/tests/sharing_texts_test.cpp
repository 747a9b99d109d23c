// What the sharing pages say and check: the link the receive button may send
// (prefix, trimming, the launcher's limit in bytes), the finished texts, and
// the QR image's geometry read back module by module.
#include "browser/sharing_texts.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/ipc.h"

namespace {

TEST(SharingTexts, LinkTheReceiveButtonMaySend) {
  const std::string prefix = SHARING_LINK_PREFIX;
  // Two-byte letters: 4100 of them fit the entry's 8192 characters but not
  // the launcher's 8192 bytes.
  std::string two_byte_fill;
  for (int i = 0; i < 4100; i++) two_byte_fill += "é";
  struct {
    std::string entry;
    const char* sent;  // nullptr: refused
  } cases[] = {
      {"vaduruzor://share/abc#k", "vaduruzor://share/abc#k"},
      {"  vaduruzor://share/abc#k \n", "vaduruzor://share/abc#k"},
      {"https://example.com/share/abc", nullptr},
      {"vaduruzor://pair/abc", nullptr},
      {"VADURUZOR://share/abc", nullptr},
      {"", nullptr},
      {"x vaduruzor://share/abc", nullptr},
      {prefix + std::string(8192 - prefix.size(), 'a'), "full"},
      {"  " + prefix + std::string(8192 - prefix.size(), 'a') + "  ", "full"},
      {prefix + std::string(8193 - prefix.size(), 'a'), nullptr},
      {prefix + two_byte_fill, nullptr},
  };
  for (const auto& c : cases) {
    char* link = sharing_link_to_receive(c.entry.c_str());
    if (c.sent == nullptr) {
      EXPECT_EQ(link, nullptr) << c.entry.substr(0, 40);
    } else if (std::string(c.sent) == "full") {
      ASSERT_NE(link, nullptr);
      EXPECT_EQ(strlen(link), 8192u);
    } else {
      EXPECT_STREQ(link, c.sent);
    }
    g_free(link);
  }
}

TEST(SharingTexts, FinishedTexts) {
  struct {
    guint32 type, number;
    const char* text1;
    const char* status;
  } cases[] = {
      {IPC_PAIRING_DONE, 1, "Office", "Access received for 1 server.\n\nOffice\n\nGo back to select a server."},
      {IPC_PAIRING_DONE, 3, "A\nB\nC", "Access received for 3 servers.\n\nA\nB\nC\n\nGo back to select a server."},
      {IPC_PAIRING_DONE, 0, "Office was shared.", "Office was shared."},
      {IPC_PAIRING_FAILED, 2, "The access request stopped. Go back and try again.",
       "The access request stopped. Go back and try again."},
  };
  for (const auto& c : cases) {
    char* status = sharing_finished_status(c.type, c.number, c.text1);
    EXPECT_STREQ(status, c.status);
    g_free(status);
  }
  EXPECT_STREQ(sharing_started_status(IPC_REQUEST_ACCESS), "Creating a secure access request…");
  EXPECT_STREQ(sharing_started_status(IPC_SHARE_SERVER), "Confirm sharing in the secure access window…");
  EXPECT_STREQ(sharing_started_status(IPC_RECEIVE_SHARE),
               "Opening the sharing link. Review the server in the secure access window…");
  EXPECT_STREQ(sharing_link_status(IPC_SHARE_SERVER, FALSE),
               "Copy the link below and open it in Ivrel Vesk on your other device.");
  EXPECT_NE(std::string(sharing_link_status(IPC_SHARE_SERVER, TRUE)).find("Closing this page revokes the link."),
            std::string::npos);
  EXPECT_NE(std::string(sharing_link_status(IPC_REQUEST_ACCESS, TRUE)).find("Scan with Ivrel Vesk on your phone"),
            std::string::npos);
}

TEST(SharingTexts, QrImageIsThreePixelsPerModuleInsideAWhiteMargin) {
  int side = 0;
  // A short link fits version 1 (21 modules) at level M.
  guchar* pixels = sharing_qr_image("vaduruzor://x", &side);
  if (pixels == nullptr) GTEST_SKIP() << "built without libqrencode";
  EXPECT_EQ(side, 87);
  auto at = [&](int x, int y) { return pixels[(y * side + x) * 3]; };
  for (int i = 0; i < side; i++) {
    for (int m = 0; m < 12; m++) {
      EXPECT_EQ(at(i, m), 0xff);
      EXPECT_EQ(at(m, i), 0xff);
      EXPECT_EQ(at(i, side - 1 - m), 0xff);
      EXPECT_EQ(at(side - 1 - m, i), 0xff);
    }
  }
  // The finder pattern's dark top-left module fills a 3 x 3 block at (12, 12);
  // its second ring is light.
  for (int y = 12; y < 15; y++)
    for (int x = 12; x < 15; x++) EXPECT_EQ(at(x, y), 0);
  EXPECT_EQ(at(15, 15), 0xff);
  g_free(pixels);
  // A link longer than any code holds has no image.
  std::string huge(8000, 'a');
  EXPECT_EQ(sharing_qr_image(huge.c_str(), &side), nullptr);
}

}  // namespace
