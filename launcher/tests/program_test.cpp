// The launcher program as the selector sees it: the list it sends, saving
// and removing servers, keys, and the message rules whose breach ends the
// browser. Runs the real program on weston and bubblewrap with fake siblings.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/ipc.h"
#include "foundation/server_store.h"
#include "launcher/server_list_text.h"
#include "launcher/tests/launcher_rig.h"

namespace fs = std::filesystem;
using namespace ivrel::test;

namespace {

// The same id the rig uses for its own server, so a row that names kServerA means the server a
// default SavedServer stands for in the tables below.
const char* const kServerA = kRigServer;
const char kServerB[] = "8d1e2f3a-4b5c-4d6e-8f70-112233445566";
const char kFingerprint[] = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

// Parses a list message into its ids, in list order. A text that does not parse is recorded as a
// test failure and gives an empty vector, so the caller's comparison fails as well and the test
// still runs to its end. The ids are copied out before the array reference is dropped.
std::vector<std::string> ids_of(const std::string& text) {
  GError* error = nullptr;
  GPtrArray* list = server_list_parse(text.c_str(), &error);
  std::vector<std::string> ids;
  if (list == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return ids;
  }
  for (guint i = 0; i < list->len; i++) ids.emplace_back(static_cast<ServerProfile*>(list->pdata[i])->id);
  g_ptr_array_unref(list);
  return ids;
}

// Builds the payload of a save or remove request with the launcher's own printer. It checks
// nothing, so the tests can also print profiles that the launcher has to refuse, such as one with
// port 0 or two at once.
std::string list_text(const std::vector<SavedServer>& servers) {
  GPtrArray* list = server_profile_array_new();
  for (const SavedServer& s : servers) g_ptr_array_add(list, new_profile(s));
  char* text = server_list_print(list);
  std::string out = text;
  g_free(text);
  g_ptr_array_unref(list);
  return out;
}

// Gives the error that the parser reports for a text when called in this process, so the tests can
// expect the same words from the launcher without spelling them out. A text that parses gives an
// empty string.
std::string parser_message(const std::string& text) {
  GError* error = nullptr;
  GPtrArray* list = server_list_parse(text.c_str(), &error);
  if (list != nullptr) g_ptr_array_unref(list);
  std::string message = error != nullptr ? error->message : "";
  g_clear_error(&error);
  return message;
}

// Copies of the fields compared after a save, which stay valid once the loaded list is released.
struct Saved {
  std::string id, name, fingerprint;
};

// Reads servers.ini through the store and not through the launcher. This is how a test can see the
// fingerprint, which the list sent to the selector leaves out.
std::vector<Saved> saved(const LauncherRun& run) {
  GError* error = nullptr;
  GPtrArray* list = server_store_load(run.servers_ini().c_str(), &error);
  std::vector<Saved> out;
  if (list == nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return out;
  }
  for (guint i = 0; i < list->len; i++) {
    auto* p = static_cast<ServerProfile*>(list->pdata[i]);
    out.push_back({p->id, p->name, p->host_key_fingerprint});
  }
  g_ptr_array_unref(list);
  return out;
}

// The browser has gone, the launcher ended well and left no window directory.
void expect_clean_end(LauncherRun& run) {
  // The browser's end is checked first, then the launcher's exit is awaited, and only then are the
  // window directories read, because they say nothing final while the launcher is still running.
  EXPECT_TRUE(run.browser_ended()) << "the browser was not ended";
  EXPECT_EQ(run.wait_exit(), 0) << run.errors();
  EXPECT_TRUE(run.window_dirs().empty());
}

// The list of round 0 comes unasked after the start. The round then adds a servers.ini, asks
// again, deletes the file and sends one more request, whose reply is read at the top of round 1.
// That reply must again hold This PC alone, so the launcher rereads the file for each request.
TEST(LauncherProgram, SendsThisPcFirstAtStartAndOnRequestWithoutServersIni) {
  LauncherRun run;
  ASSERT_TRUE(run.start());
  for (int round = 0; round < 2; round++) {
    std::optional<Message> list = run.receive();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->type, IPC_SERVER_LIST);
    EXPECT_EQ(list->number, 0u);
    EXPECT_EQ(ids_of(list->text1), std::vector<std::string>{SERVER_PROFILE_THIS_PC_ID});
    EXPECT_EQ(list->text2, "");
    if (round == 0) {
      // A file that appears later is read on the next request.
      run.save_servers({{.id = kServerA}});
      list = run.request(IPC_LIST_SERVERS);
      ASSERT_TRUE(list);
      EXPECT_EQ(ids_of(list->text1), (std::vector<std::string>{SERVER_PROFILE_THIS_PC_ID, kServerA}));
      fs::remove(run.servers_ini());
      // Only sent here and not awaited: the receive() at the start of round 1 takes the reply.
      ASSERT_TRUE(run.send(IPC_LIST_SERVERS));
    }
  }
  // Ending the browser before any hand-off writes no snapshot.
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0) << run.errors();
  EXPECT_TRUE(run.window_dirs().empty());
  // Not even the program's own directory under the data directory is created when no server was
  // opened.
  EXPECT_FALSE(fs::exists(run.data_dir() + "/ivrel-vesk"));
}

// Finds the exact edge of the list size. The first list, with an empty name, gives the base
// length, and a name of size - base letters then makes the printed list exactly size bytes long.
TEST(LauncherProgram, ListOfTheLimitOrLongerIsRefused) {
  LauncherRun run;
  run.save_servers({{.id = kServerA, .name = ""}});
  ASSERT_TRUE(run.start());
  std::optional<Message> first = run.receive();
  ASSERT_TRUE(first);
  // Each letter of the name adds one byte to the printed list.
  size_t base = first->text1.size();
  // 65436 bytes is the largest list that is sent and 65437 the smallest that is refused. 70000
  // shows that a list well beyond the edge gets the same answer.
  for (size_t size : {size_t{65436}, size_t{65437}, size_t{70000}}) {
    SCOPED_TRACE(size);
    // With a base of 120 bytes, for example, size 65436 takes a name of 65316 letters. The letter
    // must be one that prints as a single byte without escaping, or the sum would be off.
    run.save_servers({{.id = kServerA, .name = std::string(size - base, 'n')}});
    std::optional<Message> reply = run.request(IPC_LIST_SERVERS);
    ASSERT_TRUE(reply);
    if (size < 65437) {
      EXPECT_EQ(reply->type, IPC_SERVER_LIST);
      // The exact length also confirms the arithmetic above. If the name grew the text by anything
      // but one byte per letter, the edge would be tested in the wrong place.
      EXPECT_EQ(reply->text1.size(), size);
    } else {
      EXPECT_EQ(reply->type, IPC_ERROR);
      EXPECT_EQ(reply->text1, "The server list is too large to display.");
    }
  }
  // An unreadable file is reported and serving goes on.
  run.put_file(run.servers_ini(), "[" + std::string(kServerA) + "]\nauthentication=telepathy\n");
  std::optional<Message> reply = run.request(IPC_LIST_SERVERS);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, IPC_ERROR);
  EXPECT_EQ(reply->text1, "Invalid saved authentication method.");
  // The saved list is still unreadable here and "abc" is no saved id. The request gets an answer
  // and the run goes on, unlike the breaches tested further down, which end it.
  reply = run.request(IPC_OPEN_SERVER, "abc");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->text1, "Could not select this server.");
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

// The rows go through one browser and one servers.ini in order, so a later row sees what an
// earlier one saved. A refused row must leave the launcher serving, or the next row would get no
// reply.
TEST(LauncherProgram, SaveAndRemoveAlwaysAnswerWithTheOutcome) {
  LauncherRun run;
  // Saved with a fingerprint, which the second half of the test needs in order to see when it is
  // kept and when it is dropped.
  run.save_servers({{.id = kServerB, .name = "Lab", .host = "lab.test", .port = 2222, .fingerprint = kFingerprint}});
  // After start_selector() the first list is already out of the way, so the next message received
  // is the reply to the test's own request.
  ASSERT_TRUE(run.start_selector());

  const std::string this_pc = list_text({{.id = SERVER_PROFILE_THIS_PC_ID, .host = "localhost", .port = 0}});
  // One request and the reply it must get: number is 1 for success and 0 for a refusal, and
  // message is the reason, empty on success.
  struct Case {
    const char* what;
    unsigned type;
    std::string text;
    unsigned number;
    std::string message;
  } cases[] = {
      {"two profiles", IPC_SAVE_SERVER, list_text({{}, {.id = kServerB}}), 0, "Invalid server profile."},
      {"no profile", IPC_SAVE_SERVER, "@a(ssssusb) []", 0, "Invalid server profile."},
      {"This PC", IPC_SAVE_SERVER, this_pc, 0, "Invalid server profile."},
      {"not a list", IPC_SAVE_SERVER, "[(1, 2)]", 0, parser_message("[(1, 2)]")},
      {"bad id", IPC_SAVE_SERVER, list_text({{.id = "office"}}), 0, "Invalid server profile."},
      {"empty host", IPC_SAVE_SERVER, list_text({{.host = ""}}), 0,
       "Enter a hostname or IP address, without a username or URL."},
      {"user with a space", IPC_SAVE_SERVER, list_text({{.username = "a da"}}), 0, "Enter the SSH username."},
      {"port 0", IPC_SAVE_SERVER, list_text({{.port = 0}}), 0, "SSH port must be between 1 and 65535."},
      {"no key file", IPC_SAVE_SERVER, list_text({{.key_file = ""}}), 0, "Choose a private key file."},
      {"remove This PC", IPC_REMOVE_SERVER, this_pc, 0, "Invalid server profile."},
      {"remove two", IPC_REMOVE_SERVER, list_text({{}, {.id = kServerB}}), 0, "Invalid server profile."},
      {"remove garbage", IPC_REMOVE_SERVER, "garbage", 0, parser_message("garbage")},
      {"valid", IPC_SAVE_SERVER, list_text({{.password = true}}), 1, ""},
      // A removal is not validated: a profile that could not be saved goes.
      {"remove unsavable", IPC_REMOVE_SERVER, list_text({{.id = kServerA, .host = ""}}), 1, ""},
  };
  // Order matters for the last two rows: "valid" stores a server, and "remove unsavable" then
  // names it by id with an empty host, which a save would refuse.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(run.send(c.type, 0, c.text));
    std::optional<Message> reply = run.receive();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type, IPC_SAVE_RESULT);
    EXPECT_EQ(reply->number, c.number);
    EXPECT_EQ(reply->text1, c.message);
    EXPECT_EQ(reply->text2, "");
  }
  // Guards the rows that take their message from parser_message(). Had the parser accepted the
  // text, the row would expect an empty message and a refusal without a reason would pass.
  EXPECT_FALSE(parser_message("[(1, 2)]").empty());

  // The list never carries fingerprints; the saved one stays while host and
  // port stay.
  ASSERT_TRUE(
      run.send(IPC_SAVE_SERVER, 0, list_text({{.id = kServerB, .name = "Lab 2", .host = "lab.test", .port = 2222}})));
  // The reply is taken before the file is read, since until then the save may not have happened
  // yet.
  ASSERT_EQ(run.receive()->number, 1u);
  std::vector<Saved> now = saved(run);
  // Only kServerB is left, which also shows that the removal in the last row of the table really
  // took out the server that the "valid" row had saved.
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].name, "Lab 2");
  EXPECT_EQ(now[0].fingerprint, kFingerprint);
  // The same host with port 2200 in place of 2222 is another endpoint, so the known host key no
  // longer applies and must be dropped rather than carried over.
  ASSERT_EQ(run.request(IPC_SAVE_SERVER, list_text({{.id = kServerB, .host = "lab.test", .port = 2200}}))->number, 1u);
  now = saved(run);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].fingerprint, "");

  std::optional<Message> list = run.request(IPC_LIST_SERVERS);
  ASSERT_TRUE(list);
  EXPECT_EQ(ids_of(list->text1), (std::vector<std::string>{SERVER_PROFILE_THIS_PC_ID, kServerB}));
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

// Both servers get the same four kinds of state, so the second one acts as the control: whatever
// the removal of the first takes too broadly shows up as a loss there.
TEST(LauncherProgram, RemovingAServerRemovesItsBrowserState) {
  LauncherRun run;
  run.save_servers({{.id = kServerA}, {.id = kServerB}});
  // The session files, the lock file, the partial copy of an interrupted save and the cache lie at
  // four different paths, and a removal has to find each of them from the server id.
  for (const char* id : {kServerA, kServerB}) {
    run.put_file(run.snapshot(id) + "/session/cookies.sqlite", "cookies");
    run.put_file(run.snapshot(id) + ".snapshot-lock", "");
    run.put_file(run.snapshot(id) + ".save-Ab12Cd/left.over", "partial");
    run.put_file(run.cache_dir() + "/ivrel-vesk/servers/" + id + "/http-cache", "cache");
  }
  ASSERT_TRUE(run.start_selector());

  std::optional<Message> reply = run.request(IPC_REMOVE_SERVER, list_text({{.id = kServerA}}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->number, 1u) << reply->text1;
  // symlink_status does not follow links, so a dangling link left at one of these paths would
  // still count as present.
  for (const std::string& gone :
       {run.snapshot(kServerA), run.snapshot(kServerA) + ".snapshot-lock", run.snapshot(kServerA) + ".save-Ab12Cd",
        run.cache_dir() + "/ivrel-vesk/servers/" + kServerA})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  // The other server keeps everything.
  EXPECT_EQ(read_file(run.snapshot(kServerB) + "/session/cookies.sqlite"), "cookies");
  EXPECT_TRUE(fs::exists(run.snapshot(kServerB) + ".snapshot-lock"));
  EXPECT_TRUE(fs::exists(run.cache_dir() + "/ivrel-vesk/servers/" + kServerB + "/http-cache"));
  ASSERT_EQ(saved(run).size(), 1u);

  // A refused removal touches nothing.
  ASSERT_EQ(run.request(IPC_REMOVE_SERVER, list_text({{.id = kServerB}, {.id = kServerA}}))->number, 0u);
  // kServerB stands first in the refused list. Working through the entries one by one and refusing
  // at the second would already have cost it its cookies.
  EXPECT_TRUE(fs::exists(run.snapshot(kServerB) + "/session/cookies.sqlite"));
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

// The reply carries the path of the private key in text1 and the public key in text2, and both are
// checked against what is on disk.
TEST(LauncherProgram, GeneratesKeysWithSshKeygen) {
  LauncherRun run;
  ASSERT_TRUE(run.start_selector());
  std::optional<Message> reply = run.request(IPC_GENERATE_KEY);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, IPC_KEY_GENERATED);
  ASSERT_EQ(reply->number, 1u) << reply->text1;
  std::string keys = run.config_dir() + "/ivrel-vesk/keys";
  // Each key pair has a directory of its own below keys: for keys/x/y the two parent_path() steps
  // lead through keys/x to keys.
  EXPECT_EQ(fs::path(reply->text1).parent_path().parent_path().string(), keys);
  // The public key is sent without the newline that ends the .pub file.
  EXPECT_EQ(reply->text2 + "\n", read_file(reply->text1 + ".pub"));
  EXPECT_EQ(reply->text2.rfind("ssh-ed25519 ", 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(keys.c_str(), &st), 0);
  // Private keys lie below this directory, so no group or other bits may be set, whatever the
  // umask of the run.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

// The failure comes back as an ordinary IPC_KEY_GENERATED reply with number 0 and the reason in
// text1, so the selector needs no second reply type, and the launcher goes on until the browser
// ends.
TEST(LauncherProgram, WithoutSshKeygenTheKeyRequestFailsCleanly) {
  LauncherRun run({.ssh_keygen = false});
  ASSERT_TRUE(run.start_selector());
  std::optional<Message> reply = run.request(IPC_GENERATE_KEY);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, IPC_KEY_GENERATED);
  EXPECT_EQ(reply->number, 0u);
  EXPECT_NE(reply->text1.find("ssh-keygen"), std::string::npos) << reply->text1;
  EXPECT_EQ(reply->text2, "");
  std::string keys = run.config_dir() + "/ivrel-vesk/keys";
  // is_empty throws if the path does not exist, so this asks for two things: the keys directory
  // was made, and no half-made key directory was left in it.
  EXPECT_TRUE(fs::is_empty(keys));
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

// A request that breaks the rules: the launcher answers nothing, ends the
// browser and, with it, its run.
struct Breach {
  // Becomes the last part of the test name, for which GoogleTest takes only letters, digits and
  // underscores, and it must be unique among the rows.
  const char* name;
  unsigned type;
  unsigned number;
  std::string text1, text2;
  bool raw = false;  // text1 is sent as the whole datagram
};

// GoogleTest finds this overload by argument type and uses it to show a parameter. Without it a
// failing row would be shown as the raw bytes of the struct.
void PrintTo(const Breach& c, std::ostream* os) { *os << c.name; }

// One test per row, not one loop over the rows, because a breach ends the launcher and each row
// therefore needs a run of its own.
class LauncherRules : public ::testing::TestWithParam<Breach> {};

TEST_P(LauncherRules, BreachEndsTheBrowserAndTheRun) {
  const Breach& b = GetParam();
  LauncherRun run;
  ASSERT_TRUE(run.start_selector());
  // send_raw skips the message encoding, which is the only way to deliver a datagram that is no
  // message at all. The type and number of such a row are not used.
  if (b.raw)
    ASSERT_TRUE(run.send_raw(b.text1));
  else
    ASSERT_TRUE(run.send(b.type, b.number, b.text1, b.text2));
  expect_clean_end(run);
  // By now the launcher has exited, so a reply it had sent before ending would already be waiting.
  // Nothing within two seconds means it never answered.
  EXPECT_FALSE(run.receive(std::chrono::seconds(2))) << "the launcher answered";
  // The reason must reach the launcher's error output, as the peer gets none.
  EXPECT_NE(run.errors().find("Browser: "), std::string::npos) << run.errors();
}

// Most rows break one rule only, so that rule alone must be enough. "SaveWithNumber" sends an
// empty list with number 7, while the "no profile" row above sends an empty list with number 0 and
// gets a polite refusal: the number makes the difference between an answer and the end of the run.
INSTANTIATE_TEST_SUITE_P(
    Cases, LauncherRules,
    ::testing::Values(Breach{"ListWithNumber", IPC_LIST_SERVERS, 1, "", ""},
                      Breach{"ListWithText2", IPC_LIST_SERVERS, 0, "", "x"},
                      Breach{"ListWithText1", IPC_LIST_SERVERS, 0, "x", ""},
                      Breach{"SaveWithNumber", IPC_SAVE_SERVER, 7, "[]", ""}, Breach{"UnknownType", 99, 0, "", ""},
                      Breach{"LaunchersOwnType", IPC_SERVER_LIST, 0, "", ""},
                      Breach{"RequestAccessWithText", IPC_REQUEST_ACCESS, 0, "x", ""},
                      Breach{"StopPairingWithText", IPC_STOP_PAIRING, 0, "x", ""},
                      Breach{"ShareThisPc", IPC_SHARE_SERVER, 0, SERVER_PROFILE_THIS_PC_ID, ""},
                      Breach{"ShareNonUuid", IPC_SHARE_SERVER, 0, "lab", ""},
                      Breach{"ReceiveLinkOf8193Bytes", IPC_RECEIVE_SHARE, 0, std::string(8193, 'l'), ""},
                      // 4097 characters, 8194 bytes: the limit counts bytes.
                      Breach{"ReceiveMultibyteLinkOver8192Bytes", IPC_RECEIVE_SHARE, 0,
                             [] {
                               std::string s;
                               for (int i = 0; i < 4097; i++) s += "\xc3\xa9";
                               return s;
                             }(),
                             ""},
                      Breach{"ChooseKeyWithText", IPC_CHOOSE_KEY_FILE, 0, "x", ""},
                      Breach{"GenerateKeyWithText", IPC_GENERATE_KEY, 0, "x", ""},
                      Breach{"NotAMessage", 0, 0, std::string("\x01\x02\x03", 3), "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
