// The selector's blocking exchanges with the launcher, over a real socket
// pair whose other end plays the launcher: replies are queued before the
// request so that one thread can play both sides. The reader's hand-over of
// other parties' messages is selector_reader_test.cpp.
#include "browser/launcher_requests.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "launcher/server_list_text.h"

namespace {

// One message as the launcher's end read it. The texts are copies, so they stay valid after the
// message they came from is released.
struct Sent {
  guint32 type, number;
  std::string text1, text2;
};

class LauncherRequests : public ::testing::Test {
 protected:
  // The browser's reader sits on fds_[0] and the test plays the launcher on fds_[1].
  // SOCK_SEQPACKET keeps message boundaries, so several queued replies are still read one at a
  // time.
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    reader_ = selector_reader_new(fds_[0]);
  }
  // The reader goes before the descriptor it reads from. A test that closes an end itself must set
  // it to -1, or it would be closed a second time here.
  void TearDown() override {
    selector_reader_free(reader_);
    reader_ = nullptr;
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  SelectorReader* browser() const { return reader_; }
  void reply(guint32 type, guint32 number = 0, const char* text1 = "", const char* text2 = "") {
    ASSERT_TRUE(ipc_send_message(fds_[1], type, number, text1, text2));
  }
  // What the browser sent, in order.
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    // Non-blocking mode makes the loop end once the queue is empty; a blocking receive would hang
    // there, as nothing more is coming. Reading also consumes the messages, so a second call
    // returns only what was sent since.
    int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    while (IpcMessage* m = ipc_receive_message(fds_[1])) {
      guint32 type, number;
      const char *t1, *t2;
      g_variant_get(m, IPC_MESSAGE_READ_FORMAT, &type, &number, &t1, &t2);
      out.push_back({type, number, t1, t2});
      g_variant_unref(m);
    }
    fcntl(fds_[1], F_SETFL, flags);
    return out;
  }
  int fds_[2];
  SelectorReader* reader_ = nullptr;
};

TEST_F(LauncherRequests, WaitSkipsPairingRepliesAndStopsOnAnythingElse) {
  struct {
    std::vector<guint32> replies;  // 0: the launcher closes
    bool ok;
    const char* message;
  } cases[] = {
      {{IPC_SAVE_RESULT}, true, nullptr},
      {{IPC_PAIRING_LINK, IPC_PAIRING_DONE, IPC_PAIRING_FAILED, IPC_SAVE_RESULT}, true, nullptr},
      {{IPC_ERROR}, false, "the launcher's text"},
      {{IPC_PAIRING_LINK, IPC_SERVER_LIST}, false, "The trusted server picker stopped."},
      {{0}, false, "The trusted server picker stopped."},
  };
  // A pairing link followed by a save result succeeds, but a pairing link followed by a server
  // list fails with the same text as a closed socket. Only IPC_ERROR passes on the launcher's own
  // words.
  for (const auto& c : cases) {
    // Each case gets a fresh socket pair, so neither unread replies nor a closed end carry over
    // from the case before.
    TearDown();
    SetUp();
    for (guint32 type : c.replies) {
      if (type == 0) {
        close(fds_[1]);
        fds_[1] = -1;
      } else {
        reply(type, 0, type == IPC_ERROR ? "the launcher's text" : "");
      }
    }
    GError* error = nullptr;
    IpcMessage* m = selector_reader_wait(browser(), IPC_SAVE_RESULT, &error);
    EXPECT_EQ(m != nullptr, c.ok);
    if (m) g_variant_unref(m);
    if (!c.ok) {
      ASSERT_NE(error, nullptr);
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
      EXPECT_STREQ(error->message, c.message);
      g_clear_error(&error);
    }
  }
}

TEST_F(LauncherRequests, SaveSendsOneEntryAndFetchesNothingItself) {
  ServerProfile* p = server_profile_new();
  server_profile_set_text(&p->name, "Box");
  server_profile_set_text(&p->host, "box.example");
  // This unrelated pairing reply is queued first, so the save has to pass over it to find its own
  // result.
  reply(IPC_PAIRING_DONE, 1, "someone");
  reply(IPC_SAVE_RESULT, 1);
  GError* error = nullptr;
  EXPECT_TRUE(launcher_save(browser(), p, FALSE, &error));
  // Number 0 marks a refusal and the first text becomes the error message; the reply above used 1
  // for success.
  reply(IPC_SAVE_RESULT, 0, "Enter the SSH username.");
  EXPECT_FALSE(launcher_save(browser(), p, TRUE, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error->message, "Enter the SSH username.");
  g_clear_error(&error);

  std::vector<Sent> s = sent();
  // Exactly two messages for two calls shows that neither asked for the server list afterwards.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].type, (guint32)IPC_SAVE_SERVER);
  EXPECT_EQ(s[1].type, (guint32)IPC_REMOVE_SERVER);
  for (const Sent& m : s) {
    EXPECT_EQ(m.number, 0u);
    EXPECT_EQ(m.text2, "");
    // The profile travels as a server list of one entry, for saving and removing alike, and is
    // recognised by its id.
    GPtrArray* list = server_list_parse(m.text1.c_str(), nullptr);
    ASSERT_NE(list, nullptr) << m.text1;
    ASSERT_EQ(list->len, 1u);
    EXPECT_STREQ(((ServerProfile*)g_ptr_array_index(list, 0))->id, p->id);
    g_ptr_array_unref(list);
  }
  server_profile_free(p);
}

TEST_F(LauncherRequests, FetchGenerateAndPairing) {
  GPtrArray* servers = server_profile_array_new();
  g_ptr_array_add(servers, server_profile_new_this_pc());
  char* text = server_list_print(servers);
  reply(IPC_SERVER_LIST, 0, text);
  g_free(text);
  g_ptr_array_unref(servers);
  GError* error = nullptr;
  GPtrArray* list = launcher_fetch_list(browser(), &error);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->len, 1u);
  EXPECT_TRUE(server_profile_is_this_pc((ServerProfile*)g_ptr_array_index(list, 0)));
  g_ptr_array_unref(list);

  // The reply has the expected type but its text is no server list, so the fetch must still return
  // null.
  reply(IPC_SERVER_LIST, 0, "[('not', 'a list')]");
  EXPECT_EQ(launcher_fetch_list(browser(), &error), nullptr);
  g_clear_error(&error);

  reply(IPC_KEY_GENERATED, 1, "/keys/identity-abc/id_ed25519", "ssh-ed25519 AAAA ivrel-vesk-linux");
  char *path = nullptr, *key = nullptr;
  ASSERT_TRUE(launcher_generate_key(browser(), &path, &key, &error));
  EXPECT_STREQ(path, "/keys/identity-abc/id_ed25519");
  EXPECT_STREQ(key, "ssh-ed25519 AAAA ivrel-vesk-linux");
  g_free(path);
  g_free(key);
  reply(IPC_KEY_GENERATED, 0, "Could not generate an SSH key.");
  EXPECT_FALSE(launcher_generate_key(browser(), &path, &key, &error));
  EXPECT_STREQ(error->message, "Could not generate an SSH key.");
  g_clear_error(&error);

  // No reply is queued here, so a start that waited for an answer would block the test for good.
  ASSERT_TRUE(launcher_start_pairing(browser(), IPC_SHARE_SERVER, "some-id", nullptr, nullptr, &error));
  launcher_stop_pairing(browser());

  // Collected before the launcher's end is closed below, since reading needs that descriptor. The
  // failed fetch and the failed key request appear too, which puts the share request at index 4.
  std::vector<Sent> s = sent();
  std::vector<guint32> types;
  for (const Sent& m : s) types.push_back(m.type);
  EXPECT_EQ(types, (std::vector<guint32>{IPC_LIST_SERVERS, IPC_LIST_SERVERS, IPC_GENERATE_KEY, IPC_GENERATE_KEY,
                                         IPC_SHARE_SERVER, IPC_STOP_PAIRING}));
  EXPECT_EQ(s[4].text1, "some-id");

  // With the other end gone the request cannot be sent, and starting reports that at once.
  close(fds_[1]);
  fds_[1] = -1;
  EXPECT_FALSE(launcher_start_pairing(browser(), IPC_REQUEST_ACCESS, "", nullptr, nullptr, &error));
  EXPECT_STREQ(error->message, "Could not start sharing.");
  g_clear_error(&error);
}

}  // namespace
