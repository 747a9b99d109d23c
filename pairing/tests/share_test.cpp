// Sharing a server from one ivrel-vesk-pairing to another through the test
// relay, with the grant run against sshd: both programs as the test user on
// one Xvfb, every prompt answered from the keyboard.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "foundation/ipc.h"
#include "foundation/server_store.h"
#include "pairing/pairing_codec.h"
#include "pairing/pairing_link.h"
#include "pairing/pairing_runtime.h"
#include "pairing/tests/pairing_rig.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"

using namespace pairing_test;
using namespace ivrel::test;

namespace {

const char kServerId[] = "6f1c2b7a-3d4e-4f50-8a61-7b2c3d4e5f60";
const char kShared[] = "Access shared. The other device can now connect to this server.";
const char kPrefix[] = "A key was installed on the server, but sharing did not finish. That key remains authorized. ";

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class ShareTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root() || !test_user("ivreltest")) GTEST_SKIP() << "needs root and the test user";
    std::string why;
    view_ = RelayView::enter({builtin_relay_host()}, &why);
    if (!view_) GTEST_SKIP() << why;
    user_ = *test_user("ivreltest");
    relay_ = std::make_unique<TestRelay>();
    x_ = std::make_unique<XvfbFixture>();
    home_ = std::make_unique<TempDir>("ivrel-share-account-");
    home_->chown_to(user_.uid, user_.gid);
    chmod(sharer_keys_.path().c_str(), 0755);
    SshdOptions options;
    options.host_key_types = {KeyType::kEd25519};
    options.config_lines = {"SetEnv HOME=" + home_->path()};
    options.overrides = {
        {"AuthorizedKeysFile", sharer_keys_.path() + "/%u " + home_->path() + "/.ssh/authorized_keys"}};
    sshd_ = std::make_unique<SshdFixture>(options);
    sharer_key_ = key_file({KeyType::kEd25519});
    write_file(sharer_keys_.file("ivreltest"), sharer_key_.public_line + "\n", 0644);
  }

  std::string host_fingerprint() const {
    return pairing_sha256_fingerprint(pairing_base64_decode(sshd_->host_key(KeyType::kEd25519).public_blob, false));
  }
  std::string authorized_keys() const { return read_file(home_->path() + "/.ssh/authorized_keys"); }

  // The sharing program, with one saved server and its key in its own
  // configuration directory.
  std::unique_ptr<ProgramRun> start_sharer() {
    return std::make_unique<ProgramRun>(x_.get(), IPC_SHARE_SERVER, kServerId, true, [this](const std::string& dir) {
      mkdir((dir + "/ivrel-vesk").c_str(), 0700);
      copy_key_file(sharer_key_, dir + "/ivrel-vesk", "id_sharer");
      ServerProfile* p = server_profile_new();
      server_profile_set_text(&p->id, kServerId);
      server_profile_set_text(&p->name, "Lab");
      server_profile_set_text(&p->host, "127.0.0.1");
      server_profile_set_text(&p->username, "ivreltest");
      server_profile_set_text(&p->key_file, (dir + "/ivrel-vesk/id_sharer").c_str());
      p->port = sshd_->port();
      GPtrArray* servers = server_profile_array_new();
      g_ptr_array_add(servers, p);
      GError* error = nullptr;
      server_store_write((dir + "/ivrel-vesk/servers.ini").c_str(), servers, &error);
      g_ptr_array_unref(servers);
      sharer_servers_ = read_file(dir + "/ivrel-vesk/servers.ini");
    });
  }

  // Runs both programs up to the sharer's approval prompt; returns the
  // share link.
  std::string run_until_approval(ProgramRun& sharer, std::unique_ptr<ProgramRun>* receiver) {
    EXPECT_TRUE(answer_prompt(*x_, "Share Server", true)) << sharer.stderr_text();
    std::optional<Reply> link = sharer.receive();
    if (!link || link->type != IPC_PAIRING_LINK) {
      ADD_FAILURE() << "no link: " << (link ? link->text1 : sharer.stderr_text());
      return "";
    }
    EXPECT_EQ(link->text1.rfind("vaduruzor://share/", 0), 0u);
    PairingSession session = pairing_parse_link(link->text1, pairing_now_ms());
    EXPECT_EQ(link->text2, pairing_verification_fingerprint(session));
    *receiver = std::make_unique<ProgramRun>(x_.get(), IPC_RECEIVE_SHARE, link->text1);
    EXPECT_TRUE(answer_prompt(*x_, "Receive a Shared Server", true)) << (*receiver)->stderr_text();
    EXPECT_NE(x_->wait_window({"--name", prompt_title_pattern("Share Server Access")}), 0u);
    return link->text1;
  }

  TestUser user_;
  std::unique_ptr<RelayView> view_;
  std::unique_ptr<TestRelay> relay_;
  std::unique_ptr<XvfbFixture> x_;
  std::unique_ptr<TempDir> home_;
  TempDir sharer_keys_{"ivrel-share-sharer-"};
  std::unique_ptr<SshdFixture> sshd_;
  KeyFile sharer_key_;
  std::string sharer_servers_;
};

TEST_F(ShareTest, ShareAndReceiveEndToEnd) {
  std::unique_ptr<ProgramRun> sharer = start_sharer();
  std::unique_ptr<ProgramRun> receiver;
  std::string link = run_until_approval(*sharer, &receiver);
  ASSERT_NE(link, "");
  ASSERT_TRUE(answer_prompt(*x_, "Share Server Access", true));
  ASSERT_TRUE(answer_prompt(*x_, "Verify Server", true)) << "no host key was saved";

  std::optional<Reply> shared = sharer->receive();
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->type, IPC_PAIRING_DONE) << shared->text1;
  EXPECT_EQ(shared->number, 0u);
  EXPECT_EQ(shared->text1, kShared);
  std::optional<Reply> received = receiver->receive();
  ASSERT_TRUE(received);
  ASSERT_EQ(received->type, IPC_PAIRING_DONE) << received->text1;
  EXPECT_EQ(received->number, 1u);
  EXPECT_EQ(received->text1, "Lab");
  EXPECT_EQ(sharer->wait_exit(), 0);
  EXPECT_EQ(receiver->wait_exit(), 0);

  // The account had no ~/.ssh.
  EXPECT_EQ(mode_of(home_->path() + "/.ssh"), 0700u);
  EXPECT_EQ(mode_of(home_->path() + "/.ssh/authorized_keys"), 0600u);
  EXPECT_EQ(read_file(sharer->servers_path()), sharer_servers_) << "the sharer's saved server is unchanged";

  GError* error = nullptr;
  GPtrArray* servers = server_store_load(receiver->servers_path().c_str(), &error);
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->len, 1u);
  auto* stored = static_cast<ServerProfile*>(g_ptr_array_index(servers, 0));
  EXPECT_STREQ(stored->name, "Lab");
  EXPECT_STREQ(stored->host, "127.0.0.1");
  EXPECT_STREQ(stored->username, "ivreltest");
  EXPECT_EQ(stored->port, sshd_->port());
  EXPECT_EQ(stored->host_key_fingerprint, host_fingerprint());
  std::string key = stored->key_file;
  g_ptr_array_unref(servers);

  TempDir client("ivrel-share-client-");
  sshd_->write_known_hosts(client.file("known_hosts"));
  std::string out;
  EXPECT_EQ(run_command(sshd_->ssh_argv("ivreltest", key, client.file("known_hosts"), {}, {"echo", "in"}), &out), 0)
      << out;
  EXPECT_NE(out.find("in"), std::string::npos);

  // The receiver deleted the mailbox with its own (joiner) token.
  std::optional<RelayRequest> deleted = relay_->wait_request("DELETE", "/v1/pairings/");
  ASSERT_TRUE(deleted);
  PairingSession session = pairing_parse_link(link, 0);
  EXPECT_EQ(deleted->authorization, "Bearer " + session.token);
  size_t deletes = 0;
  for (const RelayRequest& r : relay_->requests()) deletes += r.method == "DELETE";
  EXPECT_EQ(deletes, 1u) << "the sharer leaves the mailbox on success";
}

// Grants that end early: a refused link target, a relay refusing the grant,
// and a stop while the trust prompt is open.
TEST_F(ShareTest, GrantsThatDoNotFinish) {
  {
    SCOPED_TRACE("symlinked ~/.ssh");
    TempDir elsewhere("ivrel-share-elsewhere-");
    elsewhere.chown_to(user_.uid, user_.gid);
    ASSERT_EQ(symlink(elsewhere.path().c_str(), (home_->path() + "/.ssh").c_str()), 0);
    std::unique_ptr<ProgramRun> sharer = start_sharer();
    std::unique_ptr<ProgramRun> receiver;
    ASSERT_NE(run_until_approval(*sharer, &receiver), "");
    ASSERT_TRUE(answer_prompt(*x_, "Share Server Access", true));
    ASSERT_TRUE(answer_prompt(*x_, "Verify Server", true));
    std::optional<Reply> failed = sharer->receive();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, IPC_PAIRING_FAILED);
    EXPECT_EQ(failed->text1,
              "The server did not confirm key authorization. Check SSH configuration and permissions; a partially "
              "installed key may remain.");
    EXPECT_FALSE(g_file_test(elsewhere.file("authorized_keys").c_str(), G_FILE_TEST_EXISTS));
    // The sharer deleted the mailbox, which ends the receiver's wait.
    std::optional<Reply> gone = receiver->receive();
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->type, IPC_PAIRING_FAILED);
    EXPECT_EQ(gone->text1, "This request has expired. Go back and create a new request.");
    EXPECT_FALSE(g_file_test(receiver->servers_path().c_str(), G_FILE_TEST_EXISTS));
    unlink((home_->path() + "/.ssh").c_str());
  }
  {
    SCOPED_TRACE("relay refuses the grant");
    std::unique_ptr<ProgramRun> sharer = start_sharer();
    std::unique_ptr<ProgramRun> receiver;
    std::string link = run_until_approval(*sharer, &receiver);
    ASSERT_NE(link, "");
    relay_->add_fault("POST /v1/pairings/" + pairing_parse_link(link, 0).pairing_id + "/messages status 500");
    ASSERT_TRUE(answer_prompt(*x_, "Share Server Access", true));
    ASSERT_TRUE(answer_prompt(*x_, "Verify Server", true));
    std::optional<Reply> failed = sharer->receive();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, IPC_PAIRING_FAILED);
    EXPECT_EQ(failed->text1, std::string(kPrefix) + "The pairing relay rejected the request (HTTP 500).");
    EXPECT_EQ(count_of(authorized_keys(), "ssh-ed25519 "), 1u) << "the key stays";
    EXPECT_EQ(sharer->wait_exit(), 0);
  }
  {
    SCOPED_TRACE("stop while the trust prompt is open");
    std::string before = authorized_keys();
    std::unique_ptr<ProgramRun> sharer = start_sharer();
    std::unique_ptr<ProgramRun> receiver;
    ASSERT_NE(run_until_approval(*sharer, &receiver), "");
    ASSERT_TRUE(answer_prompt(*x_, "Share Server Access", true));
    ASSERT_NE(x_->wait_window({"--name", prompt_title_pattern("Verify Server")}), 0u);
    ASSERT_TRUE(sharer->send(IPC_STOP_PAIRING));
    std::optional<Reply> failed = sharer->receive();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->type, IPC_PAIRING_FAILED);
    EXPECT_TRUE(failed->text1 == "Server trust was cancelled." || failed->text1 == "Sharing cancelled.")
        << failed->text1;
    EXPECT_EQ(sharer->wait_exit(), 0);
    EXPECT_FALSE(x_->window_visible({"--name", prompt_title_pattern("Verify Server")}));
    EXPECT_EQ(authorized_keys(), before);
  }
}

}  // namespace
