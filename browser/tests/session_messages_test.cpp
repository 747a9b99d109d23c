// The session program's messages as the browser reads them, and the session
// start from messages 100 and 101, over a real socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "browser/session_messages.h"
#include "browser/session_start.h"

extern char** environ;

namespace {

IpcMessage* message(guint32 type, guint32 number, const char* text1, const char* text2) {
  return g_variant_ref_sink(g_variant_new(IPC_MESSAGE_FORMAT, type, number, text1, text2));
}

TEST(SessionMessages, TypesDecideWhatTheWindowSees) {
  struct {
    guint32 type;
    SessionMessageKind kind;
  } cases[] = {
      {IPC_CONNECTION_FAILED, SESSION_MESSAGE_EVENT},
      {IPC_HOMEPAGE, SESSION_MESSAGE_EVENT},
      {IPC_NO_HOMEPAGE, SESSION_MESSAGE_EVENT},
      {IPC_SOCKET_PREPARED, SESSION_MESSAGE_IGNORED},
      {IPC_BRIDGE_EVENT, SESSION_MESSAGE_IGNORED},
      {IPC_HOMEPAGE_SOCKET_GONE, SESSION_MESSAGE_EVENT},
      {8, SESSION_MESSAGE_IGNORED},
      {IPC_FORWARDING_DENIED, SESSION_MESSAGE_EVENT},
      {IPC_INSTALL_STARTED, SESSION_MESSAGE_EVENT},
      {IPC_SESSION_INFO, SESSION_MESSAGE_IGNORED},
      {IPC_ACTIVATE, SESSION_MESSAGE_ACTIVATE},
      {IPC_OPEN_FAILED, SESSION_MESSAGE_ALERT},
      {IPC_ROOT_APP_ERROR, SESSION_MESSAGE_ALERT},
      {IPC_ERROR, SESSION_MESSAGE_IGNORED},
      {9999, SESSION_MESSAGE_IGNORED},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_session_message_kind(c.type), c.kind) << c.type;
  EXPECT_STREQ(browser_session_alert_title(IPC_OPEN_FAILED), "Could not open default browser");
  EXPECT_STREQ(browser_session_alert_title(IPC_ROOT_APP_ERROR), "Could not open root app");
}

TEST(SessionMessages, EventsCarryErrorNumberAndParsedAddress) {
  struct {
    guint32 type;
    const char* text1;
    const char* text2;
    gboolean error;
    const char* url;          // nullptr: no address
    const char* socket_path;  // of the address
  } cases[] = {
      {IPC_HOMEPAGE, "localhost:3000/app", "", FALSE, "http://localhost:3000/app", nullptr},
      {IPC_HOMEPAGE, "http+unix://%2Frun%2Fapp.sock/x", "", FALSE, nullptr, "/run/app.sock"},
      {IPC_HOMEPAGE, "", "lookup failed", TRUE, nullptr, nullptr},
      {IPC_HOMEPAGE, "x\ny", "", FALSE, nullptr, nullptr},
      {IPC_FORWARDING_DENIED, "https://db.internal:5432/", "refused", TRUE, "https://db.internal:5432/", nullptr},
      {IPC_HOMEPAGE_SOCKET_GONE, "http+unix://%2Frun%2Fapp.sock/", "", FALSE, nullptr, "/run/app.sock"},
      // Only 2, 7 and 9 carry an address.
      {IPC_NO_HOMEPAGE, "http://localhost:3000/", "", FALSE, nullptr, nullptr},
      {IPC_CONNECTION_FAILED, "", "The SSH server went away.", TRUE, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    IpcMessage* m = message(c.type, 7, c.text1, c.text2);
    BrowserSessionEvent* e = browser_session_event_new(m);
    EXPECT_EQ(e->type, c.type);
    EXPECT_EQ(e->number, 7u);
    EXPECT_EQ(e->error, c.error) << c.text1;
    EXPECT_STREQ(e->error_text, c.text2);
    EXPECT_EQ(e->error_length, strlen(c.text2));
    if (c.url == nullptr && c.socket_path == nullptr) {
      EXPECT_EQ(e->address, nullptr) << c.type << " " << c.text1;
    } else {
      ASSERT_NE(e->address, nullptr) << c.text1;
      if (c.url) {
        EXPECT_STREQ(e->address->url, c.url);
      }
      if (c.socket_path) {
        EXPECT_STREQ(e->address->socket_path, c.socket_path);
      }
    }
    browser_session_event_free(e);
    g_variant_unref(m);
  }
  BrowserSessionEvent* stopped = browser_session_event_new_stopped();
  EXPECT_EQ(stopped->type, (guint32)IPC_CONNECTION_FAILED);
  EXPECT_TRUE(stopped->error);
  EXPECT_STREQ(stopped->error_text, "The server connection process stopped. Close this window and reconnect.");
  browser_session_event_free(stopped);
}

TEST(SessionMessages, SessionProfileIdFollowsTheThisPcNumber) {
  struct {
    guint32 number;
    const char* id;
  } cases[] = {{0, "session"}, {1, "00000000-0000-0000-0000-000000000001"}, {2, "session"}};
  for (const auto& c : cases) {
    ServerProfile* p = browser_session_profile_new(c.number, "Box", "ann");
    EXPECT_STREQ(p->id, c.id);
    EXPECT_STREQ(p->name, "Box");
    EXPECT_STREQ(p->username, "ann");
    server_profile_free(p);
  }
}

TEST(SessionMessages, ProxyUriUsesTheRelayPortAndEscapedCredentials) {
  struct {
    const char* url;
    const char* uri;  // nullptr: the URL does not parse
  } cases[] = {
      {"socks5://127.0.0.1:1", "socks5://127.0.0.1:4321"},
      {"socks5://who:secret@127.0.0.1:1", "socks5://127.0.0.1:4321"},
      {"http://u:p@127.0.0.1:9000", "http://u:p@127.0.0.1:4321"},
      {"http://us%20er:p%40ss%3Aw@127.0.0.1:9000", "http://us%20er:p%40ss%3Aw@127.0.0.1:4321"},
      {"http://127.0.0.1:9000", "http://:@127.0.0.1:4321"},
      {"not a url", nullptr},
  };
  for (const auto& c : cases) {
    GError* error = nullptr;
    char* uri = browser_proxy_uri_build(c.url, 4321, &error);
    if (c.uri == nullptr) {
      EXPECT_EQ(uri, nullptr);
      EXPECT_NE(error, nullptr);
      g_clear_error(&error);
    } else {
      EXPECT_STREQ(uri, c.uri) << c.url;
    }
    server_profile_free_secret(uri);
  }
}

class SessionStart : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds_), 0); }
  void TearDown() override {
    browser_session_release();
    close(fds_[0]);
    close(fds_[1]);
  }
  int fds_[2];
};

// The credentials of message 101 reach the session link through memory
// only: after the start, nothing of them is in the environment.
TEST_F(SessionStart, ProxyUriIsHandedOverOutsideTheEnvironment) {
  IpcMessage* first = message(IPC_SESSION_INFO, 0, "Box", "ann");
  ASSERT_TRUE(ipc_send_message(fds_[1], IPC_PROXY_URI, 0, "http://pxuser:pxsecret-4711@127.0.0.1:9000", ""));
  ASSERT_TRUE(browser_accept_session(fds_[0], first));
  g_variant_unref(first);
  ASSERT_NE(browser_session_profile(), nullptr);
  EXPECT_STREQ(browser_session_profile()->id, "session");
  for (char** e = environ; *e != nullptr; e++) EXPECT_EQ(strstr(*e, "pxsecret-4711"), nullptr) << *e;
  EXPECT_EQ(g_getenv("IVREL_VESK_SESSION_PROXY"), nullptr);
  char* uri = browser_session_take_proxy_uri();
  ASSERT_NE(uri, nullptr);
  EXPECT_TRUE(g_str_has_prefix(uri, "http://pxuser:pxsecret-4711@127.0.0.1:")) << uri;
  EXPECT_EQ(browser_session_take_proxy_uri(), nullptr);
  server_profile_free_secret(uri);
}

TEST_F(SessionStart, OnlyHundredThenHundredOneWithAUrlStartsASession) {
  struct {
    guint32 first;
    guint32 second;  // 0: the peer closes instead
    const char* text1;
  } cases[] = {
      {IPC_PROXY_URI, IPC_PROXY_URI, "http://u:p@127.0.0.1:1"},
      {IPC_LIST_SERVERS, IPC_PROXY_URI, "http://u:p@127.0.0.1:1"},
      {IPC_SESSION_INFO, IPC_SESSION_INFO, "http://u:p@127.0.0.1:1"},
      {IPC_SESSION_INFO, IPC_PROXY_URI, "::not a uri"},
      {IPC_SESSION_INFO, 0, ""},
  };
  for (const auto& c : cases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    if (c.second != 0) {
      ASSERT_TRUE(ipc_send_message(pair[1], c.second, 0, c.text1, ""));
    }
    close(pair[1]);
    IpcMessage* first = message(c.first, 0, "Box", "ann");
    EXPECT_FALSE(browser_accept_session(pair[0], first)) << c.first << " " << c.second << " " << c.text1;
    g_variant_unref(first);
    close(pair[0]);
    EXPECT_EQ(browser_session_take_proxy_uri(), nullptr);
  }
}

}  // namespace
