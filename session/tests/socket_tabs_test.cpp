// The socket-tab registry: validation, the tab limit, idle times and the
// retirement choice.
#include "session/socket_tabs.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct RegistryPtr {
  SocketTabRegistry* registry = socket_tabs_new();
  ~RegistryPtr() { socket_tabs_free(registry); }
  SocketTabRegistry* operator->() const { return registry; }
  operator SocketTabRegistry*() const { return registry; }
};

std::string thrown_by(const SocketTabRecord& record) {
  try {
    socket_tabs_validate(record);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

TEST(SocketTabs, ValidationTable) {
  const std::string kId = "Invalid socket tab identifier.";
  const std::string kPath = "Invalid socket tab path.";
  struct Case {
    SocketTabRecord record;
    std::string thrown;
  } cases[] = {
      {{"1", "/run/app.sock", ""}, ""},
      {{"12345678901234567890", "", "\\\\.\\pipe\\app"}, ""},
      {{"7", "", ""}, ""},
      {{"123456789012345678901", "", ""}, kId},  // 21 digits
      {{"1a", "", ""}, kId},
      {{"", "", ""}, kId},
      {{"1", ""}, kId},  // two texts
      {{"1", "", "", ""}, kId},
      {{"1", "run/app.sock", ""}, kPath},
      {{"1", "", "C:\\pipe\\x"}, kPath},
      {{"1", "/a\nb", ""}, kPath},
      {{"1", "/a\rb", ""}, kPath},
      {{"1", std::string("/a\0b", 4), ""}, kPath},
      {{"1", "/" + std::string(4095, 'x'), ""}, ""},
      {{"1", "/" + std::string(4096, 'x'), ""}, kPath},  // 4097 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record.empty() ? "" : c.record[0]);
    EXPECT_EQ(thrown_by(c.record), c.thrown);
  }
}

TEST(SocketTabs, UpdateRefusesBadInputAndKeepsState) {
  RegistryPtr registry;
  EXPECT_TRUE(socket_tabs_update(registry, 3, "/run/a.sock", nullptr, 1.0));
  EXPECT_FALSE(socket_tabs_update(registry, 3, "/run/a\n", "", 2.0));
  EXPECT_EQ(registry->in_use, (std::set<std::string>{"/run/a.sock"}));
}

TEST(SocketTabs, TabLimitRefusesOnlyNewTabs) {
  RegistryPtr registry;
  for (uint32_t id = 1; id <= SOCKET_TABS_MAX; ++id) ASSERT_TRUE(socket_tabs_update(registry, id, "/s", "", 0));
  EXPECT_FALSE(socket_tabs_update(registry, SOCKET_TABS_MAX + 1, "/s", "", 0));
  try {
    socket_tabs_apply(registry, {"99999", "/s", ""}, 0);
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Too many socket tabs.");
  }
  EXPECT_TRUE(socket_tabs_update(registry, 17, "/t", "/u", 0));
  EXPECT_TRUE(socket_tabs_update(registry, 18, "", "", 0));  // removes one
  EXPECT_TRUE(socket_tabs_update(registry, SOCKET_TABS_MAX + 1, "/s", "", 0));
}

TEST(SocketTabs, PathsBecomeIdleWhenTheLastTabDropsThem) {
  RegistryPtr registry;
  ASSERT_TRUE(socket_tabs_update(registry, 1, "/a", "/b", 10));
  ASSERT_TRUE(socket_tabs_update(registry, 2, "/a", "", 11));
  ASSERT_TRUE(socket_tabs_update(registry, 1, "", "", 12));  // tab 1 closed
  EXPECT_EQ(registry->idle_since, (std::map<std::string, double>{{"/b", 12}}));
  ASSERT_TRUE(socket_tabs_update(registry, 2, "", "/c", 13));
  EXPECT_EQ(registry->idle_since, (std::map<std::string, double>{{"/a", 13}, {"/b", 12}}));
  ASSERT_TRUE(socket_tabs_update(registry, 3, "/a", "", 14));  // in use again
  EXPECT_EQ(registry->idle_since, (std::map<std::string, double>{{"/b", 12}}));
  EXPECT_EQ(registry->in_use, (std::set<std::string>{"/a", "/c"}));
}

TEST(SocketTabs, RetirementTable) {
  // Each question asks about the same bridges at a later time.
  RegistryPtr registry;
  ASSERT_TRUE(socket_tabs_update(registry, 1, "/used", "", 0));
  ASSERT_TRUE(socket_tabs_update(registry, 2, "/dropped", "", 0));
  ASSERT_TRUE(socket_tabs_update(registry, 2, "", "", 5));  // idle since 5
  std::vector<SocketTabBridge> bridges = {
      {1, "/used", 0, 0},       // a tab uses it
      {2, "/dropped", 1, 0},    // idle since 5
      {3, "/never", 0, 0},      // no tab ever: idle from the first question
      {4, "/home.sock", 0, 0},  // kept plain bridge
      {5, "/home.sock", 1, 0},  // a sudo bridge of the kept path is not kept
      {6, "/busy", 0, 2},       // live streams
  };
  EXPECT_EQ(socket_tabs_select_idle(registry, bridges, "/home.sock", 10), (std::vector<uint64_t>{}));
  EXPECT_EQ(socket_tabs_select_idle(registry, bridges, "/home.sock", 34.9), (std::vector<uint64_t>{}));
  EXPECT_EQ(socket_tabs_select_idle(registry, bridges, "/home.sock", 35), (std::vector<uint64_t>{2}));
  EXPECT_EQ(socket_tabs_select_idle(registry, bridges, "/home.sock", 40), (std::vector<uint64_t>{2, 3, 5}));
  // The streams on /busy end: its quiet time starts at the last question
  // that saw them.
  bridges[5].live_streams = 0;
  EXPECT_EQ(socket_tabs_select_idle(registry, bridges, "/home.sock", 69.9), (std::vector<uint64_t>{2, 3, 5}));
  EXPECT_EQ(socket_tabs_select_idle(registry, bridges, "/home.sock", 70), (std::vector<uint64_t>{2, 3, 5, 6}));
  // Without a keep path the plain bridge of the homepage socket goes too.
  EXPECT_EQ(socket_tabs_select_idle(registry, bridges, nullptr, 70), (std::vector<uint64_t>{2, 3, 4, 5, 6}));
}

TEST(SocketTabs, IdleTimesOfPathsWithoutBridgesAreForgotten) {
  RegistryPtr registry;
  ASSERT_TRUE(socket_tabs_update(registry, 1, "/a", "", 0));
  ASSERT_TRUE(socket_tabs_update(registry, 1, "", "", 1));
  std::vector<SocketTabBridge> none;
  EXPECT_TRUE(socket_tabs_select_idle(registry, none, nullptr, 2).empty());
  EXPECT_TRUE(registry->idle_since.empty());
  // A bridge for /a that appears later starts its own 30 s.
  std::vector<SocketTabBridge> later = {{9, "/a", 0, 0}};
  EXPECT_TRUE(socket_tabs_select_idle(registry, later, nullptr, 100).empty());
  EXPECT_EQ(socket_tabs_select_idle(registry, later, nullptr, 130), (std::vector<uint64_t>{9}));
}

}  // namespace
