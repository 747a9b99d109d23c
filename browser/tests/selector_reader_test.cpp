// The one reader of the launcher's socket: every message reaches the one
// party waiting for its kind, whether a blocking exchange or the main loop's
// watch reads it. The other end of a real socket pair plays the launcher;
// the main loop is iterated by hand.
#include "browser/selector_reader.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "browser/launcher_requests.h"

namespace {

// What one waiter was handed: the types, 0 standing for the end.
struct Seen {
  std::vector<guint32> types;
  std::vector<std::string> texts;
  int destroyed = 0;
};

void record(IpcMessage* message, gpointer data) {
  Seen* seen = static_cast<Seen*>(data);
  if (message == nullptr) {
    seen->types.push_back(0);
    seen->texts.push_back("");
    return;
  }
  guint32 type, number;
  const char *text1, *text2;
  g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
  seen->types.push_back(type);
  seen->texts.push_back(text1);
}

void destroyed(gpointer data) { static_cast<Seen*>(data)->destroyed++; }

class SelectorReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0);
    reader_ = selector_reader_new(fds_[0]);
    // A reader that blocks where it must not fails the test instead of
    // hanging it.
    alarm(20);
  }
  void TearDown() override {
    alarm(0);
    selector_reader_free(reader_);
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  void reply(guint32 type, guint32 number = 0, const char* text1 = "") {
    ASSERT_TRUE(ipc_send_message(fds_[1], type, number, text1, ""));
  }
  void launcher_closes() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // The types the browser sent so far.
  std::vector<guint32> sent() {
    std::vector<guint32> out;
    int flags = fcntl(fds_[1], F_GETFL);
    fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
    while (IpcMessage* m = ipc_receive_message(fds_[1])) {
      guint32 type;
      g_variant_get_child(m, 0, "u", &type);
      out.push_back(type);
      g_variant_unref(m);
    }
    fcntl(fds_[1], F_SETFL, flags);
    return out;
  }
  // Runs the main loop until nothing more is ready (readable input counts).
  void run_loop() {
    for (int quiet = 0; quiet < 20;) quiet = g_main_context_iteration(nullptr, FALSE) ? 0 : quiet + 1;
  }
  gboolean save(GError** error) {
    ServerProfile* p = server_profile_new();
    gboolean ok = launcher_save(reader_, p, FALSE, error);
    server_profile_free(p);
    return ok;
  }

  int fds_[2] = {-1, -1};
  SelectorReader* reader_ = nullptr;
};

// An editor asked for a key file and was closed (its cancellable
// cancelled); a connect followed. The late key-file answer goes nowhere and
// the connect gets the launcher's answer to the open request.
TEST_F(SelectorReaderTest, AnswerForAClosedEditorNeverReachesTheConnect) {
  GCancellable* cancellable = g_cancellable_new();
  Seen editor, connect;
  ASSERT_TRUE(selector_reader_choose_key_file(reader_, cancellable, record, &editor, destroyed));
  g_cancellable_cancel(cancellable);
  ASSERT_TRUE(selector_reader_expect_connect(reader_, record, &connect));
  EXPECT_FALSE(selector_reader_expect_connect(reader_, record, &connect));
  reply(IPC_KEY_FILE, 0, "/home/ada/.ssh/id_ed25519");
  reply(IPC_ERROR, 0, "This server is no longer saved.");
  run_loop();
  EXPECT_TRUE(editor.types.empty());
  EXPECT_EQ(editor.destroyed, 1);
  EXPECT_EQ(connect.types, (std::vector<guint32>{IPC_ERROR}));
  EXPECT_EQ(connect.texts[0], "This server is no longer saved.");
  EXPECT_FALSE(selector_reader_connect_pending(reader_));
  EXPECT_EQ(sent(), (std::vector<guint32>{IPC_CHOOSE_KEY_FILE}));
  g_object_unref(cancellable);
}

// The launcher answers the dialog while a save waits for its result: the
// save gets its 121, the editor its 123, from the main loop afterwards.
TEST_F(SelectorReaderTest, BlockingExchangeHandsOnTheKeyFile) {
  Seen editor;
  ASSERT_TRUE(selector_reader_choose_key_file(reader_, nullptr, record, &editor, destroyed));
  reply(IPC_KEY_FILE, 0, "/keys/id");
  reply(IPC_SAVE_RESULT, 1);
  GError* error = nullptr;
  EXPECT_TRUE(save(&error)) << error->message;
  EXPECT_TRUE(editor.types.empty());
  run_loop();
  EXPECT_EQ(editor.types, (std::vector<guint32>{IPC_KEY_FILE}));
  EXPECT_EQ(editor.texts[0], "/keys/id");
  EXPECT_EQ(editor.destroyed, 1);
}

// The launcher opens one dialog per 30 and answers each once: a second
// editor's request while the first is unanswered sends nothing and takes
// the answer over.
TEST_F(SelectorReaderTest, NewEditorTakesOverTheOutstandingAnswer) {
  Seen first, second, third;
  ASSERT_TRUE(selector_reader_choose_key_file(reader_, nullptr, record, &first, destroyed));
  ASSERT_TRUE(selector_reader_choose_key_file(reader_, nullptr, record, &second, destroyed));
  EXPECT_EQ(first.destroyed, 1);
  reply(IPC_KEY_FILE, 0, "/keys/second");
  run_loop();
  EXPECT_TRUE(first.types.empty());
  EXPECT_EQ(second.types, (std::vector<guint32>{IPC_KEY_FILE}));
  // Answered: the next request asks again.
  ASSERT_TRUE(selector_reader_choose_key_file(reader_, nullptr, record, &third, destroyed));
  EXPECT_EQ(sent(), (std::vector<guint32>{IPC_CHOOSE_KEY_FILE, IPC_CHOOSE_KEY_FILE}));
}

// Pairing replies read by an exchange reach the listener in order after it;
// without a listener they are dropped and the exchange goes on.
TEST_F(SelectorReaderTest, PairingRepliesGoToTheListenerOrNowhere) {
  Seen page;
  GError* error = nullptr;
  ASSERT_TRUE(launcher_start_pairing(reader_, IPC_REQUEST_ACCESS, "", record, &page, &error));
  reply(IPC_PAIRING_LINK, 0, "vaduruzor://share/abc");
  reply(IPC_SAVE_RESULT, 1);
  ASSERT_TRUE(save(&error));
  reply(IPC_PAIRING_DONE, 2, "A\nB");
  run_loop();
  EXPECT_EQ(page.types, (std::vector<guint32>{IPC_PAIRING_LINK, IPC_PAIRING_DONE}));
  EXPECT_EQ(page.texts[0], "vaduruzor://share/abc");

  launcher_stop_pairing(reader_);
  reply(IPC_PAIRING_FAILED, 0, "The access request stopped. Go back and try again.");
  reply(IPC_SAVE_RESULT, 1);
  EXPECT_TRUE(save(&error));
  reply(IPC_PAIRING_FAILED, 0, "late");
  run_loop();
  EXPECT_EQ(page.types.size(), 2u);
  EXPECT_EQ(sent(), (std::vector<guint32>{IPC_REQUEST_ACCESS, IPC_SAVE_SERVER, IPC_STOP_PAIRING, IPC_SAVE_SERVER}));
}

// The launcher's end reaches every waiter once, whether the watch or an
// exchange sees it; waiters that come later hear of it too.
TEST_F(SelectorReaderTest, EndOfStreamReachesEveryWaiter) {
  for (bool in_exchange : {false, true}) {
    SCOPED_TRACE(in_exchange ? "seen by an exchange" : "seen by the watch");
    TearDown();
    SetUp();
    Seen editor, connect, page, late;
    ASSERT_TRUE(selector_reader_choose_key_file(reader_, nullptr, record, &editor, destroyed));
    ASSERT_TRUE(selector_reader_expect_connect(reader_, record, &connect));
    selector_reader_listen_pairing(reader_, record, &page);
    launcher_closes();
    if (in_exchange) {
      GError* error = nullptr;
      EXPECT_EQ(selector_reader_wait(reader_, IPC_SAVE_RESULT, &error), nullptr);
      EXPECT_STREQ(error->message, LAUNCHER_STOPPED_TEXT);
      g_clear_error(&error);
    }
    run_loop();
    EXPECT_EQ(editor.types, (std::vector<guint32>{0}));
    EXPECT_EQ(connect.types, (std::vector<guint32>{0}));
    EXPECT_EQ(page.types, (std::vector<guint32>{0}));
    ASSERT_TRUE(selector_reader_expect_connect(reader_, record, &late));
    run_loop();
    EXPECT_EQ(late.types, (std::vector<guint32>{0}));
    GError* error = nullptr;
    EXPECT_FALSE(selector_reader_send(reader_, IPC_LIST_SERVERS, nullptr, &error) &&
                 selector_reader_wait(reader_, IPC_SERVER_LIST, &error));
    g_clear_error(&error);
  }
}

gboolean save_from_source(int fd, GIOCondition condition, gpointer data) {
  char byte;
  EXPECT_EQ(read(fd, &byte, 1), 1);
  GError* error = nullptr;
  ServerProfile* p = server_profile_new();
  EXPECT_TRUE(launcher_save(static_cast<SelectorReader*>(data), p, FALSE, &error));
  server_profile_free(p);
  g_clear_error(&error);
  return G_SOURCE_REMOVE;
}

// The main loop found the socket readable, then an exchange dispatched
// before the watch took the message: the watch must not wait for another.
TEST_F(SelectorReaderTest, ReadinessTakenByABlockingExchangeDoesNotBlock) {
  int trigger[2];
  ASSERT_EQ(pipe(trigger), 0);
  // Added before the reader's watch, so dispatched first in the same round.
  g_unix_fd_add(trigger[0], G_IO_IN, save_from_source, reader_);
  Seen page;
  selector_reader_listen_pairing(reader_, record, &page);
  reply(IPC_SAVE_RESULT, 1);
  ASSERT_EQ(write(trigger[1], "x", 1), 1);
  run_loop();
  EXPECT_TRUE(page.types.empty());
  EXPECT_EQ(sent(), (std::vector<guint32>{IPC_SAVE_SERVER}));
  close(trigger[0]);
  close(trigger[1]);
}

}  // namespace
