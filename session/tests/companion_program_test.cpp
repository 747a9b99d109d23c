// ivrel-vesk-session installing Ivrel Dazi at its browser's request, with
// the test as the browser on fd 3: message 6, the install question answered
// with Install, message 10, then message 2 with the http+unix address of
// the companion that the installation started. Everything runs in the
// companion tests' private view of the machine (see companion_rig.h).
#include <gtest/gtest.h>

#include <string>

#include "foundation/companion_release.h"
#include "foundation/ipc.h"
#include "session/tests/companion_rig.h"
#include "session/tests/program_rig.h"
#include "tests/support/release_fixture.h"

namespace {

using namespace ivrel::test;
using namespace ivrel::session_test;

TEST(CompanionProgram, InstalledAtTheBrowsersRequest) {
  std::string why;
  CompanionView* view = CompanionView::enter(&why);  // before the desktop starts any thread
  if (!view) GTEST_SKIP() << why;
  CompanionServer server(*view);
  ReleaseFixture release(companion_release_host());
  FakeCompanion companion(*view);
  release.write("ivrel-dazi/latest/install.sh", companion.install_script(FakeCompanion::Install::kStartServer));
  for (const char* archive : {"ivrel-dazi-linux-x86_64.tar.gz", "ivrel-dazi-linux-x86_64-musl.tar.gz"})
    release.write(std::string("ivrel-dazi/latest/") + archive, companion.archive());
  ::remove(view->default_socket().c_str());

  char* id = g_uuid_string_random();
  SavedServer saved{id,
                    "Rig box",
                    server.sshd().port(),
                    view->user().name,
                    server.key().path,
                    server.sshd().host_key(KeyType::kEd25519).fingerprint};
  g_free(id);
  SessionRun run({saved});
  run.start(saved.id);
  ASSERT_FALSE(run.expect_session("Rig box", view->user().name).empty()) << run.stderr_text();

  ASSERT_TRUE(run.send(IPC_INSTALL_COMPANION, 21));
  ASSERT_TRUE(run.wait_ui("Install Ivrel Dazi on Rig box?"));
  EXPECT_TRUE(run.wait_ui(std::string("downloaded from ") + companion_release_host())) << run.ui_dump();
  ASSERT_TRUE(run.press("Install")) << run.ui_dump();
  std::optional<BrowserMessage> started = run.receive();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->type, IPC_INSTALL_STARTED);
  EXPECT_EQ(started->number, 21u);
  std::optional<BrowserMessage> home = run.receive(std::chrono::seconds(60));
  ASSERT_TRUE(home) << run.stderr_text();
  EXPECT_EQ(home->type, IPC_HOMEPAGE);
  EXPECT_EQ(home->number, 21u);
  const std::string url =
      "http+unix://%2Frun%2Fuser%2F" + std::to_string(view->user().uid) + "%2Forg.zaduzuder.IvrelDazi/";
  EXPECT_EQ(home->text1, url);
  EXPECT_EQ(home->text2, "");
  EXPECT_TRUE(companion.unpacked());

  // The next home request finds the companion that now runs.
  ASSERT_TRUE(run.send(IPC_HOME_REQUEST, 22));
  home = run.receive();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->type, IPC_HOMEPAGE);
  EXPECT_EQ(home->number, 22u);
  EXPECT_EQ(home->text1, url);

  ASSERT_TRUE(run.send(IPC_BROWSER_CLOSING));
  run.close_socket();
  std::optional<int> status = run.wait_exit(std::chrono::seconds(15));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(companion.stop_server());
  ::remove(view->default_socket().c_str());
}

}  // namespace
